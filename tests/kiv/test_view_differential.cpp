// The view a process holds, brought up to date by skipping, by the journal or by a full
// rebuild, against the view the store calls for, after every step of a random mix: calls
// of this process and of two peer processes, collections of this process's guards (the
// table is kept near the collection threshold), another handle's commits of fields the
// view reads and of fields it does not, bursts of changes beyond what the journal refresh
// reads and beyond what the journal keeps, direct writes of the exported candidate list
// and mappingtablestatus, restarts, a restored copy of the store and a store made again at
// the same path. The expected view is made from the store alone, as a build makes it;
// every few steps it is also checked against a real full rebuild. KIV_DIFF_SEED replays a
// run. Beside it, each way the journal can fail to prove it holds every change, one at a
// time, with the full rebuild it must lead to.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "slot_fixture.h"

namespace {

using slottest::kConnect;
using slottest::kIdList;
using slottest::kSig;

struct View {
    std::string entries[KIV_MAX_SLOTS];
    int32_t index[KIV_MAX_SLOTS];
    uint32_t used[KIV_BITMAP_WORDS] = {};
    uint32_t offline[KIV_BITMAP_WORDS] = {};
    int32_t total = 0;
    gc_candidate candidates[KIV_GC_LIST_SIZE];
    uint64_t stamp = 0;

    static View held() {
        View v;
        for (int s = 0; s < KIV_MAX_SLOTS; ++s) {
            v.entries[s] = kiv::mapping_table[s].MACData;
            v.index[s] = kiv::mapping_table[s].index;
        }
        std::memcpy(v.used, kiv::used_slot_bitmap, sizeof v.used);
        std::memcpy(v.offline, kiv::offline_slot_bitmap, sizeof v.offline);
        v.total = kiv::total_entries;
        std::memcpy(v.candidates, gc_epochtime_array, sizeof v.candidates);
        v.stamp = kiv::local_sync_timestamp;
        return v;
    }

    std::string differences(const View &o) const {
        std::string out;
        for (int s = 0; s < KIV_MAX_SLOTS; ++s)
            if (entries[s] != o.entries[s] || index[s] != o.index[s])
                out += "entry " + std::to_string(s) + " " + entries[s] + " / " + o.entries[s] + "\n";
        if (std::memcmp(used, o.used, sizeof used) != 0) out += "used bitmap\n";
        if (std::memcmp(offline, o.offline, sizeof offline) != 0) out += "offline bitmap\n";
        if (total != o.total) out += "count\n";
        for (int i = 0; i < KIV_GC_LIST_SIZE; ++i)
            if (candidates[i].epoch != o.candidates[i].epoch || candidates[i].slot != o.candidates[i].slot)
                out += "candidate " + std::to_string(i) + ": " + std::to_string(candidates[i].epoch) + "," +
                       std::to_string(candidates[i].slot) + " / " + std::to_string(o.candidates[i].epoch) + "," +
                       std::to_string(o.candidates[i].slot) + "\n";
        if (stamp != o.stamp) out += "stamp copy\n";
        return out;
    }
};

int32_t number_of(const std::string &text) {
    return static_cast<int32_t>(static_cast<uint32_t>(std::strtoll(text.c_str(), nullptr, 10)));
}

class DifferentialTest : public slottest::SlotTest {
protected:
    void SetUp() override {
        SlotTest::SetUp();
        // Thousands of commits: on tmpfs they cost no sync.
        if (std::filesystem::is_directory("/dev/shm")) {
            char pattern[] = "/dev/shm/kivdiff.XXXXXX";
            ASSERT_NE(mkdtemp(pattern), nullptr);
            shm_dir_ = pattern;
            use_store_dir(shm_dir_ + "/store");
        }
        merge_already_done();
        set_ascii("general", 0, "KIVSyncTimestamp", "1700000000");
    }
    void TearDown() override {
        peers_.clear();
        SlotTest::TearDown();
        unsetenv("Q7_PERSIST_DIR");
        std::error_code ec;
        if (!shm_dir_.empty()) std::filesystem::remove_all(shm_dir_, ec);
    }

