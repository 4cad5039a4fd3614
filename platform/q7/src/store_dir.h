// store_dir.h - PRIVATE to libq7lib; not part of the store's interface.
//
// The store directory and its files, reached safely: the directory is opened once
// (O_DIRECTORY|O_NOFOLLOW), checked through its descriptor (owned by the effective uid,
// not writable by group or others), and everything inside it is opened through that
// descriptor with O_NOFOLLOW. LMDB is then pointed at the descriptor (/proc/self/fd/N),
// so the directory checked is the directory LMDB opens.
#ifndef Q7_STORE_DIR_H
#define Q7_STORE_DIR_H

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace q7 {

// An open store directory; owns its descriptor.
struct StoreDir {
    int fd = -1;
    std::string path;  // as the caller named it, for messages
    dev_t dev = 0;
    ino_t ino = 0;

    StoreDir() = default;
    StoreDir(StoreDir &&other) noexcept;
    StoreDir &operator=(StoreDir &&other) noexcept;
    StoreDir(const StoreDir &) = delete;
    StoreDir &operator=(const StoreDir &) = delete;
    ~StoreDir();

    // "dev:ino": the same directory under any name.
    std::string identity() const;
    // The name under which LMDB opens the files of this very directory.
    std::string lmdb_path() const;
};

// The directory named by Q7_STORE_DIR (default /var/lib/q7store), refused when empty.
bool store_dir_name(std::string &name, std::string &error);

// Opens `name` as a store directory. `create`: make it (and missing parents) 0700 when
// absent; otherwise a missing directory is refused with a hint to "q7ctl init".
bool open_store_dir(const std::string &name, bool create, StoreDir &out, std::string &error);

// The store's data file, checked (regular, ours, not a link) and kept open while LMDB
// opens it, so that LMDB's data file can be compared with the one checked.
struct StoreFiles {
    int data_fd = -1;
    ~StoreFiles();
};

// Creates (when `create`) or opens data.mdb and lock.mdb through the directory, mode
// 0600. Without `create` a missing or empty data.mdb is refused ("no store").
// Then checks data.mdb's meta pages (see check_data_file).
bool open_store_files(const StoreDir &dir, bool create, StoreFiles &files, std::string &error);

// Checks the meta pages of a non-empty data file read through `fd`, without mapping it:
// an LMDB file of this build's word size and version, and at least as long as its
// newest meta page says. `what` names the file in messages.
bool check_data_file(int fd, const std::string &what, std::string &error);

// `what` followed by the text of errno.
std::string os_error(const std::string &what);
// Closes `fd` unless it is -1, and makes it -1.
void close_fd(int &fd);

// True when `fd` (named `path` in messages) is a regular file owned by the effective uid,
// as every file of a store must be; `st` is its fstat.
bool is_own_file(int fd, const std::string &path, struct stat &st, std::string &error);

// True when `fd` is the same file as `other_fd`.
bool same_file(int fd, int other_fd);

// Opens (creating 0600) the lock file `name` in the store directory: a plain name, not
// one of the store's own files, a regular file owned by the effective uid, O_CLOEXEC.
bool open_lock_file(int dir_fd, const std::string &dir_path, const char *name, int &fd, std::string &error);

}  // namespace q7

#endif
