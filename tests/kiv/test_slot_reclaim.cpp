// Slot reclamation: the slot reset, garbage collection of offline slots, the duplicate
// merge of the first start, and the candidate list they draw on.
#include <map>
#include <thread>
#include <vector>

#include "slot_fixture.h"

using namespace slottest;
using kivtest::count_log;

namespace {

// ---------------------------------------------------------------- slot reset

class SlotReset : public SlotTest {};

// Two devices are seeded so that slot 8 shows the reset stays within slot 7. The count drops from
// 2 to 1 inside the reset, yet both used bits remain set: until the caller clears bit 7, counter
// and bitmap disagree by one.
TEST_F(SlotReset, FreesTheSlotEverywhereButTheBitmaps) {
    seed_device(7, "AA:BB:CC:DD:EE:07", "UP", "123");
    seed_device(8, "AA:BB:CC:DD:EE:08", "DOWN", "124");
    merge_already_done();
    // A known old stamp makes the reset's own stamp recognisable. The stored value must change,
    // and the library's local copy must match it.
    set_ascii("general", 0, "KIVSyncTimestamp", "1000");
    start();

    EXPECT_EQ(kiv::reset_device_slot(7), 0);
    for (const char *table : {kSig, kIdList, kConnect}) EXPECT_EQ(store_mac(7, table), kZero) << table;
    EXPECT_EQ(get_enum(kSig, 7, "Devicestate"), "unknown");
    EXPECT_EQ(get_ascii(kIdList, 7, "Timestamp"), "");
    // A freed entry goes back to index 0, not to its own number, so the index alone does not tell
    // a free entry from the one for slot 0; the zero MAC does.
    EXPECT_EQ(kiv::mapping_table[7].index, 0);
    EXPECT_EQ(entry(7), kZero);
    EXPECT_EQ(kiv::total_entries, 1);
    std::string written = stamp();
    EXPECT_NE(written, "1000");
    EXPECT_EQ(kiv::local_sync_timestamp, std::stoull(written));
    EXPECT_EQ(used(), (std::set<int>{7, 8})) << "callers clear the bits themselves";
    EXPECT_EQ(store_mac(8), "AA:BB:CC:DD:EE:08");
}

// A reset whose store refuses some writes: every other field still goes back to its
// default, each refused field keeps its value, and the refusals of the records' fields are
// logged one by one in the order of the writes (the other MACs and the stamp never were).
TEST_F(SlotReset, UnderStoreFaultsEachRefusedFieldKeepsItsValueAndIsLoggedInOrder) {
    // One injected refusal. A null field stands for every field of the table, and the op "set"
    // covers the typed setters too: in the last case below it refuses both q7_set_mac and
    // q7_set_ascii. The row is not part of the struct; the loop works it out from the table.
    struct Fault {
        const char *op, *table, *field;
        int status;
    };
    // What one set of faults should lead to: the level 4 log lines in exact order, and the fields
    // that keep their seeded value. A field missing from `kept` is expected at its default.
    struct Case {
        const char *name;
        std::vector<Fault> faults;  // added in this order
        std::vector<std::string> logged;
        std::vector<std::pair<const char *, const char *>> kept;  // table, field
    };
    // In the first case the DeviceModel fault is added before the AllowOrBlock one, but the log
    // has them the other way round, because the log follows the reset's writes and the signature
    // record is written before the device list. In the last case the refused DeviceMAC shows up in
    // `kept` but not in `logged`; `kept` names only fields that the checks below read back.
    const std::vector<Case> cases = {
        {"two records' fields, the later one's rule first",
         {{"set_ascii", kIdList, "DeviceModel", Q7_E_INJECTED}, {"set_enum", kSig, "AllowOrBlock", Q7_E_STORE}},
         {"store error for Kivsignature[7].AllowOrBlock (injected fault)\n",
          "injected fault for q7_set_ascii on DeviceIdList[7].DeviceModel\n"},
         {{kSig, "AllowOrBlock"}, {kIdList, "DeviceModel"}}},
        {"the device list's MAC", {{"set_mac", kIdList, "DeviceMAC", Q7_E_INJECTED}}, {}, {{kIdList, "DeviceMAC"}}},
        {"the stamp, as a full store", {{"set", "general", "KIVSyncTimestamp", Q7_E_MAP_FULL}}, {}, {}},
        {"every write of the connection record",
         {{"set", kConnect, nullptr, Q7_E_INJECTED}},
         {"injected fault for q7_set_mac on ConnectDeviceinfo[7].ConnAPMac\n",
          "injected fault for q7_set_ascii on ConnectDeviceinfo[7].ConnSSID\n",
          "injected fault for q7_set_ascii on ConnectDeviceinfo[7].DeviceLinkRate\n",
          "injected fault for q7_set_ascii on ConnectDeviceinfo[7].DeviceSignalStrength\n",
          "injected fault for q7_set_ascii on ConnectDeviceinfo[7].DownloadBW\n",
          "injected fault for q7_set_ascii on ConnectDeviceinfo[7].UploadBW\n"},
         {{kConnect, "DeviceMAC"}, {kConnect, "ConnSSID"}}},
    };
    merge_already_done();
    start();
    // All cases reuse slot 7 in one running library, so each turn seeds again whatever the
    // previous reset cleared or a fault left behind.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        seed_device(7, "AA:BB:CC:DD:EE:07", "UP", "123");
        set_enum(kSig, 7, "AllowOrBlock", "block");
        set_ascii(kIdList, 7, "DeviceModel", "model");
        set_ascii(kConnect, 7, "ConnSSID", "net");
        set_ascii("general", 0, "KIVSyncTimestamp", "1000");
        // Read back through the same getters as the later checks, and before the faults go in, so
        // a kept field is compared with what the store really held.
        const std::map<std::string, std::string> before = {
            {"AllowOrBlock", get_enum(kSig, 7, "AllowOrBlock")},
            {"DeviceModel", get_ascii(kIdList, 7, "DeviceModel")},
            {"ConnSSID", get_ascii(kConnect, 7, "ConnSSID")},
        };
        for (const Fault &f : c.faults) {
            // The general table is addressed at row 0, the device tables at the slot under test. A
            // fault on the wrong row would not hit the reset's write.
            const int row = std::string(f.table) == "general" ? 0 : 7;
            inject_fault(f.op, f.table, row, f.field, f.status);
        }
        // Cleared after seeding, so that the lines collected below come from the reset alone.
        kivtest::clear_logs();

        // The result is 0 even when writes were refused. A caller learns of a refusal from the log
        // or from the store, not from the return value.
        EXPECT_EQ(kiv::reset_device_slot(7), 0);
        // Faults have to go before the checks and before the next case seeds slot 7, or that
        // seeding would be refused as well.
        q7test_clear_faults();

        std::vector<std::string> logged;
        for (const auto &line : kivtest::logs())
            if (line.level == 4) logged.push_back(line.text);
        EXPECT_EQ(logged, c.logged);
        // Both sides are compared as std::string, because comparing two const char pointers would
        // compare addresses, not text.
        const auto kept = [&](const char *table, const char *field) {
            for (const auto &[t, f] : c.kept)
                if (std::string(t) == table && std::string(f) == field) return true;
            return false;
        };
        // No case refuses the signature record's MAC, so it is expected to be zero without asking
        // `kept`.
        EXPECT_EQ(store_mac(7, kSig), kZero);
        for (const char *table : {kIdList, kConnect})
            EXPECT_EQ(store_mac(7, table), kept(table, "DeviceMAC") ? "AA:BB:CC:DD:EE:07" : kZero) << table;
        EXPECT_EQ(get_enum(kSig, 7, "AllowOrBlock"), kept(kSig, "AllowOrBlock") ? before.at("AllowOrBlock") : "allow");
        EXPECT_EQ(get_ascii(kIdList, 7, "DeviceModel"), kept(kIdList, "DeviceModel") ? before.at("DeviceModel") : "");
        EXPECT_EQ(get_ascii(kConnect, 7, "ConnSSID"), kept(kConnect, "ConnSSID") ? before.at("ConnSSID") : "");
        EXPECT_EQ(get_enum(kSig, 7, "Devicestate"), "unknown");
        EXPECT_EQ(get_ascii(kIdList, 7, "Timestamp"), "");
        // The view forgets the device and takes the stamp the reset chose, stored or not.
        EXPECT_EQ(entry(7), kZero);
        // Looking at the first fault is enough, since the stamp case has just that one. There the
        // store stays at "1000" while the local stamp moves on, so the two differ after the reset;
        // in the other cases they must be equal.
        const bool stamp_refused = c.faults[0].table == std::string("general");
        if (stamp_refused) {
            EXPECT_EQ(stamp(), "1000");
            EXPECT_NE(kiv::local_sync_timestamp, 1000u);
        } else {
            EXPECT_EQ(kiv::local_sync_timestamp, std::stoull(stamp()));
        }
    }
}

