// The rebuild that a guard asks for is skipped only while it could change nothing: the
// store unchanged since the last clean rebuild, the view as that rebuild left it, the
// exported variables it writes as it left them. Every cause of change makes the next
// call rebuild, and after every step the view is the one a full rebuild gives.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "slot_fixture.h"

namespace {

using slottest::kConnect;
using slottest::kIdList;
using slottest::kSig;

const std::string kBuilt = "KIV: Total InUse MAC Address Entries are :";
const std::string kSkipped = "KIV: Store and view unchanged since the last rebuild: not rebuilt\n";
const std::string kRefreshed = "KIV: View brought up to date from ";

enum class Outcome { Rebuilt, Refreshed, Skipped };
const char *name_of(Outcome o) {
    return o == Outcome::Rebuilt ? "rebuilt" : o == Outcome::Refreshed ? "refreshed" : "skipped";
}

// Everything a rebuild leaves in this process.
struct ViewCopy {
    kiv::MappingEntry table[KIV_MAX_SLOTS];
    uint32_t used[KIV_BITMAP_WORDS];
    uint32_t offline[KIV_BITMAP_WORDS];
    int32_t total;
    gc_candidate candidates[KIV_GC_LIST_SIZE];
    uint8_t status;
    uint64_t stamp;

    static ViewCopy now() {
        ViewCopy v{};
        std::memcpy(v.table, kiv::mapping_table, sizeof v.table);
        std::memcpy(v.used, kiv::used_slot_bitmap, sizeof v.used);
        std::memcpy(v.offline, kiv::offline_slot_bitmap, sizeof v.offline);
        v.total = kiv::total_entries;
        std::memcpy(v.candidates, gc_epochtime_array, sizeof v.candidates);
        v.status = mappingtablestatus;
        v.stamp = kiv::local_sync_timestamp;
        return v;
    }
    // What differs from `other`, one line per part; empty when the two are equal.
    std::string differences(const ViewCopy &other) const {
        std::string out;
        for (int s = 0; s < KIV_MAX_SLOTS; ++s)
            if (table[s].index != other.table[s].index || std::strcmp(table[s].MACData, other.table[s].MACData) != 0)
                out += "entry " + std::to_string(s) + ": " + table[s].MACData + " / " + other.table[s].MACData + "\n";
        if (std::memcmp(used, other.used, sizeof used) != 0) out += "used bitmap\n";
        if (std::memcmp(offline, other.offline, sizeof offline) != 0) out += "offline bitmap\n";
        if (total != other.total) out += "count " + std::to_string(total) + " / " + std::to_string(other.total) + "\n";
        if (std::memcmp(candidates, other.candidates, sizeof candidates) != 0) out += "candidate list\n";
        if (status != other.status) out += "mappingtablestatus\n";
        if (stamp != other.stamp) out += "stamp copy\n";
        return out;
    }
};

class SkipTest : public slottest::SlotTest {
protected:
    void SetUp() override {
        SlotTest::SetUp();
        merge_already_done();
        // A stamp that is set: every guard asks for a rebuild (an empty one asks only once).
        set_ascii("general", 0, "KIVSyncTimestamp", "1700000000");
    }
    // One guarded call, and what it did to bring the view up to date (its trace line).
    Outcome guarded_call() {
        kivtest::clear_logs();
        EXPECT_GE(get_total_kiv_entries_used(), 0);
        // A build that stopped midway says so instead of giving its count.
        const bool built = kivtest::count_log_containing(kBuilt) > 0 ||
                           kivtest::count_log(4, "KIV: MAC Address not present at this index\n") > 0;
        const bool refreshed = kivtest::count_log_containing(kRefreshed) > 0;
        const bool skipped = kivtest::count_log(1, kSkipped) == 1;
        EXPECT_EQ(built + refreshed + skipped, 1) << "one of a rebuild, a refresh, a skip";
        return built ? Outcome::Rebuilt : refreshed ? Outcome::Refreshed : Outcome::Skipped;
    }
    bool guarded_call_rebuilt() { return guarded_call() == Outcome::Rebuilt; }
    // The view this process holds against the one a full rebuild makes of the store now.
    std::string differences_from_full_rebuild() {
        const ViewCopy held = ViewCopy::now();
        kiv::forget_clean_view();
        EXPECT_EQ(kiv::sync_global_data(), 0);
        return held.differences(ViewCopy::now());
    }
};

TEST_F(SkipTest, NothingChangedNothingRebuiltAndTheStoreIsHardlyRead) {
    seed_slots(slottest::range(0, 170));
    seed_device(201, mac_for(201), "DOWN", "17");
    start();
    EXPECT_STREQ(name_of(guarded_call()), "skipped") << "the first after start-up: its build stands";
    for (int call = 0; call < 3; ++call) {
        q7test_reset_counts();
        EXPECT_FALSE(guarded_call_rebuilt());
        EXPECT_LE(counts().gets, 1u) << "the stamp, not 800 fields";
        EXPECT_EQ(counts().sets, 0u);
    }
    EXPECT_EQ(get_total_kiv_entries_used(), 172);
    EXPECT_EQ(differences_from_full_rebuild(), "");
}

// A reader polling an unchanged store, the way kivctl, kivweb or a bridge read: after the
// first call brought the view up to date, no rebuild and no store write, however often.
// Each poll also opens a handle of its own beside the library's and reads the evidence
// through it, as the tools' list does: no open, read or close commits anything either.
TEST_F(SkipTest, AReaderOfAnUnchangedStoreNeitherRebuildsNorWrites) {
    seed_slots(slottest::range(0, 99));
    start();
    EXPECT_STREQ(name_of(guarded_call()), "skipped") << "the first after start-up: its build stands";
    std::vector<kiv_device_entry> entries(256);
    kivtest::clear_logs();
    q7test_reset_counts();
    q7_handle *watcher = q7_init_ex(Q7_OPEN_EXISTING);
    ASSERT_NE(watcher, nullptr) << q7_last_error();
    q7_change_token before{}, after{};
    ASSERT_EQ(q7_change_token_get(watcher, &before), Q7_OK);
    for (int poll = 0; poll < 5; ++poll) {
        EXPECT_EQ(kiv_read_device_list(entries.data(), 256), 100);
        q7_handle *evidence = q7_init_ex(Q7_OPEN_EXISTING);
        ASSERT_NE(evidence, nullptr) << q7_last_error();
        for (int listed = 0; listed < 100; ++listed) {
            char hostname[65] = {};
            EXPECT_EQ(
                q7_get_string(evidence, "KivEvidence", entries[listed].slot, "DhcpHostname", hostname, sizeof hostname),
                Q7_OK);
        }
        q7_destroy(evidence);
        device_info record{};
        EXPECT_EQ(get_device_info_at_index(&record, poll), 0);
        char mac[18] = {};
        std::memcpy(mac, mac_for(poll).c_str(), 17);
        EXPECT_EQ(check_macaddress_entry(mac), poll);
        uint32_t bitmap[KIV_BITMAP_WORDS] = {};
        EXPECT_EQ(kiv_device_state_info(bitmap, KIV_BITMAP_WORDS, 1), 100);
    }
    EXPECT_EQ(counts().sets, 0u);
    ASSERT_EQ(q7_change_token_get(watcher, &after), Q7_OK);
    EXPECT_EQ(after.store, before.store);
    EXPECT_EQ(after.commit, before.commit) << "no commit of any kind";
    q7_destroy(watcher);
    EXPECT_EQ(kivtest::count_log_containing(kBuilt), 0);
    EXPECT_EQ(kivtest::count_log_containing(kRefreshed), 0);
    EXPECT_GE(kivtest::count_log(1, kSkipped), 20);
}

// Each way the view or the store can change, and each rebuild that did not end clean:
// the next call rebuilds (in full, or from the journal for another process's commits),
// and its view is a full rebuild's.
TEST_F(SkipTest, EveryCauseOfChangeRebuilds) {
    struct Case {
        const char *name;
        Outcome expected;  // how the next call brings the view up to date
        std::function<void()> change;
    };
    const std::vector<Case> cases = {
        {"a commit through another handle, of a field the view does not read", Outcome::Refreshed,
         [this] { set_ascii(kSig, 3, "DeviceHua", "hua"); }},
        {"a device another process assigned", Outcome::Refreshed, [this] { seed_device(50, mac_for(50)); }},
        {"a device another process freed", Outcome::Refreshed,
         [this] {
             for (const char *table : {kSig, kIdList, kConnect}) set_mac_text(table, 4, "DeviceMAC", slottest::kZero);
         }},
        {"a slot another process left with MACs that disagree", Outcome::Rebuilt,
         [this] { set_mac_text(kConnect, 6, "DeviceMAC", slottest::kZero); }},
        {"an offline device's timestamp changed by another process", Outcome::Refreshed,
         [this] { set_ascii(kIdList, 9, "Timestamp", "41"); }},
        {"the stamp written by another process", Outcome::Refreshed,
         [this] { set_ascii("general", 0, "KIVSyncTimestamp", "1700000099"); }},
        {"more changes than a refresh reads", Outcome::Rebuilt,
         [this] {
             for (int i = 0; i < 1100; ++i) set_int("DALHNotifyDTN", 0, "Index", 1000 + i);
         }},
        {"a state another process changed", Outcome::Refreshed, [this] { set_enum(kSig, 5, "Devicestate", "DOWN"); }},
        {"the candidate list written directly", Outcome::Rebuilt,
         [] {
             gc_epochtime_array[3] = {12, 7};
         }},
        {"a candidate's epoch written directly", Outcome::Rebuilt, [] { gc_epochtime_array[0].epoch += 1; }},
        {"mappingtablestatus written directly", Outcome::Rebuilt, [] { mappingtablestatus = 2; }},
        {"an offline bit set in this process", Outcome::Refreshed,
         [] { kiv::set_slot_bit(kiv::offline_slot_bitmap, 2); }},
        {"a used bit cleared in this process", Outcome::Refreshed,
         [] { kiv::clear_slot_bit(kiv::used_slot_bitmap, 1); }},
        {"a candidate offered in this process", Outcome::Refreshed, [] { kiv::gc_list_offer("5", 1); }},
        {"a candidate forgotten in this process", Outcome::Refreshed, [] { kiv::gc_list_forget(9); }},
        {"a count changed in this process", Outcome::Refreshed, [] { kiv::count_slot_freed(); }},
        {"an entry assigned in this process", Outcome::Refreshed,
         [] {
             char mac[18] = "02:00:00:00:00:3C";
             EXPECT_GE(check_update_mapping_table(mac, 0), 0);
         }},
        {"a build that stopped midway", Outcome::Rebuilt,
         [this] {
             kiv::forget_clean_view();  // the next call rebuilds in full...
             inject_fault("get_mac", kSig, 30, "DeviceMAC", Q7_E_INJECTED, 0, 1);
             EXPECT_TRUE(guarded_call_rebuilt());  // ...and stops at slot 30
         }},
        {"a commit while the view had changed in this process too", Outcome::Refreshed,
         [this] {
             set_enum(kSig, 7, "Devicestate", "DOWN");
             kiv::gc_list_forget(9);
         }},
        {"a shut-down and start-up (whose build stands for the first guard's)", Outcome::Skipped,
         [] {
             EXPECT_EQ(kiv_uninit(), 0);
             EXPECT_EQ(kiv_init(), 0);
         }},
    };
    seed_slots(slottest::range(0, 20));
    seed_device(9, mac_for(9), "DOWN", "40");
    start();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        guarded_call();
        ASSERT_EQ(guarded_call(), Outcome::Skipped) << "settled before the change";
        c.change();
        EXPECT_STREQ(name_of(guarded_call()), name_of(c.expected));
        EXPECT_EQ(differences_from_full_rebuild(), "");
    }
}

