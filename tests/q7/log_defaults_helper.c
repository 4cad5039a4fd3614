/* Logs through libgwlog from a program that defines none of the log settings. */
#include "log_printf.h"

int main(void) {
    log_printf(1, "helper.c", 7, "KIV:default trace %d", 1);
    log_printf(4, "helper.c", 8, "KIV:default error\n");
    return 0;
}