// The valid slots are 0 to 255, so -1 and 256 are the nearest values outside. The set counter is
// cleared in each turn and must still be 0 after the call, which shows that the refusal comes
// before the first write.
TEST_F(SlotReset, SlotOutsideTheTableWritesNothing) {
    start();
    for (int32_t slot : {-1, 256, 1000}) {
        q7test_reset_counts();
        EXPECT_EQ(kiv::reset_device_slot(slot), -7) << slot;
        EXPECT_EQ(counts().sets, 0u) << slot;
    }
}

// ------------------------------------------------------- garbage collection

// The view of a full-enough table, set up directly: collection works on the view and
// writes only the slots it frees.
class Collection : public SlotTest {
protected:
    // The library starts on a store without devices and with the merge marked done, so the view is
    // empty and the helpers below can fill it to an exact count.
    void SetUp() override {
        SlotTest::SetUp();
        merge_already_done();
        start();
    }
    // Marks slots 0 to count - 1 as used in the view only. The 18 bytes copied are the 17
    // characters of the MAC and its terminating null. The counter is set along with the bits
    // because the tests expect both to fall together.
    void in_use(int count) {
        for (int s = 0; s < count; ++s) {
            kiv::set_slot_bit(kiv::used_slot_bitmap, s);
            std::string mac = mac_for(s);
            std::memcpy(kiv::mapping_table[s].MACData, mac.c_str(), 18);
        }
        kiv::total_entries = count;
    }
    // Only candidates need their device in the store: collection checks it there.
    void offline_slot(int slot, const char *timestamp) {
        // A candidate needs all three: the device in the store, its offline bit, and a pair in the
        // candidate list. The tests below leave out or change one of them at a time. The used bit
        // is not set here, so in_use() has to cover the slot first.
        seed_device(slot, mac_for(slot), "DOWN", timestamp);
        kiv::set_slot_bit(kiv::offline_slot_bitmap, slot);
        kiv::gc_list_offer(timestamp, slot);
    }
    bool listed(int slot) {
        for (auto pair : gc_list())
            if (pair.second == slot) return true;
        return false;
    }
};

