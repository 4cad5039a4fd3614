// The library started for one command or one service: the store handle first, then
// kiv_init; kiv_uninit and the handle's release on destruction.
#pragma once

#include "kivapi.h"
#include "q7lib.h"

namespace kivtools {

// What a command does with a store that does not exist yet.
enum class StoreUse {
    existing,  // refuse it: a reading command must not answer from an empty new store
    create,    // create it, as any producer's first start does
};

// Holding the handle while the library runs keeps the library on the store that was
// checked to exist (the library's own open shares it). log_level: the library's log lines
// on stderr from this level up (5: none). Throws Refused or CallFailed (kivtools/failure.h).
class Library {
public:
    Library(int log_level, StoreUse use);
    ~Library();
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;
    q7_handle *store() const { return store_; }

private:
    q7_handle *store_ = nullptr;
};

// Opens the store named by Q7_STORE_DIR; a missing one is refused when `use` says so.
// Throws Refused with the store's own reason.
q7_handle *open_store(StoreUse use);

}  // namespace kivtools
