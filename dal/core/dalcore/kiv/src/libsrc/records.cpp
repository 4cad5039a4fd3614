// records.cpp - the device records: resets to defaults, reads, the state summary and
// removal.
#include "kiv_internal.h"

namespace kiv {
// TODO(records): replace these placeholders.
void reset_signature_record(int32_t) {}
void reset_idlist_record(int32_t) {}
void reset_connect_record(int32_t) {}
}  // namespace kiv

extern "C" {
KIV_API int32_t get_device_info_at_index(device_info *, int32_t) { return -99; }
KIV_API void *get_device_info_handler(void *) { return nullptr; }
KIV_API int32_t get_device_info_by_mac(device_info *, const char *) { return -99; }
KIV_API int32_t get_device_info_mac_handler(device_info_mac_request *) { return -99; }
KIV_API int32_t kiv_device_state_info(uint32_t *, uint32_t, uint32_t) { return -99; }
KIV_API int32_t kiv_remove_macaddress_entry(const char *) { return -99; }
KIV_API void *kiv_remove_macaddress_entry_handler(void *) { return nullptr; }
}