// `result` is the number of slots freed, or a negative code when collection does not run; `freed`
// then stays empty.
struct CollectionCase {
    const char *name;
    int in_use;
    std::vector<int> offline;  // offered in this order, timestamps 1000 + position
    int32_t result;
    std::set<int> freed;
};

class CollectionCases : public Collection, public ::testing::WithParamInterface<CollectionCase> {};

// The loop visits each slot that was in use, not just the candidates, so a wrongly freed neighbour
// fails too. A freed slot must have lost its used bit, its offline bit, its view entry and its
// place in the candidate list.
TEST_P(CollectionCases, FreesListedOfflineSlots) {
    const CollectionCase &c = GetParam();
    in_use(c.in_use);
    for (size_t i = 0; i < c.offline.size(); ++i)
        offline_slot(c.offline[i], std::to_string(1000 + i).c_str());
    EXPECT_EQ(kiv::collect_garbage(), c.result);
    EXPECT_EQ(kiv::total_entries, c.in_use - static_cast<int>(c.freed.size()));
    for (int s = 0; s < c.in_use; ++s) {
        bool freed = c.freed.count(s) > 0;
        EXPECT_EQ(kiv::slot_bit(kiv::used_slot_bitmap, s), !freed) << s;
        EXPECT_EQ(entry(s), freed ? kZero : mac_for(s)) << s;
        if (freed) {
            EXPECT_FALSE(kiv::slot_bit(kiv::offline_slot_bitmap, s)) << s;
            EXPECT_FALSE(listed(s)) << s;
        }
    }
}

