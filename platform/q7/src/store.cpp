// The LMDB environment of a store, shared by every handle of the process, and the
// transactions through which the access calls read and write it.
//
// LMDB rules kept here: an environment is opened once per process (a second open would
// drop its POSIX locks); every thread has one read transaction, reset after each get and
// renewed for the next (a renewed transaction sees the newest commit); a thread never
// begins a write while its read transaction is live; an environment opened before a
// fork() is never touched in the child.
#include "store.h"
#include "store_dir.h"

#include <lmdb.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace q7 {

namespace {

// Every process must use the same figures: LMDB fixes the reader table in the lock file.
constexpr size_t kDefaultMapSize = size_t{64} << 20;
constexpr unsigned kMaxReaders = 1024;
// Readers of threads or processes that died are cleared at open and every so many commits.
constexpr uint32_t kReaderCheckEvery = 256;

struct ReadSlot;

}  // namespace

struct Env {
    MDB_env *mdb = nullptr;
    MDB_dbi dbi = 0;
    StoreDir dir;                         // held open: lock files are reached through it
    std::string key;                      // the directory's identity in the registry
    std::string path;
    int refs = 0;                         // guarded by g_mu
    uint64_t fork_gen = 0;                // the process generation that opened it
    std::atomic<uint32_t> commits{0};
    std::vector<ReadSlot *> readers;      // threads holding a read txn; guarded by g_mu
};

namespace {

std::mutex g_mu;                          // guards the registry and every ReadSlot binding
std::atomic<uint64_t> g_fork_gen{0};      // bumped in each forked child

std::map<std::string, Env *> &registry() {
    static auto *envs = new std::map<std::string, Env *>;  // never destroyed: thread exits may follow exit()
    return *envs;
}

// The calling thread's read transaction. Aborted when the thread ends, so the reader
// slots of the short-lived worker threads callers create are given back.
struct ReadSlot {
    Env *env = nullptr;
    MDB_txn *txn = nullptr;
    uint64_t fork_gen = 0;

    // Caller holds g_mu.
    void unbind() {
        if (env && fork_gen == g_fork_gen.load()) {
            if (txn) mdb_txn_abort(txn);
            auto &list = env->readers;
            list.erase(std::remove(list.begin(), list.end(), this), list.end());
        }
        // In a forked child the parent's transaction is simply forgotten.
        env = nullptr;
        txn = nullptr;
    }

    void bind(Env *target) {
        std::lock_guard<std::mutex> lock(g_mu);
        unbind();
        env = target;
        fork_gen = target->fork_gen;
        target->readers.push_back(this);
    }