// After this process's own calls changed the view (an assignment, a state, a removal, a
// collection), the view is brought up to date reading again only the slots they touched:
// no full rebuild, in the call's own guards or in the next call's, and each refresh reads a
// handful of slots (a full rebuild reads all 256, three MACs each).
TEST_F(SkipTest, ThisProcesssOwnChangesAreRefreshedInProportion) {
    struct Case {
        const char *name;
        std::function<void()> call;
    };
    const std::vector<Case> cases = {
        {"a new device's signature",
         [] {
             device_signature_record record{};
             kivtest::put(record.device_mac, "02:AB:00:00:00:01");
             kivtest::put(record.device_state, "UP");
             kivtest::put(record.device_ip, "10.0.0.9");
             EXPECT_EQ(update_device_signature(record, 20), 0);
         }},
        {"a device gone offline",
         [this] { EXPECT_EQ(kiv_update_table_field(mac_for(3).c_str(), 6, "DOWN", 5, 20), 0); }},
        {"a removal", [this] { EXPECT_EQ(kiv_remove_macaddress_entry(mac_for(3).c_str()), 0); }},
        {"a collection of the offline devices",
         [this] {
             const int before = stored_devices();
             EXPECT_GE(get_total_kiv_entries_used(), 0);
             EXPECT_EQ(stored_devices(), before - 10) << "ten collected";
         }},
    };
    seed_slots(slottest::range(0, 19));
    start();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name).find("collection") != std::string::npos) {
            // Offline devices enough for a collection, read in before it.
            for (int s = 20; s < 185; ++s) seed_device(s, mac_for(s), s < 30 ? "DOWN" : "UP", std::to_string(s));
            for (int s = 0; s < 20; ++s) set_enum(kSig, s, "Devicestate", "UP");
            kiv::forget_clean_view();
            kiv::ViewLock view;
            EXPECT_EQ(kiv::bring_view_up_to_date(), kiv::ViewUpdate::Rebuilt);
        } else {
            guarded_call();
        }
        kivtest::clear_logs();
        c.call();
        EXPECT_GE(get_total_kiv_entries_used(), 0);
        EXPECT_EQ(kivtest::count_log_containing(kBuilt), 0) << "no full rebuild";
        int refreshes = 0;
        for (const kivtest::LogLine &line : kivtest::logs()) {
            const std::size_t at = line.text.find("changes of the store, ");
            if (at == std::string::npos) continue;
            ++refreshes;
            EXPECT_LE(std::atoi(line.text.c_str() + at + 22), 11) << line.text;
        }
        EXPECT_GE(refreshes, 1);
        EXPECT_EQ(differences_from_full_rebuild(), "");
    }
}

