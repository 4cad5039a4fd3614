// The store directory and its files, opened so that another local user cannot swap
// anything between the check and the use: one directory descriptor, checked with fstat
// and used with openat/fchmod; the files opened O_NOFOLLOW through it; LMDB pointed at
// the descriptor itself. Also the check of data.mdb's meta pages, read with pread so a
// cut or scribbled file is refused with a message instead of a SIGBUS inside the map.
#include "store_dir.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace q7 {

namespace {

constexpr const char *kDefaultDir = "/var/lib/q7store";
constexpr const char *kDataFile = "data.mdb";
constexpr const char *kLockFile = "lock.mdb";
constexpr const char *kCreateHint = "create it with \"q7ctl init\"";

// What to do about a store part of another owner: be that owner, or hand the part over.
std::string other_owner_text(const std::string &what, uid_t owner) {
    const std::string uid = std::to_string(geteuid());
    return what + " is owned by uid " + std::to_string(owner) + ", not by this process's uid " + uid + "; run as uid " +
           std::to_string(owner) + ", or chown it to uid " + uid;
}

// Refuses a directory that another user could change under us.
bool check_dir_owner(const struct stat &st, const std::string &path, std::string &error) {
    if (st.st_uid != geteuid()) {
        error = other_owner_text("store directory " + path, st.st_uid);
        return false;
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        error = "store directory " + path + " is writable by group or others (mode " + mode + "); make it 0700";
        return false;
    }
    return true;
}

// Why a directory open with O_DIRECTORY|O_NOFOLLOW failed, in words. A link is
// reported as ENOTDIR there; lstat only chooses the words, never what is opened.
std::string dir_open_error(const std::string &path, bool create) {
    const int err = errno;
    struct stat st;
    if (err == ELOOP || (err == ENOTDIR && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)))
        return path + " is a symbolic link";
    if (err == ENOTDIR) return path + " is not a directory";
    if (err == ENOENT && !create) return "no store at " + path + "; " + kCreateHint;
    errno = err;
    return os_error("cannot open store " + path);
}

int open_dir_nofollow(const std::string &path, bool create, std::string &error) {
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) error = dir_open_error(path, create);
    return fd;
}

// mkdir -p; each level made here becomes 0700 whatever the umask (set through its
// descriptor). Existing levels are left as they are.
bool make_dirs(const std::string &dir, std::string &error) {
    if (mkdir(dir.c_str(), 0700) == 0) {
        int fd = open_dir_nofollow(dir, true, error);
        if (fd < 0) return false;
        fchmod(fd, 0700);
        close(fd);
        return true;
    }
    if (errno == EEXIST) return true;  // checked when opened
    if (errno != ENOENT) {
        error = os_error("cannot create " + dir);
        return false;
    }
    const size_t slash = dir.find_last_of('/');
    if (slash == std::string::npos || slash == 0) {
        error = os_error("cannot create " + dir);
        return false;
    }
    return make_dirs(dir.substr(0, slash), error) && make_dirs(dir, error);
}

// Opens (creating 0600) one of the store's own files through the directory.
int open_in_dir(const StoreDir &dir, const char *name, bool create, std::string &error) {
    const std::string path = dir.path + "/" + name;
    // O_NONBLOCK: a FIFO planted under the name must not hang the open.
    int fd = openat(dir.fd, name, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (create ? O_CREAT : 0), 0600);
    if (fd < 0) {
        if (errno == ELOOP) error = path + " is a symbolic link";
        else if (errno == ENOENT) error = "no store at " + dir.path + " (" + path + " is missing); " + kCreateHint;
        else error = os_error("cannot open " + path);
        return -1;
    }
    struct stat st;
    if (!is_own_file(fd, path, st, error)) {
    } else if ((st.st_mode & 07777) != 0600 && fchmod(fd, 0600) != 0) {
        error = os_error("cannot make " + path + " mode 0600");
    } else {
        int flags = fcntl(fd, F_GETFL);
        if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        return fd;
    }
    close(fd);
    return -1;
}

