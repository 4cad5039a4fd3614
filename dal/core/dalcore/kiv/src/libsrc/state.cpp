// state.cpp - the library's process-wide state: the exported variables of kivapi.h (but
// the four generic names, which generic_names.cpp defines) and the internal state of
// kiv_internal.h. Definitions only: every file reads them, and this one calls nothing.
#include "kiv_internal.h"

// ---------------------------------------------------------------- exported state
extern "C" {
KIV_API int __log_level = 1;
KIV_API int __log_to_console = 1;
KIV_API const char *__log_file_name = "/tmp/kivlog";
KIV_API int __log_to_file = 0;

KIV_API uint8_t mappingtablestatus = 1;
KIV_API int32_t sig_thread_exit_status = 0;
KIV_API int32_t dd_thread_exit_status = 0;
KIV_API gc_candidate gc_epochtime_array[KIV_GC_LIST_SIZE] = {};
KIV_API uint8_t FingPostProcessorType = 0;
KIV_API uint8_t FingPostProcessorName = 0;
KIV_API uint8_t ndnEnableFlag = 0;
KIV_API uint8_t ndnEventStatus = 0;
}

// ---------------------------------------------------------------- internal state
namespace kiv {
std::atomic<int32_t> library_initialised{0};
q7_handle *store_handle = nullptr;
std::atomic<uint64_t> local_sync_timestamp{~uint64_t{0}};
int32_t total_entries = 0;
uint32_t used_slot_bitmap[KIV_BITMAP_WORDS] = {};
uint32_t offline_slot_bitmap[KIV_BITMAP_WORDS] = {};
MappingEntry mapping_table[KIV_MAX_SLOTS] = {};
}  // namespace kiv
