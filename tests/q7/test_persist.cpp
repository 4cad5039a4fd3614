// RAM store with snapshots: the store directory in RAM (/dev/shm here), snapshot.mdb in a
// persistent directory. A snapshot restores a whole store, also one taken under writers
// in other processes; a process killed mid-snapshot leaves the previous one whole; an
// empty store is restored at open; exactly one process takes the periodic snapshots and
// another takes the duty over when it dies; nothing is written while nothing changed.
#include <signal.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "q7_child.h"
#include "q7_fixture.h"

// Every line the store logs, captured: this program's log_printf is the one the store calls.
std::mutex g_log_mu;
std::vector<std::pair<int, std::string>> g_log;

extern "C" __attribute__((visibility("default"))) void log_printf(int level, const char *, int, const char *format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(g_log_mu);
    g_log.emplace_back(level, text);
}

namespace {

namespace fs = std::filesystem;
using q7t::Child;

// Lines logged at `level` that hold `part`.
int logged(int level, const std::string &part) {
    std::lock_guard<std::mutex> lock(g_log_mu);
    int n = 0;
    for (const auto &[l, text] : g_log) n += l == level && text.find(part) != std::string::npos;
    return n;
}

q7_store_info status_of(q7_handle *h) {
    q7_store_info info{};
    EXPECT_EQ(q7_store_status(h, &info), Q7_OK) << q7_last_error();
    return info;
}

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Runs `body` with the variable `name` unset (for the children it starts too).
template <typename Body>
void without_env(const char *name, Body body) {
    const char *value = std::getenv(name);
    const std::string saved = value ? value : "";
    unsetenv(name);
    body();
    if (value) setenv(name, saved.c_str(), 1);
}

uint64_t snapshots_here() {
    uint64_t n = 0;
    q7test_persist_counts(&n, nullptr);
    return n;
}

// Polls `done` every 20 ms for at most `seconds`.
template <typename Done>
bool within(double seconds, Done done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

class PersistTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The RAM store: under /dev/shm when it is there, else beside the snapshot.
        std::string pattern = fs::exists("/dev/shm") ? "/dev/shm/q7ram.XXXXXX" : (persist_ / "ramXXXXXX");
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        ram_root_ = pattern;
        store_ = ram_root_ + "/store";
        setenv("Q7_STORE_DIR", store_.c_str(), 1);
        setenv("Q7_PERSIST_DIR", (persist_ / "persist").c_str(), 1);
        setenv("Q7_PERSIST_INTERVAL", "30", 1);
        unsetenv("Q7_SCHEMA");
        q7test_fail_init(0);
    }
    void TearDown() override {
        unsetenv("Q7_PERSIST_DIR");
        unsetenv("Q7_PERSIST_INTERVAL");
        std::error_code ec;
        fs::remove_all(ram_root_, ec);
    }

    std::string snapshot() const { return persist_ / "persist/snapshot.mdb"; }
    bool is_ram_root() const { return ram_root_.rfind("/dev/shm/", 0) == 0; }
    // The RAM is lost: the store directory goes, the snapshot stays.
    void lose_ram() const { fs::remove_all(store_); }

    static std::string get(q7_handle *h, int row, const char *field = "DeviceOS") {
        char buf[300] = "?";
        const int rc = q7_get_ascii(h, "DeviceIdList", row, field, buf, sizeof buf);
        return rc == Q7_OK ? buf : "<" + std::string(q7_last_error()) + ">";
    }

    // Opens a copy of the snapshot file as a store of its own, without snapshots.
    std::string value_in_snapshot(int row) {
        const std::string dir = persist_ / ("copy" + std::to_string(copies_++));
        fs::create_directory(dir);
        fs::permissions(dir, fs::perms::owner_all);
        fs::copy_file(snapshot(), dir + "/data.mdb");
        const char *persist = std::getenv("Q7_PERSIST_DIR");
        const std::string saved = persist ? persist : "";
        unsetenv("Q7_PERSIST_DIR");
        setenv("Q7_STORE_DIR", dir.c_str(), 1);
        q7_handle *h = q7_init_ex(Q7_OPEN_EXISTING);
        std::string value = h ? get(h, row) : "<refused: " + std::string(q7_last_error()) + ">";
        q7_destroy(h);
        setenv("Q7_PERSIST_DIR", saved.c_str(), 1);
        setenv("Q7_STORE_DIR", store_.c_str(), 1);
        return value;
    }

    q7t::TempDir persist_;
    std::string ram_root_, store_;
    int copies_ = 0;
};

