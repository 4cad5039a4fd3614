/*
 * log_printf.h - the gateway's logging call.
 *
 * One line per message: time, level, source file and line, then the text. Messages below
 * __log_level are dropped. The line goes to stderr when __log_to_console is non-zero and
 * is appended to __log_file_name when __log_to_file is non-zero. A program that does not
 * define these settings gets level 1, console on, file "/tmp/kivlog", file off.
 * Levels: 1 trace, 2 notice, 4 error. Thread-safe.
 */
#ifndef LOG_PRINTF_H
#define LOG_PRINTF_H

#if defined(GWLOG_BUILD)
#define GWLOG_API __attribute__((visibility("default")))
#else
#define GWLOG_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

GWLOG_API void log_printf(int level, const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

#ifdef __cplusplus
}
#endif

#endif /* LOG_PRINTF_H */