    ~ReadSlot() {
        std::lock_guard<std::mutex> lock(g_mu);
        unbind();
    }
};

// initial-exec: the get path reaches it without a __tls_get_addr call.
thread_local ReadSlot t_slot __attribute__((tls_model("initial-exec")));

void fork_prepare() { g_mu.lock(); }
void fork_parent() { g_mu.unlock(); }
void fork_child() {
    // The parent's environments stay open in the parent; here they are forgotten (not
    // closed: closing would act on the parent's locks) and a new q7_init_ex opens afresh.
    g_fork_gen.fetch_add(1);
    registry().clear();
    g_mu.unlock();
}

int mdb_status(int rc) { return rc == MDB_MAP_FULL ? Q7_E_MAP_FULL : Q7_E_STORE; }

int store_error(int rc, const char *what, std::string &error) {
    error = std::string(what) + ": " + mdb_strerror(rc);
    return mdb_status(rc);
}

size_t map_size() {
    // Tests shrink the map to reach MDB_MAP_FULL quickly.
    if (const char *text = std::getenv("Q7_MAP_SIZE"); text && *text) {
        char *end = nullptr;
        unsigned long long v = std::strtoull(text, &end, 10);
        if (*end == '\0' && v >= 65536) return static_cast<size_t>(v);
    }
    return kDefaultMapSize;
}

unsigned env_flags() {
    // MDB_NOTLS: read transactions belong to our ReadSlot, not to LMDB's thread key.
    // MDB_NOMETASYNC: a power loss may undo the last commit, never corrupt the store.
    const char *sync = std::getenv("Q7_SYNC");
    bool full = sync && std::strcmp(sync, "full") == 0;
    return MDB_NOTLS | (full ? 0u : static_cast<unsigned>(MDB_NOMETASYNC));
}

// LMDB's refusal of a file, in words: a file of the other word size or version is
// recognised by check_data_file before LMDB sees it; this covers what is left.
int open_error(int rc, const std::string &path, std::string &error) {
    if (rc == MDB_INVALID || rc == MDB_VERSION_MISMATCH)
        return store_error(rc, ("cannot open store " + path + " (its data.mdb is damaged or not a store file)").c_str(),
                           error);
    return store_error(rc, ("cannot open store " + path).c_str(), error);
}

Env *open_env(StoreDir dir, bool create, std::string &error) {
    StoreFiles files;
    if (!open_store_files(dir, create, files, error)) return nullptr;
    auto env = std::make_unique<Env>();
    env->path = dir.path;
    env->key = dir.identity();
    env->dir = std::move(dir);
    env->fork_gen = g_fork_gen.load();
    const std::string &path = env->path;
    int rc = mdb_env_create(&env->mdb);
    if (rc != 0) {
        store_error(rc, "cannot create store environment", error);
        return nullptr;
    }
    struct EnvGuard {
        MDB_env *&mdb;
        bool keep = false;
        ~EnvGuard() {
            if (!keep) mdb_env_close(mdb);
        }
    } guard{env->mdb};
    // Opened through the checked directory's descriptor, so no other directory can be
    // put in its place between the checks and LMDB's own opens.
    if ((rc = mdb_env_set_mapsize(env->mdb, map_size())) != 0 ||
        (rc = mdb_env_set_maxreaders(env->mdb, kMaxReaders)) != 0 ||
        (rc = mdb_env_open(env->mdb, env->dir.lmdb_path().c_str(), env_flags(), 0600)) != 0) {
        open_error(rc, path, error);
        return nullptr;
    }
    mdb_filehandle_t data_fd = -1;
    if (mdb_env_get_fd(env->mdb, &data_fd) != 0 || !same_file(data_fd, files.data_fd)) {
        error = "cannot open store " + path + ": its data.mdb changed while it was opened";
        return nullptr;
    }
    int dead = 0;
    mdb_reader_check(env->mdb, &dead);
    MDB_txn *txn = nullptr;
    if ((rc = mdb_txn_begin(env->mdb, nullptr, MDB_RDONLY, &txn)) != 0) {
        store_error(rc, ("cannot read store " + path).c_str(), error);
        return nullptr;
    }
    rc = mdb_dbi_open(txn, nullptr, 0, &env->dbi);
    mdb_txn_abort(txn);
    if (rc != 0) {
        store_error(rc, ("cannot open the database of " + path).c_str(), error);
        return nullptr;
    }
    guard.keep = true;
    return env.release();
}

void close_env(Env *env) {
    for (ReadSlot *slot : env->readers) {
        if (slot->txn) mdb_txn_abort(slot->txn);
        slot->txn = nullptr;
        slot->env = nullptr;
    }
    env->readers.clear();
    mdb_env_close(env->mdb);
    delete env;
}

struct WriteTxn {
    MDB_txn *txn = nullptr;
    ~WriteTxn() {
        if (txn) mdb_txn_abort(txn);
    }
    int commit() {
        int rc = mdb_txn_commit(txn);  // frees the txn whatever the outcome
        txn = nullptr;
        return rc;
    }
};

MDB_val as_val(std::string_view bytes) { return MDB_val{bytes.size(), const_cast<char *>(bytes.data())}; }
std::string_view as_view(const MDB_val &v) { return {static_cast<const char *>(v.mv_data), v.mv_size}; }

}  // namespace

