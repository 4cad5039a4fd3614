// The snapshot file: a compacted copy of the store and a trailer naming its store and
// holding its checksum (see snapshot_file.h).
#include "snapshot_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "store_dir.h"

namespace q7 {
namespace {

constexpr char kMagic[8] = {'Q', '7', 'S', 'N', 'A', 'P', '1', '\n'};
constexpr size_t kTrailerSize = 512;

// Written and read as raw memory, so the layout is the file format. The 8-byte members fall at
// offsets 8, 24 and 32, which leaves no padding; the fields before store_dir take 80 bytes, and
// store_dir gets the other 432.
struct Trailer {
    char magic[8];
    uint64_t body_size;
    uint32_t body_crc;
    uint32_t trailer_crc;  // of the whole trailer with this field 0
    int64_t time_us;
    uint64_t txnid;
    char id[40];
    char store_dir[kTrailerSize - 8 - 8 - 4 - 4 - 8 - 8 - 40];
};
static_assert(sizeof(Trailer) == kTrailerSize);

// Takes its argument by value, so clearing the field touches only a copy. Writer and reader thus
// get the same sum whatever the field holds at the time.
uint32_t trailer_crc(Trailer t) {
    t.trailer_crc = 0;
    return static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef *>(&t), sizeof t));
}

// True means all `size` bytes arrived: short reads are continued, and end of file counts as
// failure. The descriptor's own position is neither used nor moved.
bool read_exact(int fd, void *buffer, size_t size, off_t offset) {
    size_t got = 0;
    while (got < size) {
        ssize_t n = pread(fd, static_cast<char *>(buffer) + got, size - got, offset + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

bool write_exact(int fd, const void *buffer, size_t size, off_t offset) {
    size_t put = 0;
    while (put < size) {
        ssize_t n = pwrite(fd, static_cast<const char *>(buffer) + put, size - put, offset + static_cast<off_t>(put));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        put += static_cast<size_t>(n);
    }
    return true;
}

// CRC-32 of the first `size` bytes of `fd`; false when they cannot be read.
bool crc_of(int fd, uint64_t size, uint32_t &crc) {
    // Per thread, so concurrent callers do not share it and 64 KiB stay off the stack. A body of
    // 147456 bytes is read as 65536, 65536 and 16384.
    static thread_local char buffer[65536];
    uLong sum = crc32_z(0, nullptr, 0);
    for (uint64_t offset = 0; offset < size;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof buffer, size - offset));
        if (!read_exact(fd, buffer, n, static_cast<off_t>(offset))) return false;
        sum = crc32_z(sum, reinterpret_cast<const Bytef *>(buffer), n);
        offset += n;
    }
    crc = static_cast<uint32_t>(sum);
    return true;
}

// Clears the whole field first, so the text is always NUL-terminated and nothing stale reaches the
// file. Longer text is cut: id keeps at most 39 bytes, store_dir 431.
template <size_t N>
void copy_text(char (&out)[N], const std::string &text) {
    std::memset(out, 0, N);
    std::memcpy(out, text.data(), std::min(text.size(), N - 1));
}

template <size_t N>
std::string text_of(const char (&in)[N]) {
    // The bound keeps the scan inside the field even when it holds no NUL.
    return std::string(in, strnlen(in, N));
}

}  // namespace

int64_t wall_clock_us() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int open_snapshot(int dir_fd, const std::string &dir_path, const char *name, std::string &error) {
    const std::string path = dir_path + "/" + name;
    const int fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Saved before the message is built, which may change errno; the caller needs the original
        // value to tell a missing file from other failures.
        const int err = errno;
        error = err == ELOOP ? path + " is a symbolic link" : os_error("cannot open " + path);
        errno = err;
        return -1;
    }
    struct stat st;
    if (is_own_file(fd, path, st, error)) return fd;
    close(fd);
    // Set after close(), so that a refused file cannot be taken for a missing one.
    errno = EINVAL;
    return -1;
}

