/*
 * kivapi.h - libkivlib, the device information list of the gateway.
 *
 * Up to 256 client devices live in numbered slots (0 to 255) keyed by MAC address.
 * Producers report what they observe; readers get whole records by slot or by MAC.
 * Everything persistent is in the gateway's shared Q7 store; each process keeps
 * its own in-memory mirror of the slot table and rebuilds it when the store says so.
 *
 * Conventions
 *  1. Status codes. Calls return a signed 32-bit status: 0 is success, negative values
 *     are failures, and each call's comment lists its own. Some calls return a slot, a
 *     count or a value instead; a few return small positive values (1, 19) for a failed
 *     store call or a refresh already running. The main negative codes:
 *       -1 already initialised / not initialised (some calls) / not found
 *       -2 not initialised / argument refused / MAC without a slot (reads, display)
 *       -3 producer id refused          -4 no free slot
 *       -7 slot outside 0..255          -8 MAC text invalid
 *       -9 null bitmap buffer           -10 bitmap word count not 8
 *       -11 null record pointer         -12 device has no slot, or its slot is free
 *       -13 IP text invalid             -14 field code outside 1..21
 *       -15 value length refused        -16 rebuild from the store failed, or no worker
 *       -17 device online, not removed  -18 internet down, refresh not requested
 *       -21 store read failed           -22 no listed device changed
 *       -23 table build already running -24 binding the store failed
 *  2. Ownership. Records passed in or out belong to the caller. The only memory handed
 *     out is the result of check_macaddress_by_index(): 18 bytes (17 characters and a
 *     NUL) that the caller releases with free().
 *  3. MAC text is 17 characters "AA:BB:CC:DD:EE:FF" in either case; the slot lookups
 *     upper-case the caller's buffer in place where their comment says so.
 *     "00:00:00:00:00:00" marks a free slot and is refused as a device MAC.
 *  4. Lifecycle. Call kiv_init() once per process before anything else and kiv_uninit()
 *     when done, each from one thread while no other call is running.
 *  5. Threads. Every other call may come from any thread. The calls that do their work
 *     on a worker thread create and join it before they return; each caller gets its own
 *     worker's status, and sig_thread_exit_status / dd_thread_exit_status still hold the
 *     last status written. A call that meets another thread's rebuild of the slot table
 *     waits for it, and then sees the rebuilt table: it never reports a known device as
 *     unknown, or the library as not initialised, because of a rebuild in another thread.
 *  6. Processes. Several processes may load the library against one store. A slot change
 *     in one process is seen by the next guarded call in every other. Slot assignment is
 *     serialised across threads and processes. Do not use the library in a fork()ed
 *     child without exec(): start it again there.
 *  7. Records at the boundary have a fixed layout, checked at compile time below; the
 *     byte-packed ones say so.
 */
#ifndef KIVAPI_H
#define KIVAPI_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#if defined(KIV_BUILD)
#define KIV_API __attribute__((visibility("default")))
#else
#define KIV_API
#endif

#define KIV_PACKED __attribute__((packed))

#define KIV_VERSION_MAJOR 1
#define KIV_VERSION_MINOR 0
#define KIV_VERSION_PATCH 0

#define KIV_MAX_SLOTS 256
#define KIV_BITMAP_WORDS 8
#define KIV_GC_LIST_SIZE 10
#define KIV_DEVICE_TYPE_COUNT 151

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------- records */