// A slot whose three MACs disagree is repaired by the rebuild; while the store refuses
// the repair, every call rebuilds (and tries again).
TEST_F(SkipTest, ARefusedRepairRebuildsUntilTheRepairIsMade) {
    seed_slots(slottest::range(0, 5));
    start();
    set_mac_text(kIdList, 2, "DeviceMAC", slottest::kZero);
    inject_fault("set_mac", kIdList, 2, "DeviceMAC");
    for (int call = 0; call < 3; ++call) EXPECT_TRUE(guarded_call_rebuilt()) << call;
    q7test_clear_faults();
    EXPECT_TRUE(guarded_call_rebuilt());  // repairs
    EXPECT_EQ(store_mac(2, kIdList), mac_for(2));
    EXPECT_TRUE(guarded_call_rebuilt());  // checks the repair, finds all agreeing
    EXPECT_FALSE(guarded_call_rebuilt());
    EXPECT_EQ(store_mac(2, kConnect), mac_for(2));
}

// A rebuild that collected (or tried to) is never skipped by: collection is due again, and
// the next rebuild collects the next candidates, as it always has.
TEST_F(SkipTest, ARebuildThatCollectsIsNeverSkippedBy) {
    seed_slots(slottest::range(0, 199));
    for (int s = 100; s < 125; ++s) seed_device(s, mac_for(s), "DOWN", std::to_string(1000 + s));
    start();  // start-up collects the oldest ten
    EXPECT_EQ(stored_devices(), 190);
    // The first after start-up reads again from the journal what start-up's collection freed.
    EXPECT_STREQ(name_of(guarded_call()), "refreshed");
    EXPECT_EQ(stored_devices(), 180);
    inject_fault("set_mac", kSig, -1, "DeviceMAC");  // the next collection fails
    // What a collection freed, the next call reads again from the journal.
    EXPECT_STREQ(name_of(guarded_call()), "refreshed");
    EXPECT_STREQ(name_of(guarded_call()), "refreshed");
    EXPECT_EQ(stored_devices(), 180);
    q7test_clear_faults();
    EXPECT_STREQ(name_of(guarded_call()), "refreshed");  // frees what is left offline
    EXPECT_EQ(stored_devices(), 175) << "the five offline devices left";
    EXPECT_STREQ(name_of(guarded_call()), "refreshed") << "after a collection";
    EXPECT_STREQ(name_of(guarded_call()), "skipped") << "below the threshold: nothing due";
    EXPECT_EQ(differences_from_full_rebuild(), "");
}

