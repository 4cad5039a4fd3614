// Slot assignment: the lowest free slot, lookups that never assign, the store as the
// last word under the assignment lock, the bounded search, and assignments from several
// threads and processes at once.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "slot_fixture.h"

using namespace slottest;
using kivtest::count_log;

namespace {

// ------------------------------------------------------- the lowest free slot

struct FreeSlotCase {
    const char *name;
    std::set<int> in_use;
    int expected;
};

std::set<int> all_but(std::set<int> free) {
    std::set<int> slots;
    for (int s = 0; s < 256; ++s)
        if (!free.count(s)) slots.insert(s);
    return slots;
}

class LowestFreeSlot : public SlotTest, public ::testing::WithParamInterface<FreeSlotCase> {};

TEST_P(LowestFreeSlot, NewMacTakesItEverywhere) {
    const FreeSlotCase &c = GetParam();
    seed_slots(c.in_use);
    merge_already_done();
    set_ascii("general", 0, "KIVSyncTimestamp", "1000");
    start();
    char mac[18] = "0a:1b:2c:3d:4e:5f";
    int32_t slot = check_update_mapping_table(mac, 0);
    ASSERT_EQ(slot, c.expected);
    EXPECT_STREQ(mac, "0A:1B:2C:3D:4E:5F");
    for (const char *table : {kSig, kIdList, kConnect}) EXPECT_EQ(store_mac(slot, table), mac) << table;
    EXPECT_EQ(entry(slot), mac);
    EXPECT_EQ(kiv::mapping_table[slot].index, slot);
    EXPECT_TRUE(kiv::slot_bit(kiv::used_slot_bitmap, slot));
    EXPECT_EQ(kiv::total_entries, static_cast<int32_t>(c.in_use.size()) + 1);
    std::string written = stamp();
    EXPECT_NE(written, "1000");
    EXPECT_EQ(kiv::local_sync_timestamp, std::stoull(written));
    // An empty table gives slot 0 without a search.
    EXPECT_EQ(kivtest::count_log_containing(" index:" + std::to_string(slot) + " \n"),
              c.in_use.empty() ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    Slots, LowestFreeSlot,
    ::testing::Values(FreeSlotCase{"EmptyTable", {}, 0},
                      FreeSlotCase{"AfterSlot40", range(0, 40), 41},
                      FreeSlotCase{"SecondWord", range(0, 32), 33},
                      FreeSlotCase{"FirstBitOfSecondWord", all_but({32}), 32},
                      FreeSlotCase{"LowerWordWins", all_but({37, 200}), 37},
                      FreeSlotCase{"GapInWordZero", all_but({5, 6, 100}), 5},
                      FreeSlotCase{"LastSlot", range(0, 254), 255}),
    [](const auto &info) { return std::string(info.param.name); });

// ------------------------------------------------------- found, lookup, refusal

class Assignment : public SlotTest {};

TEST_F(Assignment, KnownMacComesBackWithoutAnyWrite) {
    seed_device(9, "AA:BB:CC:DD:EE:09");
    merge_already_done();
    set_ascii("general", 0, "KIVSyncTimestamp", "1234");
    start();
    q7test_reset_counts();
    for (int32_t producer_id : {0, 30}) {
        char mac[18] = "aa:bb:cc:dd:ee:09";
        EXPECT_EQ(check_update_mapping_table(mac, producer_id), 9) << producer_id;
        EXPECT_STREQ(mac, "AA:BB:CC:DD:EE:09");
    }
    EXPECT_EQ(stamp(), "1234");
    EXPECT_EQ(counts().commits, 0u);
    EXPECT_EQ(kiv::total_entries, 1);
}

TEST_F(Assignment, LookupOnlyNeverAssigns) {
    seed_slots({0, 1});
    merge_already_done();
    set_ascii("general", 0, "KIVSyncTimestamp", "1234");
    start();
    q7test_reset_counts();
    kivtest::clear_logs();
    char mac[18] = "AA:BB:CC:DD:EE:77";
    EXPECT_EQ(check_update_mapping_table(mac, 30), -8);
    EXPECT_EQ(counts().commits, 0u);
    EXPECT_EQ(stamp(), "1234");
    EXPECT_EQ(store_mac(2), kZero);
    EXPECT_EQ(entry(2), kZero);
    EXPECT_EQ(kiv::total_entries, 2);
    EXPECT_EQ(used(), (std::set<int>{0, 1}));
    // The search still ran, and said which slot it would have used.
    EXPECT_EQ(kivtest::count_log_containing("Function:first_free_index Line:"), 1);
    EXPECT_EQ(kivtest::count_log_containing(" index:2 \n"), 1);
}

TEST_F(Assignment, FullTableRefusesNewMacs) {
    seed_slots(range(0, 255));
    merge_already_done();
    start();
    char mac[18] = "AA:BB:CC:DD:EE:77";
    EXPECT_EQ(check_update_mapping_table(mac, 0), -4);
    EXPECT_EQ(check_update_mapping_table(mac, 30), -8);
    std::string known = mac_for(255);
    EXPECT_EQ(check_update_mapping_table(known.data(), 0), 255);
    EXPECT_EQ(kiv::first_free_index(), -4);
}

TEST_F(Assignment, NewSlotTakesItsOfflineBitFromTheStoredState) {
    struct Case {
        const char *state;
        bool offline;
    } cases[] = {{"unknown", true}, {"DOWN", true}, {"UP", false}, {"down", false}, {"up", false}};
    merge_already_done();
    int slot = 0;
    for (const Case &c : cases) set_enum(kSig, slot++, "Devicestate", c.state);  // free slots
    start();
    slot = 0;
    for (const Case &c : cases) {
        std::string mac = mac_for(slot + 1);
        ASSERT_EQ(check_update_mapping_table(mac.data(), 0), slot);
        EXPECT_EQ(kiv::slot_bit(kiv::offline_slot_bitmap, slot), c.offline) << c.state;
        ++slot;
    }
}

TEST_F(Assignment, Refusals) {
    char mac[18] = "AA:BB:CC:DD:EE:77";
    EXPECT_EQ(check_update_mapping_table(mac, 0), -2);
    EXPECT_EQ(count_log(4, "KIV:UnAuthorized Access..KIV Library not initialised \n"), 1);
    start();
    EXPECT_EQ(check_update_mapping_table(nullptr, 0), -8);
    EXPECT_EQ(check_update_mapping_table(nullptr, 30), -8);
}

TEST_F(Assignment, UnconvertibleTextGetsAnEntryButNothingStored) {
    merge_already_done();
    set_ascii("general", 0, "KIVSyncTimestamp", "1234");
    start();
    q7test_reset_counts();
    char mac[18] = "zz:zz:zz:zz:zz:zz";
    EXPECT_EQ(check_update_mapping_table(mac, 0), 0);
    EXPECT_EQ(entry(0), "ZZ:ZZ:ZZ:ZZ:ZZ:ZZ");
    EXPECT_EQ(counts().commits, 0u);
    EXPECT_EQ(stamp(), "1234");
    EXPECT_EQ(kiv::total_entries, 0);
    EXPECT_TRUE(used().empty());
}

// A view that disagrees with the store (another thread rebuilding it, say) does not
// decide: under the assignment lock the store has the last word.
TEST_F(Assignment, StoreOverrulesAStaleView) {
    seed_device(0, "AA:BB:CC:DD:EE:00");
    seed_device(1, "AA:BB:CC:DD:EE:01");
    merge_already_done();
    start();
    freeze_view();
    kiv::clear_slot_bitmaps();
    kiv::total_entries = 0;
    init_mapping_table();

    char known[18] = "AA:BB:CC:DD:EE:01";
    EXPECT_EQ(check_update_mapping_table(known, 0), 1) << "the MAC's own slot, not a second one";
    char fresh[18] = "AA:BB:CC:DD:EE:02";
    EXPECT_EQ(check_update_mapping_table(fresh, 0), 2) << "slot 0 is taken in the store";
    EXPECT_EQ(store_mac(0), "AA:BB:CC:DD:EE:00");
    EXPECT_EQ(store_mac(1), "AA:BB:CC:DD:EE:01");
    EXPECT_EQ(stored_devices(), 3);
}

// ------------------------------------------------------------ the bounded search

// A build running in another thread holds the view lock: the search waits for it and
// searches what it built, never the half-built view.
TEST_F(Assignment, SearchWaitsForARunningBuild) {
    seed_slots(range(0, 9));
    merge_already_done();
    start();
    set_ascii("general", 0, "KIVSyncTimestamp", "4000000000");
    std::atomic<bool> building{false};
    std::thread build([&] {
        kiv::ViewLock rebuilding;  // as sync_global_data holds it
        kiv::forget_clean_view();  // as a rebuild does at its start: the view is not clean
        // Mid-build view: every bit set, the count not yet at 256, the build running.
        for (uint32_t &word : kiv::used_slot_bitmap) std::atomic_ref<uint32_t>(word).store(0xffffffffu);
        std::atomic_ref<uint8_t>(mappingtablestatus).store(0);
        building = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::atomic_ref<uint8_t>(mappingtablestatus).store(1);
        kiv::sync_global_data();
    });
    while (!building) std::this_thread::yield();
    const int32_t slot = kiv::first_free_index();
    build.join();
    EXPECT_EQ(slot, 10) << "the search waited for the build";
}

TEST_F(Assignment, SearchWithoutANewerStampGivesUp) {
    seed_slots(range(0, 9));
    merge_already_done();
    start();
    freeze_view();
    for (uint32_t &word : kiv::used_slot_bitmap) word = 0xffffffffu;
    EXPECT_EQ(kiv::first_free_index(), -1);
    char mac[18] = "AA:BB:CC:DD:EE:77";
    EXPECT_EQ(check_update_mapping_table(mac, 0), -4);
}

// ------------------------------------------------------------------ threads

TEST_F(Assignment, ThreadsAssigningWhileOthersRebuildNeverShareASlot) {
    merge_already_done();
    start();
    constexpr int kThreads = 8;
    std::mutex results_mutex;
    std::map<std::string, std::set<int>> results;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < 6; ++k) {
                // Three MACs of its own and three of six that all threads share.
                std::string text = k % 2 ? mac_for(1000 + t * 10 + k) : mac_for(2000 + (k + t) % 6);
                char mac[18] = {};
                std::memcpy(mac, text.c_str(), 17);
                // A call that meets another thread's rebuild may fail (-2, -4); the
                // producer reports the device again, as it would on its next update.
                int slot = -1;
                for (int attempt = 0; attempt < 5 && slot < 0; ++attempt)
                    slot = check_update_mapping_table(mac, 0);
                std::lock_guard lock(results_mutex);
                results[text].insert(slot);
            }
        });
    }
    // Readers rebuild the view all the while, outside the assignment lock.
    std::atomic<bool> assigning{true};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r)
        readers.emplace_back([&] {
            while (assigning) {
                get_total_kiv_entries_used();
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    for (auto &t : threads) t.join();
    assigning = false;
    for (auto &r : readers) r.join();
    std::map<int, std::string> owner;
    for (const auto &[mac, slots] : results) {
        ASSERT_EQ(slots.size(), 1u) << mac << " got several slots";
        int slot = *slots.begin();
        ASSERT_TRUE(kiv::slot_in_range(slot)) << mac << " got " << slot;
        EXPECT_TRUE(owner.emplace(slot, mac).second) << "slot " << slot << " given twice";
        EXPECT_EQ(store_mac(slot), mac);
    }
    EXPECT_EQ(results.size(), 8u * 3 + 6);
    EXPECT_EQ(stored_devices(), static_cast<int>(results.size()));
    EXPECT_EQ(get_total_kiv_entries_used(), static_cast<int>(results.size()));
}

// ---------------------------------------------------------------- processes

// A peer_slot process with its stdin and stdout on pipes.
class Peer {
public:
    explicit Peer(std::vector<std::string> args) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            std::string path = std::string(KIVTEST_PEER_DIR) + "/peer_slot";
            std::vector<char *> argv{path.data()};
            for (auto &a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(path.c_str(), argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = fdopen(out[0], "r");
    }
    ~Peer() {
        if (to_ >= 0) close(to_);
        if (from_) fclose(from_);
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0 && from_ != nullptr; }
    // Next output line without its newline; empty at end of output.
    std::string line() {
        char buffer[128];
        if (!from_ || !std::fgets(buffer, sizeof buffer, from_)) return "";
        std::string text = buffer;
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    void say(const char *text) {
        if (write(to_, text, std::strlen(text)) < 0) ADD_FAILURE() << "peer stdin closed";
    }
    bool finished_within(std::chrono::milliseconds wait) {
        auto until = std::chrono::steady_clock::now() + wait;
        do {
            if (waitpid(pid_, &status_, WNOHANG) == pid_) return reaped_ = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } while (std::chrono::steady_clock::now() < until);
        return false;
    }
    int exit_code() {
        if (!reaped_) {
            waitpid(pid_, &status_, 0);
            reaped_ = true;
        }
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    FILE *from_ = nullptr;
    int status_ = 0;
    bool reaped_ = false;
};

class AssignmentAcrossProcesses : public SlotTest {};

TEST_F(AssignmentAcrossProcesses, EachSeesTheOthersAssignmentAtItsNextGuardedCall) {
    seed_slots({0, 1});
    merge_already_done();
    start();

    Peer assigner({"assign", "aa:bb:cc:dd:ee:10"});
    ASSERT_TRUE(assigner.started());
    EXPECT_EQ(assigner.line(), "2");
    EXPECT_EQ(assigner.exit_code(), 0);
    char theirs[18] = "AA:BB:CC:DD:EE:10";
    EXPECT_EQ(check_macaddress_entry(theirs), 2);

    char ours[18] = "AA:BB:CC:DD:EE:20";
    EXPECT_EQ(check_update_mapping_table(ours, 0), 3);
    Peer reader({"lookup", "AA:BB:CC:DD:EE:20"});
    EXPECT_EQ(reader.line(), "3");
    EXPECT_EQ(reader.exit_code(), 0);
}

// The lock is the store's own file: an assignment in another process waits for its
// holder, and the old per-user lock in shared memory holds nobody up.
TEST_F(AssignmentAcrossProcesses, AssignmentWaitsForTheHolderOfTheStoresLock) {
    int fd = -1;
    ASSERT_EQ(q7_lock_file(store(), "assign.lock", &fd), Q7_OK);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    Peer assigner({"assign", "AA:BB:CC:DD:EE:10"});
    ASSERT_TRUE(assigner.started());
    bool finished_while_held = assigner.finished_within(std::chrono::milliseconds(300));
    flock(fd, LOCK_UN);
    close(fd);
    EXPECT_FALSE(finished_while_held);
    EXPECT_EQ(assigner.line(), "0");
    EXPECT_EQ(assigner.exit_code(), 0);

    char name[64];
    std::snprintf(name, sizeof name, "/kivlib-assign-%u", static_cast<unsigned>(geteuid()));
    const int user_lock = shm_open(name, O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(user_lock, 0);
    ASSERT_EQ(flock(user_lock, LOCK_EX), 0);
    Peer other({"assign", "AA:BB:CC:DD:EE:11"});
    ASSERT_TRUE(other.started());
    EXPECT_TRUE(other.finished_within(std::chrono::milliseconds(5000)));
    flock(user_lock, LOCK_UN);
    close(user_lock);
    shm_unlink(name);
    EXPECT_EQ(other.line(), "1");
}

// A lock file that cannot be opened (here a directory stands in its place, as another
// user's file would) refuses every assignment and every free, with an error line; a known
// device is still found and updated.
TEST_F(AssignmentAcrossProcesses, WithoutTheStoresLockNothingIsAssignedOrFreed) {
    seed_device(0, "AA:BB:CC:DD:EE:01", "DOWN");
    merge_already_done();
    ASSERT_EQ(mkdir((store_dir_ + "/assign.lock").c_str(), 0700), 0);
    start();
    kivtest::clear_logs();

    char known[18] = "AA:BB:CC:DD:EE:01";
    EXPECT_EQ(check_update_mapping_table(known, 0), 0);
    char fresh[18] = "AA:BB:CC:DD:EE:02";
    EXPECT_EQ(check_update_mapping_table(fresh, 0), -24);
    EXPECT_EQ(kiv_remove_macaddress_entry("AA:BB:CC:DD:EE:01"), -2);
    EXPECT_EQ(store_mac(0), "AA:BB:CC:DD:EE:01");
    EXPECT_EQ(stored_devices(), 1);
    EXPECT_GE(kivtest::count_log_containing("KIV:Slot assignment lock assign.lock of the store not opened: "), 1);
    EXPECT_EQ(kivtest::count_log(4, "KIV:No slot assigned to AA:BB:CC:DD:EE:02: the store's slot assignment lock is not held\n"), 1);
    EXPECT_EQ(kiv_update_table_field("AA:BB:CC:DD:EE:01", 13, "Home", 5, 0), 0);
}

// Several processes, each with several threads, assign their own MACs and a common set
// at the same moment. Afterwards the store and every process agree: one slot per MAC,
// one MAC per slot, and every count equals the devices in the store.
TEST_F(AssignmentAcrossProcesses, StressManyProcessesAndThreads) {
    constexpr int kPeers = 4, kThreads = 4, kOwn = 6, kShared = 8;
    merge_already_done();
    start();
    std::vector<std::unique_ptr<Peer>> peers;
    for (int p = 0; p < kPeers; ++p) {
        peers.push_back(std::make_unique<Peer>(std::vector<std::string>{
            "stress", std::to_string(p), std::to_string(kThreads), std::to_string(kOwn),
            std::to_string(kShared)}));
        ASSERT_TRUE(peers.back()->started());
    }
    for (auto &peer : peers) ASSERT_EQ(peer->line(), "ready");
    for (auto &peer : peers) peer->say("go\n");

    const int expected_macs = kPeers * kThreads * kOwn + kShared;
    std::map<std::string, std::set<int>> slots_of_mac;
    std::map<int, std::set<std::string>> macs_of_slot;
    for (auto &peer : peers) {
        EXPECT_EQ(peer->line(), "total " + std::to_string(expected_macs));
        for (std::string text = peer->line(); !text.empty(); text = peer->line()) {
            char mac[18];
            int slot = -100;
            ASSERT_EQ(std::sscanf(text.c_str(), "mac %17s %d", mac, &slot), 2) << text;
            slots_of_mac[mac].insert(slot);
            macs_of_slot[slot].insert(mac);
        }
        EXPECT_EQ(peer->exit_code(), 0);
    }
    EXPECT_EQ(static_cast<int>(slots_of_mac.size()), expected_macs);
    for (const auto &[mac, slots] : slots_of_mac) {
        ASSERT_EQ(slots.size(), 1u) << mac << " got several slots";
        EXPECT_EQ(store_mac(*slots.begin()), mac);
    }
    for (const auto &[slot, macs] : macs_of_slot) {
        EXPECT_TRUE(kiv::slot_in_range(slot)) << slot;
        EXPECT_EQ(macs.size(), 1u) << "slot " << slot << " given to several MACs";
    }
    EXPECT_EQ(stored_devices(), expected_macs);
    EXPECT_EQ(get_total_kiv_entries_used(), expected_macs);
}

}  // namespace

// A RAM store with snapshots: the store under /dev/shm, its snapshots in the test's
// directory. Peers (and q7ctl) inherit both settings.
class SnapshotAcrossProcesses : public AssignmentAcrossProcesses {
protected:
    void SetUp() override {
        AssignmentAcrossProcesses::SetUp();
        if (!std::filesystem::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm to hold a RAM store";
        char pattern[] = "/dev/shm/kivram.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        ram_ = pattern;
        setenv("Q7_PERSIST_DIR", (dir_ + "/persist").c_str(), 1);
        use_store_dir(ram_ + "/store");
    }
    void TearDown() override {
        AssignmentAcrossProcesses::TearDown();
        unsetenv("Q7_PERSIST_DIR");
        std::error_code ec;
        if (!ram_.empty()) std::filesystem::remove_all(ram_, ec);
    }
    std::string snapshot() const { return dir_ + "/persist/snapshot.mdb"; }
    // q7ctl dump --all of the store: every field of every row, or the first that failed.
    static std::pair<int, std::vector<std::string>> dump_every_field() {
        const kivtest::ShellOutput dump = kivtest::shell(std::string(KIVTEST_Q7CTL) + " dump --all 2>&1");
        std::vector<std::string> lines;
        std::istringstream text(dump.text);
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        return {dump.exit, lines};
    }
    std::string ram_;
};

// Peers assign slots while this process snapshots: a snapshot taken midway, restored into
// an empty RAM store at open, reads in every field, and after start-up the three tables
// agree on every slot, no MAC holds two slots and the count is the devices stored.
TEST_F(SnapshotAcrossProcesses, ASnapshotTakenWhilePeersAssignRestoresToAgreeingSlotTables) {
    merge_already_done();
    std::vector<std::unique_ptr<Peer>> peers;
    for (int p = 0; p < 3; ++p) {
        peers.push_back(std::make_unique<Peer>(std::vector<std::string>{"stress", std::to_string(p), "3", "8", "6"}));
        ASSERT_TRUE(peers.back()->started());
    }
    std::atomic<int> ready{0};
    std::thread readiness([&] {
        for (auto &peer : peers) ready += peer->line() == "ready";
    });
    // Snapshots until every peer is done, however slow the machine (an emulator under
    // load took longer than 400 snapshots): at 200 copies every other one is dropped, so
    // those kept still spread over the whole run.
    std::vector<std::string> taken;
    int serial = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (ready.load() < 3 && std::chrono::steady_clock::now() < deadline) {
        ASSERT_EQ(q7_snapshot(store()), Q7_OK) << q7_last_error();
        taken.push_back(dir_ + "/mid" + std::to_string(serial++) + ".mdb");
        std::filesystem::copy_file(snapshot(), taken.back());
        if (taken.size() == 200) {
            std::vector<std::string> kept;
            for (size_t i = 0; i < taken.size(); ++i)
                if (i % 2 == 0) kept.push_back(taken[i]);
                else std::filesystem::remove(taken[i]);
            taken.swap(kept);
        }
    }
    readiness.join();
    ASSERT_EQ(ready.load(), 3);
    for (auto &peer : peers) {
        peer->say("go\n");
        while (!peer->line().empty()) {
        }
        EXPECT_EQ(peer->exit_code(), 0);
    }
    ASSERT_FALSE(taken.empty());

    // The RAM is lost (after the last close's own snapshot); the midway snapshot is put back.
    unsetenv("Q7_PERSIST_DIR");
    use_store_dir(dir_ + "/elsewhere");
    setenv("Q7_PERSIST_DIR", (dir_ + "/persist").c_str(), 1);
    std::filesystem::remove_all(ram_ + "/store");
    std::filesystem::copy_file(taken[taken.size() / 2], snapshot(), std::filesystem::copy_options::overwrite_existing);
    use_store_dir(ram_ + "/store");
    const auto [status, lines] = dump_every_field();
    EXPECT_EQ(status, 0) << (lines.empty() ? "" : lines.back());
    EXPECT_GT(lines.size(), 256u);

    start();
    std::set<std::string> macs;
    for (int slot = 0; slot < 256; ++slot) {
        const std::string mac = store_mac(slot);
        EXPECT_EQ(store_mac(slot, kIdList), mac) << "slot " << slot;
        EXPECT_EQ(store_mac(slot, kConnect), mac) << "slot " << slot;
        if (mac != kZero) {
            EXPECT_TRUE(macs.insert(mac).second) << mac << " in two slots";
        }
    }
    SCOPED_TRACE(std::to_string(macs.size()) + " devices in the snapshot restored");
    EXPECT_EQ(get_total_kiv_entries_used(), static_cast<int>(macs.size()));
    EXPECT_EQ(stored_devices(), static_cast<int>(macs.size()));
}
