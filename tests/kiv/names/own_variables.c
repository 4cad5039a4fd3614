/* The service's own variables, in a source of their own that knows nothing of the library
 * (as a service's would): their names happen to be names the library exports. */
int producer = 77;
int mutex1 = 5;
int mutex2 = 6;
int mutex3 = 7;

int own_variables_unchanged(void) { return producer == 77 && mutex1 == 5 && mutex2 == 6 && mutex3 == 7; }