    // What a build makes of the store now (no slot collected, none to repair).
    View expected() {
        View v;
        for (int i = 0; i < KIV_GC_LIST_SIZE; ++i) v.candidates[i] = {-1, -1};
        for (int s = 0; s < KIV_MAX_SLOTS; ++s) {
            const std::string mac = store_mac(s);
            v.index[s] = s;
            v.entries[s] = mac;
            if (mac == slottest::kZero) continue;
            v.used[s / 32] |= 1u << (s % 32);
            ++v.total;
            const std::string state = get_enum(kSig, s, "Devicestate");
            if (state != "DOWN" && state != "unknown") continue;
            v.offline[s / 32] |= 1u << (s % 32);
            offer(v.candidates, number_of(get_ascii(kIdList, s, "Timestamp")), s);
        }
        v.stamp = static_cast<uint64_t>(static_cast<int64_t>(number_of(get_ascii("general", 0, "KIVSyncTimestamp"))));
        return v;
    }
    // The candidate list's rule: an empty pair takes the offer; in a full list an older one
    // replaces the newest (the first of equals).
    static void offer(gc_candidate (&list)[KIV_GC_LIST_SIZE], int32_t epoch, int32_t slot) {
        for (gc_candidate &pair : list)
            if (pair.slot == -1) {
                pair = {epoch, slot};
                return;
            }
        gc_candidate *newest = &list[0];
        for (gc_candidate &pair : list)
            if (pair.epoch > newest->epoch) newest = &pair;
        if (epoch < newest->epoch) *newest = {epoch, slot};
    }

    // How the view is brought up to date now, without the clean-up of a guard, so that it
    // can be held against a build of the same store.
    static kiv::ViewUpdate bring_up_to_date() {
        kiv::ViewLock view;
        return kiv::bring_view_up_to_date();
    }
    // Runs `change` with the store closed by every process: this one's library and handle,
    // and the peers (stopped first, started again after).
    void with_store_closed(const std::function<void(const std::string &store)> &change) {
        const bool had_peers = !peers_.empty();
        peers_.clear();
        ASSERT_EQ(kiv_uninit(), 0);
        const std::string store = store_dir_;
        use_store_dir(store + "-aside");
        change(store);
        use_store_dir(store);
        ASSERT_EQ(kiv_init(), 0);
        if (had_peers) start_peers();
    }
    void start_peers() {
        for (int p = 0; p < 2; ++p) {
            peers_.push_back(std::make_unique<kivtest::Peer>("peer_updates"));
            ASSERT_TRUE(peers_.back()->running());
            ASSERT_EQ(peers_.back()->ask("init"), "status 0");
        }
    }
    // Commits of a field the view does not read, through this test's handle: `count` of them.
    void commit_unread_field(int count, int from) {
        for (int i = 0; i < count; ++i) set_int("DALHNotifyDTN", 0, "Index", from + i);
    }