/* A device's whole record, as the reads hand it out. Byte-packed. */
struct KIV_PACKED device_info {
    char device_hua[256];
    char device_dhcp_options[64];
    char device_dhcp_hostname[64];
    char device_dhcp_vendor[64];
    char device_hostname[64];
    char device_mac_vendor[64];
    char display_name_custom[64];
    char display_name_dpi[64];
    char display_name_zentora[64];
    char device_uuid[64];
    char device_brand[32];
    char device_category[32];
    char device_model[32];
    char device_os[32];
    char device_os_version[32];
    char device_type_custom[33];
    char device_type_dpi[32];
    char device_type_zentora[32];
    char display_model_custom[33];
    char display_brand_custom[33];
    char fing_response_status[32];
    char device_connection_interface[32];
    char is_tagged[32];
    char conn_ssid[32];
    char device_mac[18];
    char conn_ap_mac[18];
    char timestamp[16];
    char device_ip[16];
    char device_state[8];
    char allow_or_block[8];
    char device_link_rate[9];
    char upload_bw[9];
    char download_bw[9];
    char device_signal_strength[9];
    uint32_t producer_id;
};

/* Request of get_device_info_handler. */
struct device_info_request {
    struct device_info *record;
    int32_t index;
};

/* Request of get_device_info_mac_handler. */
struct device_info_mac_request {
    struct device_info *record;
    char mac[18];
};

/* Request of kiv_remove_macaddress_entry_handler. */
struct device_remove_request {
    char mac[18];
    uint32_t length;
};

/* One field of a known device, by field code 1 to 21. */
struct table_field_request {
    char mac[18];
    uint32_t field_code;
    uint8_t value[256];
    int32_t value_length;
    int32_t producer_id;
};

/* What a producer reports of a device's signature. Texts NUL-terminated within width. */
struct device_signature_record {
    char device_hua[257];
    char device_dhcp_hostname[65];
    char device_dhcp_vendor[65];
    char device_dhcp_options[65];
    char device_connection_interface[33];
    char device_category[33];
    char device_mac[18];
    char device_ip[16];
    char device_state[8];
};

struct device_signature_request {
    struct device_signature_record record;
    int32_t producer_id;
};

/* What the recognition service reports of a device. */
struct device_detail_record {
    char device_reserved[65];      /* not read by the library */
    char device_mac_vendor[130];   /* NUL-terminated vendor text, then unused bytes */
    char device_model[33];
    char device_os[33];
    char device_brand[33];
    char device_mac[18];
    char device_type_dpi[33];
};

struct device_detail_request {
    struct device_detail_record record;
    int32_t producer_id;
};

/* How a device is connected. The SSID has no room for a NUL after 31 characters. */
struct connected_device_info_record {
    char conn_ssid[32];
    char device_mac[18];
    char conn_ap_mac[18];
    char device_link_rate[9];
    char download_bw[9];
    char upload_bw[9];
    char device_signal_strength[9];
};

struct connected_device_info_request {
    struct connected_device_info_record record;
    int32_t producer_id;
};

/* Request of the four display workers. Byte-packed; zeroed, then one value field set.
 * The public display calls put their derive-or-custom decision in reserved[0] (1 derive,
 * 2 custom); a zeroed block leaves the worker to follow FingPostProcessorType/Name. */
struct KIV_PACKED display_request {
    char display_type[33];
    char display_name[65];
    char reserved[65];
    char display_model[33];
    char display_brand[33];
    char mac[18];
    int32_t producer_id;
};

/* One candidate of garbage collection: an offline slot and its timestamp. */
struct gc_candidate {
    int32_t epoch;
    int32_t slot;   /* -1: empty */
};

/* One row of the device type catalogue. */
struct device_type_entry {
    char fing_type[64];
    char type_name[64];
    uint32_t type_id;
};

/* --------------------------------------------------------- exported data */

/* These names are the library's interface and stay as they are, generic ones included.
 * A program that defines a variable of its own under one of them takes the name over for
 * everything resolved through the dynamic linker (other libraries included):
 *   - producer, mutex1, mutex2, mutex3: the library does not follow it. It keeps using its
 *     own storage, so the program's variable is neither written nor locked by the library;
 *     a program that only declares them (this header) sees the library's values and locks.
 *   - every other name below: the library uses whatever the name resolves to, so a
 *     program must not define them (a stranger's mappingtablestatus or gc_epochtime_array
 *     changes what the library does).
 *   - the four logging settings are meant to be defined by a program; the library itself
 *     never reads them. */