TEST_F(PersistTest, EmptyStoreIsRestoredFromTheSnapshotAtOpen) {
    q7_handle *h = q7_init_ex(0);
    ASSERT_NE(h, nullptr) << q7_last_error();
    ASSERT_EQ(q7_set_ascii(h, "DeviceIdList", 4, "DeviceOS", "kept"), Q7_OK);
    ASSERT_EQ(q7_snapshot(h), Q7_OK) << q7_last_error();
    EXPECT_EQ(q7t::mode_of(snapshot()), 0600u);
    ASSERT_EQ(q7_set_ascii(h, "DeviceIdList", 5, "DeviceOS", "also kept"), Q7_OK);
    q7_destroy(h);  // the last process closes: one more snapshot
    lose_ram();

    // A reading open restores too: the store exists, as its snapshot.
    h = q7_init_ex(Q7_OPEN_EXISTING);
    ASSERT_NE(h, nullptr) << q7_last_error();
    EXPECT_EQ(get(h, 4), "kept");
    EXPECT_EQ(get(h, 5), "also kept");
    q7_destroy(h);
}

// A list of fields written in one commit is a change the snapshots see like any other:
// the store shows it pending, and the last close's snapshot holds every field of it.
TEST_F(PersistTest, FieldsWrittenInOneCommitArePendingAndInTheNextSnapshot) {
    q7_handle *h = q7_init_ex(0);
    ASSERT_NE(h, nullptr) << q7_last_error();
    ASSERT_EQ(q7_snapshot(h), Q7_OK) << q7_last_error();
    q7_store_info info{};
    ASSERT_EQ(q7_store_status(h, &info), Q7_OK);
    EXPECT_EQ(info.pending, 0);
    std::vector<q7_field_write> items(3);
    const char *const texts[] = {"one", "two", "three"};
    for (int i = 0; i < 3; ++i) {
        items[i].access = Q7_FIELD_ASCII;
        items[i].table = "DeviceIdList";
        items[i].row = 6 + i;
        items[i].field = "DeviceOS";
        items[i].value.text = texts[i];
    }
    ASSERT_EQ(q7_set_fields(h, items.data(), items.size(), nullptr, nullptr, nullptr), Q7_OK);
    ASSERT_EQ(q7_store_status(h, &info), Q7_OK);
    EXPECT_EQ(info.pending, 1);
    q7_destroy(h);  // the last close's snapshot
    for (int i = 0; i < 3; ++i) EXPECT_EQ(value_in_snapshot(6 + i), texts[i]);
}

TEST_F(PersistTest, WithoutASnapshotAReadingOpenIsStillRefused) {
    EXPECT_EQ(q7_init_ex(Q7_OPEN_EXISTING), nullptr);
    EXPECT_NE(std::string(q7_last_error()).find("no store at"), std::string::npos) << q7_last_error();
    EXPECT_FALSE(fs::exists(store_));
}

TEST_F(PersistTest, DamagedSnapshotIsRefusedNotReplacedByAnEmptyStore) {
    q7_handle *h = q7_init_ex(0);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(q7_set_ascii(h, "DeviceIdList", 1, "DeviceOS", "x"), Q7_OK);
    q7_destroy(h);
    lose_ram();
    fs::resize_file(snapshot(), 5000);
    EXPECT_EQ(q7_init_ex(0), nullptr);
    EXPECT_NE(std::string(q7_last_error()).find("cannot restore the store from its snapshot"), std::string::npos)
        << q7_last_error();
    EXPECT_NE(std::string(q7_last_error()).find("snapshot.mdb is"), std::string::npos) << q7_last_error();
}