std::vector<int> slots_from(int first, int count) {
    std::vector<int> slots;
    for (int i = 0; i < count; ++i) slots.push_back(first + i);
    return slots;
}

// The threshold is 180 slots in use: 179 gives -6 although three candidates are waiting, and 180
// with a single candidate frees it. In the last case the stamps run from 1000 to 1014; the first
// ten fill the list, and 1010 to 1014 are newer than its newest, 1009, so they are not taken.
INSTANTIATE_TEST_SUITE_P(
    Gc, CollectionCases,
    ::testing::Values(
        CollectionCase{"BelowThreshold", 179, {10, 20, 30}, -6, {}},
        CollectionCase{"NoneOffline", 200, {}, -5, {}},
        CollectionCase{"ThreeOffline", 200, {10, 20, 30}, 3, {10, 20, 30}},
        CollectionCase{"AtThreshold", 180, {179}, 1, {179}},
        // Fifteen offered, the list keeps the ten oldest: offers 0 to 9.
        CollectionCase{"FifteenOfflineFreesTen", 200, slots_from(100, 15), 10,
                       {100, 101, 102, 103, 104, 105, 106, 107, 108, 109}}),
    [](const auto &info) { return std::string(info.param.name); });

// The stamps fall from 2000 to 1986. Slots 100 to 109 fill the list with 2000 to 1991; then 1990
// takes the place of 2000, 1989 that of 1999, and so on until 1986 replaces 1996. Slots 100 to 104
// have dropped out of the list and keep their place.
TEST_F(Collection, OldestOfManyGoFirst) {
    in_use(200);
    // Newest first; the full list then takes each older offer in place of its newest.
    for (int i = 0; i < 15; ++i) offline_slot(100 + i, std::to_string(2000 - i).c_str());
    EXPECT_EQ(kiv::collect_garbage(), 10);
    for (int s = 100; s < 115; ++s) EXPECT_EQ(kiv::slot_bit(kiv::used_slot_bitmap, s), s < 105) << s;
}

// Being freed takes both a listed pair and a set offline bit. Slot 10 has only the pair and slot
// 40 only the bit, so of the 200 slots just 20 and 30 go. Setting bit 40 also keeps the number of
// offline slots at three.
TEST_F(Collection, NeverFreesADeviceThatIsOnlineAgain) {
    in_use(200);
    offline_slot(10, "1");
    offline_slot(20, "2");
    offline_slot(30, "3");
    kiv::clear_slot_bit(kiv::offline_slot_bitmap, 10);  // came back online
    kiv::set_slot_bit(kiv::offline_slot_bitmap, 40);    // offline, not listed
    EXPECT_EQ(kiv::collect_garbage(), 2);
    EXPECT_TRUE(kiv::slot_bit(kiv::used_slot_bitmap, 10));
    EXPECT_EQ(entry(10), mac_for(10));
    EXPECT_TRUE(kiv::slot_bit(kiv::used_slot_bitmap, 40));
    EXPECT_EQ(kiv::total_entries, 198);
}