/* Logging settings. The library logs through log_printf (libgwlog) and never reads these;
 * libgwlog does. Initial values 1, 1, "/tmp/kivlog", 0. A setting left at its initial value
 * is taken, per process, from the environment, else from the config file, else the default
 * (errors only, to stderr, no file):
 *   GWLOG_LEVEL=trace|notice|error|none (or 1, 2, 4, 5)   lowest level written
 *   GWLOG_CONSOLE=1|0                                     lines to stderr
 *   GWLOG_FILE=/var/log/kiv.log                           append lines to this file
 *   GWLOG_CONFIG=/etc/gwlog.conf (default)                "level = notice", "file = ...",
 *                                                         "console = 0" lines
 * A value the program writes here itself wins over all of these: __log_level = 0 logs
 * everything, 2 notices and errors, 4 errors, 5 nothing; __log_to_console = 0 keeps stderr
 * clean; __log_to_file = 1 appends to __log_file_name (only to a regular file of the
 * process's own user, never through a symbolic link: in /tmp another user could make it
 * first; stderr says once when the file is not written). Log lines name the source file from
 * the project's top ("dal/.../slot_table.cpp:42"). Details: log_printf.h. */
KIV_API extern int __log_level;
KIV_API extern int __log_to_console;
KIV_API extern const char *__log_file_name;
KIV_API extern int __log_to_file;

/* 1 while the mapping table is idle, 0 while a build runs. */
KIV_API extern uint8_t mappingtablestatus;
/* The producer id that was accepted last. */
KIV_API extern int32_t producer;
/* Mapping table locks: build and print; entry write of an assignment; lookup by MAC. */
KIV_API extern pthread_mutex_t mutex1;
KIV_API extern pthread_mutex_t mutex2;
KIV_API extern pthread_mutex_t mutex3;
/* Last status left by a worker of each family. */
KIV_API extern int32_t sig_thread_exit_status;
KIV_API extern int32_t dd_thread_exit_status;
KIV_API extern struct gc_candidate gc_epochtime_array[KIV_GC_LIST_SIZE];
/* Set by the detail update so that the next display type / name call derives its value. */
KIV_API extern uint8_t FingPostProcessorType;
KIV_API extern uint8_t FingPostProcessorName;
KIV_API extern uint8_t ndnEnableFlag;
KIV_API extern uint8_t ndnEventStatus;
KIV_API extern const struct device_type_entry Newtypestorage[KIV_DEVICE_TYPE_COUNT];

/* -------------------------------------------------------------- lifecycle */

/* 0 started; -1 already initialised; -24 store not bound; -4 start-up clean-up failed. */
KIV_API int32_t kiv_init(void);
/* 0 stopped; -2 not initialised. */
KIV_API int32_t kiv_uninit(void);

/* ------------------------------------------------------------ slot table */

KIV_API int32_t init_mapping_table(void);
/* Slots in use after the build; -23 a build is running; -1 a MAC read failed. */
KIV_API int32_t create_mapping_table(void);
KIV_API int32_t print_mapping_table(void);
/* Copies the 8 words of the used-slot bitmap. 0; -1 not initialised; -9 null; -10 count. */
KIV_API int32_t kiv_table_enquiry(uint32_t *bitmap, int32_t count);
/* Slots in use; -2 not initialised; -16 rebuild failed. */
KIV_API int32_t get_total_kiv_entries_used(void);
/* Slot of the MAC (buffer of 18 bytes, upper-cased in place); -1 not found; -2; -16. */
KIV_API int32_t check_macaddress_entry(char *mac);
/* MAC text of a slot in 18 new bytes (17 zero bytes and a NUL outside 0..255); free() it. */
KIV_API char *check_macaddress_by_index(int32_t slot);
/* Slot of the MAC, assigning the lowest free slot unless producer is 30 (then -8).
 * The 18-byte buffer is upper-cased in place. -2; -4 no free slot; -16; -24 the store's
 * slot assignment lock (file "assign.lock" in the store directory) cannot be opened or
 * taken: nothing is assigned, and the reason is logged. */
