// The LMDB environment of a store, shared by every handle of the process, and the
// transactions through which the access calls read and write it.
//
// LMDB rules kept here: an environment is opened once per process (a second open would
// drop its POSIX locks); an environment opened before a fork() is never touched in the
// child; a thread never begins a write while its read transaction is live.
//
// Reads: every thread keeps one read transaction between its gets, and each get first
// asks LMDB for the last committed transaction id (a read of the meta page): when it is
// the kept transaction's own, nothing was committed since, in any process, and the get
// reads through it; otherwise the transaction is renewed to the newest commit. So every
// get sees every commit made before it, at the price of one id compare. Within one kept
// snapshot a thread remembers where the keys it read lie (SnapshotMemo), since a rebuild
// reads the same keys call after call while nothing changes. A kept snapshot
// must not outlive the next commit for long (LMDB cannot reuse the pages a snapshot still
// sees, and the file would grow), so one thread per environment, the releaser, sleeps on
// inotify of the data file and, a millisecond after a commit, resets every kept
// transaction that is not in use at that moment. For the first kKeepAfterMs of an
// environment no read is kept (each get renews and resets its transaction) and there is
// no releaser: the first read after that starts it. A process that reads for a few
// milliseconds and exits (a command-line listing) then never starts a thread, never
// waits for one at its close, and never makes the watch, whose close waits for the
// kernel's grace period (5 to 15 ms measured on an idle host, longer on a busy one).
//
// The store's databases and keys are described in layout.h.
//
// The change journal is the named database "q7journal": key the change's seq as 8
// big-endian bytes (so keys sort in commit order on every machine), value the text
// "time_us\0table\0row\0field\0old\0new". Each changed set appends its entry in the
// transaction that changes the value, so the journal and the data cannot disagree, and
// now and then drops the oldest entries, keeping at least the newest Q7_CHANGE_KEEP.
#include "store.h"
#include "persist.h"
#include "layout.h"
#include "lmdb_util.h"
#include "store_dir.h"
#include "faults.h"

