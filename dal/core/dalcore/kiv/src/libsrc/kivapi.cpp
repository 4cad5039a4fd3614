// kivapi.cpp - the library's process-wide state and its start-up and shut-down.
#include "kiv_internal.h"

// ---------------------------------------------------------------- exported state
extern "C" {
KIV_API int __log_level = 1;
KIV_API int __log_to_console = 1;
KIV_API const char *__log_file_name = "/tmp/kivlog";
KIV_API int __log_to_file = 0;

KIV_API uint8_t mappingtablestatus = 1;
KIV_API int32_t producer = 0;
KIV_API pthread_mutex_t mutex1 = PTHREAD_MUTEX_INITIALIZER;
KIV_API pthread_mutex_t mutex2 = PTHREAD_MUTEX_INITIALIZER;
KIV_API pthread_mutex_t mutex3 = PTHREAD_MUTEX_INITIALIZER;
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
int32_t library_initialised = 0;
q7_handle *store_handle = nullptr;
uint64_t local_sync_timestamp = ~uint64_t{0};
int32_t total_entries = 0;
uint32_t used_slot_bitmap[KIV_BITMAP_WORDS] = {};
uint32_t offline_slot_bitmap[KIV_BITMAP_WORDS] = {};
MappingEntry mapping_table[KIV_MAX_SLOTS] = {};
}  // namespace kiv

// ------------------------------------------------------------------- lifecycle
// TODO(core): replace these placeholders.
extern "C" {
KIV_API int32_t kiv_init(void) { return -99; }
KIV_API int32_t kiv_uninit(void) { return -99; }
}
