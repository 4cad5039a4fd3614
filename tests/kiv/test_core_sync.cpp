// Synchronisation with other processes: when the stamp calls for a rebuild, what the
// rebuild leaves in local_sync_timestamp, when the guard runs it, and the stamp write.
// The test's own store handle plays the other process.
#include <ctime>
#include <string>

#include "kivtest.h"

namespace {

constexpr uint64_t kAllBits = ~uint64_t{0};

class SyncTest : public kivtest::KivTest {
protected:
    void SetUp() override {
        KivTest::SetUp();
        set_enum("kivgeneral", 0, "MappingComplete", "done");
    }
    void set_stamp(const std::string &text) { set_ascii("general", 0, "KIVSyncTimestamp", text); }
    std::string stamp() { return get_ascii("general", 0, "KIVSyncTimestamp", 50); }
    static q7test_counts counts() {
        q7test_counts c{};
        q7test_get_counts(&c);
        return c;
    }
};

TEST_F(SyncTest, WhenARebuildIsNeeded) {
    const struct {
        const char *stamp;
        uint64_t local;
        int32_t expected;
    } cases[] = {
        // A stored -1 holds every process still.
        {"-1", kAllBits, 0},
        {"-1", 0, 0},
        {"-1", 1700000000, 0},
        {"  -1", 5, 0},
        {"4294967295", 5, 0},  // -1 in 32 bits
        // Any non-zero local copy rebuilds, the stored stamp equal, older or newer.
        {"1700000000", 1700000000, 1},
        {"5", 1700000000, 1},
        {"1800000000", 1700000000, 1},
        {"", kAllBits, 1},
        {"0", 7, 1},
        // A zero local copy rebuilds only for a non-zero stamp.
        {"0", 0, 0},
        {"", 0, 0},
        {"abc", 0, 0},
        {"5", 0, 1},
        {"-5", 0, 1},
    };
    start();
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("stamp \"") + c.stamp + "\" local " + std::to_string(c.local));
        set_stamp(c.stamp);
        kiv::local_sync_timestamp = c.local;
        EXPECT_EQ(kiv::is_sync_needed(), c.expected);
        EXPECT_EQ(kiv::local_sync_timestamp, c.local);
    }
}

// A stamp that cannot be read counts as the empty text.
TEST_F(SyncTest, UnreadableStampCountsAsEmpty) {
    start();
    set_stamp("1700000000");
    inject_fault("get_ascii", "general", 0, "KIVSyncTimestamp");
    kiv::local_sync_timestamp = 0;
    EXPECT_EQ(kiv::is_sync_needed(), 0);
    kiv::local_sync_timestamp = 9;
    EXPECT_EQ(kiv::is_sync_needed(), 1);
}

TEST_F(SyncTest, RebuildTakesTheStoredStampSignExtended) {
    const struct {
        const char *stamp;
        uint64_t local;
    } cases[] = {
        {"1700000000", 1700000000},
        {"3000000000", 0xFFFFFFFFB2D05E00},
        {"-7", 0xFFFFFFFFFFFFFFF9},
        {"", 0},
        {"junk", 0},
    };
    start();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stamp);
        set_stamp(c.stamp);
        EXPECT_EQ(kiv::sync_global_data(), 0);
        EXPECT_EQ(kiv::local_sync_timestamp, c.local);
        EXPECT_EQ(kiv::library_initialised, 1);
    }
}

// What another process changed in the store shows in this process after the rebuild.
TEST_F(SyncTest, RebuildPicksUpAnotherProcessesSlots) {
    seed_device(1, "02:00:00:00:00:01");
    start();
    ASSERT_EQ(kiv::total_entries, 1);

    seed_device(4, "02:00:00:00:00:04", "DOWN", "123");
    for (const char *table : {"Kivsignature", "DeviceIdList", "ConnectDeviceinfo"})
        set_mac_text(table, 1, "DeviceMAC", "00:00:00:00:00:00");
    set_stamp("1700000000");
    EXPECT_EQ(kiv::sync_global_data(), 0);

    EXPECT_EQ(kiv::total_entries, 1);
    EXPECT_STREQ(kiv::mapping_table[1].MACData, "00:00:00:00:00:00");
    EXPECT_STREQ(kiv::mapping_table[4].MACData, "02:00:00:00:00:04");
    EXPECT_TRUE(kiv::slot_bit(kiv::used_slot_bitmap, 4));
    EXPECT_FALSE(kiv::slot_bit(kiv::used_slot_bitmap, 1));
    EXPECT_TRUE(kiv::slot_bit(kiv::offline_slot_bitmap, 4));
    EXPECT_EQ(gc_epochtime_array[0].slot, 4);
    EXPECT_EQ(gc_epochtime_array[0].epoch, 123);
    EXPECT_EQ(gc_epochtime_array[1].slot, -1);
}

