/*
 * log_printf.h - the gateway's logging function.
 * One line per message: time, level, source file and line, then the formatted text.
 * A program that defines its own log_printf receives every message instead.
 */
#ifndef LOG_PRINTF_H
#define LOG_PRINTF_H

#ifdef __cplusplus
extern "C" {
#endif

__attribute__((visibility("default"), format(printf, 4, 5)))
void log_printf(int level, const char *file, int line, const char *format, ...);

#ifdef __cplusplus
}
#endif

#endif /* LOG_PRINTF_H */