TEST_F(PersistTest, RestoreReplacesTheStoreOnlyWhileNobodyHasItOpen) {
    q7_handle *h = q7_init_ex(0);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(q7_set_ascii(h, "DeviceIdList", 2, "DeviceOS", "snapshotted"), Q7_OK);
    ASSERT_EQ(q7_snapshot(h), Q7_OK);
    ASSERT_EQ(q7_set_ascii(h, "DeviceIdList", 2, "DeviceOS", "later"), Q7_OK);
    EXPECT_EQ(q7_restore(), Q7_E_STORE);
    EXPECT_NE(std::string(q7_last_error()).find("open in this process"), std::string::npos) << q7_last_error();
    {
        Child other({Q7_HELPER, "open"});
        ASSERT_EQ(other.read_line(), "open");
        EXPECT_EQ(q7_restore(), Q7_E_STORE);
        other.write_line("close");
        EXPECT_EQ(other.wait(), 0);
    }
    // The last close snapshots "later"; put the older snapshot back to restore it.
    fs::copy_file(snapshot(), persist_ / "older.mdb");
    q7_destroy(h);
    fs::copy_file(persist_ / "older.mdb", snapshot(), fs::copy_options::overwrite_existing);
    Child other({Q7_HELPER, "open"});
    ASSERT_EQ(other.read_line(), "open");
    EXPECT_EQ(q7_restore(), Q7_E_STORE);
    EXPECT_NE(std::string(q7_last_error()).find("open in another process"), std::string::npos) << q7_last_error();
    other.write_line("close");
    EXPECT_EQ(other.wait(), 0);
    fs::copy_file(persist_ / "older.mdb", snapshot(), fs::copy_options::overwrite_existing);
    ASSERT_EQ(q7_restore(), Q7_OK) << q7_last_error();
    h = q7_init_ex(0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(get(h, 2), "snapshotted");
    q7_destroy(h);
}

TEST_F(PersistTest, SnapshotTakenUnderWritersInOtherProcessesRestoresWhole) {
    q7_handle *h = q7_init_ex(0);
    ASSERT_NE(h, nullptr);
    {
        Child a({Q7_HELPER, "churn", "DeviceIdList", "DeviceOS", "40"});
        Child b({Q7_HELPER, "churn", "DeviceIdList", "DeviceModel", "40"});
        for (int i = 0; i < 20; ++i) ASSERT_EQ(q7_snapshot(h), Q7_OK) << q7_last_error();
        EXPECT_EQ(a.read_line(), "done");
        EXPECT_EQ(b.read_line(), "done");
        EXPECT_EQ(a.wait(), 0);
        EXPECT_EQ(b.wait(), 0);
    }
    // The last snapshot taken mid-churn, opened as the store after the RAM is lost.
    fs::copy_file(snapshot(), persist_ / "mid.mdb");
    q7_destroy(h);
    lose_ram();
    fs::copy_file(persist_ / "mid.mdb", snapshot(), fs::copy_options::overwrite_existing);
    h = q7_init_ex(0);
    ASSERT_NE(h, nullptr) << q7_last_error();
    for (int row = 0; row < 256; ++row) {
        for (const char *field : {"DeviceOS", "DeviceModel"}) {
            const std::string v = get(h, row, field);
            EXPECT_TRUE(v.empty() || (v[0] == 'r' && std::stoi(v.substr(1)) >= 1 && std::stoi(v.substr(1)) <= 40))
                << field << "[" << row << "] = " << v;
        }
    }
    q7_destroy(h);
}

TEST_F(PersistTest, ProcessKilledDuringASnapshotLeavesThePreviousOneWhole) {
    q7_handle *h = q7_init_ex(0);
    ASSERT_NE(h, nullptr);
    const std::string big(120, 'b');
    for (int row = 0; row < 256; ++row) ASSERT_EQ(q7_set_ascii(h, "DeviceIdList", row, "DeviceMacVendor", big.c_str()), Q7_OK);
    ASSERT_EQ(q7_set_ascii(h, "DeviceIdList", 7, "DeviceOS", "whole"), Q7_OK);
    ASSERT_EQ(q7_snapshot(h), Q7_OK);
    std::mt19937 random(3);
    for (int kill_round = 0; kill_round < 15; ++kill_round) {
        SCOPED_TRACE("kill " + std::to_string(kill_round));
        Child snapper({Q7_HELPER, "snapshots"});
        ASSERT_EQ(snapper.read_line(), "looping");
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
        snapper.kill_now();
        EXPECT_EQ(snapper.wait(), 128 + SIGKILL);
        EXPECT_EQ(value_in_snapshot(7), "whole");
    }
    q7_destroy(h);
}

TEST_F(PersistTest, NoSnapshotWhileNothingChangesAndOneWithinTheIntervalAfterAChange) {
    setenv("Q7_PERSIST_INTERVAL", "0.1", 1);
    q7_handle *h = q7_init_ex(0);
    ASSERT_NE(h, nullptr);
    const uint64_t start = snapshots_here();
    // A new store with no snapshot yet gets its first one at the first tick.
    ASSERT_TRUE(within(5, [&] { return snapshots_here() > start; }));
    const uint64_t after_first = snapshots_here();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // six intervals, nothing changed
    EXPECT_EQ(snapshots_here(), after_first);
    // An unchanged write commits nothing and is no change either.
    char buf[8];
    ASSERT_EQ(q7_get_ascii(h, "DeviceIdList", 3, "DeviceOS", buf, sizeof buf), Q7_OK);
    ASSERT_EQ(q7_set_ascii(h, "DeviceIdList", 3, "DeviceOS", buf), Q7_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(snapshots_here(), after_first);
    // Many changes make one snapshot for each interval they span (one, natively; more under
    // an emulator, whose writes are slow), not one each, and the last is in a snapshot soon.
    const auto began = std::chrono::steady_clock::now();
    for (int row = 0; row < 100; ++row) ASSERT_EQ(q7_set_ascii(h, "DeviceIdList", row, "DeviceOS", "new"), Q7_OK);
    const double spanned = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() / 0.1;
    EXPECT_TRUE(within(5, [&] { return snapshots_here() > after_first && value_in_snapshot(99) == "new"; }));
    EXPECT_LE(snapshots_here(), after_first + 2 + static_cast<uint64_t>(std::ceil(spanned)));
    q7_destroy(h);
}

TEST_F(PersistTest, OneProcessTakesTheSnapshotsAndAnotherTakesOverWhenItDies) {
    setenv("Q7_PERSIST_INTERVAL", "0.1", 1);
    Child holder({Q7_HELPER, "open"});
    ASSERT_EQ(holder.read_line(), "open");
    // The helper opened first: its thread takes the duty at its first tick.
    ASSERT_TRUE(within(5, [&] { return fs::exists(snapshot()); }));
    q7_handle *h = q7_init_ex(0);
    ASSERT_NE(h, nullptr);
    const uint64_t here = snapshots_here();
    ASSERT_EQ(q7_set_ascii(h, "DeviceIdList", 1, "DeviceOS", "by the helper"), Q7_OK);
    ASSERT_TRUE(within(5, [&] { return value_in_snapshot(1) == "by the helper"; }));
    EXPECT_EQ(snapshots_here(), here) << "two processes took snapshots";

    holder.kill_now();
    EXPECT_EQ(holder.wait(), 128 + SIGKILL);
    ASSERT_EQ(q7_set_ascii(h, "DeviceIdList", 1, "DeviceOS", "by this process"), Q7_OK);
    ASSERT_TRUE(within(5, [&] { return value_in_snapshot(1) == "by this process"; }))
        << "nobody took the duty over";
    EXPECT_GT(snapshots_here(), here);
    q7_destroy(h);
}

TEST_F(PersistTest, SnapshotsFromSeveralThreadsOfOneProcessNeverOverlap) {
    setenv("Q7_PERSIST_INTERVAL", "0.01", 1);
    q7_handle *h = q7_init_ex(0);
    ASSERT_NE(h, nullptr);
    const std::string big(120, 'b');
    for (int row = 0; row < 256; ++row) ASSERT_EQ(q7_set_ascii(h, "DeviceIdList", row, "DeviceMacVendor", big.c_str()), Q7_OK);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 30; ++i) {
                if (q7_snapshot(h) != Q7_OK) ++failures;
                q7_set_ascii(h, "DeviceIdList", t, "DeviceOS", ("t" + std::to_string(i)).c_str());
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    ASSERT_EQ(q7_snapshot(h), Q7_OK);
    EXPECT_EQ(value_in_snapshot(2), "t29");
    q7_destroy(h);
}

// A snapshot of an older library's store is moved to the current format as it is restored,
// and the next snapshot is of that format; one of a format this library does not know is
// refused, and the snapshot is left as it was.
TEST_F(PersistTest, ARestoredSnapshotOfTheFirstLayoutIsMovedOnAndAnUnknownOneRefused) {
    const std::string old_store = persist_ / "old";
    fs::create_directory(old_store);
    Child writer({Q7_HELPER, "format1", old_store});
    ASSERT_EQ(writer.wait(), 0);
    fs::create_directory(persist_ / "persist");
    fs::copy_file(old_store + "/data.mdb", snapshot());

    q7_handle *h = q7_init_ex(Q7_OPEN_EXISTING);
    ASSERT_NE(h, nullptr) << q7_last_error();
    EXPECT_EQ(get(h, 200, "DeviceModel"), "Pixel 8");
    ASSERT_EQ(q7_set_ascii(h, "DeviceIdList", 200, "DeviceOS", "Android"), Q7_OK);
    ASSERT_EQ(q7_snapshot(h), Q7_OK) << q7_last_error();
    EXPECT_EQ(value_in_snapshot(200), "Android");
    q7_destroy(h);
    fs::copy_file(snapshot(), persist_ / "taken.mdb");
    const std::string taken_dir = persist_ / "taken";
    fs::create_directory(taken_dir);
    fs::rename(persist_ / "taken.mdb", taken_dir + "/data.mdb");
    Child layout({Q7_HELPER, "layout", taken_dir});
    std::string format;
    for (std::string line = layout.read_line(); line != "<eof>"; line = layout.read_line()) format = line;
    EXPECT_EQ(layout.wait(), 0);
    EXPECT_EQ(format, "format=2");

    lose_ram();
    Child newer({Q7_HELPER, "meta", old_store, "3"});
    ASSERT_EQ(newer.wait(), 0);
    fs::copy_file(old_store + "/data.mdb", snapshot(), fs::copy_options::overwrite_existing);
    const auto size_before = fs::file_size(snapshot());
    const auto time_before = fs::last_write_time(snapshot());
    EXPECT_EQ(q7_init_ex(0), nullptr);
    EXPECT_NE(std::string(q7_last_error()).find("is in format 3; this library reads format 2"), std::string::npos)
        << q7_last_error();
    EXPECT_EQ(fs::file_size(snapshot()), size_before);
    EXPECT_EQ(fs::last_write_time(snapshot()), time_before);
}

// The last handle's close takes a snapshot; a handle opened meanwhile by another thread
// waits for that close instead of opening the store a second time, whose close would
// take this process's LMDB locks with it: another process then finds this one's reader
// gone (cleared as dead, or the reader table started afresh under it).
TEST_F(PersistTest, AHandleOpenedWhileTheLastOneClosesKeepsTheProcesssReaders) {
    std::mt19937 random(5);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        q7_handle *first = q7_init_ex(0);
        ASSERT_NE(first, nullptr) << q7_last_error();
        ASSERT_EQ(q7_set_ascii(first, "DeviceIdList", 1, "DeviceOS", ("r" + std::to_string(round)).c_str()), Q7_OK);
        std::thread closer([first] { q7_destroy(first); });  // changed: its close snapshots
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
        q7_handle *second = q7_init_ex(0);
        closer.join();
        ASSERT_NE(second, nullptr) << q7_last_error();
        EXPECT_EQ(get(second, 1), "r" + std::to_string(round));  // this thread now keeps a reader
        const std::string pid = std::to_string(getpid());
        Child check({Q7_HELPER, "readers", store_, pid});
        EXPECT_EQ(check.read_line(), "cleared=0 readers_of_" + pid + "=1");
        EXPECT_EQ(check.wait(), 0);
        q7_destroy(second);
    }
}

// A forked child leaves the parent's snapshot thread and locks alone, even when it gives
// the parent's handle up, and opens the store afresh; the parent, last to close, snapshots
// the child's write too.
TEST_F(PersistTest, AForkedChildOpensAfreshAndLeavesTheParentsSnapshotsAlone) {
    if (const std::string why = q7t::why_forked_child_cannot_open_a_store(); !why.empty()) GTEST_SKIP() << why;
    q7_handle *h = q7_init_ex(0);
    ASSERT_NE(h, nullptr) << q7_last_error();
    ASSERT_EQ(q7_set_ascii(h, "DeviceIdList", 1, "DeviceOS", "parent"), Q7_OK);
    ASSERT_EQ(q7_snapshot(h), Q7_OK);
    EXPECT_EQ(q7t::status_of_forked_child([&] {
                  if (q7_snapshot(h) != Q7_E_FORKED) return 10;
                  q7_handle *fresh = q7_init_ex(0);
                  if (!fresh) return 11;
                  if (q7_set_ascii(fresh, "DeviceIdList", 2, "DeviceOS", "child") != Q7_OK) return 12;
                  q7_destroy(fresh);  // not the last process: no snapshot
                  q7_destroy(h);      // the parent's: released without touching its locks
                  return 0;
              }),
              0);
    EXPECT_EQ(value_in_snapshot(2), "");
    // Another process is not the last either while this one has the store open.
    {
        Child other({Q7_HELPER, "set", "DeviceIdList", "3", "DeviceOS", "other"});
        EXPECT_EQ(other.wait(), 0);
    }
    EXPECT_EQ(value_in_snapshot(3), "");
    q7_destroy(h);
    EXPECT_EQ(value_in_snapshot(2), "child");
    EXPECT_EQ(value_in_snapshot(3), "other");
}

TEST_F(PersistTest, BadSettingsAreRefused) {
    const struct {
        const char *dir, *interval, *reason;
    } cases[] = {
        {"", "30", "Q7_PERSIST_DIR is set but empty"},
        {nullptr, "0", "Q7_PERSIST_INTERVAL must be a positive number"},
        {nullptr, "-3", "Q7_PERSIST_INTERVAL must be a positive number"},
        {nullptr, "ten", "Q7_PERSIST_INTERVAL must be a positive number"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reason);
        if (c.dir) setenv("Q7_PERSIST_DIR", c.dir, 1);
        setenv("Q7_PERSIST_INTERVAL", c.interval, 1);
        EXPECT_EQ(q7_init_ex(0), nullptr);
        EXPECT_NE(std::string(q7_last_error()).find(c.reason), std::string::npos) << q7_last_error();
        setenv("Q7_PERSIST_DIR", (persist_ / "persist").c_str(), 1);
    }
    // Without Q7_PERSIST_DIR there are no snapshots to take.
    unsetenv("Q7_PERSIST_DIR");
    setenv("Q7_PERSIST_INTERVAL", "30", 1);
    q7_handle *h = q7_init_ex(0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(q7_snapshot(h), Q7_E_STORE);
    EXPECT_NE(std::string(q7_last_error()).find("Q7_PERSIST_DIR is not set"), std::string::npos);
    q7_destroy(h);
}

// ---- a snapshot that fails is logged, counted, shown, tried again ----

TEST_F(PersistTest, AFailedSnapshotIsLoggedCountedShownAndTriedAgain) {
    setenv("Q7_PERSIST_INTERVAL", "0.05", 1);
    q7_handle *h = q7_init_ex(0);
    ASSERT_NE(h, nullptr) << q7_last_error();
    ASSERT_EQ(q7_snapshot(h), Q7_OK) << q7_last_error();
    EXPECT_EQ(status_of(h).failures, 0u);
    // Something that is not a snapshot under its name: the next one cannot replace it.
    fs::remove(snapshot());
    fs::create_directory(snapshot());
    ASSERT_EQ(q7_set_ascii(h, "DeviceIdList", 1, "DeviceOS", "pending"), Q7_OK);
    ASSERT_TRUE(within(5, [&] { return status_of(h).failures >= 2; })) << "not tried again";
    q7_store_info info = status_of(h);
    EXPECT_EQ(info.snapshots, 1);
    EXPECT_EQ(info.pending, 1);
    EXPECT_GT(info.last_failure_us, info.last_snapshot_us);
    EXPECT_TRUE(contains(info.last_failure, "is not a regular file")) << info.last_failure;
    EXPECT_GE(logged(4, "snapshot of " + store_), 2);
    EXPECT_GE(logged(4, "is not a regular file"), 2);
    EXPECT_EQ(q7_snapshot(h), Q7_E_STORE);
    EXPECT_TRUE(contains(q7_last_error(), "is not a regular file")) << q7_last_error();
    EXPECT_FALSE(fs::exists(persist_ / "persist/snapshot.mdb.tmp")) << "a failed snapshot left its file";

    {
        Child status({Q7CTL, "status"});
        std::string out;
        for (std::string line = status.read_line(); line != "<eof>"; line = status.read_line()) out += line + "\n";
        EXPECT_EQ(status.wait(), 1) << out;
        EXPECT_TRUE(contains(out, "id: " + std::string(info.id))) << out;
        EXPECT_TRUE(contains(out, "changes since: yes")) << out;
        EXPECT_TRUE(contains(out, "is not a regular file")) << out;
    }

    fs::remove(snapshot());
    ASSERT_TRUE(within(5, [&] { return status_of(h).failures == 0; }));
    info = status_of(h);
    EXPECT_EQ(info.pending, 0);
    EXPECT_EQ(info.last_failure[0], '\0');
    EXPECT_EQ(logged(2, "written again after"), 1);
    EXPECT_EQ(value_in_snapshot(1), "pending");
    Child status({Q7CTL, "status"});
    while (status.read_line() != "<eof>") {
    }
    EXPECT_EQ(status.wait(), 0);
    q7_destroy(h);
}

TEST_F(PersistTest, SnapshotsAreOverdueOnlyWhileChangesWaitLongerThanTwoIntervals) {
    setenv("Q7_PERSIST_INTERVAL", "0.2", 1);
    // The helper opens first: its thread takes the snapshot duty at its first tick.
    Child duty({Q7_HELPER, "open"});
    ASSERT_EQ(duty.read_line(), "open");
    ASSERT_TRUE(within(5, [&] { return fs::exists(snapshot()); }));
    q7_handle *h = q7_init_ex(0);
    ASSERT_NE(h, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(status_of(h).overdue, 0) << "nothing changed: an old snapshot is current";
    kill(duty.pid(), SIGSTOP);  // it keeps the duty, and takes no snapshot
    ASSERT_EQ(q7_set_ascii(h, "DeviceIdList", 1, "DeviceOS", "waits"), Q7_OK);
    EXPECT_EQ(status_of(h).overdue, 0) << "a change just made is not overdue";
    ASSERT_TRUE(within(5, [&] { return status_of(h).overdue == 1; }));
    kill(duty.pid(), SIGCONT);
    ASSERT_TRUE(within(5, [&] { return status_of(h).overdue == 0; }));
    duty.write_line("close");
    EXPECT_EQ(duty.wait(), 0);
    q7_destroy(h);
}

TEST_F(PersistTest, ALeftoverOrPlantedTemporaryFileIsReplacedNeverFollowed) {
    q7_handle *h = q7_init_ex(0);
    ASSERT_NE(h, nullptr) << q7_last_error();
    fs::create_directories(persist_ / "persist");
    const std::string tmp = persist_ / "persist/snapshot.mdb.tmp", target = persist_ / "target";
    for (const char *planted : {"link", "partial file"}) {
        SCOPED_TRACE(planted);
        std::ofstream(target) << "not to be touched";
        if (std::string(planted) == "link") fs::create_symlink(target, tmp);
        else std::ofstream(tmp) << "half a snapshot";
        ASSERT_EQ(q7_snapshot(h), Q7_OK) << q7_last_error();
        EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
        std::ifstream in(target);
        std::string text;
        std::getline(in, text);
        EXPECT_EQ(text, "not to be touched");
    }
    q7_destroy(h);
}

// ---- a damaged snapshot is refused, with the way out ----

TEST_F(PersistTest, ADamagedSnapshotIsRefusedAndThePreviousOneNamed) {
    q7_handle *h = q7_init_ex(0);
    ASSERT_NE(h, nullptr);
    const std::string big(120, 'b');
    for (int row = 0; row < 256; ++row) ASSERT_EQ(q7_set_ascii(h, "DeviceIdList", row, "DeviceMacVendor", big.c_str()), Q7_OK);
    ASSERT_EQ(q7_set_ascii(h, "DeviceIdList", 3, "DeviceOS", "older"), Q7_OK);
    ASSERT_EQ(q7_snapshot(h), Q7_OK);
    ASSERT_EQ(q7_set_ascii(h, "DeviceIdList", 3, "DeviceOS", "newer"), Q7_OK);
    q7_destroy(h);  // the last close: snapshot.mdb "newer", snapshot.prev.mdb "older"
    const std::string good = persist_ / "good.mdb";
    fs::copy_file(snapshot(), good);
    const auto size = fs::file_size(good);
    const struct {
        const char *name;
        std::function<void()> damage;
        const char *reason;
    } cases[] = {
        {"bytes scribbled in a tree page", [&] {
             std::fstream f(snapshot(), std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(static_cast<std::streamoff>(size / 2));
             f.write("scribble", 8);
         }, "checksum does not match"},
        {"the trailer cut", [&] { fs::resize_file(snapshot(), size - 100); }, "trailer is missing"},
        {"cut to whole pages inside the tree", [&] { fs::resize_file(snapshot(), (size / 4096 / 2) * 4096); },
         "shorter than its meta page"},
        {"the trailer scribbled", [&] {
             std::fstream f(snapshot(), std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(static_cast<std::streamoff>(size - 200));
             f.write("scribble", 8);
         }, "trailer is missing"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::copy_file(good, snapshot(), fs::copy_options::overwrite_existing);
        c.damage();
        lose_ram();
        EXPECT_EQ(q7_init_ex(0), nullptr);
        const std::string why = q7_last_error();
        EXPECT_TRUE(contains(why, "cannot restore the store from its snapshot")) << why;
        EXPECT_TRUE(contains(why, c.reason)) << why;
        EXPECT_TRUE(contains(why, "snapshot.prev.mdb")) << why;
        EXPECT_TRUE(contains(why, "q7ctl load")) << why;
        EXPECT_EQ(q7_restore(), Q7_E_STORE);
        EXPECT_TRUE(contains(q7_last_error(), c.reason)) << q7_last_error();
    }
    // The way out: the one before it.
    fs::rename(persist_ / "persist/snapshot.prev.mdb", snapshot());
    h = q7_init_ex(0);
    ASSERT_NE(h, nullptr) << q7_last_error();
    EXPECT_EQ(get(h, 3), "older");
    q7_destroy(h);
}

// ---- a snapshot belongs to one store ----

TEST_F(PersistTest, AnotherStoresSnapshotIsNeitherRestoredNorReplaced) {
    q7_handle *h = q7_init_ex(0);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(q7_set_ascii(h, "DeviceIdList", 1, "DeviceOS", "of store A"), Q7_OK);
    const q7_store_info a = status_of(h);
    q7_destroy(h);
    // Store B, elsewhere, given the same persistent directory: new, and made without it.
    const std::string b = ram_root_ + "/other";
    for (const bool made_without_the_setting : {false, true}) {
        SCOPED_TRACE(made_without_the_setting ? "B made without the setting" : "B new");
        fs::remove_all(b);
        setenv("Q7_STORE_DIR", b.c_str(), 1);
        if (made_without_the_setting)
            without_env("Q7_PERSIST_DIR", [] { q7_destroy(q7_init_ex(0)); });
        EXPECT_EQ(q7_init_ex(0), nullptr);
        EXPECT_TRUE(contains(q7_last_error(), "belongs to the store at")) << q7_last_error();
        EXPECT_TRUE(contains(q7_last_error(), a.id)) << q7_last_error();
    }
    setenv("Q7_STORE_DIR", store_.c_str(), 1);
    EXPECT_EQ(value_in_snapshot(1), "of store A");
}

TEST_F(PersistTest, TheStoreIdIsTheStoresInEveryProcessAndSurvivesARestore) {
    q7_handle *h = q7_init_ex(0);
    ASSERT_NE(h, nullptr);
    const std::string id = status_of(h).id;
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    q7_destroy(h);
    lose_ram();
    h = q7_init_ex(0);
    ASSERT_NE(h, nullptr) << q7_last_error();
    EXPECT_EQ(status_of(h).id, id) << "a restored store is the same store";
    q7_destroy(h);
    // A store made afresh is another store.
    without_env("Q7_PERSIST_DIR", [&] {
        setenv("Q7_STORE_DIR", (ram_root_ + "/fresh").c_str(), 1);
        q7_handle *fresh = q7_init_ex(0);
        ASSERT_NE(fresh, nullptr);
        EXPECT_NE(status_of(fresh).id, id);
        EXPECT_EQ(status_of(fresh).snapshots, 0);
        q7_destroy(fresh);
        setenv("Q7_STORE_DIR", store_.c_str(), 1);
    });
}

// ---- the store records that it is a RAM store ----

TEST_F(PersistTest, AProcessWithoutTheSettingFollowsTheStoresRecord) {
    q7_handle *h = q7_init_ex(0);
    ASSERT_NE(h, nullptr);
    q7_destroy(h);
    without_env("Q7_PERSIST_DIR", [&] {
        Child producer({Q7_HELPER, "set", "DeviceIdList", "6", "DeviceOS", "producer"});
        EXPECT_EQ(producer.wait(), 0);
        q7_handle *follower = q7_init_ex(0);
        ASSERT_NE(follower, nullptr) << q7_last_error();
        const q7_store_info info = status_of(follower);
        EXPECT_EQ(info.snapshots, 1);
        EXPECT_EQ(std::string(info.persist_dir), persist_ / "persist");
        q7_destroy(follower);
    });
    EXPECT_EQ(value_in_snapshot(6), "producer") << "its last close took no snapshot";
    // A process with another setting is refused.
    setenv("Q7_PERSIST_DIR", (persist_ / "elsewhere").c_str(), 1);
    EXPECT_EQ(q7_init_ex(0), nullptr);
    EXPECT_TRUE(contains(q7_last_error(), "keeps its snapshots in " + persist_ / "persist")) << q7_last_error();
}

TEST_F(PersistTest, AStoreMadeWithoutTheSettingAfterTheRamIsLostNeverOverwritesTheSnapshot) {
    q7_handle *h = q7_init_ex(0);
    ASSERT_NE(h, nullptr);
    for (int row = 0; row < 12; ++row) ASSERT_EQ(q7_set_ascii(h, "DeviceIdList", row, "DeviceOS", "saved"), Q7_OK);
    q7_destroy(h);
    lose_ram();
    without_env("Q7_PERSIST_DIR", [&] {
        Child producer({Q7_HELPER, "set", "DeviceIdList", "20", "DeviceOS", "one device"});
        EXPECT_EQ(producer.wait(), 0);
    });
    EXPECT_EQ(q7_init_ex(0), nullptr);
    EXPECT_TRUE(contains(q7_last_error(), "was made without Q7_PERSIST_DIR")) << q7_last_error();
    EXPECT_TRUE(contains(q7_last_error(), "q7ctl restore")) << q7_last_error();
    for (int row = 0; row < 12; ++row) EXPECT_EQ(value_in_snapshot(row), "saved");
    // The way out: a restore once nobody has the store open.
    ASSERT_EQ(q7_restore(), Q7_OK) << q7_last_error();
    h = q7_init_ex(0);
    ASSERT_NE(h, nullptr) << q7_last_error();
    EXPECT_EQ(get(h, 11), "saved");
    q7_destroy(h);
}

// ---- a restore never empties a store in use ----

TEST_F(PersistTest, RestoreIsRefusedWhileAProcessWithoutTheSettingHasTheStoreOpen) {
    q7_handle *h = q7_init_ex(0);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(q7_set_ascii(h, "DeviceIdList", 2, "DeviceOS", "kept"), Q7_OK);
    q7_destroy(h);
    without_env("Q7_PERSIST_DIR", [&] {
        for (const char *program : {Q7_HELPER, "bare LMDB"}) {
            SCOPED_TRACE(program);
            const bool bare = std::string(program) == "bare LMDB";
            Child user = bare ? Child({Q7_HELPER, "hold", store_}) : Child({Q7_HELPER, "open"});
            ASSERT_EQ(user.read_line(), bare ? "holding" : "open");
            setenv("Q7_PERSIST_DIR", (persist_ / "persist").c_str(), 1);
            EXPECT_EQ(q7_restore(), Q7_E_STORE);
            EXPECT_TRUE(contains(q7_last_error(), "open in another process")) << q7_last_error();
            unsetenv("Q7_PERSIST_DIR");
        }
    });
    h = q7_init_ex(0);
    ASSERT_NE(h, nullptr) << q7_last_error();
    EXPECT_EQ(get(h, 2), "kept");
    q7_destroy(h);
}

// ---- the snapshot is treated like the store's own files; settings that lose it ----

TEST_F(PersistTest, ASnapshotThatIsAFifoIsRefusedWithoutHanging) {
    fs::create_directories(persist_ / "persist");
    ASSERT_EQ(mkfifo(snapshot().c_str(), 0600), 0);
    EXPECT_EQ(q7_init_ex(0), nullptr);
    EXPECT_TRUE(contains(q7_last_error(), "is not a regular file")) << q7_last_error();
}

TEST_F(PersistTest, APersistentDirectoryThatDiesWithTheRamIsWarnedAbout) {
    const struct {
        const char *name;
        std::string dir;
        const char *warning;
    } cases[] = {
        {"the store directory itself", store_, "is the store directory itself"},
        {"a directory in RAM", ram_root_ + "/persist", "is in RAM"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (!is_ram_root() && std::string(c.warning) == "is in RAM") GTEST_SKIP() << "no /dev/shm here";
        setenv("Q7_PERSIST_DIR", c.dir.c_str(), 1);
        q7_handle *h = q7_init_ex(0);
        ASSERT_NE(h, nullptr) << q7_last_error();
        EXPECT_EQ(logged(4, c.warning), 1);
        q7_destroy(h);
        lose_ram();
    }
}

}  // namespace