// The view is only as fresh as its last build: another process may have freed a listed
// slot, and given it to a new device, since.
TEST_F(Collection, NeverFreesASlotTheStoreGaveAway) {
    // Slots 10, 20 and 30 look alike in the view; only the MAC in the store's signature record
    // tells them apart. Slot 20 now holds the zero MAC and slot 30 a different one, so neither
    // matches its view entry and the count falls by one, from 200 to 199.
    in_use(200);
    offline_slot(10, "1");
    offline_slot(20, "2");
    offline_slot(30, "3");
    set_mac_text(kSig, 20, "DeviceMAC", kZero);                // freed elsewhere
    set_mac_text(kSig, 30, "DeviceMAC", "AA:BB:CC:DD:EE:30");  // and reassigned
    EXPECT_EQ(kiv::collect_garbage(), 1);
    EXPECT_EQ(store_mac(10), kZero);
    EXPECT_EQ(store_mac(30), "AA:BB:CC:DD:EE:30");
    EXPECT_EQ(kiv::total_entries, 199);
}

TEST_F(Collection, NeverFreesOneSlotTwice) {
    in_use(200);
    offline_slot(10, "1");
    offline_slot(10, "2");  // offered twice: two pairs
    offline_slot(20, "3");
    // With only slots 10 and 20 offline there would be two turns, and the second pair of slot 10
    // might not be reached. The third offline bit gives that pair its turn, which must not free
    // the slot or lower the count again.
    kiv::set_slot_bit(kiv::offline_slot_bitmap, 30);  // three offline: three turns
    EXPECT_EQ(gc_list()[1], std::make_pair(2, 10));
    EXPECT_EQ(kiv::collect_garbage(), 2);
    EXPECT_EQ(kiv::total_entries, 198) << "one less per freed slot";
    EXPECT_FALSE(listed(10));
}

// How the ten slots are split between the threads is left open; only the sum is fixed. Comparing
// the counter with the bits counted in the bitmap catches a double free: clearing a bit twice
// changes nothing, but lowering the counter twice would leave it below 210.
TEST_F(Collection, TwoCollectorsAtOnceFreeEachSlotOnce) {
    in_use(220);
    for (int i = 0; i < 10; ++i) offline_slot(150 + i, std::to_string(i).c_str());
    int32_t freed[2] = {};
    std::thread first([&] { freed[0] = kiv::collect_garbage(); });
    std::thread second([&] { freed[1] = kiv::collect_garbage(); });
    first.join();
    second.join();
    EXPECT_EQ(freed[0] + freed[1], 10);
    EXPECT_EQ(kiv::total_entries, 210);
    EXPECT_EQ(kiv::count_used_slots(), 210);
}

// Start-up collects when the store it finds is full enough.
TEST_F(SlotTest, StartUpCollectsTheOldestOfflineDevices) {
    // All 200 slots are taken, which is above the threshold. Slots 100 to 114 then get stamps from
    // 5000 down to 4986, so the ten oldest are slots 105 to 114 and 190 devices remain, in the
    // store as well as in the view.
    seed_slots(range(0, 199));
    for (int i = 0; i < 15; ++i) seed_device(100 + i, mac_for(100 + i), "DOWN", std::to_string(5000 - i));
    merge_already_done();
    start();
    EXPECT_EQ(count_log(1, "KIV:KIV Clean up sucessfully removed 10 entries \n"), 1);
    EXPECT_EQ(kiv::total_entries, 190);
    for (int s = 100; s < 115; ++s) EXPECT_EQ(store_mac(s) == kZero, s >= 105) << s;
    EXPECT_EQ(stored_devices(), 190);
}

// ------------------------------------------------------------ duplicate merge

