/* log_printf: one formatted line per message to stderr and, when asked, a log file; the
 * settings come from the program, the environment or /etc/gwlog.conf (see log_printf.h). */
#define _GNU_SOURCE
#include "log_printf.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* Settings a program may define; weak so that a program without them still links. */
extern int __log_level __attribute__((weak, visibility("default")));
extern int __log_to_console __attribute__((weak, visibility("default")));
extern const char *__log_file_name __attribute__((weak, visibility("default")));
extern int __log_to_file __attribute__((weak, visibility("default")));

static pthread_mutex_t log_mutex = PTHREAD_MUTEX_INITIALIZER;

/* ------------------------------------------------------------ configuration
 * The library that defines the four settings gives them the initial values below; a setting
 * still at that value is one the program left alone, so it is taken from the environment,
 * else the config file, else the default here. A setting the program changed is its own
 * choice and wins. See log_printf.h. */
#define INITIAL_LEVEL 1
#define INITIAL_CONSOLE 1
#define INITIAL_FILE_NAME "/tmp/kivlog"
#define INITIAL_TO_FILE 0
/* Errors only: the library's notice fires on every producer call, its trace on every step. */
#define DEFAULT_LEVEL 4
#define DEFAULT_CONFIG "/etc/gwlog.conf"

struct config {
    int has_level, level;
    int has_console, console;
    int has_file;
    char file[4096]; /* "" with has_file: no log file */
};

static struct config config;
static pthread_once_t config_once = PTHREAD_ONCE_INIT;

static int same_word(const char *a, const char *b) { return strcasecmp(a, b) == 0; }

/* "trace" "notice" "error" "none" in any case, or a number. */
static int parse_level(const char *text, int *level) {
    static const struct { const char *name; int level; } names[] = {
        {"trace", 1}, {"notice", 2}, {"error", 4}, {"none", 5}};
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i)
        if (same_word(text, names[i].name)) return *level = names[i].level, 1;
    char *end;
    long value = strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < 0 || value > 100) return 0;
    *level = (int)value;
    return 1;
}

/* "1" "on" "yes" "true" / "0" "off" "no" "false". */
static int parse_switch(const char *text, int *on) {
    static const char *const yes[] = {"1", "on", "yes", "true"}, *const no[] = {"0", "off", "no", "false"};
    for (size_t i = 0; i < 4; ++i) {
        if (same_word(text, yes[i])) return *on = 1, 1;
        if (same_word(text, no[i])) return *on = 0, 1;
    }
    return 0;
}

static void complain(const char *where, const char *key, const char *value) {
    fprintf(stderr, "gwlog: %s: %s \"%s\" not understood, ignored\n", where, key, value);
}

/* One setting by name, from the environment or a line of the config file. */
static void apply(const char *where, const char *key, const char *value) {
    if (same_word(key, "level")) {
        if (parse_level(value, &config.level)) config.has_level = 1;
        else complain(where, key, value);
    } else if (same_word(key, "console")) {
        if (parse_switch(value, &config.console)) config.has_console = 1;
        else complain(where, key, value);
    } else if (same_word(key, "file")) {
        if (strlen(value) < sizeof config.file) {
            strcpy(config.file, value);
            config.has_file = 1;
        } else {
            complain(where, key, value);
        }
    } else {
        complain(where, "setting", key);
    }
}

static char *trim(char *text) {
    while (*text == ' ' || *text == '\t') ++text;
    size_t len = strlen(text);
    while (len > 0 && strchr(" \t\r\n", text[len - 1])) text[--len] = '\0';
    return text;
}

/* "key = value" lines; '#' starts a comment line. A missing file is no error. */
static void read_config_file(const char *path) {
    FILE *in = fopen(path, "re");
    if (!in) return;
    char line[4200];
    while (fgets(line, sizeof line, in)) {
        char *text = trim(line);
        if (*text == '\0' || *text == '#') continue;
        char *equals = strchr(text, '=');
        if (!equals) {
            complain(path, "line", text);
            continue;
        }
        *equals = '\0';
        apply(path, trim(text), trim(equals + 1));
    }
    fclose(in);
}

static void load_config(void) {
    const char *path = secure_getenv("GWLOG_CONFIG");  /* set-id programs ignore the environment */
    read_config_file(path && *path ? path : DEFAULT_CONFIG);
    static const struct { const char *variable, *key; } from_env[] = {
        {"GWLOG_LEVEL", "level"}, {"GWLOG_CONSOLE", "console"}, {"GWLOG_FILE", "file"}};
    for (size_t i = 0; i < sizeof from_env / sizeof from_env[0]; ++i) {
        const char *value = secure_getenv(from_env[i].variable);
        if (value) apply(from_env[i].variable, from_env[i].key, value);
    }
}

/* What this message goes by: the program's own choices, else the configuration. */
struct effective {
    int level, console, to_file;
    const char *file_name;
};

static struct effective effective_settings(void) {
    pthread_once(&config_once, load_config);
    struct effective e;
    int level = &__log_level ? __log_level : INITIAL_LEVEL;
    e.level = level != INITIAL_LEVEL ? level : config.has_level ? config.level : DEFAULT_LEVEL;
    int console = &__log_to_console ? __log_to_console : INITIAL_CONSOLE;
    e.console = console != INITIAL_CONSOLE ? console : config.has_console ? config.console : 1;
    const char *name = &__log_file_name ? __log_file_name : NULL;
    int chosen_name = name && strcmp(name, INITIAL_FILE_NAME) != 0;
    e.file_name = chosen_name ? name : config.has_file && config.file[0] ? config.file : INITIAL_FILE_NAME;
    int to_file = &__log_to_file ? __log_to_file : INITIAL_TO_FILE;
    e.to_file = to_file != INITIAL_TO_FILE ? 1 : config.has_file && config.file[0] != '\0';
    return e;
}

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

/* Says once per process, on stderr, that the log file is not written and why. */
static void refuse_file_once(const char *name, const char *why) {
    static atomic_flag told = ATOMIC_FLAG_INIT;
    if (atomic_flag_test_and_set(&told)) return;
    char line[512];
    int n = snprintf(line, sizeof line, "log_printf: not writing the log file %s: %s\n", name, why);
    if (n > 0) write_all(2, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
}

/* Appends to the log file; never follows a symbolic link, never widens its mode. The
 * default name lies in /tmp, where another user can make the file first and read along:
 * only a regular file of this process's own user is written. */
static void write_file(const char *name, const char *text, size_t len) {
    int fd = open(name, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        refuse_file_once(name, "not a regular file");
    } else if (st.st_uid != geteuid()) {
        refuse_file_once(name, "it belongs to another user");
    } else {
        if ((st.st_mode & 07777) != 0600) fchmod(fd, 0600);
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
    const struct effective settings = effective_settings();
    if (level < settings.level) return;
    int to_console = settings.console;
    int to_file = settings.to_file;
    const char *file_name = settings.file_name;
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
