// lmdb_util.h - PRIVATE to libq7lib; not part of the store's interface.
//
// Small RAII holders and conversions for the LMDB calls of the store and its layout.
#ifndef Q7_LMDB_UTIL_H
#define Q7_LMDB_UTIL_H

#include <lmdb.h>

#include <string_view>

namespace q7 {

// A transaction aborted at the end of its scope unless it was committed.
struct Txn {
    MDB_txn *txn = nullptr;
    ~Txn() {
        if (txn) mdb_txn_abort(txn);
    }
    int begin(MDB_env *mdb, unsigned flags) {
        int rc = mdb_txn_begin(mdb, nullptr, flags, &txn);
        if (rc != 0) txn = nullptr;
        return rc;
    }
    int commit() {
        int rc = mdb_txn_commit(txn);  // frees the txn whatever the outcome
        txn = nullptr;
        return rc;
    }
};

struct Cursor {
    MDB_cursor *cursor = nullptr;
    ~Cursor() {
        if (cursor) mdb_cursor_close(cursor);
    }
};

inline MDB_val as_val(std::string_view bytes) { return MDB_val{bytes.size(), const_cast<char *>(bytes.data())}; }
inline std::string_view as_view(const MDB_val &v) { return {static_cast<const char *>(v.mv_data), v.mv_size}; }

}  // namespace q7

#endif