// A removal's own guard after the free brings the view up to date: the next call skips,
// and its view is a full rebuild's.
TEST_F(SkipTest, ARemovalLeavesTheViewAFullRebuildGives) {
    seed_slots(slottest::range(0, 20));
    seed_device(9, mac_for(9), "DOWN", "40");
    start();
    EXPECT_STREQ(name_of(guarded_call()), "skipped") << "the first after start-up: its build stands";
    EXPECT_EQ(kiv_remove_macaddress_entry(mac_for(9).c_str()), 0);
    EXPECT_FALSE(guarded_call_rebuilt());
    EXPECT_EQ(get_total_kiv_entries_used(), 20);
    EXPECT_EQ(differences_from_full_rebuild(), "");
}

// The detail update's own rebuild is skipped the same way, and its result is unchanged.
TEST_F(SkipTest, TheDetailUpdatesRebuildSkipsOnlyWhenNothingChanged) {
    seed_slots(slottest::range(0, 3));
    start();
    device_detail_record detail{};
    kivtest::put(detail.device_mac, mac_for(2));
    kivtest::put(detail.device_brand, "Brand");
    EXPECT_EQ(update_device_detail(detail, 20), 0);
    kivtest::clear_logs();
    EXPECT_EQ(update_device_detail(detail, 20), 0);  // the same details: no commit
    EXPECT_EQ(get_ascii(kIdList, 2, "DeviceBrand"), "Brand");
    EXPECT_EQ(differences_from_full_rebuild(), "");
}

}  // namespace

