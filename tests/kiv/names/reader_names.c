/* A service that reads the library's exported variables: it sees the producer id the
 * library accepted last, and mutex1 is the lock the library's table build takes. */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "check.h"
#include "kivapi.h"

static _Atomic int built = 0;
static void *build(void *unused) {
    (void)unused;
    init_mapping_table();
    built = 1;
    return NULL;
}

int main(void) {
    alarm(60);
    __log_to_console = 0;
    CHECK(kiv_init() == 0);
    CHECK(kiv_update_table_field("02:00:00:00:5E:02", 13, "Home", 5, 40) == -12);
    CHECK(producer == 40);
    CHECK(kiv_update_table_field("02:00:00:00:5E:02", 13, "Home", 5, 60) == -12);
    CHECK(producer == 60);

    /* Holding mutex1 holds the library's table build back. */
    CHECK(pthread_mutex_lock(&mutex1) == 0);
    pthread_t thread;
    CHECK(pthread_create(&thread, NULL, build, NULL) == 0);
    struct timespec pause = {0, 200 * 1000 * 1000};
    nanosleep(&pause, NULL);
    CHECK(built == 0);
    CHECK(pthread_mutex_unlock(&mutex1) == 0);
    pthread_join(thread, NULL);
    CHECK(built == 1);
    CHECK(kiv_uninit() == 0);
    return failures == 0 ? 0 : 1;
}
