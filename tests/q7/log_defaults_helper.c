/* Logs one trace, one notice and one error through libgwlog. Built twice: as a program that
 * defines none of the log settings, and (LOG_SETTINGS) as one that defines them with
 * libkivlib's initial values, whose "name=value" arguments then change them first. */
#include <stdlib.h>
#include <string.h>

#include "log_printf.h"

#ifdef LOG_SETTINGS
#define EXPORTED __attribute__((visibility("default")))
EXPORTED int __log_level = 1;
EXPORTED int __log_to_console = 1;
EXPORTED const char *__log_file_name = "/tmp/kivlog";
EXPORTED int __log_to_file = 0;

static void change(const char *argument) {
    const char *value = strchr(argument, '=');
    if (!value) exit(2);
    ++value;
    if (strncmp(argument, "level=", 6) == 0) __log_level = atoi(value);
    else if (strncmp(argument, "console=", 8) == 0) __log_to_console = atoi(value);
    else if (strncmp(argument, "to_file=", 8) == 0) __log_to_file = atoi(value);
    else if (strncmp(argument, "file_name=", 10) == 0) __log_file_name = value;
    else exit(2);
}
#endif

int main(int argc, char **argv) {
#ifdef LOG_SETTINGS
    for (int i = 1; i < argc; ++i) change(argv[i]);
#else
    (void)argc;
    (void)argv;
#endif
    log_printf(1, "helper.c", 7, "KIV:trace %d", 1);
    log_printf(2, "helper.c", 8, "KIV:notice");
    log_printf(4, "helper.c", 9, "KIV:error\n");
    return 0;
}