struct OlderCase {
    const char *ta, *tb;
    int32_t freed;  // 'a' or 'b'
};

TEST_F(SlotTest, OlderOfTwoDuplicatesIsFreed) {
    // Slot `a` goes only if its stamp is strictly older; on a tie, as with 150 and 150, `b` goes.
    // Empty text and "abc" count as 0 and so lose to 5 and 1. The comparison is signed, which
    // makes -3 older than 0.
    const OlderCase cases[] = {{"100", "200", 'a'}, {"200", "100", 'b'}, {"150", "150", 'b'},
                               {"", "5", 'a'},      {"5", "", 'b'},      {"abc", "1", 'a'},
                               {"-3", "0", 'a'}};
    merge_already_done();
    start();
    // Each case takes a fresh pair, 10 and 11, then 12 and 13, and so on. The survivors of earlier
    // cases stay in the store with the same MAC, so the call has to judge only the two slots it is
    // given.
    int a = 10;
    for (const OlderCase &c : cases) {
        int b = a + 1;
        seed_device(a, "AA:BB:CC:DD:EE:01", "UP", c.ta);
        seed_device(b, "AA:BB:CC:DD:EE:01", "UP", c.tb);
        kiv::set_slot_bit(kiv::used_slot_bitmap, a);
        kiv::set_slot_bit(kiv::used_slot_bitmap, b);
        kiv::set_slot_bit(kiv::offline_slot_bitmap, a);
        kiv::set_slot_bit(kiv::offline_slot_bitmap, b);
        int expected = c.freed == 'a' ? a : b, kept = c.freed == 'a' ? b : a;
        EXPECT_EQ(kiv::drop_older_duplicate(a, b), expected) << c.ta << " vs " << c.tb;
        EXPECT_EQ(store_mac(expected), kZero);
        EXPECT_EQ(store_mac(kept), "AA:BB:CC:DD:EE:01");
        EXPECT_FALSE(kiv::slot_bit(kiv::used_slot_bitmap, expected));
        EXPECT_FALSE(kiv::slot_bit(kiv::offline_slot_bitmap, expected));
        EXPECT_TRUE(kiv::slot_bit(kiv::used_slot_bitmap, kept));
        a += 2;
    }
    // Either argument outside 0 to 255 is enough for a refusal with -2.
    EXPECT_EQ(kiv::drop_older_duplicate(-1, 3), -2);
    EXPECT_EQ(kiv::drop_older_duplicate(3, 256), -2);
}

struct MergeCase {
    const char *name;
    std::vector<std::pair<int, std::string>> copies;  // slot and timestamp of one MAC
    int survivor;
};

class DuplicateMerge : public SlotTest, public ::testing::WithParamInterface<MergeCase> {};

// "MappingComplete" at "init": the first start merges, and ends at "done".
TEST_P(DuplicateMerge, OnlyTheNewestCopyStays) {
    const MergeCase &c = GetParam();
    // The bystanders share 32-bit bitmap words with the copies: 1 and 6 lie in the first word next
    // to slots such as 5 and 9, 71 lies beside 70, and 250 beside 255. Clearing more than the one
    // bit of a freed copy would show up here.
    const std::set<int> others{1, 6, 71, 250};
    seed_slots(others);
    for (const auto &[slot, timestamp] : c.copies) seed_device(slot, "AA:BB:CC:DD:EE:99", "UP", timestamp);
    set_enum("kivgeneral", 0, "MappingComplete", "init");
    start();
    EXPECT_EQ(get_enum("kivgeneral", 0, "MappingComplete"), "done");
    for (const auto &[slot, timestamp] : c.copies)
        EXPECT_EQ(store_mac(slot), slot == c.survivor ? "AA:BB:CC:DD:EE:99" : kZero) << slot;
    // Whatever the number of copies, five devices remain: the four bystanders and the survivor.
    // With four copies the table starts at eight and loses three.
    std::set<int> expected = others;
    expected.insert(c.survivor);
    EXPECT_EQ(used(), expected);
    EXPECT_EQ(kiv::total_entries, static_cast<int>(expected.size())) << "one less per freed copy";
    EXPECT_EQ(stored_devices(), static_cast<int>(expected.size()));
    char mac[18] = "AA:BB:CC:DD:EE:99";
    EXPECT_EQ(check_macaddress_entry(mac), c.survivor);
}

