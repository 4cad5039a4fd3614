// Opening a store: Q7_OPEN_EXISTING, the text of the last failure, lock files in the
// store directory, and the refusal of a directory or file that another user could
// change under the store (owner, group/other write, symbolic links, odd file types).
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "q7_fixture.h"

namespace {

namespace fs = std::filesystem;
using q7t::StoreTest;

// Goes in as both uid and gid in the chown calls below, while the expected messages spell it out
// as "uid 65534", so the number and those strings have to change together.
constexpr uid_t kOtherUid = 65534;  // "nobody": a local user who is not us

// The text is kept per thread, so this has to run on the thread whose call failed, and before
// another call there that may fail and replace it.
std::string last_error() { return q7_last_error(); }

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// A file that can't be opened reads as "", so comparing the result with non-empty text also proves
// that the file is still there.
std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Opens the store `dir` with `flags`; null on refusal.
q7_handle *open_at(const std::string &dir, int flags = 0) {
    // The variable is process-wide and stays set after the return, so each call replaces the
    // directory chosen by the call before it. Handles already open are still used after such a
    // change.
    setenv("Q7_STORE_DIR", dir.c_str(), 1);
    return q7_init_ex(flags);
}

// ---- Q7_OPEN_EXISTING ----

TEST_F(StoreTest, OpenExistingRefusesAMissingStoreWithoutCreatingIt) {
    const std::string empty_dir = tmp_ / "empty";
    ASSERT_EQ(mkdir(empty_dir.c_str(), 0700), 0);
    const std::string empty_file_dir = tmp_ / "emptyfile";
    ASSERT_EQ(mkdir(empty_file_dir.c_str(), 0700), 0);
    // Leaves a data.mdb of zero bytes, so a check that merely asks whether the file exists would
    // wrongly take this directory for a store.
    std::ofstream(empty_file_dir + "/data.mdb").close();
    const struct {
        const char *name;
        std::string dir;
    } cases[] = {
        {"no directory", tmp_ / "missing/store"},
        {"directory without data.mdb", empty_dir},
        {"empty data.mdb", empty_file_dir},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(open_at(c.dir, Q7_OPEN_EXISTING), nullptr);
        EXPECT_TRUE(contains(last_error(), "no store at " + c.dir)) << last_error();
        EXPECT_TRUE(contains(last_error(), "q7ctl init")) << last_error();
    }
    // Looks at the parent "missing" rather than "missing/store", so a refusal that had created
    // just the first level of the path would be caught too.
    EXPECT_FALSE(fs::exists(tmp_ / "missing")) << "a refused open created the directory";
    EXPECT_FALSE(fs::exists(empty_dir + "/data.mdb")) << "a refused open created the store";
}

TEST_F(StoreTest, OpenExistingOpensAStoreMadeBeforeAndSharesAnOpenOne) {
    ASSERT_EQ(q7_set_ascii(h_, "DeviceIdList", 3, "DeviceOS", "made"), Q7_OK);
    // Opened while h_ is still open on the same directory, which is the sharing case. Destroying
    // h_ first then leaves this handle as the last user of the environment.
    q7_handle *shared = open_at(store_dir_, Q7_OPEN_EXISTING);
    ASSERT_NE(shared, nullptr) << last_error();
    q7_destroy(h_);
    // Cleared at once because the assertion on the next open can end the test early, and the
    // fixture must not be left with a destroyed handle.
    h_ = nullptr;
    q7_destroy(shared);  // closes the environment: the next open starts from the files
    h_ = open_at(store_dir_, Q7_OPEN_EXISTING);
    ASSERT_NE(h_, nullptr) << last_error();
    EXPECT_EQ(read_as("ascii", "DeviceIdList", 3, "DeviceOS"), "made");
}

// ---- q7_last_error ----

TEST_F(StoreTest, LastErrorIsEmptyInAThreadThatNeverFailed) {
    char buf[4];
    // Fails on the main thread first, so that there is an error text which could leak into the new
    // thread if the storage were shared.
    ASSERT_EQ(q7_get_ascii(h_, "NoTable", 0, "F", buf, sizeof buf), Q7_E_NO_TABLE);
    std::string seen = "unset";
    // The start value "unset" shows that the thread really wrote its answer, and the join makes it
    // safe to read `seen` afterwards.
    std::thread([&] { seen = q7_last_error(); }).join();
    EXPECT_EQ(seen, "");
}

TEST_F(StoreTest, LastErrorNamesTheFailedCallLikeItsStatusText) {
    char buf[4];
    ASSERT_EQ(q7_get_ascii(h_, "Kivsignature", 0, "NoField", buf, sizeof buf), Q7_E_NO_FIELD);
    EXPECT_EQ(last_error(), q7_error_string(Q7_E_NO_FIELD));
    // The text locates the failed call as table[index].field, here index 0 of Kivsignature, in
    // addition to matching the status text.
    EXPECT_TRUE(contains(last_error(), "Kivsignature[0].NoField")) << last_error();
}

TEST_F(StoreTest, LastErrorOfARefusedOpenGivesTheSystemsReason) {
    struct Case {
        const char *name;
        std::string dir;
        const char *reason;
        bool needs_non_root;
    };
    // Mode 0500 lets the owner list and enter the directory but not create anything in it, so
    // making "store" inside fails for a user other than root.
    const std::string locked = tmp_ / "locked";
    ASSERT_EQ(mkdir(locked.c_str(), 0500), 0);
    const std::string plain = tmp_ / "plain";
    std::ofstream(plain) << "x";
    // The reasons are the system's own error texts. The first path has a component of NAME_MAX + 1
    // characters, one more than a name may have; the second uses a regular file as a directory.
    const Case cases[] = {
        {"name too long", tmp_ / std::string(NAME_MAX + 1, 'n'), "File name too long", false},
        {"parent is a file", plain + "/store", "Not a directory", false},
        {"parent not writable", locked + "/store", "Permission denied", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Skips this one row instead of the whole test, so the other two still run as root, who
        // passes permission checks.
        if (c.needs_non_root && geteuid() == 0) {
            std::cout << "[ SKIPPED  ] " << c.name << ": root is never denied\n";
            continue;
        }
        EXPECT_EQ(open_at(c.dir), nullptr);
        EXPECT_TRUE(contains(last_error(), c.dir)) << last_error();
        EXPECT_TRUE(contains(last_error(), c.reason)) << last_error();
        EXPECT_EQ(last_error(), q7_error_string(Q7_E_STORE));
    }
}

// An empty value is still a set variable: getenv returns "" for it, not null, so the two cases can
// be told apart and the empty one is turned down.
TEST_F(StoreTest, EmptyStoreDirIsRefusedRatherThanMeaningTheDefault) {
    EXPECT_EQ(open_at(""), nullptr);
    EXPECT_TRUE(contains(last_error(), "Q7_STORE_DIR is set but empty")) << last_error();
}

// ---- q7_lock_file ----

TEST_F(StoreTest, LockFileIsAPrivateFileInTheStoreDirectoryOnePerStore) {
    int fd = -1;
    ASSERT_EQ(q7_lock_file(h_, "assign.lock", &fd), Q7_OK) << last_error();
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask 07777 takes in the setuid, setgid and sticky bits as well, so the mode has to be
    // exactly 0600 with none of them set.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(q7t::mode_of(store_dir_ + "/assign.lock"), 0600u);
    // Without close-on-exec, a program started by this process would inherit the descriptor and
    // could keep the lock held after it is closed here.
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);

    // A second descriptor of the same store's lock is held off; another store's is not.
    q7_handle *same = open_at(store_dir_);
    ASSERT_NE(same, nullptr);
    int second = -1;
    ASSERT_EQ(q7_lock_file(same, "assign.lock", &second), Q7_OK) << last_error();
    // flock belongs to the open file description, not to the process, so a second open of the same
    // file conflicts even within one process. LOCK_NB turns that conflict into an error instead of
    // a hang.
    EXPECT_NE(flock(second, LOCK_EX | LOCK_NB), 0);
    q7_handle *other = open_at(tmp_ / "other");
    ASSERT_NE(other, nullptr);
    int third = -1;
    ASSERT_EQ(q7_lock_file(other, "assign.lock", &third), Q7_OK) << last_error();
    EXPECT_EQ(flock(third, LOCK_EX | LOCK_NB), 0) << "unrelated stores serialise each other";
    // Closing the last descriptor of the description drops its lock, so the attempt on `second`,
    // refused above, now succeeds without an explicit unlock.
    close(fd);
    EXPECT_EQ(flock(second, LOCK_EX | LOCK_NB), 0) << "the lock was not given back on close";
    close(second);
    close(third);
    q7_destroy(same);
    q7_destroy(other);
    // The store still works after lock descriptors came and went.
    EXPECT_EQ(q7_set_ascii(h_, "DeviceIdList", 0, "DeviceOS", "x"), Q7_OK);
}

TEST_F(StoreTest, LockFileRefusesNamesThatAreNotPlainFilesOfItsOwn) {
    const std::string target = tmp_ / "target";
    std::ofstream(target) << "keep";
    // Sets the mode regardless of the umask. Together with the text "keep" it serves as a witness:
    // if the link were followed, a change of mode or content would show at the end.
    chmod(target.c_str(), 0644);
    ASSERT_EQ(symlink(target.c_str(), (store_dir_ + "/linked.lock").c_str()), 0);
    ASSERT_EQ(mkfifo((store_dir_ + "/fifo.lock").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((store_dir_ + "/dir.lock").c_str(), 0700), 0);
    // Each row pairs a name with a part of the message that tells why it was refused. For the
    // directory just the name is expected, which leaves the wording of the reason open.
    const struct {
        const char *name;
        const char *reason;
    } cases[] = {
        {"", "not a plain file name"},          {"a/b", "not a plain file name"},
        {".", "not a plain file name"},         {"..", "not a plain file name"},
        {"lock.mdb", "store's own files"},      {"data.mdb", "store's own files"},
        {"linked.lock", "symbolic link"},       {"fifo.lock", "not a regular file"},
        {"dir.lock", "dir.lock"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The value -7 is neither a valid descriptor nor the usual -1, so any write to the output
        // on a refused call is noticed.
        int fd = -7;
        EXPECT_EQ(q7_lock_file(h_, c.name, &fd), Q7_E_STORE);
        EXPECT_EQ(fd, -7) << "a refused call handed out a descriptor";
        EXPECT_TRUE(contains(last_error(), c.reason)) << last_error();
    }
    const std::string too_long(NAME_MAX + 1, 'l');
    int fd = -7;
    EXPECT_EQ(q7_lock_file(h_, too_long.c_str(), &fd), Q7_E_STORE);
    EXPECT_EQ(slurp(target), "keep");
    EXPECT_EQ(q7t::mode_of(target), 0644u) << "the link was followed";

    // A null handle, name or output pointer has its own status, distinct from the Q7_E_STORE given
    // for a bad name.
    EXPECT_EQ(q7_lock_file(nullptr, "a.lock", &fd), Q7_E_NULL);
    EXPECT_EQ(q7_lock_file(h_, nullptr, &fd), Q7_E_NULL);
    EXPECT_EQ(q7_lock_file(h_, "a.lock", nullptr), Q7_E_NULL);
}

// The child uses the handle inherited from its parent. It reports through its exit status, 0 for
// the expected refusal and 1 for anything else, because a failed expectation inside the child
// would not be counted in the parent.
TEST_F(StoreTest, LockFileIsRefusedInAForkedChild) {
    EXPECT_EQ(q7t::status_of_forked_child([&] {
                  int fd = -1;
                  return q7_lock_file(h_, "a.lock", &fd) == Q7_E_FORKED ? 0 : 1;
              }),
              0);
}

TEST_F(StoreTest, LockFileOfAnotherOwnerIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
    const std::string path = store_dir_ + "/theirs.lock";
    // Root could open this file whoever owns it, so the refusal has to come from an ownership
    // check and not from a permission error.
    std::ofstream(path) << "";
    ASSERT_EQ(chown(path.c_str(), kOtherUid, kOtherUid), 0);
    int fd = -1;
    EXPECT_EQ(q7_lock_file(h_, "theirs.lock", &fd), Q7_E_STORE);
    EXPECT_TRUE(contains(last_error(), "owned by uid 65534")) << last_error();
}

// ---- the store directory and its files ----

TEST_F(StoreTest, DirectoryWritableByGroupOrOthersIsRefused) {
    // Covers write access for the group alone, for others alone, for both, and for both with the
    // sticky bit, which doesn't make the directory acceptable.
    for (mode_t mode : {mode_t{0770}, mode_t{0702}, mode_t{0777}, mode_t{01777}}) {
        SCOPED_TRACE(mode);
        // The mode is written in decimal here: 0770 gives "open504" and 01777 gives "open1023".
        // The names differ, so each mode gets a fresh directory.
        const std::string dir = tmp_ / ("open" + std::to_string(mode));
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        // mkdir applies the umask, which would usually strip the very write bits under test, so
        // the mode is set again with chmod.
        ASSERT_EQ(chmod(dir.c_str(), mode), 0);
        EXPECT_EQ(open_at(dir), nullptr);
        EXPECT_TRUE(contains(last_error(), "writable by group or others")) << last_error();
        // Neither file may exist, which shows that the directory is judged before anything is
        // created in it.
        EXPECT_FALSE(fs::exists(dir + "/data.mdb"));
        EXPECT_FALSE(fs::exists(dir + "/lock.mdb"));
    }
    // Readable by others is no threat to the store: the files themselves are 0600.
    const std::string readable = tmp_ / "readable";
    ASSERT_EQ(mkdir(readable.c_str(), 0755), 0);
    ASSERT_EQ(chmod(readable.c_str(), 0755), 0);
    q7_handle *h = open_at(readable);
    EXPECT_NE(h, nullptr) << last_error();
    q7_destroy(h);
}

TEST_F(StoreTest, StoreFilesThatAreLinksOrNotRegularAreRefusedAndNotFollowed) {
    const std::string target = tmp_ / "precious";
    std::ofstream(target) << "precious";
    ASSERT_EQ(chmod(target.c_str(), 0644), 0);
    const struct {
        const char *name;
        const char *file;
        // Puts the odd file at the given path and returns 0 on success, as the system calls do, so
        // the loop can assert that the case was really set up.
        std::function<int(const std::string &)> plant;
        const char *reason;
    } cases[] = {
        {"lock.mdb link", "lock.mdb", [&](const std::string &p) { return symlink(target.c_str(), p.c_str()); },
         "symbolic link"},
        {"data.mdb link", "data.mdb", [&](const std::string &p) { return symlink(target.c_str(), p.c_str()); },
         "symbolic link"},
        {"dangling lock.mdb link", "lock.mdb",
         [&](const std::string &p) { return symlink((tmp_ / "nowhere").c_str(), p.c_str()); }, "symbolic link"},
        {"data.mdb fifo", "data.mdb", [](const std::string &p) { return mkfifo(p.c_str(), 0600); },
         "not a regular file"},
        {"lock.mdb directory", "lock.mdb", [](const std::string &p) { return mkdir(p.c_str(), 0700); }, "lock.mdb"},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Numbered directories, planted0 to planted4, keep one case's file from affecting the
        // next.
        const std::string dir = tmp_ / ("planted" + std::to_string(n++));
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        ASSERT_EQ(c.plant(dir + "/" + c.file), 0);
        EXPECT_EQ(open_at(dir), nullptr);
        EXPECT_TRUE(contains(last_error(), c.reason)) << last_error();
    }
    EXPECT_EQ(slurp(target), "precious");
    EXPECT_EQ(q7t::mode_of(target), 0644u) << "a mode was set through a link";
    // Creating a file through the dangling link would have made "nowhere", so its absence shows
    // that this link wasn't followed either.
    EXPECT_FALSE(fs::exists(tmp_ / "nowhere"));
}

// A store file written by a build of the other word size: LMDB's page header starts
// with a word-sized page number, so the layouts differ and LMDB refuses it as invalid.
TEST_F(StoreTest, StoreOfTheOtherWordSizeIsRefusedSayingSo) {
    // On a 64-bit build native is 8 and foreign is 4; on a 32-bit build it is the other way round,
    // so the same test serves both.
    const size_t native = sizeof(size_t), foreign = native == 8 ? 4 : 8;
    const std::string dir = tmp_ / "foreign";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    // Two pages, because an LMDB file begins with two meta pages; both get a header in the foreign
    // layout.
    std::vector<unsigned char> file(2 * 4096, 0);
    for (size_t page = 0; page < 2; ++page) {
        unsigned char *p = file.data() + page * 4096;
        p[0] = static_cast<unsigned char>(page);  // page number, little-endian
        // After the page number come two bytes of padding and then the flags, hence foreign + 2.
        // With foreign = 4 the flags are at 6, the magic at 12 and the version at 16; with 8 they
        // are at 10, 16 and 20.
        p[foreign + 2] = 0x08;                    // meta page flag
        const uint32_t magic = 0xBEEFC0DE, version = 1;
        std::memcpy(p + foreign + 8, &magic, 4);
        std::memcpy(p + foreign + 12, &version, 4);
    }
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the store is opened.
    std::ofstream(dir + "/data.mdb", std::ios::binary).write(reinterpret_cast<const char *>(file.data()), file.size());
    for (int flags : {0, Q7_OPEN_EXISTING}) {
        EXPECT_EQ(open_at(dir, flags), nullptr);
        // On a 64-bit build this reads "created by a 32-bit build; this is a 64-bit build". The
        // same text is expected with and without Q7_OPEN_EXISTING.
        const std::string expected = dir + "/data.mdb was created by a " + std::to_string(foreign * 8) +
                                     "-bit build; this is a " + std::to_string(native * 8) + "-bit build";
        EXPECT_TRUE(contains(last_error(), expected)) << last_error();
    }
    EXPECT_EQ(std::filesystem::file_size(dir + "/data.mdb"), file.size()) << "the refused file was changed";
}

// A directory of another user, who has put a link to a root file under lock.mdb: the
// open that chmodded and overwrote the root file through the link must now refuse.
TEST_F(StoreTest, DirectoryOfAnotherOwnerIsRefusedEvenWithALinkedLockFile) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a directory of another user";
    const std::string target = tmp_ / "root-owned";
    std::ofstream(target) << "root data";
    ASSERT_EQ(chmod(target.c_str(), 0644), 0);
    const std::string theirs = tmp_ / "theirs";
    ASSERT_EQ(mkdir(theirs.c_str(), 0700), 0);
    ASSERT_EQ(symlink(target.c_str(), (theirs + "/lock.mdb").c_str()), 0);
    // lchown changes the owner of the link itself; chown would follow it and give away the target,
    // whose state is checked below.
    ASSERT_EQ(lchown((theirs + "/lock.mdb").c_str(), kOtherUid, kOtherUid), 0);
    ASSERT_EQ(chown(theirs.c_str(), kOtherUid, kOtherUid), 0);

    EXPECT_EQ(open_at(theirs), nullptr);
    EXPECT_TRUE(contains(last_error(), "owned by uid 65534")) << last_error();
    EXPECT_EQ(slurp(target), "root data");
    EXPECT_EQ(q7t::mode_of(target), 0644u);

    // Our own directory holding a data file of the other user is refused too.
    const std::string mixed = tmp_ / "mixed";
    ASSERT_EQ(mkdir(mixed.c_str(), 0700), 0);
    // The directory is ours with mode 0700, so the owner of data.mdb is what this second part puts
    // to the test.
    std::ofstream(mixed + "/data.mdb").close();
    ASSERT_EQ(chown((mixed + "/data.mdb").c_str(), kOtherUid, kOtherUid), 0);
    EXPECT_EQ(open_at(mixed), nullptr);
    EXPECT_TRUE(contains(last_error(), "data.mdb is owned by uid 65534")) << last_error();
    // The refusal says what to do about it.
    EXPECT_TRUE(contains(last_error(), "; run as uid 65534, or chown it to uid 0")) << last_error();
}

// Another user renames directories under a shared parent while we open: every open that
// succeeds is of our own store, never of the directory swapped in.
TEST_F(StoreTest, DirectorySwappedDuringTheOpenIsNeverUsed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a directory of another user";
    const std::string ours = tmp_ / "ours", theirs = tmp_ / "theirs", name = tmp_ / "store-name";
    // Opening without flags creates the store. The value "ours" written next is the mark by which
    // later opens are recognised.
    q7_handle *h = open_at(ours);
    ASSERT_NE(h, nullptr) << last_error();
    ASSERT_EQ(q7_set_ascii(h, "DeviceIdList", 0, "DeviceOS", "ours"), Q7_OK);
    // Closes the store before its directory is renamed, so the opens in the loop start from the
    // files found under the new name.
    q7_destroy(h);
    ASSERT_EQ(mkdir(theirs.c_str(), 0700), 0);
    ASSERT_EQ(chown(theirs.c_str(), kOtherUid, kOtherUid), 0);
    ASSERT_EQ(rename(ours.c_str(), name.c_str()), 0);

    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        // Exchange the two directories under `name`, over and over.
        for (int i = 0; i < 100000 && !stop; ++i) renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, theirs.c_str(), RENAME_EXCHANGE);
    });
    // The counts are printed but not checked, since how many opens are refused depends on timing.
    // Until the join below the loop uses EXPECT and not ASSERT: an early return would destroy a
    // thread that is still joinable, which terminates the program.
    int opened = 0, refused = 0;
    for (int i = 0; i < 300; ++i) {
        q7_handle *h2 = open_at(name);
        if (!h2) {
            ++refused;
            continue;
        }
        ++opened;
        // Starts out empty, so that if the get fails the comparison below reads a proper string.
        char buf[16] = "";
        EXPECT_EQ(q7_get_ascii(h2, "DeviceIdList", 0, "DeviceOS", buf, sizeof buf), Q7_OK) << last_error();
        EXPECT_STREQ(buf, "ours");
        q7_destroy(h2);
    }
    stop = true;
    swapper.join();
    // The number of swaps isn't known, so either path may hold the other user's directory by now;
    // the owner found by stat decides which one to check.
    for (const std::string &d : {name, theirs}) {
        struct stat st {};
        ASSERT_EQ(stat(d.c_str(), &st), 0);
        if (st.st_uid == kOtherUid) {
            EXPECT_FALSE(fs::exists(d + "/data.mdb")) << "a store was made in their directory";
        }
    }
    std::cout << "opened " << opened << ", refused " << refused << "\n";
}

}  // namespace
