// persist.h - PRIVATE to libq7lib; not part of the store's interface.
//
// RAM store with snapshots: when Q7_PERSIST_DIR names a directory (or the store records
// one, q7meta "persist"), the store directory is meant to live in RAM (tmpfs) and a
// compacted copy of it is kept in the persistent directory as snapshot.mdb (see
// snapshot_file.h), the one before it as snapshot.prev.mdb. Files in the store directory
// coordinate the processes:
//   duty.lock      held (flock) by the one process whose thread takes periodic snapshots;
//                  another process's thread takes it over when the holder dies
//   snapshot.lock  held while a snapshot is written; holds the record of the snapshots
//                  (the last one's transaction id and time, the failures since)
//   users.lock     held shared by every process that has the store open, whatever its
//                  settings: the last one to close knows it is the last, and a restore
//                  knows nobody has the store open
//   restore.lock   held by every open while it opens, and by a restore
// and one in the persistent directory:
//   persist.lock   held while a snapshot is written into it, by any store's process
#ifndef Q7_PERSIST_H
#define Q7_PERSIST_H

#include <lmdb.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "snapshot_file.h"
#include "store_dir.h"

namespace q7 {

struct PersistConfig {
    bool enabled = false;
    std::string dir;                // Q7_PERSIST_DIR, or the store's record
    double interval_s = 30;         // Q7_PERSIST_INTERVAL
};

// Reads Q7_PERSIST_DIR and Q7_PERSIST_INTERVAL; false (with `error`) for an empty
// directory name or an interval that is not a positive number of seconds.
bool persist_config(PersistConfig &config, std::string &error);

// True when the directory is in RAM (tmpfs or ramfs), where syncing buys nothing.
bool is_ram_dir(int dir_fd);

// The directory's path with every link resolved, as the kernel names it.
std::string canonical_path(const StoreDir &dir);

// Opens (creating 0600) a lock file of the store directory, for flock. -1 with `error`.
int open_store_lock(const StoreDir &store, const char *name, std::string &error);

// Fills an empty or missing data.mdb of `store` from the snapshot, if there is one; the
// caller holds restore.lock. `restored` tells whether it did. False with `error` when the
// snapshot is damaged or belongs to another store (it is never replaced by an empty
// store silently).
bool restore_if_empty(const StoreDir &store, const PersistConfig &config, bool &restored, std::string &error);

// Decides, once the store is open, where its snapshots go. `recorded` is the store's
// record ("" for none), `self` the store. `effective` is the setting to use; `record` true
// when the store must now record config.dir. False with `error` when the setting and the
// store disagree, or the persistent directory holds another store's snapshot.
bool settle_persist(const PersistConfig &config, const std::string &recorded, const SnapshotOwner &self,
                    PersistConfig &effective, bool &record, std::string &error);

// True when RAM mode is on and the persistent directory holds a snapshot.
bool snapshot_exists(const PersistConfig &config);

// Replaces the store's data.mdb with the snapshot; refused while any process has the
// store open (users.lock, and LMDB's own lock of lock.mdb for any other program).
bool restore_now(const StoreDir &store, const PersistConfig &config, std::string &error);

// Counts of the snapshots written by this process (for benchmarks and tests).
struct PersistCounts {
    unsigned long snapshots = 0;
    unsigned long syncs = 0;   // fsync/fdatasync calls on the persistent directory's files
};
PersistCounts persist_counts();

// What q7_store_status reports of the snapshots.
struct SnapshotStatus {
    int64_t last_ok_us = 0;       // the newest good snapshot's time; 0: none
    bool pending = false;         // changes committed since it
    uint64_t journal_seq = 0;     // the journal's last seq when it was taken
    uint64_t failures = 0;        // failed snapshots since it
    int64_t last_failure_us = 0;
    std::string last_failure;
};

// One per open environment in RAM mode: the snapshot thread and the locks.
class Persister {
public:
    // `users_fd`: the environment's users.lock, held shared; borrowed.
    // `journal_seq` tells the journal's last seq, recorded with each snapshot.
    static std::unique_ptr<Persister> start(MDB_env *env, const StoreDir &store, int users_fd,
                                            const PersistConfig &config, const SnapshotOwner &owner,
                                            std::function<uint64_t()> journal_seq, std::string &error);
    // Stops the thread; if this process is the last to have the store open, takes a
    // final snapshot when something changed since the last one.
    ~Persister();
    Persister(const Persister &) = delete;
    Persister &operator=(const Persister &) = delete;

    // A snapshot now, whatever the interval (q7_snapshot); `force` even when nothing
    // changed. `taken` false: nothing changed.
    bool snapshot_now(bool force, bool &taken, std::string &error);
    // In a forked child: closes the inherited lock descriptors without unlocking (that
    // would release the parent's locks) and leaves the parent's thread alone.
    void forget_in_child();
    SnapshotStatus status();
    const PersistConfig &config() const { return config_; }

private:
    Persister() = default;
    void run();
    bool snapshot_if_changed(bool force, bool &taken, std::string &error);

    MDB_env *env_ = nullptr;
    StoreDir persist_;
    std::string store_path_;
    PersistConfig config_;
    SnapshotOwner owner_;
    std::function<uint64_t()> journal_seq_;
    int duty_fd_ = -1, snapshot_fd_ = -1, dir_lock_fd_ = -1, users_fd_ = -1;
    bool holder_ = false;  // touched only by the thread, and by the destructor after it stopped
    // flock does not keep two threads of one process apart (they share the descriptor),
    // so this does: the thread's snapshots and q7_snapshot's never overlap.
    std::mutex snapshot_mu_;
    std::mutex mu_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace q7

#endif
