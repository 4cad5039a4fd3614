// core.cpp - producer ids, store errors, time texts, the request runner and the
// synchronisation with other processes.
#include "kiv_internal.h"

namespace kiv {
// TODO(core): replace these placeholders.
int32_t check_producer_id(int32_t) { return -99; }
void log_store_error(int) {}
TimeText current_time_text() { return {}; }
int32_t decimal_value(const char *) { return 0; }
int32_t run_request(void *(*)(void *), void *, const char *) { return -99; }
void *finish_worker(int32_t *word, int32_t status, const void *) { *word = status; return word; }
int32_t is_sync_needed() { return 0; }
int32_t sync_global_data() { return 0; }
int32_t sync_guard() { return 0; }
int32_t sync_guard_logged(const char *, int) { return 0; }
void write_sync_stamp() {}
void set_local_sync_timestamp(const char *) {}
}  // namespace kiv