KIV_API int32_t check_update_mapping_table(char *mac, int32_t producer_id);

/* ------------------------------------------------------------------ reads */

/* 0; -16; -11 null record; -7 slot range; -2 not initialised or store; -12 free slot. */
KIV_API int32_t get_device_info_at_index(struct device_info *record, int32_t slot);
KIV_API void *get_device_info_handler(void *request /* struct device_info_request * */);
/* 0; -16; -8 invalid MAC or free slot; -11 null record; -2 not initialised, no slot, store,
 * or the device changed slots (in another process) twice while it was read. A record is
 * only ever handed out for the MAC asked for. */
KIV_API int32_t get_device_info_by_mac(struct device_info *record, const char *mac);
KIV_API int32_t get_device_info_mac_handler(struct device_info_mac_request *request);

/* One entry of the device list: a slot in use and its record. */
struct kiv_device_entry {
    int32_t slot;
    /* What get_device_info_at_index(&record, slot) returns for the slot: 0, or -2 when the
     * store could not deliver a field (the record then as that call leaves it). */
    int32_t status;
    struct device_info record;
};

/* The records of every slot in use, in slot order, each exactly as
 * get_device_info_at_index would return it (its record starting all zero), in one call:
 * one guard, no worker thread, and reads that all see the same store contents (a commit
 * by another process meanwhile makes the call read again, up to three times; the third
 * read is handed out as it is, each record still whole as the single read gives it).
 * The fields are read a field of every slot at a time; a read that fails makes the call
 * read record by record instead, so a failing store gives the entries and log lines the
 * read by slot gives.
 * Ownership: `entries` is the caller's, room for `capacity` entries (KIV_MAX_SLOTS covers
 * every table); the library writes only the first min(result, capacity) and keeps no
 * pointer. Threads: any thread may call it; other calls of the library wait while it
 * reads (about a millisecond at 256 devices), so it is not for a hot path.
 * Returns the number of slots in use; more than `capacity` means the list was cut (call
 * again with room for that many). -2 not initialised; -11 entries null while capacity
 * is above 0, or capacity below 0; -16 the rebuild failed. */
KIV_API int32_t kiv_read_device_list(struct kiv_device_entry *entries, int32_t capacity);

/* Slots in a state (0 in use, 1 up, 2 down, 3 free) as a bitmap; returns their count.
 * -2 count not 8 or selector above 3; -1 not initialised or store; -16. */
KIV_API int32_t kiv_device_state_info(uint32_t *bitmap, uint32_t count, uint32_t selector);

/* 0 removed; -8; -16; -2 not initialised, or the store refused to free the slot (the
 * device stays, its record untouched); -12 no slot; -17 device online. */
KIV_API int32_t kiv_remove_macaddress_entry(const char *mac);
KIV_API void *kiv_remove_macaddress_entry_handler(void *request /* struct device_remove_request * */);

/* ---------------------------------------------------------------- updates */

/* One field of a known device. 0; -3; -8; -14; -15; -16; -2; -12. */
KIV_API int32_t kiv_update_table_field(const char *mac, uint32_t field_code, const void *value,
                                       int32_t value_length, int32_t producer_id);
KIV_API int32_t kiv_update_table_field_handler(struct table_field_request *request);

/* Whole signature; the only call that gives a new device a slot. 0; -16; -2; -3; -8; -13; -12. */
KIV_API int32_t update_device_signature(struct device_signature_record record, int32_t producer_id);
KIV_API int32_t update_device_signature_handler(struct device_signature_request *request);

/* Details of a known device, then its display type and name. 0; -16; -2; -3; -8; -12. */
KIV_API int32_t update_device_detail(struct device_detail_record record, int32_t producer_id);
KIV_API void *update_device_detail_handler(void *request /* struct device_detail_request * */);
/* 0 both display updates succeeded; -2 otherwise. */
KIV_API int32_t post_processor_update(const char *mac, const char *type, const char *name,
                                      int32_t producer_id);