// The newest copy is placed in the lowest, middle and highest slot in turn, so the merge cannot
// pass by simply keeping the first or last one it meets. With three copies the survivor of one
// comparison must go on to face the next: 70 beats 5 and then 200.
INSTANTIATE_TEST_SUITE_P(
    Merge, DuplicateMerge,
    ::testing::Values(MergeCase{"OlderInLowerSlot", {{5, "100"}, {70, "200"}}, 70},
                      MergeCase{"OlderInHigherSlot", {{5, "200"}, {70, "100"}}, 5},
                      MergeCase{"SameWord", {{3, "500"}, {9, "100"}}, 3},
                      MergeCase{"ThreeCopies", {{5, "100"}, {70, "300"}, {200, "200"}}, 70},
                      MergeCase{"ThreeCopiesNewestLast", {{5, "100"}, {70, "200"}, {200, "300"}}, 200},
                      MergeCase{"FourCopies", {{2, "4"}, {40, "1"}, {90, "3"}, {255, "2"}}, 2}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(SlotTest, MergeWithoutTheUsedBitmapGivesUp) {
    merge_already_done();
    start();
    EXPECT_EQ(kiv::remove_duplicate_entries(), 0) << "nothing in use";
    // A count of 1 gets the call past the early return for an empty table, so that it reaches the
    // enquiry for the used bitmap, which then refuses.
    kiv::total_entries = 1;
    kiv::library_initialised = 0;  // the enquiry refuses
    EXPECT_EQ(kiv::remove_duplicate_entries(), 1);
    // Restored so that the fixture's teardown finds the library initialised again.
    kiv::library_initialised = 1;
}

// ----------------------------------------------------------- candidate list

struct OfferCase {
    const char *name;
    std::vector<std::pair<const char *, int>> offers;  // timestamp text, slot
    std::vector<std::pair<int, int>> expected;          // epoch, slot of the 10 pairs
};

// The position in the list doubles as the slot number, so an expected pair shows at once which
// offer it came from: the fourth stamp belongs to slot 3.
std::vector<std::pair<const char *, int>> ten_offers(std::vector<const char *> stamps) {
    std::vector<std::pair<const char *, int>> offers;
    for (size_t i = 0; i < stamps.size(); ++i) offers.emplace_back(stamps[i], static_cast<int>(i));
    return offers;
}

std::vector<std::pair<const char *, int>> plus(std::vector<std::pair<const char *, int>> offers,
                                               const char *stamp, int slot) {
    offers.emplace_back(stamp, slot);
    return offers;
}

const std::vector<const char *> kOneToTen{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"};
const std::vector<std::pair<int, int>> kOneToTenPairs{{1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 4},
                                                      {6, 5}, {7, 6}, {8, 7}, {9, 8}, {10, 9}};

// Takes the pairs by value and returns the changed copy, so calls can be nested and the shared
// constants stay as they are.
std::vector<std::pair<int, int>> with(std::vector<std::pair<int, int>> pairs, size_t at,
                                      std::pair<int, int> pair) {
    pairs[at] = pair;
    return pairs;
}

// The candidate list is global, so the library state is reset on both sides of each case. No store
// is involved: the list is exercised in memory alone.
class CandidateList : public ::testing::TestWithParam<OfferCase> {
protected:
    void SetUp() override { kivtest::reset_library_state(); }
    void TearDown() override { kivtest::reset_library_state(); }
};

TEST_P(CandidateList, Offers) {
    const OfferCase &c = GetParam();
    kiv::init_gc_list();
    // An offer returns 0 whether it was taken or not, so only the list itself tells the
    // difference.
    for (const auto &[stamp, slot] : c.offers) EXPECT_EQ(kiv::gc_list_offer(stamp, slot), 0);
    EXPECT_EQ(gc_list(), c.expected);
}

// An empty pair is -1 in both halves, which keeps it distinct from an offer with an empty stamp,
// stored as epoch 0 with a real slot.
const std::vector<std::pair<int, int>> kEmptyPairs(10, {-1, -1});

// Pairs stay where they were put and are not sorted: 50 remains ahead of 10. Once all ten are
// taken, an offer must be strictly older than the newest pair to replace it, so 10 against 10 and
// 0 against 0 change nothing. With 9 at positions 1 and 3, the offer of 0 lands at position 1.
INSTANTIATE_TEST_SUITE_P(
    Gc, CandidateList,
    ::testing::Values(
        OfferCase{"Empty", {}, kEmptyPairs},
        OfferCase{"FirstOffersInOrder", {{"50", 7}, {"10", 3}, {"", 9}},
                  with(with(with(kEmptyPairs, 0, {50, 7}), 1, {10, 3}), 2, {0, 9})},
        OfferCase{"TenFillTheList", ten_offers(kOneToTen), kOneToTenPairs},
        OfferCase{"OlderReplacesNewest", plus(ten_offers(kOneToTen), "5", 99),
                  with(kOneToTenPairs, 9, {5, 99})},
        OfferCase{"EqualToNewestChangesNothing", plus(ten_offers(kOneToTen), "10", 99), kOneToTenPairs},
        OfferCase{"NewerChangesNothing", plus(ten_offers(kOneToTen), "11", 99), kOneToTenPairs},
        OfferCase{"TiedNewestLowestPositionGoes",
                  plus(ten_offers({"7", "9", "3", "9", "1", "2", "4", "5", "6", "8"}), "0", 99),
                  {{7, 0}, {0, 99}, {3, 2}, {9, 3}, {1, 4}, {2, 5}, {4, 6}, {5, 7}, {6, 8}, {8, 9}}},
        OfferCase{"EmptyTextCountsAsZero", plus(ten_offers(kOneToTen), "", 99),
                  with(kOneToTenPairs, 9, {0, 99})},
        OfferCase{"EmptyTextAgainstAllZero",
                  plus(ten_offers({"", "", "", "", "", "", "", "", "", ""}), "", 99),
                  {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}, {0, 6}, {0, 7}, {0, 8}, {0, 9}}},
        OfferCase{"SameSlotTwiceTakesTwoPairs", {{"5", 4}, {"6", 4}},
                  with(with(kEmptyPairs, 0, {5, 4}), 1, {6, 4})}),
    [](const auto &info) { return std::string(info.param.name); });

// Forgetting slot 4 empties pairs 0 and 2 and leaves slot 8 at position 1: the list is not closed
// up, so empty pairs can lie between used ones and a reader must not stop at the first.
TEST(CandidateListForget, DropsEveryPairOfTheSlot) {
    kivtest::reset_library_state();
    kiv::init_gc_list();
    kiv::gc_list_offer("5", 4);
    kiv::gc_list_offer("6", 8);
    kiv::gc_list_offer("7", 4);
    kiv::gc_list_forget(4);
    auto list = gc_list();
    EXPECT_EQ(list[0], std::make_pair(-1, -1));
    EXPECT_EQ(list[1], std::make_pair(6, 8));
    EXPECT_EQ(list[2], std::make_pair(-1, -1));
    kiv::gc_list_offer("1", 9);  // the freed pair is the first empty one again
    EXPECT_EQ(gc_epochtime_array[0].slot, 9);
    kivtest::reset_library_state();
}

}  // namespace