#include <lmdb.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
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
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace q7 {

namespace {

// Every process must use the same figures: LMDB fixes the reader table in the lock file.
constexpr size_t kDefaultMapSize = size_t{64} << 20;
constexpr unsigned kMaxReaders = 1024;
// Readers of threads or processes that died are cleared at open and every so many commits.
constexpr uint32_t kReaderCheckEvery = 256;
// Named databases besides the main one (see layout.h).
constexpr unsigned kMaxDbs = 4;
// How long after a commit the releaser resets the idle kept transactions.
constexpr int kReleaseDelayMs = 1;
// How long an environment is open before its reads are kept and its releaser starts.
constexpr int kKeepAfterMs = 100;
constexpr const char *kReleaserName = "q7-releaser";

struct ReadSlot;

}  // namespace

// Wakes after every commit to the store, from any process, and resets the kept read
// transactions that are idle (see the top of this file).
struct Releaser {
    int watch = -1;                       // inotify on the data file
    std::string watched;                  // the data file's path through its descriptor
    int stop = -1;                        // eventfd: the environment closes
    std::thread thread;
    // Set last by the read that started the thread (any thread of the program): the
    // close, on another thread, then sees the thread and its descriptors.
    std::atomic<bool> started{false};
    std::atomic<bool> running{false};     // false: gets reset their transaction themselves
    int64_t start_at_ms = 0;              // CLOCK_MONOTONIC: reads keep from then on
    std::atomic<bool> claimed{false};     // a read has taken on (or made) the start
};

// The journal's oldest and newest seq as this process's last journaled commit left them,
// so that a change need not search for them (see journal_append). They hold for a write
// transaction whose id is one more than that commit's: nothing else was committed in
// between, by any process. A commit that failed leaves them pending, never usable.
class JournalEdges {
public:
    // False when `txnid` does not directly follow the commit that left them.
    bool follow(uint64_t txnid, uint64_t &first, uint64_t &last) {
        std::lock_guard<std::mutex> lock(mu_);
        if (!committed_ || txnid_ + 1 != txnid) return false;
        first = first_;
        last = last_;
        return true;
    }
    // What the write transaction `txnid` leaves, once it commits. `first` 0: not known.
    void leave(uint64_t txnid, uint64_t first, uint64_t last) {
        std::lock_guard<std::mutex> lock(mu_);
        txnid_ = txnid;
        first_ = first;
        last_ = last;
        committed_ = false;
    }
    void committed(uint64_t txnid) {
        std::lock_guard<std::mutex> lock(mu_);
        if (txnid_ == txnid) committed_ = true;  // else a later transaction's, still pending
    }

private:
    std::mutex mu_;
    uint64_t txnid_ = 0, first_ = 0, last_ = 0;
    bool committed_ = false;
};

struct Env {
    MDB_env *mdb = nullptr;
    Layout layout;
    Releaser releaser;                    // not running: reads reset after each get
    StoreDir dir;                         // held open: lock files are reached through it
    std::string key;                      // the directory's identity in the registry
    std::string path;
    int refs = 0;                         // guarded by g_mu
    uint64_t fork_gen = 0;                // the process generation that opened it
    std::atomic<uint32_t> commits{0};
    uint64_t instance = 0;                // the change token's store id, random per open
    std::vector<ReadSlot *> readers;      // threads holding a read txn; guarded by g_mu
    std::unique_ptr<Persister> persist;   // RAM mode: the snapshot thread and its locks
    int users_fd = -1;                    // users.lock, held shared while the store is open
    std::string id;                       // the store's id (q7meta "id")
    JournalEdges journal_edges;
    // The key bases bind_names found for the schema of this id: a store's ids never
    // change while it is open (a restore waits for every user to close it), so another
    // handle of the same schema needs no second look. Guarded by bound_mu.
    std::mutex bound_mu;
    uint64_t bound_schema = 0;
    std::vector<uint32_t> bound_key_base;

    ~Env() { close_fd(users_fd); }
};

namespace {

// Held while an environment is opened or closed (taken before g_mu), so that one
// directory never has two environments in this process, not even while the last handle's
// close is still taking its final snapshot: a second open would take LMDB's locks through
// descriptors the first one's close then drops.
std::mutex g_open_mu;
std::mutex g_mu;                          // guards the registry and every ReadSlot binding
std::atomic<uint64_t> g_fork_gen{0};      // bumped in each forked child

std::map<std::string, Env *> &registry() {
    static auto *envs = new std::map<std::string, Env *>;  // never destroyed: thread exits may follow exit()
    return *envs;
}

// The calling thread's read transaction. Aborted when the thread ends, so the reader
// slots of the short-lived worker threads callers create are given back.
//
// `state` tells who may touch `txn`: the owning thread alone while it is kReleased or
// kBusy; the releaser only by moving it from kKept to kReleasing (under g_mu), after
// which it resets it and stores kReleased.
enum SlotState : int { kReleased, kKept, kBusy, kReleasing };

// What the thread's gets found in its current snapshot, so that a key read again before
// anything new is committed costs a probe of this table instead of a B-tree search (a
// rebuild reads the same thousand keys call after call). An entry holds LMDB's own
// pointer into the map, valid while the snapshot lives; every begin or renew of the
// thread's transaction starts a new epoch, and an entry of an older epoch counts as empty.
// Only the owning thread touches it. Trivial, so the read slot stays constant-initialised.
class SnapshotMemo {
public:
    struct Entry {
        uint32_t key;
        uint16_t epoch;
        uint16_t size;
        const void *data;  // null: the key holds no value
    };

    // The snapshot changed: forget every entry.
    void new_epoch() {
        used_ = 0;
        if (++epoch_ != 0) return;
        if (entries_) std::memset(entries_, 0, (mask_ + 1) * sizeof(Entry));  // epoch 0 is never current
        epoch_ = 1;
    }

    const Entry *find(uint32_t key) const {
        if (!entries_) return nullptr;
        for (uint32_t i = place(key);; i = (i + 1) & mask_) {
            const Entry &e = entries_[i];
            if (e.epoch != epoch_) return nullptr;  // an empty place ends the probe
            if (e.key == key) return &e;
        }
    }

    // Values of 64 KiB and more are not remembered (the size field is 16 bits).
    void remember(uint32_t key, const void *data, size_t size) {
        if (size > UINT16_MAX || !room_for_one_more()) return;
        insert(Entry{key, epoch_, static_cast<uint16_t>(size), data});
    }

    void release() {
        delete[] entries_;
        entries_ = nullptr;
        mask_ = used_ = 0;
    }

private:
    static constexpr uint32_t kFirstSize = 1024, kMaxSize = 4096;  // entries; a power of two

    uint32_t place(uint32_t key) const { return (key * 0x9E3779B1u >> 16) & mask_; }

    void insert(const Entry &entry) {
        uint32_t i = place(entry.key);
        while (entries_[i].epoch == epoch_) i = (i + 1) & mask_;
        entries_[i] = entry;
        ++used_;
    }

    // Keeps the table at most half full, growing it up to kMaxSize; a probe then stays short
    // and always meets an empty place. Out of memory or room, the key is simply not kept.
    bool room_for_one_more() {
        const uint32_t size = entries_ ? mask_ + 1 : 0;
        if (used_ < size / 2) return true;
        if (size >= kMaxSize) return false;
        const uint32_t grown = size ? size * 2 : kFirstSize;
        auto *fresh = new (std::nothrow) Entry[grown]();
        if (!fresh) return false;
        Entry *old = entries_;
        entries_ = fresh;
        mask_ = grown - 1;
        used_ = 0;
        for (uint32_t i = 0; i < size; ++i)
            if (old[i].epoch == epoch_) insert(old[i]);
        delete[] old;
        return true;
    }

    Entry *entries_ = nullptr;
    uint32_t mask_ = 0, used_ = 0;
    uint16_t epoch_ = 1;
};

struct ReadSlot {
    Env *env = nullptr;
    MDB_txn *txn = nullptr;
    uint64_t fork_gen = 0;
    std::atomic<int> state{kReleased};
    SnapshotMemo memo;  // what gets found through txn since it began

    // Caller holds g_mu.
    void unbind() {
        if (env && fork_gen == g_fork_gen.load()) {
            if (txn) mdb_txn_abort(txn);
            state.store(kReleased, std::memory_order_relaxed);
            auto &list = env->readers;
            list.erase(std::remove(list.begin(), list.end(), this), list.end());
        }
        // In a forked child the parent's transaction is simply forgotten.
        env = nullptr;
        txn = nullptr;
        state.store(kReleased, std::memory_order_relaxed);
    }

    void bind(Env *target);
};

// Trivially destructible and constant-initialised, and initial-exec: the get path
// reaches it with a plain thread-pointer load, no TLS wrapper or __tls_get_addr call.
// Its release at thread exit is the job of t_slot_release, armed on the slow path.
constinit thread_local ReadSlot t_slot __attribute__((tls_model("initial-exec")));

// Gives the thread's read slot back when the thread ends.
struct SlotRelease {
    bool armed = false;
    ~SlotRelease() {
        if (!armed) return;
        std::lock_guard<std::mutex> lock(g_mu);
        t_slot.unbind();
        t_slot.memo.release();
    }
};
thread_local SlotRelease t_slot_release;

void ReadSlot::bind(Env *target) {
    t_slot_release.armed = true;  // the first touch registers its destructor
    std::lock_guard<std::mutex> lock(g_mu);
    unbind();
    env = target;
    fork_gen = target->fork_gen;
    target->readers.push_back(this);
}

void fork_prepare() {
    g_open_mu.lock();
    g_mu.lock();
}
void fork_parent() {
    g_mu.unlock();
    g_open_mu.unlock();
}
void fork_child() {
    // The parent's environments stay open in the parent; here they are forgotten (not
    // closed: closing would act on the parent's locks) and a new q7_init_ex opens afresh.
    g_fork_gen.fetch_add(1);
    for (auto &entry : registry()) {
        if (entry.second->persist) entry.second->persist->forget_in_child();
        close_fd(entry.second->users_fd);  // closing the child's copy leaves the parent's lock
    }
    registry().clear();
    g_mu.unlock();
    g_open_mu.unlock();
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

unsigned env_flags(bool ram) {
    // MDB_NOTLS: read transactions belong to our ReadSlot, not to LMDB's thread key.
    // MDB_NOMETASYNC: a power loss may undo the last commit, never corrupt the store.
    // A RAM store (snapshots on, directory on tmpfs) does not outlive a power cut anyway:
    // its syncs buy nothing, and the snapshots are what persists. Never on a disk.
    if (ram) return MDB_NOTLS | MDB_NOSYNC | MDB_NOMETASYNC;
    const char *sync = std::getenv("Q7_SYNC");
    bool full = sync && std::strcmp(sync, "full") == 0;
    return MDB_NOTLS | (full ? 0u : static_cast<unsigned>(MDB_NOMETASYNC));
}

// ---- the releaser ----

// Resets every kept read transaction of `env` that is not in use now.
void release_idle_reads(Env &env) {
    std::lock_guard<std::mutex> lock(g_mu);
    for (ReadSlot *slot : env.readers) {
        int kept = kKept;
        if (!slot->state.compare_exchange_strong(kept, kReleasing, std::memory_order_acquire)) continue;
        mdb_txn_reset(slot->txn);
        slot->state.store(kReleased, std::memory_order_release);
    }
}

// The watch fires once and is then gone (IN_ONESHOT): while it is gone a write to the
// store raises no event for this process, and each page write of every commit would
// otherwise queue one (the kernel's share of a changed write was a fifth in inotify).
bool arm_watch(const Releaser &r) { return inotify_add_watch(r.watch, r.watched.c_str(), IN_MODIFY | IN_ONESHOT) >= 0; }

// True when the environment closed within `ms`.
bool stopped_within(const Releaser &r, int ms) {
    pollfd stop{r.stop, POLLIN, 0};
    return poll(&stop, 1, ms) != 0;  // the thread blocks every signal: no EINTR
}

bool start_watch(Releaser &r) {
    r.watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    return r.watch >= 0 && arm_watch(r);
}

// Resets the idle kept transactions after every commit until the environment closes.
void release_after_commits(Env &env) {
    Releaser &r = env.releaser;
    pollfd fds[2] = {{r.watch, POLLIN, 0}, {r.stop, POLLIN, 0}};
    alignas(inotify_event) char events[4096];
    for (;;) {
        if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
        if (fds[1].revents) break;
        if (!fds[0].revents) continue;
        // Waiting a moment, on the stop alone, lets the rest of the commit (and the
        // commits behind it) land before the reset, with no watch to wake anyone.
        if (stopped_within(r, kReleaseDelayMs)) break;
        while (read(r.watch, events, sizeof events) > 0) {
        }
        // Armed again before the reset: a commit after the reset's look at a slot
        // raises the next event, one before it is covered by this reset.
        if (!arm_watch(r)) break;
        release_idle_reads(env);
    }
}

void run_releaser(Env *env) {
    if (start_watch(env->releaser)) {
        release_idle_reads(*env);  // covers the commits before the watch, of reads kept since the start
        release_after_commits(*env);
    }
    env->releaser.running.store(false);
    release_idle_reads(*env);
}

int64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Without a releaser (no inotify, no thread) the store still works: each get then
// resets its transaction, as a kept one would have no one to release it. The thread
// resets whatever was kept before its watch was armed.
void start_releaser(Env &env) {
    Releaser &r = env.releaser;
    mdb_filehandle_t data_fd = -1;
    if (mdb_env_get_fd(env.mdb, &data_fd) != 0) return;
    r.watched = "/proc/self/fd/" + std::to_string(data_fd);
    r.stop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (r.stop < 0) return;
    // The library's thread takes no signal of the program's: it starts with all blocked.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    r.running.store(true);  // before the thread, which clears it should it end early
    bool created = false;
    try {
        r.thread = std::thread(run_releaser, &env);
        created = true;
    } catch (const std::system_error &) {
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (created) {
        pthread_setname_np(r.thread.native_handle(), kReleaserName);  // as ps and top show it
        r.started.store(true, std::memory_order_release);
        return;
    }
    r.running.store(false);
    close_fd(r.stop);
}

// True when reads of `env` are kept: its releaser runs, started here by the first read
// that ends once the environment is kKeepAfterMs old. One read starts it; a read ending
// at the same moment resets its transaction this once.
[[gnu::noinline]] bool keep_reads(Env &env) {
    Releaser &r = env.releaser;
    if (r.claimed.load(std::memory_order_relaxed) || monotonic_ms() < r.start_at_ms) return false;
    if (r.claimed.exchange(true)) return false;
    start_releaser(env);
    return r.running.load();
}

void stop_releaser(Env &env) {
    Releaser &r = env.releaser;
    if (!r.started.load(std::memory_order_acquire)) return;  // never started: nothing open
    const uint64_t one = 1;
    if (write(r.stop, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) std::abort();  // cannot fail on an eventfd
    r.thread.join();
    r.started.store(false, std::memory_order_relaxed);
    close_fd(r.watch);
    close_fd(r.stop);
}

// LMDB's refusal of a file, in words: a file of the other word size or version is
// recognised by check_data_file before LMDB sees it; this covers what is left.
int open_error(int rc, const std::string &path, std::string &error) {
    if (rc == MDB_INVALID || rc == MDB_VERSION_MISMATCH)
        return store_error(rc, ("cannot open store " + path + " (its data.mdb is damaged or not a store file)").c_str(),
                           error);
    return store_error(rc, ("cannot open store " + path).c_str(), error);
}

// 64 random bits for an environment's change token. getrandom does not fail for 8 bytes
// once the pool is ready; should it, the clock and the address still differ per open.
uint64_t random_instance() {
    uint64_t id = 0;
    if (getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id)) {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        id = static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
        id ^= reinterpret_cast<uintptr_t>(&id) ^ (static_cast<uint64_t>(getpid()) << 40);
    }
    return id;
}

int journal_edge(MDB_txn *txn, MDB_dbi dbi, MDB_cursor_op op, uint64_t &seq);

// Where the store's snapshots go (the setting, or the store's record of it), and the
// snapshot thread when there are any.
bool start_persister(Env &env, const PersistConfig &config, std::string &error) {
    std::string recorded;
    int rc = read_meta(env.mdb, env.layout, "persist", recorded);
    if (rc != 0) {
        store_error(rc, ("cannot read the snapshot setting of " + env.path).c_str(), error);
        return false;
    }
    const SnapshotOwner self{env.id, canonical_path(env.dir)};
    PersistConfig effective;
    bool record = false;
    if (!settle_persist(config, recorded, self, effective, record, error)) return false;
    if (record && (rc = write_meta(env.mdb, env.layout, "persist", effective.dir)) != 0) {
        store_error(rc, ("cannot record the snapshot setting of " + env.path).c_str(), error);
        return false;
    }
    if (!effective.enabled) return true;
    auto journal_seq = [mdb = env.mdb, journal = env.layout.journal] {
        Txn txn;
        uint64_t seq = 0;
        if (txn.begin(mdb, MDB_RDONLY) == 0) journal_edge(txn.txn, journal, MDB_LAST, seq);
        return seq;
    };
    env.persist = Persister::start(env.mdb, env.dir, env.users_fd, effective, self, journal_seq, error);
    return env.persist != nullptr;
}

Env *open_env(StoreDir dir, bool create, const PersistConfig &persist, std::string &error) {
    StoreFiles files;
    if (!open_store_files(dir, create, files, error)) return nullptr;
    auto env = std::make_unique<Env>();
    env->path = dir.path;
    env->key = dir.identity();
    env->dir = std::move(dir);
    env->fork_gen = g_fork_gen.load();
    env->instance = random_instance();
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
        (rc = mdb_env_set_maxdbs(env->mdb, kMaxDbs)) != 0 ||
        (rc = mdb_env_open(env->mdb, env->dir.lmdb_path().c_str(),
                           env_flags(persist.enabled && is_ram_dir(env->dir.fd)), 0600)) != 0) {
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
    std::string refusal;
    if ((rc = open_layout(env->mdb, path, env->layout, refusal)) != 0) {
        if (!refusal.empty()) error = refusal;
        else store_error(rc, ("cannot open the databases of " + path).c_str(), error);
        return nullptr;
    }
    if ((rc = ensure_store_id(env->mdb, env->layout, env->id)) != 0) {
        store_error(rc, ("cannot read the id of " + path).c_str(), error);
        return nullptr;
    }
    if ((env->users_fd = open_store_lock(env->dir, "users.lock", error)) < 0) return nullptr;
    flock(env->users_fd, LOCK_SH);  // a restore now knows the store is in use
    if (!start_persister(*env, persist, error)) return nullptr;
    env->releaser.start_at_ms = monotonic_ms() + keep_reads_after_ms(kKeepAfterMs);
    guard.keep = true;
    return env.release();
}

// Caller holds g_mu. Gives back every thread's read transaction of `env`.
void detach_readers(Env *env) {
    for (ReadSlot *slot : env->readers) {
        if (slot->txn) mdb_txn_abort(slot->txn);
        slot->txn = nullptr;
        slot->env = nullptr;
        slot->state.store(kReleased, std::memory_order_relaxed);
    }
    env->readers.clear();
}

// ---- the journal ----

struct SeqKey {
    unsigned char bytes[8];
    explicit SeqKey(uint64_t seq) {
        for (int i = 7; i >= 0; --i, seq >>= 8) bytes[i] = static_cast<unsigned char>(seq);
    }
    MDB_val val() { return MDB_val{sizeof bytes, bytes}; }
};

uint64_t seq_of(const MDB_val &key) {
    if (key.mv_size != 8) return 0;
    const auto *b = static_cast<const unsigned char *>(key.mv_data);
    uint64_t seq = 0;
    for (int i = 0; i < 8; ++i) seq = seq << 8 | b[i];
    return seq;
}

int64_t now_us() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Builds the record of a change into `record`, which the caller keeps from write to
// write: once it has grown, a record costs no allocation.
void journal_record(const ChangeNote &note, std::string_view old_bytes, std::string_view new_bytes,
                    std::string &record) {
    record.clear();
    append_decimal(record, now_us());
    record += '\0';
    record += note.table;
    record += '\0';
    append_decimal(record, note.row);
    record += '\0';
    record += note.field;
    record += '\0';
    append_value_text(note.type, old_bytes, record);
    record += '\0';
    append_value_text(note.type, new_bytes, record);
}

// Copies `text` into a fixed field of q7_change, cut and NUL-terminated.
template <size_t N>
void copy_cut(char (&out)[N], std::string_view text) {
    const size_t n = std::min(text.size(), N - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

// False when the record is not one journal_record wrote.
bool parse_record(uint64_t seq, std::string_view record, q7_change &out) {
    std::string_view parts[6];
    for (int i = 0; i < 6; ++i) {
        const size_t end = i < 5 ? record.find('\0') : record.size();
        if (end == std::string_view::npos) return false;
        parts[i] = record.substr(0, end);
        record.remove_prefix(i < 5 ? end + 1 : end);
    }
    out = q7_change{};
    out.seq = seq;
    out.time_us = std::strtoll(std::string(parts[0]).c_str(), nullptr, 10);
    copy_cut(out.table, parts[1]);
    out.row = static_cast<int32_t>(std::strtol(std::string(parts[2]).c_str(), nullptr, 10));
    copy_cut(out.field, parts[3]);
    copy_cut(out.old_value, parts[4]);
    copy_cut(out.new_value, parts[5]);
    return true;
}

// Seq of the newest (MDB_LAST) or oldest (MDB_FIRST) entry; 0 when the journal is empty.
int journal_edge(MDB_txn *txn, MDB_dbi dbi, MDB_cursor_op op, uint64_t &seq) {
    Cursor c;
    int rc = mdb_cursor_open(txn, dbi, &c.cursor);
    if (rc != 0) return rc;
    MDB_val k, v;
    rc = mdb_cursor_get(c.cursor, &k, &v, op);
    seq = rc == 0 ? seq_of(k) : 0;
    return rc == MDB_NOTFOUND ? 0 : rc;
}

// The journal lets this many more than Q7_CHANGE_KEEP pile up before it drops the
// oldest, all in one commit: dropping one entry per change rewrote the journal's first
// leaf (and its branch) in every commit.
constexpr uint64_t kJournalSlack = 64;

// Drops the oldest entries down to the newest Q7_CHANGE_KEEP, `newest` being the seq
// just appended; `first` becomes the oldest seq left. The cursor steps on from each
// deleted entry to the next, rather than searching for the first one again.
int journal_drop(MDB_txn *txn, MDB_dbi dbi, uint64_t newest, uint64_t &first) {
    Cursor c;
    int rc = mdb_cursor_open(txn, dbi, &c.cursor);
    if (rc != 0) return rc;
    MDB_val k, v;
    first = 0;  // not known, should the journal end early
    if ((rc = mdb_cursor_get(c.cursor, &k, &v, MDB_FIRST)) != 0) return rc == MDB_NOTFOUND ? 0 : rc;
    first = seq_of(k);
    if (first + Q7_CHANGE_KEEP + kJournalSlack > newest) return 0;  // within the slack
    // The bound keeps the loop finite whatever the file holds; a longer journal (of an
    // older library) shrinks over the next commits.
    for (uint64_t dropped = 0; dropped <= Q7_CHANGE_KEEP + kJournalSlack; ++dropped) {
        if (first > newest - Q7_CHANGE_KEEP) return 0;
        if ((rc = mdb_cursor_del(c.cursor, 0)) != 0) return rc;
        // After a delete the cursor stands on the entry that followed.
        first = 0;
        if ((rc = mdb_cursor_get(c.cursor, &k, &v, MDB_GET_CURRENT)) != 0) return rc == MDB_NOTFOUND ? 0 : rc;
        first = seq_of(k);
    }
    return 0;
}

// Appends `record` as the next seq; once more than Q7_CHANGE_KEEP + kJournalSlack are
// held, drops the oldest down to the newest Q7_CHANGE_KEEP. The edges the process
// remembers spare the searches for the newest and oldest seq.
int journal_append(MDB_txn *txn, MDB_dbi dbi, JournalEdges &edges, const std::string &record) {
    const uint64_t txnid = mdb_txn_id(txn);
    uint64_t first = 0, last = 0;
    int rc = 0;
    if (!edges.follow(txnid, first, last) && (rc = journal_edge(txn, dbi, MDB_LAST, last)) != 0) return rc;
    const uint64_t seq = last + 1;
    SeqKey key(seq);
    MDB_val k = key.val(), v = as_val(record);
    if ((rc = mdb_put(txn, dbi, &k, &v, MDB_APPEND)) != 0) return rc;
    if (last == 0) first = seq;  // the journal starts at this entry
    // `first` 0: not known, and not needed while the journal cannot be over its bound.
    const bool over =
        seq > Q7_CHANGE_KEEP + kJournalSlack && (first == 0 || first + Q7_CHANGE_KEEP + kJournalSlack <= seq);
    if (over && (rc = journal_drop(txn, dbi, seq, first)) != 0) return rc;
    edges.leave(txnid, first, seq);
    return 0;
}

// The inotify descriptor of one wait.
// The journal wait's inotify instance, kept by each thread between its waits: closing one
// costs the kernel a grace period (8 ms and more here), which a reader that waits after
// every change would pay each time. It watches one data file (by device and inode) in one
// process; another file or a forked child makes a new one. Events queued since the last
// wait only make the next one look once more.
struct Watch {
    int fd = -1;
    pid_t pid = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    ~Watch() { reset(); }
    void reset() {
        if (fd >= 0 && pid == getpid()) close(fd);
        fd = -1;
    }
    // True when the watch is on `data_fd`'s file, made anew if it was not.
    bool on(int data_fd) {
        struct stat st {};
        if (fstat(data_fd, &st) != 0) return false;
        if (fd >= 0 && pid == getpid() && dev == st.st_dev && ino == st.st_ino) return true;
        reset();
        fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (fd < 0) return false;
        if (inotify_add_watch(fd, ("/proc/self/fd/" + std::to_string(data_fd)).c_str(), IN_MODIFY) < 0) {
            reset();
            return false;
        }
        pid = getpid();
        dev = st.st_dev;
        ino = st.st_ino;
        return true;
    }
};

int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

Env *acquire_env(bool create, std::string &error) {
    static std::once_flag atfork_once;
    std::call_once(atfork_once, [] { pthread_atfork(fork_prepare, fork_parent, fork_child); });
    std::string name;
    StoreDir dir;
    PersistConfig persist;
    if (!store_dir_name(name, error) || !persist_config(persist, error)) return nullptr;
    // A RAM store lost with the RAM is made again from its snapshot, also by a reader.
    const bool restorable = snapshot_exists(persist);
    if (!open_store_dir(name, create || restorable, dir, error)) return nullptr;
    std::lock_guard<std::mutex> opening(g_open_mu);
    std::lock_guard<std::mutex> lock(g_mu);
    auto &envs = registry();
    if (auto it = envs.find(dir.identity()); it != envs.end()) {
        ++it->second->refs;
        return it->second;
    }
    // Every open holds restore.lock while it opens: a restore never swaps data.mdb under an
    // open, and two processes finding an empty store restore it once.
    const int restore_lock = open_store_lock(dir, "restore.lock", error);
    if (restore_lock < 0) return nullptr;
    struct Unlock {
        int fd;
        ~Unlock() { close(fd); }  // also unlocks
    } unlock{restore_lock};
    while (flock(restore_lock, LOCK_EX) != 0 && errno == EINTR) {
    }
    bool restored = false;
    if (persist.enabled && !restore_if_empty(dir, persist, restored, error)) return nullptr;
    Env *env = open_env(std::move(dir), create, persist, error);
    if (!env) return nullptr;
    env->refs = 1;
    envs.emplace(env->key, env);
    return env;
}

void release_env(Env *env) {
    std::lock_guard<std::mutex> closing(g_open_mu);
    {
        std::lock_guard<std::mutex> lock(g_mu);
        if (env->fork_gen != g_fork_gen.load()) return;  // the parent's: leave it alone
        if (--env->refs > 0) return;
        registry().erase(env->key);
        detach_readers(env);
    }
    // No handle, thread slot or registry entry reaches `env` now; the releaser takes
    // g_mu, so it is stopped outside it.
    stop_releaser(*env);
    env->persist.reset();  // its last snapshot needs the environment
    mdb_env_close(env->mdb);
    close_fd(env->users_fd);
    delete env;
}

int bind_schema(Env *env, const Schema &schema, std::vector<uint32_t> &key_base, std::string &error) {
    {
        std::lock_guard<std::mutex> lock(env->bound_mu);
        if (env->bound_schema == schema.id) {
            key_base = env->bound_key_base;
            return Q7_OK;
        }
    }
    release_read();
    std::string refusal;
    int rc = bind_names(env->mdb, env->layout, schema, key_base, refusal);
    if (rc == 0) {
        std::lock_guard<std::mutex> lock(env->bound_mu);
        env->bound_schema = schema.id;
        env->bound_key_base = key_base;
        return Q7_OK;
    }
    if (!refusal.empty()) {
        error = refusal;
        return Q7_E_STORE;
    }
    // A page of the names that LMDB cannot find or make sense of is damage, not a busy store.
    const bool damaged = rc == MDB_CORRUPTED || rc == MDB_PAGE_NOTFOUND || rc == MDB_BAD_TXN;
    return store_error(
        rc, damaged ? "cannot read the store's names (the store is damaged)" : "cannot read the store's names", error);
}

bool env_usable(const Env *env) { return env->fork_gen == g_fork_gen.load(std::memory_order_relaxed); }

bool env_lock_file(Env *env, const char *name, int &fd, std::string &error) {
    return open_lock_file(env->dir.fd, env->path, name, fd, error);
}

bool env_snapshot(Env *env, std::string &error) {
    if (!env->persist) {
        error = "no snapshots of " + env->path + ": Q7_PERSIST_DIR is not set";
        return false;
    }
    bool taken = false;
    return env->persist->snapshot_now(true, taken, error);
}

const std::string &env_id(const Env *env) { return env->id; }

void env_status(Env *env, q7_store_info &out) {
    out = q7_store_info{};
    copy_cut(out.id, env->id);
    if (!env->persist) return;
    const PersistConfig &config = env->persist->config();
    const SnapshotStatus s = env->persist->status();
    out.snapshots = 1;
    copy_cut(out.persist_dir, config.dir);
    out.interval_s = config.interval_s;
    out.last_snapshot_us = s.last_ok_us;
    out.pending = s.pending ? 1 : 0;
    out.failures = s.failures;
    out.last_failure_us = s.last_failure_us;
    copy_cut(out.last_failure, s.last_failure);
    // Overdue: the first change the snapshot lacks waits longer than two intervals (its
    // time from the journal; one already dropped from it has waited longer still).
    if (s.pending) {
        q7_change first{};
        size_t n = 0;
        uint64_t lost = 0;
        std::string ignored;
        const bool known = journal_read(env, s.journal_seq, &first, 1, n, lost, ignored) == Q7_OK && n == 1 && lost == 0;
        const int64_t since_us = known ? first.time_us : s.last_ok_us;
        out.overdue = static_cast<double>(wall_clock_us() - since_us) / 1e6 > 2 * config.interval_s ? 1 : 0;
    }
}

bool restore_store(std::string &error) {
    std::string name;
    StoreDir dir;
    PersistConfig persist;
    if (!store_dir_name(name, error) || !persist_config(persist, error)) return false;
    if (!persist.enabled) {
        error = "no snapshot to restore: Q7_PERSIST_DIR is not set";
        return false;
    }
    if (!open_store_dir(name, true, dir, error)) return false;
    std::lock_guard<std::mutex> opening(g_open_mu);
    std::lock_guard<std::mutex> lock(g_mu);
    if (registry().count(dir.identity())) {
        error = "the store " + name + " is open in this process; close it before a restore";
        return false;
    }
    return restore_now(dir, persist, error);
}


namespace {

// Renews the slot's transaction to the newest commit (or begins it).
int renew(ReadSlot &slot, Env *env, std::string &error) {
    int rc = 0;
    slot.memo.new_epoch();
    for (int attempt = 0; attempt < 2; ++attempt) {
        rc = slot.txn ? mdb_txn_renew(slot.txn) : mdb_txn_begin(env->mdb, nullptr, MDB_RDONLY, &slot.txn);
        if (rc != MDB_READERS_FULL) break;
        int dead = 0;
        mdb_reader_check(env->mdb, &dead);
    }
    if (rc == 0) return Q7_OK;
    if (slot.txn) mdb_txn_abort(slot.txn);
    slot.txn = nullptr;
    slot.state.store(kReleased, std::memory_order_relaxed);
    return store_error(rc, "cannot begin a read", error);
}

// True when nothing was committed since the kept transaction began.
bool still_newest(MDB_env *mdb, MDB_txn *txn) {
    MDB_envinfo info;
    return mdb_env_info(mdb, &info) == 0 && info.me_last_txnid == mdb_txn_id(txn);
}

}  // namespace

namespace {

// begin_read when the kept transaction cannot simply go on. `taken`: this thread holds it
// busy, but something was committed since. Otherwise the slot is bound to another
// environment or to the parent of a fork, or it was not kept: released, or being reset
// by the releaser.
[[gnu::noinline]] int begin_read_afresh(ReadSlot &slot, Env *env, bool taken, void **out, std::string &error) {
    if (taken) {
        mdb_txn_reset(slot.txn);
    } else {
        if (slot.env != env || slot.fork_gen != env->fork_gen) {
            slot.bind(env);  // leaves it released
        } else if (slot.state.load(std::memory_order_acquire) == kReleasing) {
            std::lock_guard<std::mutex> wait_for_releaser(g_mu);  // it resets under g_mu
        }
        slot.state.store(kBusy, std::memory_order_relaxed);
    }
    if (int rc = renew(slot, env, error)) return rc;
    *out = slot.txn;
    return Q7_OK;
}

// get_in for a key the thread has not read in this snapshot: a search of the B-tree.
[[gnu::noinline]] int get_from_tree(void *txn, Env *env, uint32_t key, SnapshotMemo *memo, Stored &out,
                                    std::string &error) {
    MDB_val k{sizeof key, &key}, v;
    int rc = mdb_get(static_cast<MDB_txn *>(txn), env->layout.data, &k, &v);
    if (rc != 0 && rc != MDB_NOTFOUND) return store_error(rc, "cannot read", error);
    if (rc == 0) {
        out.found = true;
        out.bytes = as_view(v);
    }
    static const char kEmpty = 0;  // a found empty value still needs a non-null place
    if (memo) memo->remember(key, rc == 0 ? (v.mv_data ? v.mv_data : &kEmpty) : nullptr, rc == 0 ? v.mv_size : 0);
    return Q7_OK;
}

}  // namespace

// The usual case in a few steps: the thread's kept snapshot is still the newest.
int begin_read(Env *env, void **out, std::string &error) {
    ReadSlot &slot = t_slot;
    int kept = kKept;
    const bool bound = slot.env == env && slot.fork_gen == env->fork_gen;
    if (!bound || !slot.state.compare_exchange_strong(kept, kBusy, std::memory_order_acquire))
        return begin_read_afresh(slot, env, false, out, error);
    if (!still_newest(env->mdb, slot.txn)) return begin_read_afresh(slot, env, true, out, error);
    *out = slot.txn;
    return Q7_OK;
}

int get_in(void *txn, Env *env, uint32_t key, Stored &out, std::string &error) {
    // The memo belongs to the thread's kept transaction; any other is searched plainly.
    SnapshotMemo *memo = t_slot.txn == txn ? &t_slot.memo : nullptr;
    if (const SnapshotMemo::Entry *seen = memo ? memo->find(key) : nullptr) {
        out.found = seen->data != nullptr;
        out.bytes = std::string_view(static_cast<const char *>(seen->data), seen->size);
        return Q7_OK;
    }
    return get_from_tree(txn, env, key, memo, out, error);
}

void end_read(Env *env, void *txn) {
    ReadSlot &slot = t_slot;
    if (slot.txn != txn) return;  // the environment went away meanwhile
    if (env->releaser.running.load(std::memory_order_relaxed) || keep_reads(*env)) {
        slot.state.store(kKept, std::memory_order_release);
    } else {
        mdb_txn_reset(static_cast<MDB_txn *>(txn));
        slot.state.store(kReleased, std::memory_order_relaxed);
    }
}

namespace {

// The walk's cursor steps at most this many keys forward before it searches instead.
constexpr int kWalkSteps = 8;

// Places the walk on the first key >= `key` (MDB_SET_RANGE) or on the next key (MDB_NEXT).
int place(KeyWalk &walk, MDB_cursor_op op, uint32_t key, std::string &error) {
    MDB_val k{sizeof key, &key}, v{};
    const int rc = mdb_cursor_get(static_cast<MDB_cursor *>(walk.cursor), &k, &v, op);
    if (rc != 0 && rc != MDB_NOTFOUND) return store_error(rc, "cannot read", error);
    walk.placed = true;
    walk.at_end = rc == MDB_NOTFOUND;
    if (!walk.at_end) {
        std::memcpy(&walk.at, k.mv_data, sizeof walk.at);
        walk.bytes = as_view(v);
    }
    return Q7_OK;
}

}  // namespace

int open_walk(void *txn, Env *env, KeyWalk &walk, std::string &error) {
    MDB_cursor *cursor = nullptr;
    if (int rc = mdb_cursor_open(static_cast<MDB_txn *>(txn), env->layout.data, &cursor))
        return store_error(rc, "cannot read", error);
    walk = KeyWalk{};
    walk.cursor = cursor;
    return Q7_OK;
}

int walk_to(KeyWalk &walk, uint32_t key, Stored &out, std::string &error) {
    // The cursor stands on the first key >= the key asked for before; for a key below
    // that one it has to search again.
    const bool forward = walk.placed && key >= walk.wanted;
    walk.wanted = key;
    int rc = Q7_OK;
    if (!forward) {
        rc = place(walk, MDB_SET_RANGE, key, error);
    } else {
        for (int step = 0; rc == Q7_OK && !walk.at_end && walk.at < key; ++step)
            rc = step < kWalkSteps ? place(walk, MDB_NEXT, 0, error) : place(walk, MDB_SET_RANGE, key, error);
    }
    if (rc != Q7_OK) return rc;
    out = Stored{};
    if (!walk.at_end && walk.at == key) {
        out.found = true;
        out.bytes = walk.bytes;
    }
    return Q7_OK;
}

void close_walk(KeyWalk &walk) {
    if (walk.cursor) mdb_cursor_close(static_cast<MDB_cursor *>(walk.cursor));
    walk.cursor = nullptr;
}

void release_read() {
    ReadSlot &slot = t_slot;
    int kept = kKept;
    if (!slot.state.compare_exchange_strong(kept, kBusy, std::memory_order_acquire)) {
        if (kept == kReleasing) {
            std::lock_guard<std::mutex> wait_for_releaser(g_mu);
        }
        return;
    }
    mdb_txn_reset(slot.txn);
    slot.state.store(kReleased, std::memory_order_relaxed);
}

namespace {

// Puts `bytes` under `key` unless the value held (or `fresh`) equals it and `always` is
// false; builds the change's record first, from the value it replaces. One cursor finds
// the key once for both the look and the put.
int put_value(MDB_txn *txn, MDB_dbi dbi, uint32_t key, std::string_view bytes, std::string_view fresh, bool always,
              const ChangeNote &note, bool &put, std::string &record, std::string &error) {
    put = false;
    Cursor c;
    int rc = mdb_cursor_open(txn, dbi, &c.cursor);
    if (rc != 0) return store_error(rc, "cannot read", error);
    MDB_val k{sizeof key, &key}, v;
    rc = mdb_cursor_get(c.cursor, &k, &v, MDB_SET_KEY);
    if (rc != 0 && rc != MDB_NOTFOUND) return store_error(rc, "cannot read", error);
    const bool held = rc == 0;
    const std::string_view old = held ? as_view(v) : fresh;
    if (!always && old == bytes) return Q7_OK;
    journal_record(note, old, bytes, record);  // before the put, which may move `old`
    // MDB_SET_KEY pointed `k` at the key in the page; on a page this transaction has
    // written already, the put of a value of another size moves that key, and LMDB would
    // take the key from where it was. The put is given the caller's own key.
    k = MDB_val{sizeof key, &key};
    MDB_val nv = as_val(bytes);
    if ((rc = mdb_cursor_put(c.cursor, &k, &nv, held ? MDB_CURRENT : 0)) != 0)
        return store_error(rc, "cannot write", error);
    put = true;
    return Q7_OK;
}

// One change inside the open write transaction `txn`: the put and its journal entry.
// `put` false: the value held equals `bytes` (and `always` is false), nothing written.
int change_in(MDB_txn *txn, Env *env, uint32_t key, std::string_view bytes, std::string_view fresh, bool always,
              const ChangeNote &note, bool &put, std::string &error) {
    thread_local std::string record;  // grown once per thread, then reused
    int rc = put_value(txn, env->layout.data, key, bytes, fresh, always, note, put, record, error);
    if (rc != Q7_OK || !put) return rc;
    if ((rc = journal_append(txn, env->layout.journal, env->journal_edges, record)) != 0)
        return store_error(rc, "cannot write the change journal", error);
    return Q7_OK;
}

// Commits the write transaction of one or more changes.
int commit_changes(Env *env, Txn &w, std::string &error) {
    const uint64_t txnid = mdb_txn_id(w.txn);
    if (int rc = w.commit(); rc != 0) return store_error(rc, "cannot commit", error);
    env->journal_edges.committed(txnid);
    return Q7_OK;
}

// Readers of dead threads and processes are cleared every kReaderCheckEvery commits.
void count_commit(Env *env) {
    if (env->commits.fetch_add(1, std::memory_order_relaxed) % kReaderCheckEvery == kReaderCheckEvery - 1) {
        int dead = 0;
        mdb_reader_check(env->mdb, &dead);
    }
}

// One attempt of write_value.
int write_once(Env *env, uint32_t key, std::string_view bytes, std::string_view fresh, bool always,
               const ChangeNote &note, bool &changed, std::string &error) {
    Txn w;
    int rc = w.begin(env->mdb, 0);
    if (rc != 0) return store_error(rc, "cannot begin a write", error);
    bool put = false;
    if ((rc = change_in(w.txn, env, key, bytes, fresh, always, note, put, error)) != Q7_OK) return rc;
    if (!put) return Q7_OK;  // aborted: nothing to commit
    if ((rc = commit_changes(env, w, error)) != Q7_OK) return rc;
    changed = true;
    return Q7_OK;
}

// Drops the older half of the journal (at least one entry) in a transaction of its own,
// so that a store filled up partly by its own journal can take a change again. Readers
// learn of the dropped entries as lost. False when nothing could be dropped.
bool shrink_journal(Env *env) {
    Txn w;
    if (w.begin(env->mdb, 0) != 0) return false;
    uint64_t first = 0, last = 0;
    if (journal_edge(w.txn, env->layout.journal, MDB_FIRST, first) != 0 ||
        journal_edge(w.txn, env->layout.journal, MDB_LAST, last) != 0 || first == 0)
        return false;
    const uint64_t drop = std::max<uint64_t>(1, (last - first + 1) / 2);
    Cursor c;
    if (mdb_cursor_open(w.txn, env->layout.journal, &c.cursor) != 0) return false;
    for (uint64_t i = 0; i < drop; ++i) {
        MDB_val k, v;
        if (mdb_cursor_get(c.cursor, &k, &v, MDB_FIRST) != 0 || mdb_cursor_del(c.cursor, 0) != 0) return false;
    }
    mdb_cursor_close(c.cursor);
    c.cursor = nullptr;
    return w.commit() == 0;
}

}  // namespace

int write_value(Env *env, uint32_t key, std::string_view bytes, std::string_view fresh, bool always,
                const ChangeNote &note, bool &changed, std::string &error) {
    changed = false;
    release_read();
    int rc = write_once(env, key, bytes, fresh, always, note, changed, error);
    if (rc == Q7_E_MAP_FULL && shrink_journal(env)) rc = write_once(env, key, bytes, fresh, always, note, changed, error);
    if (rc != Q7_OK) return rc;
    if (changed) count_commit(env);
    return Q7_OK;
}

int write_values(Env *env, ValueWrite *items, size_t count, std::string &error) {
    for (size_t i = 0; i < count; ++i) items[i].changed = false;
    release_read();
    Txn w;
    int rc = w.begin(env->mdb, 0);
    if (rc != 0) return store_error(rc, "cannot begin a write", error);
    bool any = false;
    for (size_t i = 0; i < count; ++i) {
        ValueWrite &item = items[i];
        if ((rc = change_in(w.txn, env, item.key, item.bytes, item.fresh, item.always, item.note, item.changed,
                            error)) != Q7_OK)
            break;
        any = any || item.changed;
    }
    if (rc == Q7_OK && any) rc = commit_changes(env, w, error);  // with nothing changed, aborted
    if (rc != Q7_OK) {
        for (size_t i = 0; i < count; ++i) items[i].changed = false;
        return rc;
    }
    if (any) count_commit(env);
    return Q7_OK;
}

// The snapshot a read begun now sees, not LMDB's last meta page: a commit whose meta page
// is written but not yet told to new readers (see journal_wait) is in neither the token
// nor the reads the token vouches for.
int change_token(Env *env, uint64_t &store, uint64_t &commit, std::string &error) {
    void *txn = nullptr;
    int rc = begin_read(env, &txn, error);
    if (rc != Q7_OK) return rc;
    commit = static_cast<uint64_t>(mdb_txn_id(static_cast<MDB_txn *>(txn)));
    end_read(env, txn);
    store = env->instance;
    return Q7_OK;
}

namespace {

// The newest seq in the journal; `behind`: a commit newer than what the read saw is
// written already but not yet told to new readers (see journal_wait).
int journal_last_seen(Env *env, uint64_t &seq, bool &behind, std::string &error) {
    void *txn = nullptr;
    int rc = begin_read(env, &txn, error);
    if (rc != Q7_OK) return rc;
    rc = journal_edge(static_cast<MDB_txn *>(txn), env->layout.journal, MDB_LAST, seq);
    MDB_envinfo info;
    behind = mdb_env_info(env->mdb, &info) == 0 && info.me_last_txnid > mdb_txn_id(static_cast<MDB_txn *>(txn));
    end_read(env, txn);
    return rc == 0 ? Q7_OK : store_error(rc, "cannot read the change journal", error);
}

}  // namespace

int journal_last(Env *env, uint64_t &seq, std::string &error) {
    bool behind = false;
    return journal_last_seen(env, seq, behind, error);
}

int journal_read(Env *env, uint64_t after, q7_change *out, size_t max, size_t &count, uint64_t &lost,
                 std::string &error) {
    count = 0;
    lost = 0;
    void *txn_ptr = nullptr;
    int rc = begin_read(env, &txn_ptr, error);
    if (rc != Q7_OK) return rc;
    auto *txn = static_cast<MDB_txn *>(txn_ptr);
    struct Reset {
        Env *env;
        void *txn;
        ~Reset() { end_read(env, txn); }
    } reset{env, txn};
    uint64_t first = 0, last = 0;
    if ((rc = journal_edge(txn, env->layout.journal, MDB_FIRST, first)) != 0 ||
        (rc = journal_edge(txn, env->layout.journal, MDB_LAST, last)) != 0)
        return store_error(rc, "cannot read the change journal", error);
    if (last <= after) return Q7_OK;
    if (first > after + 1) lost = first - (after + 1);
    Cursor c;
    if ((rc = mdb_cursor_open(txn, env->layout.journal, &c.cursor)) != 0)
        return store_error(rc, "cannot read the change journal", error);
    SeqKey start(after + 1);
    MDB_val k = start.val(), v;
    for (rc = mdb_cursor_get(c.cursor, &k, &v, MDB_SET_RANGE); rc == 0 && count < max;
         rc = mdb_cursor_get(c.cursor, &k, &v, MDB_NEXT)) {
        if (!parse_record(seq_of(k), as_view(v), out[count])) {
            error = "damaged change journal entry " + std::to_string(seq_of(k));
            count = 0;
            return Q7_E_STORE;
        }
        ++count;
    }
    if (rc != 0 && rc != MDB_NOTFOUND) {
        count = 0;
        return store_error(rc, "cannot read the change journal", error);
    }
    return Q7_OK;
}

int journal_wait(Env *env, uint64_t after, int timeout_ms, std::string &error) {
    // Watch first, then look: a commit between the two still leaves an event to wake on.
    // Every commit ends with a write of the data file's meta page, so it always raises an
    // IN_MODIFY after it has become visible.
    // The file LMDB holds open is watched, through its descriptor, whatever its name now.
    thread_local Watch watch;
    mdb_filehandle_t data_fd = -1;
    if (mdb_env_get_fd(env->mdb, &data_fd) != 0 || !watch.on(data_fd)) {
        error = std::string("cannot watch the store file: ") + std::strerror(errno);
        return Q7_E_STORE;
    }
    // The write of a commit's meta page raises the last event of that commit, but LMDB
    // tells new readers of the commit (its lock file's transaction id) only just after
    // that write: a wait woken by the event can still read the snapshot before, and no
    // event would follow. While the meta page is ahead of what a read sees, the wait
    // looks again a millisecond later instead of waiting for an event (at most 50 times:
    // a writer killed between the two leaves them apart until the next commit).
    constexpr int kInFlightLookMs = 1;
    int in_flight_looks = 50;
    const int64_t deadline = timeout_ms < 0 ? 0 : now_ms() + timeout_ms;
    for (;;) {
        uint64_t last = 0;
        bool behind = false;
        if (int rc = journal_last_seen(env, last, behind, error); rc != Q7_OK) return rc;
        if (last > after) return Q7_OK;
        const int64_t left = timeout_ms < 0 ? -1 : deadline - now_ms();
        if (timeout_ms >= 0 && left <= 0) return Q7_E_TIMEOUT;
        int wait_ms = left < 0 ? -1 : static_cast<int>(std::min<int64_t>(left, INT_MAX));
        if (behind && in_flight_looks-- > 0)
            wait_ms = wait_ms < 0 ? kInFlightLookMs : std::min(wait_ms, kInFlightLookMs);
        pollfd p{watch.fd, POLLIN, 0};
        const int n = poll(&p, 1, wait_ms);
        if (n < 0 && errno != EINTR) {
            error = std::string("cannot wait for the store file: ") + std::strerror(errno);
            return Q7_E_STORE;
        }
        alignas(inotify_event) char events[4096];
        bool gone = false;  // the file's watch was removed (the file deleted): watch again
        for (ssize_t got; n > 0 && (got = read(watch.fd, events, sizeof events)) > 0;)
            for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
                const auto *event = reinterpret_cast<const inotify_event *>(events + at);
                gone = gone || (event->mask & IN_IGNORED) != 0;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        if (gone) {
            watch.reset();
            if (!watch.on(data_fd)) {
                error = std::string("cannot watch the store file: ") + std::strerror(errno);
                return Q7_E_STORE;
            }
        }
    }
}

}  // namespace q7