// Fills `info` only once every check has passed; on false it is left as it was.
bool read_trailer(int fd, SnapshotInfo &info) {
    struct stat st;
    // Also keeps the offset of the read below from going negative.
    if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(kTrailerSize)) return false;
    Trailer t;
    if (!read_exact(fd, &t, sizeof t, st.st_size - static_cast<off_t>(kTrailerSize))) return false;
    // The size check ties the trailer to this file's length: a body_size of 8192 is accepted only
    // in a file of 8704 bytes.
    if (std::memcmp(t.magic, kMagic, sizeof kMagic) != 0 || t.trailer_crc != trailer_crc(t) ||
        t.body_size != static_cast<uint64_t>(st.st_size) - kTrailerSize)
        return false;
    info.kind = SnapshotInfo::kTrailed;
    info.body_size = t.body_size;
    info.time_us = t.time_us;
    info.txnid = t.txnid;
    info.owner = SnapshotOwner{text_of(t.id), text_of(t.store_dir)};
    return true;
}

bool verify_snapshot(int fd, const std::string &what, SnapshotInfo &info, std::string &error) {
    info = SnapshotInfo{};
    struct stat st;
    if (fstat(fd, &st) != 0) {
        error = os_error("cannot examine " + what);
        return false;
    }
    // A snapshot of an older library is whole pages and has no trailer.
    if (st.st_size > 0 && st.st_size % static_cast<off_t>(sysconf(_SC_PAGESIZE)) == 0) {
        // `kind` stays kLegacy from the reset above. With 4096-byte pages, 8192 bytes come here,
        // while 8704 leave a remainder of 512 and go on to the trailer, as an empty file does, to
        // be refused there.
        info.body_size = static_cast<uint64_t>(st.st_size);
        return check_data_file(fd, what, error);
    }
    if (!read_trailer(fd, info)) {
        error = what + " is damaged (its trailer is missing or does not check out; the file was cut or changed)";
        return false;
    }
    // Read a second time because SnapshotInfo does not carry the body's checksum.
    Trailer t;
    uint32_t crc = 0;
    if (!read_exact(fd, &t, sizeof t, static_cast<off_t>(info.body_size)) || !crc_of(fd, info.body_size, crc)) {
        error = os_error("cannot read " + what);
        return false;
    }
    if (crc != t.body_crc) {
        error = what + " is damaged (its checksum does not match its contents)";
        return false;
    }
    return check_data_file(fd, what, error);
}

bool write_snapshot_file(MDB_env *env, int fd, const SnapshotOwner &owner, uint64_t txnid, const std::string &what,
                         std::string &error) {
    // LMDB writes from the descriptor's current position, so `fd` must stand at offset 0: the size
    // and checksum below are taken from the file's start.
    int rc = mdb_env_copyfd2(env, fd, MDB_CP_COMPACT);
    if (rc != 0) {
        error = "cannot copy the store to " + what + ": " + mdb_strerror(rc);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        error = os_error("cannot examine " + what);
        return false;
    }
    Trailer t{};
    std::memcpy(t.magic, kMagic, sizeof kMagic);
    t.body_size = static_cast<uint64_t>(st.st_size);
    t.time_us = wall_clock_us();
    t.txnid = txnid;
    copy_text(t.id, owner.id);
    copy_text(t.store_dir, owner.store_dir);
    // LMDB wrote the body itself, so its checksum comes from reading the file back; `fd` must be
    // open for reading as well as writing.
    if (!crc_of(fd, t.body_size, t.body_crc)) {
        error = os_error("cannot read back " + what);
        return false;
    }
    // Must come after every other field is set, since the sum covers them all.
    t.trailer_crc = trailer_crc(t);
    if (!write_exact(fd, &t, sizeof t, st.st_size)) {
        error = os_error("cannot write " + what);
        return false;
    }
    return true;
}

// Stops at body_size, which leaves the trailer out of the restored store. `out` is neither
// truncated nor synced here.
bool copy_snapshot_body(int fd, const SnapshotInfo &info, int out, std::string &error) {
    static thread_local char buffer[65536];
    for (uint64_t offset = 0; offset < info.body_size;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof buffer, info.body_size - offset));
        if (!read_exact(fd, buffer, n, static_cast<off_t>(offset))) {
            error = os_error("cannot read the snapshot");
            return false;
        }
        if (!write_exact(out, buffer, n, static_cast<off_t>(offset))) {
            error = os_error("cannot write the restored store");
            return false;
        }
        offset += n;
    }
    return true;
}

}  // namespace q7
