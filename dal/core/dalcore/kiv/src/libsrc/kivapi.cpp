// kivapi.cpp - the library's start-up and shut-down. The process-wide state is in
// state.cpp, the choice of the generic names' variables in generic_names.cpp.
#include "kiv_internal.h"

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
        return kAlreadyInitialised;
    }
    // A handle left by an earlier start-up whose rebuild failed is not leaked.
    release_store();
    store_handle = q7_init_ex(0);
    if (store_handle == nullptr) {
        KIV_LOG(kLogError, "KIV:Cannot initialize Q7 Library.\n");
        // The store's own reason, e.g. "Permission denied", names what to mend.
        KIV_LOG(kLogError, "KIV:Store: %s\n", q7_last_error());
        return kStoreNotBound;
    }
    forget_clean_view();
    build_view_at_start();
    library_initialised = 1;
    merge_duplicates_once();
    // The library stays initialised and bound even when the clean-up fails; the next
    // guard then rebuilds in full, as after a guard's failed clean-up.
    if (clean_up_offline_slots() != 0) {
        forget_clean_view();
        return kCleanUpFailed;
    }
    return 0;
}

KIV_API int32_t kiv_uninit(void) {
    if (library_initialised != 1) {
        KIV_LOG(kLogError, "KIV:KIV Library not initialised.Operation not permitted\n");
        return kNotInitialised;
    }
    // The tables keep their contents; the next kiv_init rebuilds them.
    forget_clean_view();
    release_store();
    library_initialised = 0;
    return 0;
}

}  // extern "C"
