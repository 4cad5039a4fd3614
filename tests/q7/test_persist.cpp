// RAM store with snapshots: the store directory in RAM (/dev/shm here), snapshot.mdb in a
// persistent directory. A snapshot restores a whole store, also one taken under writers
// in other processes; a process killed mid-snapshot leaves the previous one whole; an
// empty store is restored at open; exactly one process takes the periodic snapshots and
// another takes the duty over when it dies; nothing is written while nothing changed.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "q7_child.h"
#include "q7_fixture.h"

namespace {

namespace fs = std::filesystem;
using q7t::Child;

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

}  // namespace
