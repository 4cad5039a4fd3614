/*
 * kiv_service.c - the smallest gateway service on libkivlib: start the library, report a
 * device as a DHCP producer would, read its record back, stop.
 *
 *   cc kiv_service.c $(pkg-config --cflags --libs kivlib) -o kiv_service
 *   Q7_STORE_DIR=$HOME/kiv-store ./kiv_service 02:00:00:00:00:01 192.168.1.50
 *
 * Exit status: 0 done, 1 a library call failed (the call and its status are printed),
 * 2 bad arguments.
 */
#include <kivapi.h>

#include <stdio.h>
#include <string.h>

enum { PRODUCER_DHCP = 10 }; /* producer ids are 0 or a multiple of 10 up to 100 */

static int failed(const char *call, int32_t status) {
    fprintf(stderr, "kiv_service: %s returned %d\n", call, (int)status);
    return 1;
}

/* Copies text into a fixed-width record field, always NUL-terminated. */
static void put(char *field, size_t width, const char *text) {
    snprintf(field, width, "%s", text);
}

static int report_device(const char *mac, const char *ip) {
    struct device_signature_record record;
    memset(&record, 0, sizeof record);
    put(record.device_mac, sizeof record.device_mac, mac);
    put(record.device_ip, sizeof record.device_ip, ip);
    put(record.device_state, sizeof record.device_state, "UP");
    put(record.device_dhcp_hostname, sizeof record.device_dhcp_hostname, "example");
    int32_t status = update_device_signature(record, PRODUCER_DHCP);
    return status == 0 ? 0 : failed("update_device_signature", status);
}

static int print_device(const char *mac) {
    struct device_info info;
    int32_t status = get_device_info_by_mac(&info, mac);
    if (status != 0) return failed("get_device_info_by_mac", status);
    char upper[18];
    put(upper, sizeof upper, mac);
    int32_t slot = check_macaddress_entry(upper);
    printf("slot %d: %s %s %s %s\n", (int)slot, info.device_mac, info.device_ip, info.device_state,
           info.device_dhcp_hostname);
    return 0;
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: kiv_service MAC IP\n");
        return 2;
    }
    int32_t status = kiv_init();
    if (status != 0) return failed("kiv_init", status);
    int result = report_device(argv[1], argv[2]);
    if (result == 0) result = print_device(argv[1]);
    status = kiv_uninit();
    if (status != 0 && result == 0) result = failed("kiv_uninit", status);
    return result;
}
