// store.h - PRIVATE to libq7lib; not part of the store's interface.
//
// The LMDB side of the store: one shared environment per store directory and process,
// a per-thread read transaction kept while nothing new is committed, one write
// transaction per changed set, and the change journal written in that same transaction.
#ifndef Q7_STORE_H
#define Q7_STORE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "q7lib.h"
#include "schema.h"

namespace q7 {

struct Env;

// Opens (or shares) the environment of the store directory named by Q7_STORE_DIR.
// `create` false: a store that does not exist yet is refused. Null on failure, with
// `error` naming the reason.
Env *acquire_env(bool create, std::string &error);
// Drops one reference; the last one closes the environment.
void release_env(Env *env);
// False in a child process forked after the environment was opened.
bool env_usable(const Env *env);
// Opens (creating 0600) the lock file `name` in the store's directory; see q7_lock_file.
bool env_lock_file(Env *env, const char *name, int &fd, std::string &error);
// RAM mode: a snapshot now (q7_snapshot). False with `error` when snapshots are off or fail.
bool env_snapshot(Env *env, std::string &error);
// The store's id: 32 hex digits made when it was created, kept in the store (q7meta "id"),
// so the same in every process and in its snapshots, and new for a store made afresh.
const std::string &env_id(const Env *env);
// What q7_store_status reports.
void env_status(Env *env, q7_store_info &out);
// RAM mode: replaces the store named by Q7_STORE_DIR with its snapshot (q7_restore).
bool restore_store(std::string &error);

// For every field of `schema`, the base of its keys in this store (see layout.h),
// indexed by Field::index. Names the store has not seen yet are given ids.
int bind_schema(Env *env, const Schema &schema, std::vector<uint32_t> &key_base, std::string &error);

// A stored value seen through a read transaction. `found` false: never written.
struct Stored {
    bool found = false;
    std::string_view bytes;
};

// Calls `use(stored)` inside a read transaction; the bytes are valid only during the call.
// Returns Q7_OK, or a Q7_E_* status with `error` set.
template <typename Use>
int read_value(Env *env, uint32_t key, Use &&use, std::string &error);

// Calls `use(i, stored)` for i = 0 to count - 1 with the value of key_of(i), all inside one
// read transaction and found by one cursor: with ascending keys, a key beside the one
// before is found on the page that one left (a few steps on), not by a search from the
// root. Stops at the first `use` that does not return Q7_OK and returns its status.
template <typename KeyOf, typename Use>
int read_values(Env *env, size_t count, KeyOf &&key_of, Use &&use, std::string &error);

// What the journal records of a change besides its values.
struct ChangeNote {
    std::string_view table, field;
    int32_t row = 0;
    Type type = Type::Ascii;
};

// Stores `bytes` under `key` in one committed transaction unless the stored value (or
// `fresh`, for a key never written) already equals it and `always` is false. The same
// transaction appends the change to the journal. `changed` tells whether it committed.
int write_value(Env *env, uint32_t key, std::string_view bytes, std::string_view fresh, bool always,
                const ChangeNote &note, bool &changed, std::string &error);

// One item of write_values: what write_value takes, and whether it committed.
struct ValueWrite {
    uint32_t key = 0;
    std::string_view bytes, fresh;
    bool always = false;
    ChangeNote note;
    bool changed = false;
};

// Every item as write_value would store it, all in ONE committed transaction, their
// journal entries in item order (a key may come more than once: each item sees the ones
// before it). On a failure nothing is committed, every `changed` is false, and the status
// and `error` say why; the caller then writes the items one by one with write_value, whose
// retry after a full store this call does not make. Q7_OK with no item changed: nothing
// was committed.
int write_values(Env *env, ValueWrite *items, size_t count, std::string &error);

// The journal (see q7_change_* in q7lib.h).
int journal_last(Env *env, uint64_t &seq, std::string &error);
int journal_read(Env *env, uint64_t after, q7_change *out, size_t max, size_t &count, uint64_t &lost,
                 std::string &error);
// Q7_OK once a change with seq > after exists, Q7_E_TIMEOUT when timeout_ms passed first.
int journal_wait(Env *env, uint64_t after, int timeout_ms, std::string &error);

// The change token (q7_change_token_get): this environment's random id and the last
// committed transaction of the store.
int change_token(Env *env, uint64_t &store, uint64_t &commit, std::string &error);

// --- implementation detail of read_value ---
int begin_read(Env *env, void **txn, std::string &error);
int get_in(void *txn, Env *env, uint32_t key, Stored &out, std::string &error);
void end_read(Env *env, void *txn);
// --- implementation detail of read_values ---
struct KeyWalk {
    void *cursor = nullptr;
    bool placed = false;  // the cursor stands on `at`, or past the last key (`at_end`)
    bool at_end = false;
    uint32_t at = 0, wanted = 0;
    std::string_view bytes;  // the value at `at`
};
int open_walk(void *txn, Env *env, KeyWalk &walk, std::string &error);
int walk_to(KeyWalk &walk, uint32_t key, Stored &out, std::string &error);
void close_walk(KeyWalk &walk);
// Resets the calling thread's kept read transaction, before it writes.
void release_read();

template <typename Use>
int read_value(Env *env, uint32_t key, Use &&use, std::string &error) {
    struct Guard {
        Env *env;
        void *txn = nullptr;
        ~Guard() { if (txn) end_read(env, txn); }
    } guard{env};
    int rc = begin_read(env, &guard.txn, error);
    if (rc != Q7_OK) return rc;
    Stored stored;
    rc = get_in(guard.txn, env, key, stored, error);
    return rc == Q7_OK ? use(stored) : rc;
}

template <typename KeyOf, typename Use>
int read_values(Env *env, size_t count, KeyOf &&key_of, Use &&use, std::string &error) {
    struct Guard {
        Env *env;
        void *txn = nullptr;
        KeyWalk walk;
        ~Guard() {
            close_walk(walk);
            if (txn) end_read(env, txn);
        }
    } guard{env, nullptr, {}};
    int rc = begin_read(env, &guard.txn, error);
    if (rc == Q7_OK) rc = open_walk(guard.txn, env, guard.walk, error);
    for (size_t i = 0; rc == Q7_OK && i < count; ++i) {
        Stored stored;
        rc = walk_to(guard.walk, key_of(i), stored, error);
        if (rc == Q7_OK) rc = use(i, stored);
    }
    return rc;
}

}  // namespace q7

#endif
