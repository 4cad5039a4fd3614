// snapshot_file.h - PRIVATE to libq7lib; not part of the store's interface.
//
// The snapshot file: a compacted LMDB copy of the store (the body, whole pages) followed
// by a 512-byte trailer that says whose it is and lets it be checked before it is used:
//   "Q7SNAP1\n", body size, CRC-32 of the body, CRC-32 of the trailer, wall-clock time,
//   the store's last transaction id, the store's id (q7meta "id") and the store
//   directory's path. All in the build's own byte order and word sizes, as the body is.
// The body alone is a store file, so the whole file also opens as one (LMDB ignores the
// bytes past its last page). A file that is a whole number of pages has no trailer: a
// snapshot of an older library, checked by its meta pages only.
#ifndef Q7_SNAPSHOT_FILE_H
#define Q7_SNAPSHOT_FILE_H

#include <lmdb.h>

#include <cstdint>
#include <string>

namespace q7 {

constexpr const char *kSnapshot = "snapshot.mdb";
constexpr const char *kSnapshotTmp = "snapshot.mdb.tmp";
constexpr const char *kSnapshotPrev = "snapshot.prev.mdb";

// Who a snapshot belongs to.
struct SnapshotOwner {
    std::string id;         // the store's id
    std::string store_dir;  // the store directory's path (canonical)
};

struct SnapshotInfo {
    enum Kind { kTrailed, kLegacy } kind = kLegacy;
    uint64_t body_size = 0;
    int64_t time_us = 0;
    uint64_t txnid = 0;
    SnapshotOwner owner;  // empty for a legacy snapshot
};

// Opens `name` in the directory `dir_fd` for reading as the store's own files are opened:
// no link followed, no blocking on a FIFO, a regular file owned by the effective uid.
// -1 with `error` (errno ENOENT kept when it is missing).
int open_snapshot(int dir_fd, const std::string &dir_path, const char *name, std::string &error);

// Reads and checks the snapshot open as `fd`: the trailer and the body's checksum (a
// legacy snapshot: its meta pages). False with `error` naming what is wrong.
bool verify_snapshot(int fd, const std::string &what, SnapshotInfo &info, std::string &error);

// Reads only the trailer (no checksum of the body): who the snapshot belongs to. False
// when it has none or it is damaged.
bool read_trailer(int fd, SnapshotInfo &info);

// Writes a snapshot of `env` into the open, empty file `fd`: the compacted copy, then the
// trailer for `owner`, then syncs it. `what` names the file in messages.
bool write_snapshot_file(MDB_env *env, int fd, const SnapshotOwner &owner, uint64_t txnid, const std::string &what,
                         std::string &error);

// Copies the body of the verified snapshot `fd` into `out` (at offset 0).
bool copy_snapshot_body(int fd, const SnapshotInfo &info, int out, std::string &error);

int64_t wall_clock_us();

}  // namespace q7

#endif
