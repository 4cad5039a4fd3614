/* log_printf: one formatted line per message to stderr and, when asked, a log file. */
#define _GNU_SOURCE
#include "log_printf.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* Settings a program may define; weak so that a program without them still links. */
extern int __log_level __attribute__((weak, visibility("default")));
extern int __log_to_console __attribute__((weak, visibility("default")));
extern const char *__log_file_name __attribute__((weak, visibility("default")));
extern int __log_to_file __attribute__((weak, visibility("default")));

static pthread_mutex_t log_mutex = PTHREAD_MUTEX_INITIALIZER;

static int setting(const int *value, int fallback) { return value ? *value : fallback; }

static const char *level_name(int level) {
    switch (level) {
    case 1: return "TRACE";
    case 2: return "NOTICE";
    case 4: return "ERROR";
    default: return "LOG";
    }
}

static void write_all(int fd, const char *text, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, text, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        len -= (size_t)n;
    }
}

/* Appends to the log file; never follows a symbolic link, never widens its mode. */
static void write_file(const char *name, const char *text, size_t len) {
    int fd = open(name, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        if (st.st_uid == geteuid() && (st.st_mode & 07777) != 0600) fchmod(fd, 0600);
        write_all(fd, text, len);
    }
    close(fd);
}

/* "YYYY-MM-DD HH:MM:SS.mmm LEVEL file:line " */
static int format_prefix(char *out, size_t size, int level, const char *file, int line) {
    struct timespec now;
    struct tm tm;
    clock_gettime(CLOCK_REALTIME, &now);
    localtime_r(&now.tv_sec, &tm);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    return snprintf(out, size, "%s.%03ld %s %s:%d ", stamp, now.tv_nsec / 1000000L, level_name(level),
                    file ? file : "?", line);
}

void log_printf(int level, const char *file, int line, const char *format, ...) {
    if (level < setting(&__log_level, 1)) return;
    int to_console = setting(&__log_to_console, 1);
    int to_file = setting(&__log_to_file, 0);
    const char *file_name = &__log_file_name && __log_file_name ? __log_file_name : "/tmp/kivlog";
    if (!to_console && !to_file) return;
    if (!format) format = "";

    char small[1024];
    char *text = small;
    int head = format_prefix(small, sizeof small, level, file, line);
    if (head < 0) return;
    if ((size_t)head >= sizeof small) head = sizeof small - 1;

    va_list args, again;
    va_start(args, format);
    va_copy(again, args);
    int body = vsnprintf(small + head, sizeof small - (size_t)head, format, args);
    va_end(args);
    if (body < 0) {
        va_end(again);
        return;
    }
    size_t len = (size_t)head + (size_t)body;
    if (len + 2 > sizeof small) {
        /* A long message: format again into a buffer that fits it. */
        text = malloc(len + 2);
        if (text) {
            memcpy(text, small, (size_t)head);
            vsnprintf(text + head, (size_t)body + 1, format, again);
        } else {
            text = small;
            len = sizeof small - 2;
        }
    }
    va_end(again);
    if (len == 0 || text[len - 1] != '\n') text[len++] = '\n';

    pthread_mutex_lock(&log_mutex);
    if (to_console) write_all(STDERR_FILENO, text, len);
    if (to_file) write_file(file_name, text, len);
    pthread_mutex_unlock(&log_mutex);
    if (text != small) free(text);
}