Env *acquire_env(bool create, std::string &error) {
    static std::once_flag atfork_once;
    std::call_once(atfork_once, [] { pthread_atfork(fork_prepare, fork_parent, fork_child); });
    std::string name;
    StoreDir dir;
    if (!store_dir_name(name, error) || !open_store_dir(name, create, dir, error)) return nullptr;
    std::lock_guard<std::mutex> lock(g_mu);
    auto &envs = registry();
    if (auto it = envs.find(dir.identity()); it != envs.end()) {
        ++it->second->refs;
        return it->second;
    }
    Env *env = open_env(std::move(dir), create, error);
    if (!env) return nullptr;
    env->refs = 1;
    envs.emplace(env->key, env);
    return env;
}

void release_env(Env *env) {
    std::lock_guard<std::mutex> lock(g_mu);
    if (env->fork_gen != g_fork_gen.load()) return;  // the parent's: leave it alone
    if (--env->refs > 0) return;
    registry().erase(env->key);
    close_env(env);
}

bool env_usable(const Env *env) { return env->fork_gen == g_fork_gen.load(std::memory_order_relaxed); }

bool env_lock_file(Env *env, const char *name, int &fd, std::string &error) {
    return open_lock_file(env->dir.fd, env->path, name, fd, error);
}


int begin_read(Env *env, void **out, std::string &error) {
    ReadSlot &slot = t_slot;
    if (slot.env != env || slot.fork_gen != env->fork_gen) slot.bind(env);
    int rc = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        rc = slot.txn ? mdb_txn_renew(slot.txn) : mdb_txn_begin(env->mdb, nullptr, MDB_RDONLY, &slot.txn);
        if (rc != MDB_READERS_FULL) break;
        int dead = 0;
        mdb_reader_check(env->mdb, &dead);
    }
    if (rc != 0) {
        if (slot.txn) mdb_txn_abort(slot.txn);
        slot.txn = nullptr;
        return store_error(rc, "cannot begin a read", error);
    }
    *out = slot.txn;
    return Q7_OK;
}

int get_in(void *txn, Env *env, std::string_view key, Stored &out, std::string &error) {
    MDB_val k = as_val(key), v;
    int rc = mdb_get(static_cast<MDB_txn *>(txn), env->dbi, &k, &v);
    if (rc == MDB_NOTFOUND) return Q7_OK;
    if (rc != 0) return store_error(rc, "cannot read", error);
    out.found = true;
    out.bytes = as_view(v);
    return Q7_OK;
}

void end_read(void *txn) { mdb_txn_reset(static_cast<MDB_txn *>(txn)); }

int write_value(Env *env, std::string_view key, std::string_view bytes, std::string_view fresh, bool &changed,
                std::string &error) {
    changed = false;
    WriteTxn w;
    int rc = mdb_txn_begin(env->mdb, nullptr, 0, &w.txn);
    if (rc != 0) {
        w.txn = nullptr;
        return store_error(rc, "cannot begin a write", error);
    }
    MDB_val k = as_val(key), v;
    rc = mdb_get(w.txn, env->dbi, &k, &v);
    if (rc != 0 && rc != MDB_NOTFOUND) return store_error(rc, "cannot read", error);
    if ((rc == 0 ? as_view(v) : fresh) == bytes) return Q7_OK;  // aborted: nothing to commit
    MDB_val nv = as_val(bytes);
    if ((rc = mdb_put(w.txn, env->dbi, &k, &nv, 0)) != 0) return store_error(rc, "cannot write", error);
    if ((rc = w.commit()) != 0) return store_error(rc, "cannot commit", error);
    changed = true;
    if (env->commits.fetch_add(1, std::memory_order_relaxed) % kReaderCheckEvery == kReaderCheckEvery - 1) {
        int dead = 0;
        mdb_reader_check(env->mdb, &dead);
    }
    return Q7_OK;
}

}  // namespace q7
