// The mapping table: its build from the store, the lookups by MAC and by slot, the used
// bitmap enquiry and the count, and the atomic bitmap and counter updates.
#include <pthread.h>

#include <cstdlib>
#include <thread>

#include "slot_fixture.h"

using namespace slottest;
using kivtest::count_log;

namespace {

class TableBuild : public SlotTest {};

// A free entry still carries its own slot number as index, so the build has to fill in all 256
// entries even when no device is stored.
TEST_F(TableBuild, EmptyStoreGivesFreeEntriesAndNoBits) {
    start();
    EXPECT_EQ(kiv::total_entries, 0);
    EXPECT_TRUE(used().empty());
    for (int s = 0; s < 256; ++s) {
        EXPECT_EQ(kiv::mapping_table[s].index, s);
        EXPECT_EQ(entry(s), kZero);
    }
    EXPECT_EQ(count_log(1, "KIV: Total InUse MAC Address Entries are :0\n"), 1);
}

// Only the exact states DOWN and unknown count as offline; "down" in slot 100 does not, so that
// slot is not offered despite its timestamp. The offers come in slot order, not by age: slot 40
// with epoch 100 takes pair 0, then slot 77 takes pair 1, its empty timestamp read as 0.
TEST_F(TableBuild, MirrorsSlotsStatesAndOffersOfflineSlots) {
    seed_device(3, "aa:bb:cc:dd:ee:01", "UP");
    seed_device(40, "AA:BB:CC:DD:EE:02", "DOWN", "100");
    seed_device(77, "AA:BB:CC:DD:EE:03", "unknown", "");
    seed_device(100, "AA:BB:CC:DD:EE:04", "down", "50");  // letter case differs: online
    seed_device(200, "AA:BB:CC:DD:EE:05", "up");
    set_mac_text(kConnect, 40, "DeviceMAC", kZero);  // the build copies the owner's MAC
    merge_already_done();
    start();

    EXPECT_EQ(kiv::total_entries, 5);
    EXPECT_EQ(used(), (std::set<int>{3, 40, 77, 100, 200}));
    EXPECT_EQ(offline(), (std::set<int>{40, 77}));
    EXPECT_EQ(entry(3), "AA:BB:CC:DD:EE:01");  // upper case, whatever the store's case
    EXPECT_EQ(entry(4), kZero);
    EXPECT_EQ(store_mac(40, kConnect), "AA:BB:CC:DD:EE:02");
    auto list = gc_list();
    EXPECT_EQ(list[0], std::make_pair(100, 40));
    EXPECT_EQ(list[1], std::make_pair(0, 77));
    EXPECT_EQ(list[2], std::make_pair(-1, -1));
    EXPECT_EQ(count_log(1, "KIV: Total InUse MAC Address Entries are :5\n"), 1);
}

// A successful build returns the number of entries in use. The second build here runs without
// setting the count back to 0 first, so it would reach 512 if the counter did not stop at 256.
TEST_F(TableBuild, FullTableCountsToExactly256AndNoFurther) {
    seed_slots(range(0, 255));
    merge_already_done();
    start();
    EXPECT_EQ(kiv::total_entries, 256);
    EXPECT_EQ(used(), range(0, 255));
    // A build that starts from a count already at 256 does not pass it.
    EXPECT_EQ(create_mapping_table(), 256);
    EXPECT_EQ(kiv::total_entries, 256);
}

TEST_F(TableBuild, FailedMacReadStopsAtThatSlotAndLeavesTheTableUsable) {
    seed_slots({2, 9, 10, 30});
    merge_already_done();
    start();
    // Puts the view back to its state before a build: count 0, no bits, placeholder entries.
    // Otherwise the results of start() would hide how far the failing build got.
    kiv::total_entries = 0;
    kiv::clear_slot_bitmaps();
    init_mapping_table();
    kivtest::clear_logs();
    // Slot 10 fails with devices on both sides of it: 2 and 9 have to be in the table afterwards,
    // 30 must not be.
    inject_fault("get_mac", kSig, 10, "DeviceMAC");

    EXPECT_EQ(create_mapping_table(), -1);
    EXPECT_EQ(count_log(4, "KIV: MAC Address not present at this index\n"), 1);
    // The flag is 0 while a build runs and 1 otherwise. Left at 0 after a failure, it would have
    // each later build refused with -23.
    EXPECT_EQ(mappingtablestatus, 1);
    // pthread_mutex_trylock returns 0 only when it gets the lock, which then has to be released
    // again.
    EXPECT_EQ(pthread_mutex_trylock(&mutex1), 0) << "the build left mutex1 locked";
    pthread_mutex_unlock(&mutex1);
    // Slots 0 to 9 were built, so they hold a MAC or the all-zero text. From slot 10 on the
    // placeholders are untouched, the failed slot included.
    for (int s = 0; s < 10; ++s) EXPECT_EQ(entry(s), s == 2 || s == 9 ? mac_for(s) : kZero) << s;
    for (int s = 10; s < 256; ++s) EXPECT_EQ(entry(s), "ff:ff:ff:ff:ff:ff") << s;
    EXPECT_EQ(used(), (std::set<int>{2, 9}));
    EXPECT_EQ(kiv::total_entries, 2);
}

TEST_F(TableBuild, RefusedWhileAnotherBuildRuns) {
    seed_slots({1});
    merge_already_done();
    start();
    // The placeholders show whether the refused call wrote to the table: entry 1 would otherwise
    // hold the same MAC before and after.
    init_mapping_table();
    q7test_reset_counts();
    // Poses as a build in progress. The refused call has to leave the flag at 0, since it belongs
    // to the build that is running; the test itself puts it back at the end.
    mappingtablestatus = 0;
    EXPECT_EQ(create_mapping_table(), -23);
    EXPECT_EQ(mappingtablestatus, 0);
    EXPECT_EQ(counts().gets, 0u);
    EXPECT_EQ(entry(1), "ff:ff:ff:ff:ff:ff");
    mappingtablestatus = 1;
}

TEST_F(TableBuild, PlaceholdersMatchNothingUntilTheBuild) {
    seed_device(7, "AA:BB:CC:DD:EE:07");
    merge_already_done();
    start();
    // Keeps the lookups below from rebuilding the table, so they really meet the placeholders.
    freeze_view();
    init_mapping_table();
    // The lookup writes upper case into the caller's buffer, so each text is a copy that may be
    // changed. The placeholder is lower case and so does not match even its own text.
    for (std::string mac : {"AA:BB:CC:DD:EE:07", "ff:ff:ff:ff:ff:ff"})
        EXPECT_EQ(check_macaddress_entry(mac.data()), -1) << mac;
    create_mapping_table();
    char mac[18] = "AA:BB:CC:DD:EE:07";
    EXPECT_EQ(check_macaddress_entry(mac), 7);
}

TEST_F(TableBuild, PrintLogsEveryEntry) {
    seed_device(255, "AA:BB:CC:DD:EE:FF");
    merge_already_done();
    start();
    kivtest::clear_logs();
    EXPECT_EQ(print_mapping_table(), 0);
    // Two lines for each of the 256 entries, one for the index and one for the MAC.
    EXPECT_EQ(kivtest::logs().size(), 512u);
    EXPECT_EQ(count_log(1, "KIV:mapping_table[0].index:0\n"), 1);
    EXPECT_EQ(count_log(1, "KIV:mapping_table[0].MACData:00:00:00:00:00:00\n"), 1);
    EXPECT_EQ(count_log(1, "KIV:mapping_table[255].MACData:AA:BB:CC:DD:EE:FF\n"), 1);
}

// ------------------------------------------------------------------ lookups

class TableLookup : public SlotTest {
protected:
    // The library is not started here, because one test needs it uninitialised; the others call
    // start() themselves. Marking the merge as done lets both copies of the doubled MAC survive
    // the start.
    void SetUp() override {
        SlotTest::SetUp();
        seed_device(3, "AA:BB:CC:DD:EE:33");
        seed_device(40, "AA:BB:CC:DD:EE:33");  // the same MAC twice
        seed_device(255, "AA:BB:CC:DD:EE:FF");
        merge_already_done();
    }
};

TEST_F(TableLookup, ByMacUpperCasesTheBufferAndFindsTheLowestSlot) {
    start();
    char mac[18] = "aa:bb:cc:dd:ee:33";
    EXPECT_EQ(check_macaddress_entry(mac), 3);
    EXPECT_STREQ(mac, "AA:BB:CC:DD:EE:33");
    char unknown[18] = "AA:BB:CC:DD:EE:44";
    EXPECT_EQ(check_macaddress_entry(unknown), -1);
    char zero[18] = "00:00:00:00:00:00";
    EXPECT_EQ(check_macaddress_entry(zero), -1) << "free entries hold the all-zero text";
    EXPECT_EQ(check_macaddress_entry(nullptr), -1);
}

// Slot 3 lies in bitmap word 0 and slot 40 in word 1, so the copy in 40 is found, where
// check_macaddress_entry gives 3. The text is compared as it is passed in: lower case finds
// nothing and leaves the slot variable alone.
TEST_F(TableLookup, PreExistingFindsTheHighestWordInTheCallersCase) {
    start();
    int32_t slot = -1;
    EXPECT_EQ(kiv::check_mac_pre_existing("AA:BB:CC:DD:EE:33", &slot), 1);
    EXPECT_EQ(slot, 40);
    slot = -1;
    EXPECT_EQ(kiv::check_mac_pre_existing("aa:bb:cc:dd:ee:33", &slot), 0);
    EXPECT_EQ(slot, -1);
    kivtest::clear_logs();
    EXPECT_EQ(kiv::check_mac_pre_existing("AA:BB:CC:DD:EE:FF", &slot), 1);
    EXPECT_EQ(slot, 255);
    // Only the start of the message is compared, as a line number follows it.
    EXPECT_EQ(kivtest::count_log_containing("Function:check_mac_pre_existing Line:"), 1);
}

TEST_F(TableLookup, PreExistingWithNothingInUseLooksAtNothing) {
    start();
    // The bits and the table entries stay filled, so it is the count alone that makes the search
    // stop at once.
    kiv::total_entries = 0;
    kivtest::clear_logs();
    int32_t slot = -1;
    EXPECT_EQ(kiv::check_mac_pre_existing("AA:BB:CC:DD:EE:FF", &slot), 0);
    EXPECT_TRUE(kivtest::logs().empty());
}

// Each call hands back a buffer of 18 bytes that the caller has to free. A slot outside the table
// gives a zeroed buffer rather than a null pointer.
TEST_F(TableLookup, ByIndexHandsBackATerminatedCopy) {
    start();
    struct Case {
        int32_t slot;
        std::string text;
    } cases[] = {{255, "AA:BB:CC:DD:EE:FF"}, {3, "AA:BB:CC:DD:EE:33"}, {0, kZero}, {300, ""}, {-1, ""}};
    for (const Case &c : cases) {
        char *text = check_macaddress_by_index(c.slot);
        ASSERT_NE(text, nullptr);
        if (c.text.empty()) {
            for (int i = 0; i < 18; ++i) EXPECT_EQ(text[i], 0) << c.slot << " byte " << i;
        } else {
            EXPECT_EQ(std::string(text), c.text) << c.slot;  // reads up to the NUL
        }
        EXPECT_EQ(text[17], '\0');
        std::free(text);
    }
}

// No start() here. The two lookups log texts that differ by the space after "KIV:", so each is
// counted once and on its own.
TEST_F(TableLookup, NotInitialised) {
    char mac[18] = "AA:BB:CC:DD:EE:FF";
    EXPECT_EQ(check_macaddress_entry(mac), -2);
    EXPECT_EQ(count_log(4, "KIV: KIV Library not initialised.Operation not permitted\n"), 1);

    EXPECT_EQ(get_total_kiv_entries_used(), -2);
    EXPECT_EQ(count_log(4, "KIV:UnAuthorized Access..KIV Library not initialised \n"), 1);

    // The lookup by slot only logs, and still hands back its buffer.
    char *text = check_macaddress_by_index(5);
    ASSERT_NE(text, nullptr);
    std::free(text);
    EXPECT_EQ(count_log(4, "KIV:KIV Library not initialised.Operation not permitted\n"), 1);
}

// ---------------------------------------------------------- enquiry and count

class TableEnquiry : public SlotTest {};

TEST_F(TableEnquiry, ArgumentChecksComeAfterInitialisationAndGuard) {
    uint32_t bitmap[8] = {};
    // Not initialised wins over a null buffer and a wrong count.
    EXPECT_EQ(kiv_table_enquiry(nullptr, 7), -1);
    EXPECT_EQ(count_log(4, "KIV:UnAuthorized Access..KIV Library not initialised \n"), 1);

    seed_slots({0, 33});
    merge_already_done();
    start();
    // Goes into the store only. The changed stamp makes the next enquiry rebuild the view, so the
    // count is already 3 after a call that is itself refused with -9.
    seed_device(200, mac_for(200));  // as another process would, with a new stamp
    set_ascii("general", 0, "KIVSyncTimestamp", "1700000000");
    EXPECT_EQ(kiv_table_enquiry(nullptr, 8), -9);
    EXPECT_EQ(kiv::total_entries, 3) << "the guard rebuilt before the argument checks";
    // The count has to be exactly 8, the number of 32-bit words that hold 256 slots; one less or
    // one more is refused.
    EXPECT_EQ(kiv_table_enquiry(bitmap, 7), -10);
    EXPECT_EQ(kiv_table_enquiry(bitmap, 9), -10);
    EXPECT_EQ(kiv_table_enquiry(bitmap, 8), 0);
    EXPECT_EQ(slots_of(bitmap), (std::set<int>{0, 33, 200}));
}

TEST_F(TableEnquiry, CountFollowsTheStore) {
    seed_slots(range(0, 99));
    merge_already_done();
    start();
    EXPECT_EQ(get_total_kiv_entries_used(), 100);
    // The new devices alone would not show. The changed stamp on the next line is what makes the
    // following call rebuild the table and count 256.
    seed_slots(range(100, 255));
    set_ascii("general", 0, "KIVSyncTimestamp", "1700000000");
    EXPECT_EQ(get_total_kiv_entries_used(), 256);
    freeze_view();
    set_mac_text(kSig, 0, "DeviceMAC", kZero);
    EXPECT_EQ(get_total_kiv_entries_used(), 256) << "a stamp of -1 rebuilds nothing";
}

// ----------------------------------------------------- atomic bitmaps, counter

TEST(SlotBits, ConcurrentUpdatesOfOneWordLoseNothing) {
    kivtest::reset_library_state();
    constexpr int kThreads = 8;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // Four bits each, all in word 1; every thread also counts 100 up and 60 down.
            for (int round = 0; round < 2000; ++round) {
                for (int b = 0; b < 4; ++b) kiv::set_slot_bit(kiv::used_slot_bitmap, 32 + t * 4 + b);
                kiv::clear_slot_bit(kiv::used_slot_bitmap, 32 + t * 4 + (round % 4));
            }
            // The last round, 1999, cleared bit 1999 % 4 = 3 of the thread's four. Setting it
            // again leaves the whole word filled.
            kiv::set_slot_bit(kiv::used_slot_bitmap, 32 + t * 4 + 1999 % 4);
            // Eight threads count up 800 times in total, far past the limit, so the counter has to
            // stop at 256 even when several threads reach it together.
            for (int i = 0; i < 100; ++i) kiv::count_slot_in_use();
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(kiv::used_slot_bitmap[1], 0xffffffffu);
    EXPECT_EQ(kiv::count_used_slots(), 32);
    EXPECT_EQ(kiv::total_entries, 256) << "the count stops at 256";

    // The threads are already joined, and joining them a second time would throw, so the vector is
    // emptied before it is reused. The 320 decrements that follow are more than the 256 counted.
    threads.clear();
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([] { for (int i = 0; i < 40; ++i) kiv::count_slot_freed(); });
    for (auto &t : threads) t.join();
    EXPECT_EQ(kiv::total_entries, 0) << "the count never goes below 0";
    kivtest::reset_library_state();
}

// Bit 256 would fall in a ninth word and -1 before the first, so both have to be dropped without
// touching memory. Slot 255 is the last valid one.
TEST(SlotBits, BitOutsideTheTableIsIgnored) {
    kivtest::reset_library_state();
    kiv::set_slot_bit(kiv::used_slot_bitmap, 256);
    kiv::set_slot_bit(kiv::used_slot_bitmap, -1);
    EXPECT_EQ(kiv::count_used_slots(), 0);
    EXPECT_FALSE(kiv::slot_bit(kiv::used_slot_bitmap, 256));
    kiv::set_slot_bit(kiv::offline_slot_bitmap, 255);
    EXPECT_TRUE(kiv::slot_bit(kiv::offline_slot_bitmap, 255));
    EXPECT_EQ(kiv::count_offline_slots(), 1);
    kiv::clear_slot_bitmaps();
    EXPECT_EQ(kiv::count_offline_slots(), 0);
}

}  // namespace
