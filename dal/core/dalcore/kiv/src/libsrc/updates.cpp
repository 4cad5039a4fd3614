// updates.cpp - what producers report: one field, a signature, details, a connection.
#include "kiv_internal.h"

extern "C" {
// TODO(updates): replace these placeholders.
KIV_API int32_t kiv_update_table_field(const char *, uint32_t, const void *, int32_t, int32_t) { return -99; }
KIV_API int32_t kiv_update_table_field_handler(table_field_request *) { return -99; }
KIV_API int32_t update_device_signature(device_signature_record, int32_t) { return -99; }
KIV_API int32_t update_device_signature_handler(device_signature_request *) { return -99; }
KIV_API int32_t update_device_detail(device_detail_record, int32_t) { return -99; }
KIV_API void *update_device_detail_handler(void *) { return nullptr; }
KIV_API int32_t post_processor_update(const char *, const char *, const char *, int32_t) { return -99; }
KIV_API int32_t update_connected_device_info(connected_device_info_record, int32_t) { return -99; }
KIV_API void *update_connected_device_info_handler(void *) { return nullptr; }
}
