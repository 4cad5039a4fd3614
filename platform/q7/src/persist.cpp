// RAM store with snapshots. A snapshot is a compacted copy of the environment with a
// trailer naming its store and holding its checksum (snapshot_file.h), written to
// snapshot.mdb.tmp in the persistent directory, synced, checked, renamed over
// snapshot.mdb (the one before kept as snapshot.prev.mdb) and the directory synced: a
// power cut or a kill mid-snapshot leaves the previous one whole. A snapshot that fails is
// logged, counted in the store's snapshot record and tried again at the next interval.
#include "persist.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "log_printf.h"

namespace q7 {

namespace {

constexpr int kLogError = 4;
constexpr int kLogNotice = 2;

std::atomic<unsigned long> g_snapshots{0}, g_syncs{0};

// flock that waits out signals.
int lock_fd(int fd, int how) {
    int rc;
    while ((rc = flock(fd, how)) != 0 && errno == EINTR) {
    }
    return rc;
}

// Holds an flock for a scope.
struct FlockGuard {
    int fd;
    explicit FlockGuard(int f) : fd(f) { lock_fd(fd, LOCK_EX); }
    ~FlockGuard() { flock(fd, LOCK_UN); }
};

// A descriptor closed at the end of its scope.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() { close_fd(fd); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

int sync_counted(int fd) {
    g_syncs.fetch_add(1, std::memory_order_relaxed);
    return fsync(fd);
}

uint64_t last_txnid(MDB_env *env) {
    MDB_envinfo info;
    return mdb_env_info(env, &info) == 0 ? static_cast<uint64_t>(info.me_last_txnid) : 0;
}

// The store's record of its snapshots, in snapshot.lock (read and written under its
// flock). A file of an older library holds the transaction id alone; the rest reads as 0.
struct SnapshotRecord {
    uint64_t txnid = 0;  // of the last good snapshot (0: none known)
    int64_t last_ok_us = 0;
    int64_t last_failure_us = 0;
    uint64_t failures = 0;  // since the last good snapshot
    char last_failure[480] = {};
    uint64_t journal_seq = 0;  // the journal's last seq at the last good snapshot
};

SnapshotRecord read_record(int fd) {
    SnapshotRecord r;
    if (pread(fd, &r, sizeof r, 0) < 0) r = SnapshotRecord{};
    r.last_failure[sizeof r.last_failure - 1] = '\0';
    return r;
}

void write_record(int fd, const SnapshotRecord &r) {
    if (pwrite(fd, &r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
        // A lost record only costs one snapshot too many.
    }
}

// "the store at X (id I)" for messages.
std::string owner_text(const SnapshotOwner &owner) {
    return "the store at " + owner.store_dir + " (id " + owner.id + ")";
}

bool same_owner(const SnapshotOwner &a, const SnapshotOwner &b) { return a.id == b.id && a.store_dir == b.store_dir; }

// Opens the persistent directory as the store's own is opened (owned by us, not writable
// by others, no link), creating it 0700 when absent.
bool open_persist_dir(const std::string &dir, StoreDir &out, std::string &error) {
    if (open_store_dir(dir, true, out, error)) return true;
    error = "persistent directory (Q7_PERSIST_DIR): " + error;
    return false;
}

// Checks the snapshot now in `persist` before a new one replaces it: refused when it is
// another store's. `keep` true when it is sound, so that it stays as snapshot.prev.mdb.
bool check_replaced_snapshot(const StoreDir &persist, const SnapshotOwner &owner, bool &keep, std::string &error) {
    keep = false;
    std::string why;
    Fd old(open_snapshot(persist.fd, persist.path, kSnapshot, why));
    if (old.fd < 0) {
        if (errno == ENOENT) return true;
        error = "will not replace it: " + why;
        return false;
    }
    SnapshotInfo info;
    if (read_trailer(old.fd, info) && !same_owner(info.owner, owner)) {
        error = persist.path + "/" + kSnapshot + " belongs to " + owner_text(info.owner) + ", not to " +
                owner_text(owner) + "; not replaced. Give each store its own Q7_PERSIST_DIR";
        return false;
    }
    keep = verify_snapshot(old.fd, kSnapshot, info, why);
    return true;
}

// Writes and checks snapshot.mdb.tmp; the caller removes it on failure.
bool write_checked_tmp(MDB_env *env, const StoreDir &persist, const SnapshotOwner &owner, uint64_t txnid,
                       std::string &error) {
    const std::string tmp_path = persist.path + "/" + kSnapshotTmp;
    // A file (or link, or anything) left under the name by a kill or a full disk goes
    // first; the new one is made afresh, never through a link.
    if (unlinkat(persist.fd, kSnapshotTmp, 0) != 0 && errno != ENOENT) {
        error = os_error("cannot remove the old " + tmp_path);
        return false;
    }
    Fd fd(openat(persist.fd, kSnapshotTmp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.fd < 0) {
        error = os_error("cannot create " + tmp_path);
        return false;
    }
    fchmod(fd.fd, 0600);
    if (!write_snapshot_file(env, fd.fd, owner, txnid, tmp_path, error)) return false;
    if (sync_counted(fd.fd) != 0) {
        error = os_error("cannot sync " + tmp_path);
        return false;
    }
    SnapshotInfo info;
    if (!verify_snapshot(fd.fd, tmp_path, info, error)) {
        error = "the new snapshot does not check out: " + error;
        return false;
    }
    return true;
}

// Writes the snapshot; the caller holds both snapshot locks.
bool write_snapshot(MDB_env *env, const StoreDir &persist, const SnapshotOwner &owner, uint64_t txnid,
                    std::string &error) {
    bool keep_old = false;
    if (!check_replaced_snapshot(persist, owner, keep_old, error)) return false;
    if (!write_checked_tmp(env, persist, owner, txnid, error)) {
        unlinkat(persist.fd, kSnapshotTmp, 0);  // a partial file must not fill the disk
        return false;
    }
    if (keep_old) {
        unlinkat(persist.fd, kSnapshotPrev, 0);
        if (linkat(persist.fd, kSnapshot, persist.fd, kSnapshotPrev, 0) != 0) {
            // Only the previous snapshot is lost: the new one still goes in place.
        }
    }
    if (renameat(persist.fd, kSnapshotTmp, persist.fd, kSnapshot) != 0) {
        error = os_error("cannot rename " + persist.path + "/" + kSnapshotTmp);
        unlinkat(persist.fd, kSnapshotTmp, 0);
        return false;
    }
    if (sync_counted(persist.fd) != 0) {
        error = os_error("cannot sync " + persist.path);
        return false;
    }
    g_snapshots.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// What to do when the snapshot cannot be used: the previous one, or a dump.
std::string way_out(const StoreDir &persist) {
    std::string text = ". ";
    struct stat st;
    if (fstatat(persist.fd, kSnapshotPrev, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
        text += "The snapshot before it is " + persist.path + "/" + kSnapshotPrev + ": to use it, move it to " +
                persist.path + "/" + kSnapshot + "; or ";
    else
        text += "Either ";
    return text + "remove the snapshot to start an empty store and fill it with \"q7ctl load\" of a dump";
}

// Copies the snapshot (verified) into the store directory as data.mdb.
bool copy_snapshot_in(int snapshot, const SnapshotInfo &info, const StoreDir &store, std::string &error) {
    const char *tmp = "data.mdb.restore";
    if (unlinkat(store.fd, tmp, 0) != 0 && errno != ENOENT) {
        error = os_error("cannot remove " + store.path + "/" + tmp);
        return false;
    }
    Fd out(openat(store.fd, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.fd < 0) {
        error = os_error("cannot create " + store.path + "/" + tmp);
        return false;
    }
    fchmod(out.fd, 0600);
    if (!copy_snapshot_body(snapshot, info, out.fd, error)) {
        unlinkat(store.fd, tmp, 0);
        return false;
    }
    fsync(out.fd);  // the store directory may be on a disk after all
    if (renameat(store.fd, tmp, store.fd, "data.mdb") != 0) {
        error = os_error("cannot rename " + store.path + "/" + tmp);
        unlinkat(store.fd, tmp, 0);
        return false;
    }
    return true;
}

// A store just filled from the snapshot starts a new history of transaction ids: the
// record of the last snapshot is dropped, and the first Persister to start learns the
// restored store's own.
void forget_snapshot_record(const StoreDir &store) {
    std::string ignored;
    if (int lock = open_store_lock(store, "snapshot.lock", ignored); lock >= 0) {
        if (ftruncate(lock, 0) != 0) {
        }
        close(lock);
    }
}

// Checks the snapshot of `persist` and makes it the store's data.mdb. A snapshot that
// names another store directory is refused: two stores must not share one.
bool fill_from_snapshot(int snapshot, const StoreDir &persist, const StoreDir &store, std::string &error) {
    SnapshotInfo info;
    if (!verify_snapshot(snapshot, persist.path + "/" + kSnapshot, info, error)) {
        error += way_out(persist);
        return false;
    }
    const std::string here = canonical_path(store);
    if (info.kind == SnapshotInfo::kTrailed && info.owner.store_dir != here) {
        error = persist.path + "/" + kSnapshot + " belongs to " + owner_text(info.owner) + ", not to the store at " +
                here + "; give each store its own Q7_PERSIST_DIR";
        return false;
    }
    if (!copy_snapshot_in(snapshot, info, store, error)) return false;
    forget_snapshot_record(store);
    return true;
}

// True when `a` and `b` name the same directory (or, when either cannot be looked at,
// the same path).
bool same_dir(const std::string &a, const std::string &b) {
    struct stat sa, sb;
    if (stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    return a == b;
}

// A persistent directory that is not persistent: the snapshot would die with the RAM.
void warn_if_not_persistent(const StoreDir &store, const StoreDir &persist) {
    if (store.dev == persist.dev && store.ino == persist.ino)
        log_printf(kLogError, __FILE__, __LINE__,
                   "Q7_PERSIST_DIR %s is the store directory itself: its snapshot dies with the store; name a "
                   "directory on a disk",
                   persist.path.c_str());
    else if (is_ram_dir(persist.fd))
        log_printf(kLogError, __FILE__, __LINE__,
                   "Q7_PERSIST_DIR %s is in RAM (tmpfs): its snapshot dies with the store at power off; name a "
                   "directory on a disk",
                   persist.path.c_str());
}

}  // namespace

bool persist_config(PersistConfig &config, std::string &error) {
    config = PersistConfig{};
    const char *dir = std::getenv("Q7_PERSIST_DIR");
    if (dir && !*dir) {
        error = "Q7_PERSIST_DIR is set but empty; name a directory, or unset it for a store without snapshots";
        return false;
    }
    if (dir) {
        config.enabled = true;
        config.dir = dir;
        while (config.dir.size() > 1 && config.dir.back() == '/') config.dir.pop_back();
    }
    if (const char *text = std::getenv("Q7_PERSIST_INTERVAL"); text && *text) {
        char *end = nullptr;
        double v = std::strtod(text, &end);
        if (*end != '\0' || !(v > 0) || v > 86400 * 365) {
            error = std::string("Q7_PERSIST_INTERVAL must be a positive number of seconds, not \"") + text + "\"";
            return false;
        }
        config.interval_s = v;
    }
    return true;
}

bool is_ram_dir(int dir_fd) {
    struct statfs fs;
    return fstatfs(dir_fd, &fs) == 0 &&
           (fs.f_type == static_cast<decltype(fs.f_type)>(TMPFS_MAGIC) ||
            fs.f_type == static_cast<decltype(fs.f_type)>(RAMFS_MAGIC));
}

std::string canonical_path(const StoreDir &dir) {
    char buffer[PATH_MAX];
    const ssize_t n = readlink(dir.lmdb_path().c_str(), buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : dir.path;
}

int open_store_lock(const StoreDir &store, const char *name, std::string &error) {
    int fd = -1;
    return open_lock_file(store.fd, store.path, name, fd, error) ? fd : -1;
}

PersistCounts persist_counts() { return {g_snapshots.load(), g_syncs.load()}; }

bool restore_if_empty(const StoreDir &store, const PersistConfig &config, bool &restored, std::string &error) {
    restored = false;
    struct stat st;
    const bool empty = fstatat(store.fd, "data.mdb", &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_size == 0;
    if (!empty) return true;
    StoreDir persist;
    if (!open_persist_dir(config.dir, persist, error)) return false;
    std::string why;
    Fd snapshot(open_snapshot(persist.fd, persist.path, kSnapshot, why));
    if (snapshot.fd < 0) {
        if (errno == ENOENT) return true;
        error = "cannot restore the store from its snapshot: " + why;
        return false;
    }
    if (!fill_from_snapshot(snapshot.fd, persist, store, error)) {
        error = "cannot restore the store from its snapshot: " + error;
        return false;
    }
    restored = true;
    return true;
}

bool settle_persist(const PersistConfig &config, const std::string &recorded, const SnapshotOwner &self,
                    PersistConfig &effective, bool &record, std::string &error) {
    effective = config;
    record = false;
    if (!recorded.empty()) {
        if (config.enabled && !same_dir(config.dir, recorded)) {
            error = "the store at " + self.store_dir + " keeps its snapshots in " + recorded +
                    ", but Q7_PERSIST_DIR is " + config.dir + "; set Q7_PERSIST_DIR=" + recorded + " or unset it";
            return false;
        }
        effective.enabled = true;
        effective.dir = recorded;  // also for a process started without the setting
        return true;
    }
    if (!config.enabled) return true;
    // A store without the record meets the setting: it becomes a RAM store of this
    // directory, unless the directory already holds a snapshot that is not this store's.
    StoreDir persist;
    if (!open_persist_dir(config.dir, persist, error)) return false;
    std::string why;
    Fd snapshot(open_snapshot(persist.fd, persist.path, kSnapshot, why));
    SnapshotInfo info;
    if (snapshot.fd >= 0 && read_trailer(snapshot.fd, info)) {
        const std::string where = persist.path + "/" + kSnapshot;
        if (info.owner.store_dir != self.store_dir) {
            error = where + " belongs to " + owner_text(info.owner) + ", not to " + owner_text(self) +
                    "; give each store its own Q7_PERSIST_DIR";
            return false;
        }
        if (info.owner.id != self.id) {
            error = "the store at " + self.store_dir + " (id " + self.id +
                    ") was made without Q7_PERSIST_DIR after its snapshot " + where + " (id " + info.owner.id +
                    ") was taken, and holds none of it. Stop every process using the store and run "
                    "\"q7ctl restore\" to put the snapshot back, or remove the snapshot to keep the store as it is";
            return false;
        }
    }
    record = true;
    return true;
}

bool snapshot_exists(const PersistConfig &config) {
    struct stat st;
    return config.enabled && lstat((config.dir + "/" + kSnapshot).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace {

// True when a program has the LMDB environment of `store` open: LMDB holds a shared lock
// on the first byte of lock.mdb in every process that has it open, so an exclusive one
// is refused. Taken and let go through a descriptor of this call's own: the caller has
// no environment of the store open, whose locks closing it would drop.
bool lmdb_in_use(const StoreDir &store) {
    Fd fd(openat(store.fd, "lock.mdb", O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.fd < 0) return false;  // no lock file: no environment
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    if (fcntl(fd.fd, F_GETLK, &lock) != 0) return false;
    return lock.l_type != F_UNLCK;
}

}  // namespace

bool restore_now(const StoreDir &store, const PersistConfig &config, std::string &error) {
    StoreDir persist;
    if (!open_persist_dir(config.dir, persist, error)) return false;
    Fd restore_lock(open_store_lock(store, "restore.lock", error));
    Fd users(restore_lock.fd >= 0 ? open_store_lock(store, "users.lock", error) : -1);
    if (users.fd < 0) return false;
    FlockGuard no_open_meanwhile(restore_lock.fd);
    if (flock(users.fd, LOCK_EX | LOCK_NB) != 0 || lmdb_in_use(store)) {
        error = "the store " + store.path + " is open in another process; stop its users before a restore";
        return false;
    }
    std::string why;
    Fd snapshot(open_snapshot(persist.fd, persist.path, kSnapshot, why));
    if (snapshot.fd < 0) {
        error = why;
        return false;
    }
    return fill_from_snapshot(snapshot.fd, persist, store, error);
}

std::unique_ptr<Persister> Persister::start(MDB_env *env, const StoreDir &store, int users_fd,
                                            const PersistConfig &config, const SnapshotOwner &owner,
                                            std::function<uint64_t()> journal_seq, std::string &error) {
    std::unique_ptr<Persister> p(new Persister);
    p->journal_seq_ = std::move(journal_seq);
    p->env_ = env;
    p->store_path_ = store.path;
    p->config_ = config;
    p->owner_ = owner;
    p->users_fd_ = users_fd;
    if (!open_persist_dir(config.dir, p->persist_, error)) return nullptr;
    if ((p->duty_fd_ = open_store_lock(store, "duty.lock", error)) < 0 ||
        (p->snapshot_fd_ = open_store_lock(store, "snapshot.lock", error)) < 0 ||
        (p->dir_lock_fd_ = open_store_lock(p->persist_, "persist.lock", error)) < 0)
        return nullptr;
    warn_if_not_persistent(store, p->persist_);
    // A store just restored, or one whose snapshot is current, needs no snapshot yet:
    // a fresh record (a new RAM store) learns the store's transaction id here.
    {
        FlockGuard guard(p->snapshot_fd_);
        SnapshotRecord record = read_record(p->snapshot_fd_);
        std::string ignored;
        Fd snapshot(open_snapshot(p->persist_.fd, p->persist_.path, kSnapshot, ignored));
        SnapshotInfo info;
        if (record.txnid == 0 && snapshot.fd >= 0) {
            record.txnid = last_txnid(env);
            record.journal_seq = p->journal_seq_();
            if (read_trailer(snapshot.fd, info)) record.last_ok_us = info.time_us;
            write_record(p->snapshot_fd_, record);
        }
    }
    p->thread_ = std::thread([raw = p.get()] { raw->run(); });
    return p;
}

bool Persister::snapshot_if_changed(bool force, bool &taken, std::string &error) {
    FlockGuard record_lock(snapshot_fd_);
    taken = false;
    SnapshotRecord record = read_record(snapshot_fd_);
    const uint64_t seq = journal_seq_();  // before the id: a commit between is in the snapshot
    const uint64_t now = last_txnid(env_);
    if (!force && now == record.txnid) return true;
    bool ok;
    {
        FlockGuard one_writer_per_directory(dir_lock_fd_);
        ok = write_snapshot(env_, persist_, owner_, now, error);
    }
    if (ok) {
        if (record.failures > 0)
            log_printf(kLogNotice, __FILE__, __LINE__, "snapshot of %s to %s written again after %llu failed",
                       store_path_.c_str(), persist_.path.c_str(), static_cast<unsigned long long>(record.failures));
        record = SnapshotRecord{};
        record.txnid = now;
        record.journal_seq = seq;
        record.last_ok_us = wall_clock_us();
        taken = true;
    } else {
        ++record.failures;
        record.last_failure_us = wall_clock_us();
        std::snprintf(record.last_failure, sizeof record.last_failure, "%s", error.c_str());
        log_printf(kLogError, __FILE__, __LINE__, "snapshot of %s to %s failed (%llu since the last good one): %s",
                   store_path_.c_str(), persist_.path.c_str(), static_cast<unsigned long long>(record.failures),
                   error.c_str());
    }
    write_record(snapshot_fd_, record);
    return ok;
}

SnapshotStatus Persister::status() {
    FlockGuard record_lock(snapshot_fd_);
    const SnapshotRecord record = read_record(snapshot_fd_);
    SnapshotStatus s;
    s.last_ok_us = record.last_ok_us;
    s.pending = last_txnid(env_) != record.txnid;
    s.journal_seq = record.journal_seq;
    s.failures = record.failures;
    s.last_failure_us = record.last_failure_us;
    s.last_failure = record.last_failure;
    std::string ignored;
    Fd snapshot(open_snapshot(persist_.fd, persist_.path, kSnapshot, ignored));
    SnapshotInfo info;
    if (s.last_ok_us == 0 && snapshot.fd >= 0 && read_trailer(snapshot.fd, info)) s.last_ok_us = info.time_us;
    return s;
}

void Persister::run() {
    const auto interval = std::chrono::duration<double>(config_.interval_s);
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_) {
        wake_.wait_for(lock, interval, [this] { return stop_; });
        if (stop_) break;
        lock.unlock();
        if (!holder_) holder_ = flock(duty_fd_, LOCK_EX | LOCK_NB) == 0;
        if (holder_) {
            bool taken = false;
            std::string error;
            std::lock_guard<std::mutex> one_at_a_time(snapshot_mu_);
            snapshot_if_changed(false, taken, error);  // a failure is logged and recorded
        }
        lock.lock();
    }
}

bool Persister::snapshot_now(bool force, bool &taken, std::string &error) {
    std::lock_guard<std::mutex> one_at_a_time(snapshot_mu_);
    return snapshot_if_changed(force, taken, error);
}

void Persister::forget_in_child() {
    for (int *fd : {&duty_fd_, &snapshot_fd_, &dir_lock_fd_}) close_fd(*fd);
    users_fd_ = -1;  // the environment's
    // The Persister itself is never destroyed here: its thread lives in the parent only.
}

Persister::~Persister() {
    if (thread_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    if (users_fd_ < 0) return;  // forgotten in a forked child
    if (holder_) flock(duty_fd_, LOCK_UN);
    // The last process to close: its exclusive lock on users.lock succeeds. Two closing
    // at once may both fail the conversion; each then lets go and tries once more.
    bool last = flock(users_fd_, LOCK_EX | LOCK_NB) == 0;
    if (!last) {
        flock(users_fd_, LOCK_UN);
        last = flock(users_fd_, LOCK_EX | LOCK_NB) == 0;
    }
    if (last) {
        bool taken = false;
        std::string error;
        snapshot_if_changed(false, taken, error);  // a failure is logged and recorded
    }
    for (int fd : {duty_fd_, snapshot_fd_, dir_lock_fd_}) close(fd);
}

}  // namespace q7
