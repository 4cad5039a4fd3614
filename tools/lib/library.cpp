// The library started on a store that was checked to exist (or made), for the programs
// that read or change the device list through the public interface.
#include "kivtools/library.h"

#include "kivtools/failure.h"

namespace kivtools {

q7_handle *open_store(StoreUse use) {
    q7_handle *store = q7_init_ex(use == StoreUse::existing ? Q7_OPEN_EXISTING : 0);
    if (!store) refuse(q7_last_error());
    return store;
}

Library::Library(int log_level, StoreUse use) : store_(open_store(use)) {
    __log_level = log_level;
    const int32_t status = kiv_init();
    if (status == -4) kiv_uninit();  // started, but its clean-up failed
    if (status != 0) {
        q7_destroy(store_);
        call_failed("kiv_init", status);
    }
}

Library::~Library() {
    kiv_uninit();
    q7_destroy(store_);
}

}  // namespace kivtools