    std::string shm_dir_;
    std::vector<std::unique_ptr<kivtest::Peer>> peers_;
};

std::string pool_mac(int n) {
    char text[18];
    std::snprintf(text, sizeof text, "02:D1:FF:00:00:%02X", n);
    return text;
}

// The devices that keep the table near the collection threshold: slots 60 to 239, so that
// the pool's devices take the lowest free slots below them.
constexpr int kResidentFirst = 60;
constexpr int kResidents = 184;

TEST_F(DifferentialTest, TheViewAlwaysEqualsTheStoresAfterARandomMix) {
    const char *seed_text = std::getenv("KIV_DIFF_SEED");
    const unsigned seed =
        seed_text ? static_cast<unsigned>(std::strtoul(seed_text, nullptr, 10)) : std::random_device{}();
    SCOPED_TRACE("KIV_DIFF_SEED=" + std::to_string(seed));
    std::mt19937 random(seed);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    constexpr int kPool = 40;
    const char *states[] = {"UP", "DOWN", "unknown", "down"};
    auto seed_residents = [&] {
        for (int s = kResidentFirst; s < kResidentFirst + kResidents; ++s) seed_device(s, mac_for(s));
    };

    seed_residents();
    start();
    start_peers();
    ASSERT_FALSE(HasFatalFailure());
    // A copy of the store as it is now, for the restores below.
    const std::string backup = dir_ + "/backup";
    with_store_closed([&](const std::string &store) {
        std::filesystem::copy(store, backup, std::filesystem::copy_options::recursive);
    });
    ASSERT_FALSE(HasFatalFailure());

    int skipped = 0, refreshed = 0, rebuilt = 0, collected = 0;
    for (int step = 0; step < 160; ++step) {
        const std::string mac = pool_mac(pick(kPool));
        const std::string state = states[pick(4)];
        kivtest::Peer &peer = *peers_[static_cast<std::size_t>(pick(2))];
        std::string what;
        switch (pick(19)) {
        case 0:
        case 1:
            what = "peer signature";
            peer.ask("sign " + mac + " host" + std::to_string(step) + " " + state + " 10.0.0." +
                     std::to_string(step % 200));
            break;
        case 2:
            what = "peer state";
            peer.ask("field " + mac + " 6 " + state);
            break;
        case 3:
            what = "peer removal";
            peer.ask("remove " + mac);
            break;
        case 4: {
            what = "local signature";
            device_signature_record record{};
            kivtest::put(record.device_mac, mac);
            kivtest::put(record.device_state, state);
            kivtest::put(record.device_ip, "10.1.0.1");
            update_device_signature(record, 20);
            break;
        }
        case 5:
            what = "local state";
            kiv_update_table_field(mac.c_str(), 6, state.c_str(), static_cast<int32_t>(state.size() + 1), 20);
            break;
        case 6:
            what = "local removal";
            kiv_remove_macaddress_entry(mac.c_str());
            break;
        case 7:
            what = "another handle's timestamp";
            set_ascii(kIdList, pick(kPool), "Timestamp", std::to_string(pick(5000)));
            break;
        case 8:
            what = "another handle's field the view does not read";
            set_ascii(kSig, pick(256), "DeviceHua", "h" + std::to_string(step));
            break;
        case 9:
            what = "a burst beyond the journal refresh";
            commit_unread_field(1100, step * 10000);
            break;
        case 10:
            what = "the candidate list written directly";
            gc_epochtime_array[pick(KIV_GC_LIST_SIZE)] = {pick(100), pick(256)};
            break;
        case 11:
            what = "mappingtablestatus written directly";
            mappingtablestatus = static_cast<uint8_t>(1 + pick(2));
            break;
        case 12:
            what = "a restart";
            kiv_uninit();
            ASSERT_EQ(kiv_init(), 0);
            break;
        case 13:
        case 14: {
            what = "a guarded call of this process (it collects when due)";
            kivtest::clear_logs();
            ASSERT_GE(get_total_kiv_entries_used(), 0);
            collected += kivtest::count_log_containing("Clean up sucessfully removed") > 0;
            break;
        }
        case 15: {
            what = "residents offline or back, through another handle";
            const int s = kResidentFirst + pick(kResidents);
            if (store_mac(s) == slottest::kZero) seed_device(s, mac_for(s));
            else set_enum(kSig, s, "Devicestate", pick(2) ? "DOWN" : "UP");
            break;
        }
        case 16:
            what = "a view field changed, then more changes than the journal keeps";
            seed_device(kResidentFirst + pick(kResidents), pool_mac(kPool + pick(100)), "DOWN", "7");
            commit_unread_field(Q7_CHANGE_KEEP + 100, step * 10000);
            break;
        case 17:
            what = "the copy of the store restored";
            with_store_closed([&](const std::string &store) {
                std::filesystem::remove_all(store);
                std::filesystem::copy(backup, store, std::filesystem::copy_options::recursive);
            });
            break;
        case 18:
            what = "the store made again at the same path";
            with_store_closed([&](const std::string &store) {
                std::filesystem::remove_all(store);
                std::filesystem::create_directory(store);
            });
            merge_already_done();
            set_ascii("general", 0, "KIVSyncTimestamp", "1700000000");
            seed_residents();
            break;
        }
        SCOPED_TRACE("step " + std::to_string(step) + ": " + what);
        ASSERT_FALSE(HasFatalFailure());
        kivtest::clear_logs();
        switch (bring_up_to_date()) {
        case kiv::ViewUpdate::Skipped: ++skipped; break;
        case kiv::ViewUpdate::Refreshed: ++refreshed; break;
        case kiv::ViewUpdate::Rebuilt: ++rebuilt; break;
        }
        ASSERT_EQ(View::held().differences(expected()), "");
        if (step % 16 == 15) {  // the model against a real full rebuild
            kiv::forget_clean_view();
            ASSERT_EQ(bring_up_to_date(), kiv::ViewUpdate::Rebuilt);
            ASSERT_EQ(View::held().differences(expected()), "") << "after a full rebuild";
        }
    }
    // Each way was taken: a random run that never refreshed proves nothing about it.
    EXPECT_GT(skipped, 0);
    EXPECT_GT(refreshed, 0);
    EXPECT_GT(rebuilt, 0);
    std::printf("skipped %d, refreshed %d, rebuilt %d, guarded calls that collected %d\n", skipped, refreshed, rebuilt,
                collected);
}

// Each way the journal cannot prove that it holds every change since the view was last
// brought up to date: the next call rebuilds in full (and says so), and its view is the
// store's. Each fixture also changes a slot the view reads, which a refresh that went on
// regardless would miss.
TEST_F(DifferentialTest, EachGapInTheJournalRebuildsInFull) {
    struct Case {
        const char *name;
        std::function<void()> change;
    };
    const std::string backup = dir_ + "/backup";
    const std::vector<Case> cases = {
        {"the journal dropped changes the view has not read",
         [&] {
             seed_device(30, pool_mac(30), "DOWN", "9");
             commit_unread_field(Q7_CHANGE_KEEP + 100, 0);
             std::size_t count = 0;
             uint64_t lost = 0;
             q7_change ignored[1];
             ASSERT_EQ(q7_change_read(store(), 1, ignored, 1, &count, &lost), Q7_OK);
             ASSERT_GT(lost, 0u) << "the journal kept everything: the fixture shows nothing";
         }},
        {"a copy of the store restored",
         [&] {
             with_store_closed([&](const std::string &store) {
                 std::filesystem::remove_all(store);
                 std::filesystem::copy(backup, store, std::filesystem::copy_options::recursive);
             });
         }},
        {"the store made again at the same path",
         [&] {
             with_store_closed([&](const std::string &store) {
                 std::filesystem::remove_all(store);
                 std::filesystem::create_directory(store);
             });
             merge_already_done();
             set_ascii("general", 0, "KIVSyncTimestamp", "1700000000");
             for (int s = 0; s < 4; ++s) seed_device(s, pool_mac(s));
         }},
        {"the exported candidate list written directly, beside another handle's commit",
         [&] {
             seed_device(31, pool_mac(31), "DOWN", "5");
             gc_epochtime_array[KIV_GC_LIST_SIZE - 1] = {1, 200};
         }},
        {"mappingtablestatus written directly, beside another handle's commit",
         [&] {
             seed_device(32, pool_mac(32), "DOWN", "6");
             mappingtablestatus = 2;
         }},
    };
    for (int s = 0; s < 20; ++s) seed_device(s, mac_for(s), s % 3 ? "UP" : "DOWN", std::to_string(100 + s));
    start();
    with_store_closed([&](const std::string &store) {
        std::filesystem::copy(store, backup, std::filesystem::copy_options::recursive);
    });
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(get_total_kiv_entries_used(), -16);
        kivtest::clear_logs();
        ASSERT_GE(get_total_kiv_entries_used(), 0);
        ASSERT_EQ(kivtest::count_log_containing("not rebuilt"), 1) << "settled before the change";
        seed_device(40, pool_mac(40));  // a slot the view reads, before the gap
        c.change();
        ASSERT_FALSE(HasFatalFailure());
        kivtest::clear_logs();
        ASSERT_GE(get_total_kiv_entries_used(), 0);
        EXPECT_EQ(kivtest::count_log_containing("KIV: Total InUse MAC Address Entries are :"), 1);
        EXPECT_EQ(kivtest::count_log_containing("View brought up to date"), 0);
        EXPECT_EQ(View::held().differences(expected()), "");
        kiv::forget_clean_view();
        ASSERT_EQ(bring_up_to_date(), kiv::ViewUpdate::Rebuilt);
        EXPECT_EQ(View::held().differences(expected()), "") << "a fresh full rebuild";
    }
}