/* Connection of a known device. 0; -16; -2; -3; -8; -12. */
KIV_API int32_t update_connected_device_info(struct connected_device_info_record record,
                                             int32_t producer_id);
KIV_API void *update_connected_device_info_handler(void *request /* struct connected_device_info_request * */);

/* ------------------------------------------------------- display identity */

/* Type id 1..28 of a Zentora type name; 0 when not found or refused (n < 1, null). */
KIV_API int32_t get_zentora_device_id(const char *type_name, int32_t n);
/* Type name of an id inside the catalogue; null outside 1..28. */
KIV_API const char *get_zentora_device_type(int32_t type_id);
KIV_API void check_and_set_default_devicetype(int32_t slot);

/* 0; -2 longer than 64, null text, not initialised or no slot; -3; -16. */
KIV_API int32_t update_device_displayname(const char *mac, const char *value, uint32_t length,
                                          int32_t producer_id);
KIV_API void *update_devicedisplayname_handler(void *request /* struct display_request * */);
KIV_API void updateDisplayNameCustom(const char *value, int32_t slot, uint32_t producer_id);
KIV_API void calculateDisplayNameZentora(int32_t slot, const char *mac, char *destination,
                                         int32_t mac_length, size_t destination_size);

/* 0; -2 longer than 32, null text, not initialised or no slot; -3; -16. */
KIV_API int32_t update_device_displaytype(const char *mac, const char *value, int32_t length,
                                          int32_t producer_id);
KIV_API void *update_devicedisplaytype_handler(void *request /* struct display_request * */);
KIV_API void updateDisplayTypeCustom(const char *value, int32_t slot, uint32_t producer_id);

/* Model and brand: 0; -2 longer than 32, null text, not initialised or no slot; -3; -16. */
KIV_API int32_t update_device_displaymodel(const char *mac, const char *value, int32_t length,
                                           int32_t producer_id);
KIV_API void *update_devicedisplaymodel_handler(void *request /* struct display_request * */);
KIV_API int32_t update_device_displaybrand(const char *mac, const char *value, int32_t length,
                                           int32_t producer_id);
KIV_API void *update_devicedisplaybrand_handler(void *request /* struct display_request * */);

/* ------------------------------------------------------------------ flags */

/* 0 written; 1 store refused; -2 not initialised. */
KIV_API int32_t kiv_set_ACL(uint8_t value);
/* 0 or 1; -21 store read failed; -2 not initialised. */
KIV_API int32_t kiv_get_ACL(void);
/* state 0 blocks, anything else allows. 0 changed or nothing to do; -8; -22; -1. */
KIV_API int32_t kiv_update_pause_list(const char *const *mac_list, uint8_t state, uint32_t count,
                                      int32_t producer_id);

/* 0; 1 store failed; -2 not initialised; -11 null status pointer. */
KIV_API int32_t get_kiv_upgrade_status(uint8_t *status);
/* 0; 1 a store call failed; -2 not initialised. */
KIV_API int32_t set_kiv_upgrade_status(uint8_t status);
/* 0 requested; 19 already running; -18 internet down or unknown; -2. */
KIV_API int32_t kiv_weekly_refresh_request(void);

/* ------------------------------------------------------------------- text */

/* Loose check: 17 characters that scan as six hex groups. 1 valid, 0 not. */
KIV_API uint8_t checkMacAddr(const char *mac);
KIV_API int32_t valid_digit(const char *text);
/* Dotted-decimal IPv4 check. Writes NULs over the dots it splits at. */
KIV_API int32_t is_valid_ip(char *text);
/* destination needs 2 * length + 1 bytes. 0; -1 null or length 0. */
KIV_API int32_t escapeJSON(const char *source, char *destination, uint32_t length);
/* destination needs length + 1 bytes. Returns destination; null when source null or length 0. */
KIV_API char *unescapeJSON(const char *source, char *destination, uint32_t length);
KIV_API uint32_t IsJsonEncodeNeeded(const char *text, uint32_t length);