// Start-up's build makes the same checks as a guard's full rebuild, so it is the clean base
// the first guard starts from: that guard skips when nothing changed since, and reads what
// another process committed in between; a start-up build that found MACs to repair, or an
// exported status written since, is never started from.
TEST_F(SkipTest, TheFirstGuardAfterStartUpStartsFromItsBuild) {
    struct Case {
        const char *name;
        Outcome expected;
        std::function<void()> before_start, between;
    };
    const std::vector<Case> cases = {
        {"nothing changed", Outcome::Skipped, [] {}, [] {}},
        {"a device another process signed", Outcome::Refreshed, [] {},
         [this] {
             kivtest::Peer peer("peer_updates");
             ASSERT_TRUE(peer.running());
             ASSERT_EQ(peer.ask("init"), "status 0");
             EXPECT_EQ(peer.ask("sign " + mac_for(60) + " host60 UP 10.0.0.60"), "status 0");
         }},
        {"a device freed through another handle", Outcome::Refreshed, [] {},
         [this] {
             for (const char *table : {kSig, kIdList, kConnect}) set_mac_text(table, 4, "DeviceMAC", slottest::kZero);
         }},
        {"a slot left with MACs that disagree", Outcome::Rebuilt, [] {},
         [this] { set_mac_text(kConnect, 6, "DeviceMAC", slottest::kZero); }},
        {"mappingtablestatus written directly", Outcome::Rebuilt, [] {}, [] { mappingtablestatus = 2; }},
        {"start-up repaired MACs that disagreed", Outcome::Rebuilt,
         [this] { set_mac_text(kIdList, 7, "DeviceMAC", slottest::kZero); }, [] {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        seed_slots(slottest::range(0, 20));
        c.before_start();
        start();
        c.between();
        EXPECT_STREQ(name_of(guarded_call()), name_of(c.expected));
        EXPECT_EQ(differences_from_full_rebuild(), "");
        ASSERT_EQ(kiv_uninit(), 0);
    }
}
