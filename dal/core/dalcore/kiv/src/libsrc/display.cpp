// display.cpp - the device type catalogue and each device's display type, name, model
// and brand.
#include "kiv_internal.h"

#include <atomic>

namespace kiv {
namespace {
// Post-processings open on this thread, and in the whole process.
thread_local int post_processing_depth = 0;
std::atomic<int> post_processings_in_flight{0};
}  // namespace

PostProcessingScope::PostProcessingScope() {
    ++post_processing_depth;
    post_processings_in_flight.fetch_add(1);
}

PostProcessingScope::~PostProcessingScope() {
    post_processings_in_flight.fetch_sub(1);
    --post_processing_depth;
}
}  // namespace kiv

extern "C" {
// TODO(display): replace these placeholders.
const device_type_entry Newtypestorage[KIV_DEVICE_TYPE_COUNT] = {};
KIV_API int32_t get_zentora_device_id(const char *, int32_t) { return 0; }
KIV_API const char *get_zentora_device_type(int32_t) { return nullptr; }
KIV_API void check_and_set_default_devicetype(int32_t) {}
KIV_API int32_t update_device_displayname(const char *, const char *, uint32_t, int32_t) { return -99; }
KIV_API void *update_devicedisplayname_handler(void *) { return nullptr; }
KIV_API void updateDisplayNameCustom(const char *, int32_t, uint32_t) {}
KIV_API void calculateDisplayNameZentora(int32_t, const char *, char *, int32_t, size_t) {}
KIV_API int32_t update_device_displaytype(const char *, const char *, int32_t, int32_t) { return -99; }
KIV_API void *update_devicedisplaytype_handler(void *) { return nullptr; }
KIV_API void updateDisplayTypeCustom(const char *, int32_t, uint32_t) {}
KIV_API int32_t update_device_displaymodel(const char *, const char *, int32_t, int32_t) { return -99; }
KIV_API void *update_devicedisplaymodel_handler(void *) { return nullptr; }
KIV_API int32_t update_device_displaybrand(const char *, const char *, int32_t, int32_t) { return -99; }
KIV_API void *update_devicedisplaybrand_handler(void *) { return nullptr; }
}