#ifdef __cplusplus
}
#endif

/* ------------------------------------------------------- layout checks (ABI) */

#ifdef __cplusplus
#define KIV_STATIC_ASSERT static_assert
#else
#define KIV_STATIC_ASSERT _Static_assert
#endif

KIV_STATIC_ASSERT(sizeof(struct device_info) == 1407, "device_info size");
KIV_STATIC_ASSERT(offsetof(struct device_info, device_dhcp_options) == 256, "device_info layout");
KIV_STATIC_ASSERT(offsetof(struct device_info, device_brand) == 832, "device_info layout");
KIV_STATIC_ASSERT(offsetof(struct device_info, device_type_custom) == 992, "device_info layout");
KIV_STATIC_ASSERT(offsetof(struct device_info, device_mac) == 1283, "device_info layout");
KIV_STATIC_ASSERT(offsetof(struct device_info, conn_ap_mac) == 1301, "device_info layout");
KIV_STATIC_ASSERT(offsetof(struct device_info, device_ip) == 1335, "device_info layout");
KIV_STATIC_ASSERT(offsetof(struct device_info, device_state) == 1351, "device_info layout");
KIV_STATIC_ASSERT(offsetof(struct device_info, device_link_rate) == 1367, "device_info layout");
KIV_STATIC_ASSERT(offsetof(struct device_info, producer_id) == 1403, "device_info layout");
KIV_STATIC_ASSERT(sizeof(struct device_remove_request) == 24, "device_remove_request size");
KIV_STATIC_ASSERT(offsetof(struct table_field_request, field_code) == 20, "table_field_request layout");
KIV_STATIC_ASSERT(offsetof(struct table_field_request, value) == 24, "table_field_request layout");
KIV_STATIC_ASSERT(offsetof(struct table_field_request, value_length) == 280, "table_field_request layout");
KIV_STATIC_ASSERT(sizeof(struct table_field_request) == 288, "table_field_request size");
KIV_STATIC_ASSERT(sizeof(struct device_signature_record) == 560, "device_signature_record size");
KIV_STATIC_ASSERT(offsetof(struct device_signature_record, device_mac) == 518, "device_signature_record layout");
KIV_STATIC_ASSERT(offsetof(struct device_signature_request, producer_id) == 560, "device_signature_request layout");
KIV_STATIC_ASSERT(sizeof(struct device_detail_record) == 345, "device_detail_record size");
KIV_STATIC_ASSERT(offsetof(struct device_detail_record, device_mac) == 294, "device_detail_record layout");
KIV_STATIC_ASSERT(offsetof(struct device_detail_request, producer_id) == 348, "device_detail_request layout");
KIV_STATIC_ASSERT(sizeof(struct connected_device_info_record) == 104, "connected_device_info_record size");
KIV_STATIC_ASSERT(offsetof(struct connected_device_info_record, conn_ap_mac) == 50, "connected_device_info_record layout");
KIV_STATIC_ASSERT(offsetof(struct connected_device_info_request, producer_id) == 104, "connected_device_info_request layout");
KIV_STATIC_ASSERT(sizeof(struct display_request) == 251, "display_request size");
KIV_STATIC_ASSERT(offsetof(struct display_request, display_model) == 163, "display_request layout");
KIV_STATIC_ASSERT(offsetof(struct display_request, mac) == 229, "display_request layout");
KIV_STATIC_ASSERT(offsetof(struct display_request, producer_id) == 247, "display_request layout");
KIV_STATIC_ASSERT(sizeof(struct gc_candidate) == 8, "gc_candidate size");
KIV_STATIC_ASSERT(sizeof(struct device_type_entry) == 132, "device_type_entry size");

#endif /* KIVAPI_H */
