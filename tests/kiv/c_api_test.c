/* The public headers compile as C11 and the shared libraries work from a C program. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kivapi.h"
#include "q7lib.h"
#include "q7test.h"

/* Walks once through the library's C interface against a store in a new temporary directory, from
   kiv_init to a repeated kiv_uninit, tallying results in two counters that start at zero; any
   failure makes the exit status 1. */
static int passed, failed;

/* A failed check is only counted, so the later checks and the directory removal still run. */
#define CHECK(cond)                                                        \
    do {                                                                   \
        if (cond) {                                                        \
            ++passed;                                                      \
        } else {                                                           \
            ++failed;                                                      \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
        }                                                                  \
    } while (0)

int main(void) {
    /* Must be a writable array, because mkdtemp replaces the six X characters in place. */
    char dir[] = "/tmp/kiv_c_api.XXXXXX";
    if (!mkdtemp(dir)) return 1;
    /* Set before kiv_init, so the library works on this directory's store. */
    setenv("Q7_STORE_DIR", dir, 1);

    CHECK(kiv_init() == 0);
    CHECK(checkMacAddr("AA:BB:CC:DD:EE:FF") == 1);
    CHECK(checkMacAddr("AA-BB-CC-DD-EE-FF") == 0);
    char ip[16] = "192.168.1.10";
    CHECK(is_valid_ip(ip) == 1);
    char escaped[16];
    /* The three input characters a"b become four, a\"b, plus the NUL. */
    CHECK(escapeJSON("a\"b", escaped, 3) == 0 && strcmp(escaped, "a\\\"b") == 0);
    CHECK(gc_epochtime_array[0].slot == -1 && gc_epochtime_array[9].epoch == -1);
    CHECK(strcmp(Newtypestorage[0].fing_type, "GENERIC") == 0);
    CHECK(Newtypestorage[KIV_DEVICE_TYPE_COUNT - 1].type_id == 19);
    CHECK(kiv_uninit() == 0);
    /* The library is already released here, so a second call reports -2. */
    CHECK(kiv_uninit() == -2);

    char command[64];
    snprintf(command, sizeof command, "rm -rf %s", dir);
    if (system(command) != 0) ++failed;
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