// ---- LMDB's meta pages, read from the file ----
//
// Page 0 and page 1 of data.mdb each hold a page header and a meta record. The header
// starts with a page number of the build's word size, so the meta record (and its magic
// number) sits at offset 16 in a file written by a 64-bit build and at 12 in one written
// by a 32-bit build: the word size of the writer can be told from the file.

constexpr uint32_t kMagic = 0xBEEFC0DE;
constexpr uint32_t kDataVersion = 1;
constexpr uint16_t kMetaPageFlag = 0x08;
constexpr size_t kWord = sizeof(size_t);

struct Meta {
    uint64_t page_no = 0;
    uint16_t flags = 0;
    uint32_t magic = 0;
    uint32_t version = 0;
    uint32_t page_size = 0;
    uint64_t main_root = 0;
    uint64_t last_page = 0;
    uint64_t txnid = 0;
};

uint64_t word_at(const unsigned char *p, size_t word) {
    if (word == 8) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        return v;
    }
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

uint32_t u32_at(const unsigned char *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Layout for a writer of word size `w`: header (page number, pad, flags, bounds), then
// magic, version, address, map size, two tree records (pad, flags, depth, four words,
// root), last page, transaction id.
constexpr size_t header_size(size_t w) { return w + 8; }
constexpr size_t tree_size(size_t w) { return 8 + 5 * w; }
constexpr size_t meta_size(size_t w) { return 8 + 2 * w + 2 * tree_size(w) + 2 * w; }

Meta parse_meta(const unsigned char *page, size_t w) {
    Meta m;
    m.page_no = word_at(page, w);
    std::memcpy(&m.flags, page + w + 2, 2);
    const unsigned char *meta = page + header_size(w);
    m.magic = u32_at(meta);
    m.version = u32_at(meta + 4);
    const unsigned char *trees = meta + 8 + 2 * w;
    m.page_size = u32_at(trees);                                      // kept in the free tree's pad
    m.main_root = word_at(trees + tree_size(w) + 8 + 4 * w, w);        // the main tree's root
    m.last_page = word_at(trees + 2 * tree_size(w), w);
    m.txnid = word_at(trees + 2 * tree_size(w) + w, w);
    return m;
}

// The word size of the build that wrote `page`: 8, 4, or 0 when it is no LMDB meta page.
size_t writer_word(const unsigned char *page, size_t have) {
    for (size_t w : {size_t{8}, size_t{4}})
        if (have >= header_size(w) + 4 && u32_at(page + header_size(w)) == kMagic) return w;
    return 0;
}

bool read_all(int fd, unsigned char *buffer, size_t size, off_t offset, size_t &got) {
    got = 0;
    while (got < size) {
        ssize_t n = pread(fd, buffer + got, size - got, offset + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return true;
}

// What is wrong with meta page `index`, or "" when it is sound.
std::string meta_fault(const Meta &m, uint64_t index) {
    if (m.magic != kMagic) return "meta page " + std::to_string(index) + " is damaged (no magic number)";
    if (!(m.flags & kMetaPageFlag) || m.page_no != index)
        return "meta page " + std::to_string(index) + " is damaged (bad page header)";
    if (m.version != kDataVersion)
        return "meta page " + std::to_string(index) + " has format version " + std::to_string(m.version) +
               ", not " + std::to_string(kDataVersion);
    if (m.last_page < 1) return "meta page " + std::to_string(index) + " is damaged (no pages)";
    const uint64_t invalid = kWord == 8 ? ~uint64_t{0} : uint64_t{0xffffffffu};
    if (m.main_root != invalid && (m.main_root < 2 || m.main_root > m.last_page))
        return "meta page " + std::to_string(index) + " is damaged (root page " + std::to_string(m.main_root) +
               " outside pages 2 to " + std::to_string(m.last_page) + ")";
    return "";
}

}  // namespace

StoreDir::StoreDir(StoreDir &&other) noexcept { *this = std::move(other); }
StoreDir &StoreDir::operator=(StoreDir &&other) noexcept {
    if (this != &other) {
        close_fd(fd);
        fd = std::exchange(other.fd, -1);
        path = std::move(other.path);
        dev = other.dev;
        ino = other.ino;
    }
    return *this;
}
StoreDir::~StoreDir() { close_fd(fd); }

std::string StoreDir::identity() const {
    return std::to_string(static_cast<unsigned long long>(dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(ino));
}

std::string StoreDir::lmdb_path() const { return "/proc/self/fd/" + std::to_string(fd); }

StoreFiles::~StoreFiles() {
    close_fd(data_fd);
}

bool store_dir_name(std::string &name, std::string &error) {
    const char *dir = std::getenv("Q7_STORE_DIR");
    if (dir && !*dir) {
        error = std::string("Q7_STORE_DIR is set but empty; name a directory, or unset it for ") + kDefaultDir;
        return false;
    }
    name = dir ? dir : kDefaultDir;
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    return true;
}

bool open_store_dir(const std::string &name, bool create, StoreDir &out, std::string &error) {
    if (create && !make_dirs(name, error)) return false;
    out = StoreDir{};
    out.path = name;
    out.fd = open_dir_nofollow(name, create, error);
    if (out.fd < 0) return false;
    struct stat st;
    if (fstat(out.fd, &st) != 0) {
        error = os_error("cannot examine store " + name);
        return false;
    }
    if (!check_dir_owner(st, name, error)) return false;
    out.dev = st.st_dev;
    out.ino = st.st_ino;
    // The descriptor must reach the directory through /proc, where LMDB will look.
    struct stat seen;
    if (stat(out.lmdb_path().c_str(), &seen) != 0 || seen.st_ino != st.st_ino || seen.st_dev != st.st_dev) {
        error = "cannot reach store " + name + " through /proc/self/fd (is /proc mounted?)";
        return false;
    }
    return true;
}

bool open_store_files(const StoreDir &dir, bool create, StoreFiles &files, std::string &error) {
    files.data_fd = open_in_dir(dir, kDataFile, create, error);
    if (files.data_fd < 0) return false;
    // lock.mdb is checked and closed again before LMDB opens it: closing a descriptor of
    // it later would drop the POSIX locks LMDB holds on it. Nobody else can swap it
    // meanwhile: the directory is ours and not writable by group or others.
    int lock_fd = open_in_dir(dir, kLockFile, true, error);
    if (lock_fd < 0) return false;
    close(lock_fd);
    struct stat st;
    if (fstat(files.data_fd, &st) != 0) {
        error = os_error("cannot examine " + dir.path + "/" + kDataFile);
        return false;
    }
    if (st.st_size == 0) {
        if (create) return true;  // LMDB writes a new store into it
        error = "no store at " + dir.path + " (" + dir.path + "/" + kDataFile + " is empty); " + kCreateHint;
        return false;
    }
    return check_data_file(files.data_fd, dir.path + "/" + kDataFile, error);
}

namespace {

// Reads and checks both meta pages through `fd`; `first` and `second` hold them.
bool read_meta_pages(int fd, const std::string &what, Meta &first, Meta &second, std::string &error) {
    unsigned char page[256];
    size_t got = 0;
    if (!read_all(fd, page, sizeof page, 0, got)) {
        error = os_error("cannot read " + what);
        return false;
    }
    const size_t w = writer_word(page, got);
    if (w == 0) {
        error = what + " is not a store file (no meta page at its start)";
        return false;
    }
    if (w != kWord) {
        error = what + " was created by a " + std::to_string(w * 8) + "-bit build; this is a " +
                std::to_string(kWord * 8) + "-bit build, and store files are per-architecture";
        return false;
    }
    if (got < header_size(w) + meta_size(w)) {
        error = what + " is cut short (" + std::to_string(got) + " bytes, no whole meta page)";
        return false;
    }
    first = parse_meta(page, w);
    if (std::string fault = meta_fault(first, 0); !fault.empty()) {
        error = what + ": " + fault;
        return false;
    }
    const uint32_t psize = first.page_size;
    if (psize < 512 || psize > 65536 || (psize & (psize - 1)) != 0) {
        error = what + ": meta page 0 is damaged (page size " + std::to_string(psize) + ")";
        return false;
    }
    if (!read_all(fd, page, sizeof page, static_cast<off_t>(psize), got) || got < header_size(w) + meta_size(w)) {
        error = what + " is cut short (" + std::to_string(psize + got) + " bytes, meta page 1 missing)";
        return false;
    }
    second = parse_meta(page, w);
    if (std::string fault = meta_fault(second, 1); !fault.empty()) {
        error = what + ": " + fault;
        return false;
    }
    return true;
}

// False when the file is shorter than the last page either meta page names: LMDB uses the
// meta page with the newer transaction and may fall back to the other, and reads past the
// file's end would kill the process with SIGBUS.
bool long_enough(const Meta &first, const Meta &second, uint64_t size, const std::string &what, std::string &error) {
    const uint32_t psize = first.page_size;
    for (const Meta *m : {&first, &second}) {
        if (m->last_page < size / psize) continue;
        const std::string needed = m->last_page < (uint64_t{1} << 40)
                                       ? std::to_string((m->last_page + 1) * psize) + " bytes"
                                       : "page " + std::to_string(m->last_page);
        error = what + " is shorter than its meta page " + std::to_string(m == &first ? 0 : 1) + " says (" +
                std::to_string(size) + " bytes, needs " + needed + "): the file was cut or the meta page is damaged";
        return false;
    }
    return true;
}

}  // namespace

bool check_data_file(int fd, const std::string &what, std::string &error) {
    // The meta pages first, the size after: another process's commit grows the file before
    // it writes the meta page naming the new pages, so a size read after the meta pages is
    // never older than they are. Looked at twice before refusing, all the same: a file
    // that is really cut stays cut.
    for (int attempt = 0;; ++attempt) {
        Meta first, second;
        if (!read_meta_pages(fd, what, first, second, error)) return false;
        struct stat st;
        if (fstat(fd, &st) != 0) {
            error = os_error("cannot examine " + what);
            return false;
        }
        if (long_enough(first, second, static_cast<uint64_t>(st.st_size), what, error)) return true;
        if (attempt == 1) return false;
    }
}

bool is_own_file(int fd, const std::string &path, struct stat &st, std::string &error) {
    if (fstat(fd, &st) != 0) {
        error = os_error("cannot examine " + path);
    } else if (!S_ISREG(st.st_mode)) {
        error = path + " is not a regular file";
    } else if (st.st_uid != geteuid()) {
        error = other_owner_text(path, st.st_uid);
    } else {
        return true;
    }
    return false;
}

bool same_file(int fd, int other_fd) {
    struct stat a, b;
    return fstat(fd, &a) == 0 && fstat(other_fd, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool open_lock_file(int dir_fd, const std::string &dir_path, const char *name, int &fd, std::string &error) {
    const std::string n = name;
    if (n.empty() || n == "." || n == ".." || n.find('/') != std::string::npos || n.size() > NAME_MAX) {
        error = "lock file name \"" + n.substr(0, 80) + "\" is not a plain file name";
        return false;
    }
    // Closing any descriptor of lock.mdb would drop LMDB's own locks on it.
    if (n == kDataFile || n == kLockFile) {
        error = "lock file name \"" + n + "\" is one of the store's own files";
        return false;
    }
    StoreDir dir;
    dir.fd = dir_fd;
    dir.path = dir_path;
    fd = open_in_dir(dir, name, true, error);
    dir.fd = -1;  // borrowed
    return fd >= 0;
}

std::string os_error(const std::string &what) { return what + ": " + std::strerror(errno); }

void close_fd(int &fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

}  // namespace q7
