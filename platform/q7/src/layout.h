// layout.h - PRIVATE to libq7lib; not part of the store's interface.
//
// How a store lays its values out in LMDB (format 2), and the move from format 1.
//
//   q7meta     "format" -> "2"
//              "id" -> 32 hex digits, made at random when the store is created (or at the
//                      first open of a store of an older library): which store this is,
//                      also after its files are copied, snapshotted or restored
//              "persist" -> a RAM store's snapshot directory (Q7_PERSIST_DIR), recorded by
//                      the first process that opened it with the setting; absent in a
//                      store without snapshots
//              Both are optional within format 2: a store without them opens as before,
//              and a library that does not know them ignores them.
//   q7names    "Table" -> table id, "Table\0Field" -> field id (decimal text, 1 to 255);
//              ids are given out once per store and never change, so a schema that adds
//              or reorders fields still finds every stored value under its own key
//   q7data     MDB_INTEGERKEY: 32-bit key  table id << 24 | field id << 16 | row
//              -> the encoded value (see schema.h)
//   q7journal  seq as 8 big-endian bytes -> one change (see store.cpp)
//
// Format 1 kept every value in the main database under "Table\0Field\0" + row as 4
// big-endian bytes. Opening such a store moves its values into format 2 in one write
// transaction; a store of any other format, or holding keys of neither, is refused.
#ifndef Q7_LAYOUT_H
#define Q7_LAYOUT_H

#include <lmdb.h>

#include <cstdint>
#include <string>
#include <vector>

#include "schema.h"

namespace q7 {

constexpr const char *kFormat = "2";

struct Layout {
    MDB_dbi data = 0, names = 0, journal = 0, meta = 0;
};

// Opens the databases of the store in `mdb` (`path` for messages): creates them in a new
// store, migrates a format 1 store, refuses anything else. Returns an LMDB code (or
// MDB_INCOMPATIBLE with `error` set for a refused layout). The caller serialises it
// against every other database open of the process.
int open_layout(MDB_env *mdb, const std::string &path, Layout &out, std::string &error);

// For every field of `schema`, its key base (table id << 24 | field id << 16), indexed by
// Field::index; names the store has not seen yet get new ids (one write transaction).
int bind_names(MDB_env *mdb, const Layout &layout, const Schema &schema, std::vector<uint32_t> &key_base,
               std::string &error);

// The store's own records in q7meta ("id", "persist"); "" when absent.
int read_meta(MDB_env *mdb, const Layout &layout, const char *key, std::string &value);
// Stores `value` under `key` in q7meta in a transaction of its own.
int write_meta(MDB_env *mdb, const Layout &layout, const char *key, const std::string &value);
// Gives a store that has no id one (a store of an older library); `id` is the store's.
int ensure_store_id(MDB_env *mdb, const Layout &layout, std::string &id);

inline uint32_t data_key(uint32_t base, int32_t row) { return base | static_cast<uint32_t>(row); }

}  // namespace q7

#endif