// A RAM store put back from an older snapshot (q7_restore, with every process closed):
// the next call rebuilds in full, and its view is the snapshot's, not the one before.
TEST_F(DifferentialTest, ARestoredSnapshotRebuildsInFull) {
    if (shm_dir_.empty()) GTEST_SKIP() << "no /dev/shm to hold a RAM store";
    const std::string persist = dir_ + "/persist";
    setenv("Q7_PERSIST_DIR", persist.c_str(), 1);
    const std::string ram_store = store_dir_;
    use_store_dir(ram_store);  // the test's handle opens it as a RAM store
    for (int s = 0; s < 20; ++s) seed_device(s, mac_for(s), s % 3 ? "UP" : "DOWN", std::to_string(100 + s));
    start();
    ASSERT_GE(get_total_kiv_entries_used(), 0);
    ASSERT_EQ(q7_snapshot(store()), Q7_OK) << q7_last_error();
    std::filesystem::copy_file(persist + "/snapshot.mdb", dir_ + "/older.mdb");

    // Changes the view reads, brought in from the journal.
    seed_device(40, pool_mac(40));
    for (const char *table : {kSig, kIdList, kConnect}) set_mac_text(table, 4, "DeviceMAC", slottest::kZero);
    kivtest::clear_logs();
    ASSERT_GE(get_total_kiv_entries_used(), 0);
    ASSERT_EQ(kivtest::count_log_containing("View brought up to date"), 1);

    // Every process closes the store (its last close snapshots these changes); the older
    // snapshot is put back and restored.
    ASSERT_EQ(kiv_uninit(), 0);
    unsetenv("Q7_PERSIST_DIR");
    use_store_dir(ram_store + "-aside");
    std::filesystem::copy_file(dir_ + "/older.mdb", persist + "/snapshot.mdb",
                               std::filesystem::copy_options::overwrite_existing);
    setenv("Q7_PERSIST_DIR", persist.c_str(), 1);
    setenv("Q7_STORE_DIR", ram_store.c_str(), 1);
    ASSERT_EQ(q7_restore(), Q7_OK) << q7_last_error();
    use_store_dir(ram_store);
    ASSERT_EQ(store_mac(4), mac_for(4)) << "the restore put the older store back";
    ASSERT_EQ(kiv_init(), 0);

    kivtest::clear_logs();
    ASSERT_GE(get_total_kiv_entries_used(), 0);
    EXPECT_EQ(kivtest::count_log_containing("KIV: Total InUse MAC Address Entries are :"), 1);
    EXPECT_EQ(View::held().differences(expected()), "");
    EXPECT_EQ(kiv::mapping_table[4].MACData, mac_for(4));
    EXPECT_STREQ(kiv::mapping_table[40].MACData, slottest::kZero);
    ASSERT_EQ(kiv_uninit(), 0);
    unsetenv("Q7_PERSIST_DIR");
    use_store_dir(ram_store + "-aside");
}

}  // namespace
