/*
 * log_printf.h - the gateway's logging call.
 *
 * One line per message: time, level, source file and line, then the text. Levels: 1 trace,
 * 2 notice, 4 error; messages below the level in force are dropped. Thread-safe.
 *
 * Where the level, the console and the file come from, first match wins:
 *  1. the program's four settings (__log_level, __log_to_console, __log_file_name,
 *     __log_to_file; libkivlib defines them as 1, 1, "/tmp/kivlog", 0), where the program
 *     changed one from that initial value: e.g. __log_level = 0 logs everything,
 *     __log_to_console = 0 keeps stderr clean;
 *  2. the environment: GWLOG_LEVEL (trace, notice, error, none or a number),
 *     GWLOG_CONSOLE (1/on, 0/off), GWLOG_FILE (append the lines to this file; empty: none);
 *  3. the config file GWLOG_CONFIG names, default /etc/gwlog.conf: "key = value" lines
 *     with keys level, console and file as above, '#' comment lines;
 *  4. the default: errors only, to stderr, no file.
 * The environment and the file are read once, at the first message; set-id programs
 * ignore the environment. A value not understood is reported once on stderr and ignored.
 * The log file is opened for each line (O_APPEND, O_NOFOLLOW, mode 0600).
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
