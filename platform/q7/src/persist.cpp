// RAM store with snapshots. A snapshot is a compacted copy of the environment written to
// snapshot.mdb.tmp in the persistent directory, synced, renamed over snapshot.mdb and the
// directory synced: a power cut or a kill mid-snapshot leaves the previous one whole.
#include "persist.h"

#include <fcntl.h>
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

namespace q7 {

namespace {

constexpr const char *kSnapshot = "snapshot.mdb";
constexpr const char *kSnapshotTmp = "snapshot.mdb.tmp";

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

int sync_counted(int fd) {
    g_syncs.fetch_add(1, std::memory_order_relaxed);
    return fsync(fd);
}

uint64_t last_txnid(MDB_env *env) {
    MDB_envinfo info;
    return mdb_env_info(env, &info) == 0 ? static_cast<uint64_t>(info.me_last_txnid) : 0;
}

// The transaction id of the last snapshot, kept in snapshot.lock (0: none known).
uint64_t recorded_txnid(int fd) {
    uint64_t id = 0;
    return pread(fd, &id, sizeof id, 0) == static_cast<ssize_t>(sizeof id) ? id : 0;
}

void record_txnid(int fd, uint64_t id) {
    if (pwrite(fd, &id, sizeof id, 0) != static_cast<ssize_t>(sizeof id)) {
        // A lost record only costs one snapshot too many.
    }
}

// Writes the snapshot; the caller holds snapshot.lock.
bool write_snapshot(MDB_env *env, const StoreDir &persist, std::string &error) {
    const std::string tmp_path = persist.path + "/" + kSnapshotTmp;
    int fd = openat(persist.fd, kSnapshotTmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = os_error("cannot create " + tmp_path);
        return false;
    }
    fchmod(fd, 0600);
    int rc = mdb_env_copyfd2(env, fd, MDB_CP_COMPACT);
    if (rc != 0) {
        error = "cannot copy the store to " + tmp_path + ": " + mdb_strerror(rc);
        close(fd);
        return false;
    }
    if (sync_counted(fd) != 0) {
        error = os_error("cannot sync " + tmp_path);
        close(fd);
        return false;
    }
    close(fd);
    if (renameat(persist.fd, kSnapshotTmp, persist.fd, kSnapshot) != 0) {
        error = os_error("cannot rename " + tmp_path);
        return false;
    }
    if (sync_counted(persist.fd) != 0) {
        error = os_error("cannot sync " + persist.path);
        return false;
    }
    g_snapshots.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// Takes a snapshot under snapshot.lock when the store changed since the last one (or
// always, when `force`).
bool snapshot_if_changed(MDB_env *env, const StoreDir &persist, int snapshot_fd, bool force, bool &taken,
                         std::string &error) {
    FlockGuard guard(snapshot_fd);
    taken = false;
    const uint64_t now = last_txnid(env);
    if (!force && now == recorded_txnid(snapshot_fd)) return true;
    if (!write_snapshot(env, persist, error)) return false;
    record_txnid(snapshot_fd, now);
    taken = true;
    return true;
}

int open_store_lock(const StoreDir &store, const char *name, std::string &error) {
    int fd = -1;
    return open_lock_file(store.fd, store.path, name, fd, error) ? fd : -1;
}

// Copies the snapshot (already checked) into the store directory as data.mdb.
bool copy_snapshot_in(int snapshot, const StoreDir &store, std::string &error) {
    const char *tmp = "data.mdb.restore";
    int out = openat(store.fd, tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        error = os_error("cannot create " + store.path + "/" + tmp);
        return false;
    }
    fchmod(out, 0600);
    char buffer[65536];
    off_t offset = 0;
    for (;;) {
        ssize_t n = pread(snapshot, buffer, sizeof buffer, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = os_error("cannot read the snapshot");
            close(out);
            return false;
        }
        if (n == 0) break;
        if (write(out, buffer, static_cast<size_t>(n)) != n) {
            error = os_error("cannot write " + store.path + "/" + tmp);
            close(out);
            return false;
        }
        offset += n;
    }
    fsync(out);  // the store directory may be on a disk after all
    close(out);
    if (renameat(store.fd, tmp, store.fd, "data.mdb") != 0) {
        error = os_error("cannot rename " + store.path + "/" + tmp);
        return false;
    }
    return true;
}

// A store just filled from the snapshot starts a new history of transaction ids: the
// record of the last snapshot's id is dropped, and the first Persister to start learns the
// restored store's own.
void forget_snapshot_record(const StoreDir &store) {
    std::string ignored;
    if (int lock = open_store_lock(store, "snapshot.lock", ignored); lock >= 0) {
        if (ftruncate(lock, 0) != 0) {
        }
        close(lock);
    }
}

// Checks the snapshot open as `snapshot` (in `persist`) and makes it the store's data.mdb.
bool fill_from_snapshot(int snapshot, const StoreDir &persist, const StoreDir &store, std::string &error) {
    if (!check_data_file(snapshot, persist.path + "/" + kSnapshot, error) || !copy_snapshot_in(snapshot, store, error))
        return false;
    forget_snapshot_record(store);
    return true;
}

}  // namespace

bool persist_config(PersistConfig &config, std::string &error) {
    config = PersistConfig{};
    const char *dir = std::getenv("Q7_PERSIST_DIR");
    if (!dir) return true;
    if (!*dir) {
        error = "Q7_PERSIST_DIR is set but empty; name a directory, or unset it for a store without snapshots";
        return false;
    }
    config.enabled = true;
    config.dir = dir;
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

PersistCounts persist_counts() { return {g_snapshots.load(), g_syncs.load()}; }

bool restore_if_empty(const StoreDir &store, const PersistConfig &config, bool &restored, std::string &error) {
    restored = false;
    StoreDir persist;
    if (!open_store_dir(config.dir, true, persist, error)) return false;
    int lock = open_store_lock(store, "restore.lock", error);
    if (lock < 0) return false;
    FlockGuard guard(lock);
    struct stat st;
    const bool empty = fstatat(store.fd, "data.mdb", &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_size == 0;
    bool ok = true;
    if (empty) {
        int snapshot = openat(persist.fd, kSnapshot, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (snapshot >= 0) {
            ok = fill_from_snapshot(snapshot, persist, store, error);
            if (!ok) error = "cannot restore the store from its snapshot: " + error;
            restored = ok;
            close(snapshot);
        } else if (errno != ENOENT) {
            error = os_error("cannot open " + persist.path + "/" + kSnapshot);
            ok = false;
        }
    }
    close(lock);  // also unlocks
    return ok;
}

bool snapshot_exists(const PersistConfig &config) {
    struct stat st;
    return config.enabled && lstat((config.dir + "/" + kSnapshot).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool restore_now(const StoreDir &store, const PersistConfig &config, std::string &error) {
    StoreDir persist;
    if (!open_store_dir(config.dir, true, persist, error)) return false;
    int users = open_store_lock(store, "users.lock", error);
    if (users < 0) return false;
    bool ok = false;
    if (flock(users, LOCK_EX | LOCK_NB) != 0) {
        error = "the store " + store.path + " is open in another process; stop its users before a restore";
    } else {
        int snapshot = openat(persist.fd, kSnapshot, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (snapshot < 0) {
            error = os_error("cannot open " + persist.path + "/" + kSnapshot);
        } else {
            ok = fill_from_snapshot(snapshot, persist, store, error);
            close(snapshot);
        }
    }
    close(users);
    return ok;
}

std::unique_ptr<Persister> Persister::start(MDB_env *env, const StoreDir &store, const PersistConfig &config,
                                            std::string &error) {
    std::unique_ptr<Persister> p(new Persister);
    p->env_ = env;
    p->store_path_ = store.path;
    p->interval_s_ = config.interval_s;
    if (!open_store_dir(config.dir, true, p->persist_, error)) return nullptr;
    if ((p->duty_fd_ = open_store_lock(store, "duty.lock", error)) < 0 ||
        (p->snapshot_fd_ = open_store_lock(store, "snapshot.lock", error)) < 0 ||
        (p->users_fd_ = open_store_lock(store, "users.lock", error)) < 0)
        return nullptr;
    lock_fd(p->users_fd_, LOCK_SH);
    // A store just restored, or one whose snapshot is current, needs no snapshot yet:
    // a fresh snapshot.lock (a new RAM store) learns the store's transaction id here.
    {
        FlockGuard guard(p->snapshot_fd_);
        struct stat st;
        if (fstat(p->snapshot_fd_, &st) == 0 && st.st_size == 0 &&
            faccessat(p->persist_.fd, kSnapshot, F_OK, AT_SYMLINK_NOFOLLOW) == 0)
            record_txnid(p->snapshot_fd_, last_txnid(env));
    }
    p->thread_ = std::thread([raw = p.get()] { raw->run(); });
    return p;
}

void Persister::run() {
    const auto interval = std::chrono::duration<double>(interval_s_);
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
            snapshot_if_changed(env_, persist_, snapshot_fd_, false, taken, error);
        }
        lock.lock();
    }
}

bool Persister::snapshot_now(bool force, bool &taken, std::string &error) {
    std::lock_guard<std::mutex> one_at_a_time(snapshot_mu_);
    return snapshot_if_changed(env_, persist_, snapshot_fd_, force, taken, error);
}

void Persister::forget_in_child() {
    for (int *fd : {&duty_fd_, &snapshot_fd_, &users_fd_}) close_fd(*fd);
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
        snapshot_if_changed(env_, persist_, snapshot_fd_, false, taken, error);
    }
    for (int fd : {duty_fd_, snapshot_fd_, users_fd_}) close(fd);
}

}  // namespace q7