// The guard's rebuild, seen from outside: the new slot appears and the local copy takes
// the stored stamp.
TEST_F(SyncTest, GuardRebuildsOnlyWhenDueAndNoBuildIsRunning) {
    const struct {
        const char *name;
        const char *stamp;
        uint8_t table_status;
        bool rebuilds;
    } cases[] = {
        {"due", "1700000000", 1, true},
        {"stamp -1", "-1", 1, false},
        {"build running", "1700000000", 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (kiv::library_initialised == 1) {
            ASSERT_EQ(kiv_uninit(), 0);
        }
        for (const char *table : {"Kivsignature", "DeviceIdList", "ConnectDeviceinfo"})
            set_mac_text(table, 9, "DeviceMAC", "00:00:00:00:00:00");
        start();
        seed_device(9, "02:00:00:00:00:09");
        set_stamp(c.stamp);
        kiv::local_sync_timestamp = 42;
        mappingtablestatus = c.table_status;

        EXPECT_EQ(kiv::sync_guard(), 0);
        EXPECT_EQ(kiv::total_entries, c.rebuilds ? 1 : 0);
        EXPECT_EQ(kiv::local_sync_timestamp, c.rebuilds ? uint64_t{1700000000} : uint64_t{42});
        mappingtablestatus = 1;
    }
}

// The guard with no rebuild due reads the stamp and nothing else.
TEST_F(SyncTest, GuardWithoutRebuildReadsOnlyTheStamp) {
    start();
    set_stamp("-1");
    q7test_reset_counts();
    EXPECT_EQ(kiv::sync_guard(), 0);
    EXPECT_EQ(counts().gets, 1u);
    EXPECT_EQ(counts().sets, 0u);

    set_stamp("1700000000");
    mappingtablestatus = 0;
    q7test_reset_counts();
    EXPECT_EQ(kiv::sync_guard(), 0);
    EXPECT_EQ(counts().gets, 1u);
    EXPECT_EQ(counts().sets, 0u);
}

// Before kiv_init and after kiv_uninit no handle is held: the guard touches no store.
TEST_F(SyncTest, GuardWithoutAStoreHandleReadsNothing) {
    for (const char *when : {"before init", "after uninit"}) {
        SCOPED_TRACE(when);
        if (kiv::library_initialised == 1) {
            ASSERT_EQ(kiv_uninit(), 0);
        }
        set_stamp("1700000000");
        kiv::local_sync_timestamp = 42;
        kivtest::clear_logs();
        q7test_reset_counts();
        EXPECT_EQ(kiv::sync_guard(), 0);
        EXPECT_EQ(kiv::sync_guard_logged("kiv_table_enquiry", __LINE__), 0);
        EXPECT_EQ(counts().gets + counts().sets, 0u);
        EXPECT_EQ(kiv::local_sync_timestamp, 42u);
        EXPECT_TRUE(kivtest::logs().empty());
        start();
    }
}

TEST_F(SyncTest, StampWriteStoresTheTimeAndKeepsTheSameLocalCopy) {
    start();
    set_stamp("-1");
    const auto before = static_cast<unsigned>(std::time(nullptr));
    kiv::write_sync_stamp();
    const auto after = static_cast<unsigned>(std::time(nullptr));

    const std::string written = stamp();
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written.find_first_not_of("0123456789"), std::string::npos) << written;
    const unsigned long value = std::stoul(written);
    EXPECT_GE(value, before);
    EXPECT_LE(value, after);
    EXPECT_EQ(kiv::local_sync_timestamp,
              static_cast<uint64_t>(static_cast<int64_t>(kiv::decimal_value(written.c_str()))));
}

TEST_F(SyncTest, LocalCopyIsSignExtendedFrom32Bits) {
    const struct {
        const char *text;
        uint64_t local;
    } cases[] = {
        {"1700000000", 1700000000},
        {"2147483648", 0xFFFFFFFF80000000},
        {"-1", kAllBits},
        {"", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        kiv::set_local_sync_timestamp(c.text);
        EXPECT_EQ(kiv::local_sync_timestamp, c.local);
    }
}

}  // namespace
