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
std::atomic<int32_t> library_initialised{0};
q7_handle *store_handle = nullptr;
std::atomic<uint64_t> local_sync_timestamp{~uint64_t{0}};
int32_t total_entries = 0;
uint32_t used_slot_bitmap[KIV_BITMAP_WORDS] = {};
uint32_t offline_slot_bitmap[KIV_BITMAP_WORDS] = {};
MappingEntry mapping_table[KIV_MAX_SLOTS] = {};
}  // namespace kiv

// ------------------------------------------------------------------- lifecycle
namespace kiv {
namespace {

inline constexpr const char *kMergeGroup = "kivgeneral";
inline constexpr const char *kMergeField = "MappingComplete";

// The one-time duplicate merge of a fresh or upgraded store: it runs only while
// "MappingComplete" holds exactly "init", which the library itself never writes.
void merge_duplicates_once() {
    if (!store::read_enum<8>(kMergeGroup, 0, kMergeField).is("init")) return;
    KIV_LOG(kLogTrace, "KIV:Function:%s Line:%d\n", "kiv_init", __LINE__);
    store::write_enum(kMergeGroup, 0, kMergeField, "going");
    // A failed merge leaves "going", so no later start-up runs it again.
    if (remove_duplicate_entries() == 0) store::write_enum(kMergeGroup, 0, kMergeField, "done");
}

void release_store() {
    close_assignment_lock();
    if (store_handle != nullptr) q7_destroy(store_handle);
    store_handle = nullptr;
}

}  // namespace
}  // namespace kiv

using namespace kiv;

extern "C" {

KIV_API int32_t kiv_init(void) {
    if (library_initialised == 1) {
        KIV_LOG(kLogError, "KIV:KIV Library is already initialied \n");
        return -1;
    }
    // A handle left by an earlier start-up whose rebuild failed is not leaked.
    release_store();
    store_handle = q7_init_ex(0);
    if (store_handle == nullptr) {
        KIV_LOG(kLogError, "KIV:Cannot initialize Q7 Library.\n");
        // The store's own reason, e.g. "Permission denied", names what to mend.
        KIV_LOG(kLogError, "KIV:Store: %s\n", q7_last_error());
        return -24;
    }
    build_slot_view();
    library_initialised = 1;
    merge_duplicates_once();
    // The library stays initialised and bound even when the clean-up fails.
    if (clean_up_offline_slots() != 0) return -4;
    return 0;
}

KIV_API int32_t kiv_uninit(void) {
    if (library_initialised != 1) {
        KIV_LOG(kLogError, "KIV:KIV Library not initialised.Operation not permitted\n");
        return -2;
    }
    // The tables keep their contents; the next kiv_init rebuilds them.
    release_store();
    library_initialised = 0;
    return 0;
}

}  // extern "C"
