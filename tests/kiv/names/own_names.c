/* A service that happens to define variables of its own (own_variables.c) under names the
 * library exports (producer, mutex1 to mutex3): the library neither writes nor locks them,
 * and works. */
#define _POSIX_C_SOURCE 200809L
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "kivapi.h"

int own_variables_unchanged(void); /* own_variables.c */

/* AddressSanitizer calls the clash of names that this program is about an ODR violation;
 * here it is the point, so it is not reported. */
const char *__asan_default_options(void);
const char *__asan_default_options(void) { return "detect_odr_violation=0"; }

int main(void) {
    alarm(60); /* a library that locked one of these would hang here: fail instead */
    __log_to_console = 0;
    CHECK(kiv_init() == 0);
    struct device_signature_record r;
    memset(&r, 0, sizeof r);
    memcpy(r.device_mac, "02:00:00:00:5E:01", 17);
    memcpy(r.device_state, "UP", 2);
    memcpy(r.device_ip, "192.168.1.9", 11);
    CHECK(update_device_signature(r, 40) == 0);
    char mac[18] = "02:00:00:00:5e:01";
    CHECK(check_macaddress_entry(mac) >= 0);
    CHECK(print_mapping_table() == 0);
    CHECK(kiv_update_table_field("02:00:00:00:5E:01", 13, "Home", 5, 20) == 0);
    CHECK(own_variables_unchanged());
    CHECK(kiv_uninit() == 0);
    return failures == 0 ? 0 : 1;
}
