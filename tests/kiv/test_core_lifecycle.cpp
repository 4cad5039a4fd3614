// Start-up and shut-down, producer ids, store error logging and the time and decimal
// helpers that the stamps and timestamps rely on.
#include <climits>
#include <ctime>
#include <string>

#include "kivtest.h"

namespace {

using kivtest::count_log;
using kivtest::logs;

class LifecycleTest : public kivtest::KivTest {
protected:
    // Level-1 trace lines with which start-up announces the duplicate merge.
    static int merge_announcements() {
        // rfind with position 0 matches only at the start of the text. The prefix ends before the
        // line number, so moving code inside kiv_init does not upset the count.
        int n = 0;
        for (auto &line : logs())
            n += line.level == 1 && line.text.rfind("KIV:Function:kiv_init Line:", 0) == 0;
        return n;
    }
    static q7test_counts counts() {
        // Returns a snapshot by value; later store calls do not change a result already taken.
        q7test_counts c{};
        q7test_get_counts(&c);
        return c;
    }
};

// ---------------------------------------------------------------- kiv_init

TEST_F(LifecycleTest, InitBindsBuildsAndEmptiesTheCandidateList) {
    // The gap between slots 0 and 7 is deliberate input: total_entries must be 2, the number of
    // slots in use, not 8, the highest index plus one.
    seed_device(0, "02:00:00:00:00:01");
    seed_device(7, "02:00:00:00:00:02");
    start();
    EXPECT_EQ(kiv::library_initialised, 1);
    EXPECT_NE(kiv::store_handle, nullptr);
    EXPECT_EQ(kiv::total_entries, 2);
    EXPECT_STREQ(kiv::mapping_table[7].MACData, "02:00:00:00:00:02");
    // A pair of -1 marks an empty candidate entry, since 0 is a valid slot.
    for (auto &pair : gc_epochtime_array) {
        EXPECT_EQ(pair.epoch, -1);
        EXPECT_EQ(pair.slot, -1);
    }
}

TEST_F(LifecycleTest, SecondInitRefusesAndChangesNothing) {
    seed_device(3, "02:00:00:00:00:03");
    start();
    // The handle is remembered, and logs and counters are cleared after start(), so that
    // everything checked below comes from the second kiv_init alone.
    q7_handle *bound = kiv::store_handle;
    kivtest::clear_logs();
    q7test_reset_counts();

    EXPECT_EQ(kiv_init(), -1);
    EXPECT_EQ(count_log(4, "KIV:KIV Library is already initialied \n"), 1);
    EXPECT_EQ(logs().size(), 1u);
    EXPECT_EQ(kiv::store_handle, bound);
    EXPECT_EQ(kiv::library_initialised, 1);
    EXPECT_EQ(kiv::total_entries, 1);
    // No reads and no writes: the refusal comes before the store is touched, so a running library
    // is not rebuilt by a stray second start.
    EXPECT_EQ(counts().gets + counts().sets, 0u);
}

TEST_F(LifecycleTest, StoreThatCannotBeBoundGivesMinus24AndMayBeRetried) {
    // Makes one bind fail; the second kiv_init below succeeds without the test undoing anything.
    q7test_fail_init(1);
    EXPECT_EQ(kiv_init(), -24);
    EXPECT_EQ(count_log(4, "KIV:Cannot initialize Q7 Library.\n"), 1);
    // The expected text is fetched before the store is called again, while its last error is still
    // that of the failed bind.
    EXPECT_EQ(count_log(4, std::string("KIV:Store: ") + q7_last_error() + "\n"), 1);
    EXPECT_EQ(logs().size(), 2u);
    // The flag must stay 0 after the failure, or the retry would be refused with -1 as a second
    // start.
    EXPECT_EQ(kiv::library_initialised, 0);
    EXPECT_EQ(kiv::store_handle, nullptr);

    EXPECT_EQ(kiv_init(), 0);
    EXPECT_EQ(kiv::library_initialised, 1);
}

TEST_F(LifecycleTest, InitUninitInitCountsTheSlotsFromZeroAgain) {
    // The offline device in slot 2 counts as well, since total_entries covers occupied slots
    // whatever their state.
    seed_device(1, "02:00:00:00:00:11");
    seed_device(2, "02:00:00:00:00:12", "DOWN");
    seed_device(200, "02:00:00:00:00:13");
    start();
    EXPECT_EQ(kiv::total_entries, 3);

    EXPECT_EQ(kiv_uninit(), 0);
    EXPECT_EQ(kiv::library_initialised, 0);
    EXPECT_EQ(kiv::store_handle, nullptr);
    // The tables keep their contents until the next start-up rebuilds them.
    EXPECT_EQ(kiv::total_entries, 3);

    // If the rebuild added to the old count instead of starting from zero, the total here would be
    // 6.
    start();
    EXPECT_EQ(kiv::total_entries, 3);
    EXPECT_STREQ(kiv::mapping_table[200].MACData, "02:00:00:00:00:13");
}

TEST_F(LifecycleTest, UninitWithoutInitGivesMinus2) {
    // Covers a library that was never started; the second half covers one already stopped. Both
    // give the same status and message.
    EXPECT_EQ(kiv_uninit(), -2);
    EXPECT_EQ(count_log(4, "KIV:KIV Library not initialised.Operation not permitted\n"), 1);

    start();
    EXPECT_EQ(kiv_uninit(), 0);
    kivtest::clear_logs();
    EXPECT_EQ(kiv_uninit(), -2);
    EXPECT_EQ(count_log(4, "KIV:KIV Library not initialised.Operation not permitted\n"), 1);
}

// A rebuild whose clean-up failed leaves the library uninitialised with the handle still
// bound; starting again releases that handle (the leak check sees it otherwise).
TEST_F(LifecycleTest, InitAfterAFailedRebuildReleasesTheOldHandle) {
    start();
    // Clearing the flag alone reproduces that state. kiv_init then goes on instead of answering
    // -1, although a handle is still bound.
    kiv::library_initialised = 0;
    EXPECT_EQ(kiv_init(), 0);
    EXPECT_NE(kiv::store_handle, nullptr);
    EXPECT_EQ(kiv_uninit(), 0);
}

// ---------------------------------------------------------------- duplicate merge

TEST_F(LifecycleTest, DuplicateMergeRunsOnlyWhileMappingCompleteIsInit) {
    // The match is exact: "INIT" starts no merge. A stored "going" is neither resumed nor altered,
    // so only "init" leads to "done".
    const struct {
        const char *before;
        const char *after;
        int announced;
    } cases[] = {
        {"init", "done", 1},
        {"going", "going", 0},
        {"done", "done", 0},
        {"INIT", "INIT", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.before);
        // The library is still running from the previous case, and without stopping it start()
        // would meet the refusal of a second init.
        if (kiv::library_initialised == 1) {
            ASSERT_EQ(kiv_uninit(), 0);
        }
        // Has to be stored before start(), because the value is read during start-up.
        set_enum("kivgeneral", 0, "MappingComplete", c.before);
        kivtest::clear_logs();
        start();
        EXPECT_EQ(get_enum("kivgeneral", 0, "MappingComplete"), c.after);
        EXPECT_EQ(merge_announcements(), c.announced);
    }
}

TEST_F(LifecycleTest, DuplicateMergeKeepsTheNewerSlotOfAMac) {
    // With any other value the merge would be skipped and both slots would keep the address.
    ASSERT_EQ(get_enum("kivgeneral", 0, "MappingComplete"), "init");  // a fresh store
    // The same MAC sits in slots 5 and 70. Timestamp 2000 is newer than 1000, so slot 70 survives
    // although slot 5 comes first, and the total drops from 2 to 1.
    seed_device(5, "02:00:00:00:00:55", "UP", "1000");
    seed_device(70, "02:00:00:00:00:55", "UP", "2000");
    start();
    EXPECT_EQ(get_enum("kivgeneral", 0, "MappingComplete"), "done");
    EXPECT_EQ(get_mac_text("Kivsignature", 5, "DeviceMAC"), "00:00:00:00:00:00");
    EXPECT_EQ(get_mac_text("Kivsignature", 70, "DeviceMAC"), "02:00:00:00:00:55");
    EXPECT_EQ(kiv::total_entries, 1);
}

// An unreadable "MappingComplete" leaves the cleared buffer: no merge, and start-up goes on.
TEST_F(LifecycleTest, UnreadableMappingCompleteSkipsTheMerge) {
    inject_fault("get_enum", "kivgeneral", 0, "MappingComplete");
    EXPECT_EQ(kiv_init(), 0);
    // The fault is lifted before the test reads the same field itself. The value is still "init",
    // so the merge remains due at the next start.
    q7test_clear_faults();
    EXPECT_EQ(get_enum("kivgeneral", 0, "MappingComplete"), "init");
    EXPECT_EQ(merge_announcements(), 0);
}

// ---------------------------------------------------------------- start-up clean-up

TEST_F(LifecycleTest, FullTableWithOfflineDevicesIsCleanedUpAtStart) {
    // Rules out the duplicate merge, so that any slot freed below was freed by the clean-up.
    set_enum("kivgeneral", 0, "MappingComplete", "done");
    for (int slot = 0; slot < 200; ++slot) {
        const bool offline = slot == 10 || slot == 20 || slot == 30;
        // Only slots 10, 20 and 30 are offline, each with its slot number as timestamp; the other
        // 197 are online.
        seed_device(slot, mac_for(slot), offline ? "DOWN" : "UP", offline ? std::to_string(slot) : "");
    }
    start();
    EXPECT_EQ(count_log(1, "KIV:KIV Clean up sucessfully removed 3 entries \n"), 1);
    // 200 - 3 = 197 is still above the 180 mark: the clean-up takes offline devices only and does
    // not remove online ones to get below it.
    EXPECT_EQ(kiv::total_entries, 197);
    for (int slot : {10, 20, 30})
        EXPECT_EQ(get_mac_text("Kivsignature", slot, "DeviceMAC"), "00:00:00:00:00:00") << slot;
    EXPECT_EQ(get_mac_text("Kivsignature", 11, "DeviceMAC"), mac_for(11));
}

TEST_F(LifecycleTest, NoCleanUpBelow180SlotsInUse) {
    set_enum("kivgeneral", 0, "MappingComplete", "done");
    // 179 is the largest count below the mark. Five of the devices are offline, so the untouched
    // table is not due to a lack of offline devices.
    for (int slot = 0; slot < 179; ++slot) seed_device(slot, mac_for(slot), slot < 5 ? "DOWN" : "UP");
    start();
    EXPECT_EQ(kiv::total_entries, 179);
    EXPECT_EQ(kivtest::count_log_containing("Clean up"), 0);
    EXPECT_EQ(get_mac_text("Kivsignature", 0, "DeviceMAC"), mac_for(0));
}

// ---------------------------------------------------------------- producer ids

TEST_F(LifecycleTest, ProducerIds) {
    // The accepted ids are multiples of ten no greater than 100, negative ones included. 110 is a
    // multiple but too large, and INT32_MIN fails because it ends in 8.
    const struct {
        int32_t id;
        bool accepted;
    } cases[] = {
        {0, true},     {10, true},    {30, true},       {100, true},   {-10, true},
        {-100, true},  {-2147483640, true},
        {5, false},    {101, false},  {110, false},     {-5, false},   {1, false},
        {INT32_MAX, false}, {INT32_MIN, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        // 70 is not among the cases, so an accepted id visibly replaces it and a rejected one
        // visibly leaves it.
        producer = 70;
        kivtest::clear_logs();
        if (c.accepted) {
            EXPECT_EQ(kiv::check_producer_id(c.id), 0);
            EXPECT_EQ(producer, c.id);
            EXPECT_EQ(count_log(2, "KIV: Producer ID is acceptable :" + std::to_string(c.id) + "\n"), 1);
            EXPECT_EQ(logs().size(), 1u);
        } else {
            EXPECT_EQ(kiv::check_producer_id(c.id), -3);
            EXPECT_EQ(producer, 70);
            // A rejection leaves no message, so the status -3 is its only sign.
            EXPECT_TRUE(logs().empty());
        }
    }
}

// ---------------------------------------------------------------- store errors

TEST_F(LifecycleTest, StoreErrorsAreLoggedWithTheStoresOwnText) {
    // Status 0 means success and must not produce a line.
    kiv::log_store_error(0);
    EXPECT_TRUE(logs().empty());

    for (int status : {int(Q7_E_NO_FIELD), int(Q7_E_INJECTED), 999}) {
        SCOPED_TRACE(status);
        kivtest::clear_logs();
        kiv::log_store_error(status);
        // Fatal, because logs()[0] below would be out of range on an empty log.
        ASSERT_EQ(logs().size(), 1u);
        EXPECT_EQ(logs()[0].level, 4);
        EXPECT_EQ(logs()[0].text, std::string(q7_error_string(status)) + "\n");
    }
}

// Right after a failed call the store's text names the field that failed.
TEST_F(LifecycleTest, StoreErrorAfterAFailedCallNamesTheField) {
    // Binds the store for the direct read below; clearing the logs afterwards removes the lines of
    // the start itself.
    start();
    kivtest::clear_logs();
    auto read = kiv::store::read_ascii<8>("general", 0, "NoSuchField");
    ASSERT_NE(read.status, 0);
    kiv::log_store_error(read.status);
    ASSERT_EQ(logs().size(), 1u);
    EXPECT_EQ(logs()[0].level, 4);
    EXPECT_NE(logs()[0].text.find("NoSuchField"), std::string::npos) << logs()[0].text;
}

// ---------------------------------------------------------------- time and decimal texts

TEST(CoreText, DecimalValueIsSignedAndWrapsTo32Bits) {
    // Leading white space is skipped and reading stops at the first character that does not fit,
    // so "12abc" gives 12 and "- 5" gives 0. Larger values keep their low 32 bits: 3000000000 -
    // 4294967296 = -1294967296, and -2147483649 + 4294967296 = 2147483647.
    const struct {
        const char *text;
        int32_t expected;
    } cases[] = {
        {"", 0},
        {"abc", 0},
        {"0", 0},
        {"42", 42},
        {"  42", 42},
        {"\t\n 9", 9},
        {"+7", 7},
        {"-5", -5},
        {"-1", -1},
        {"12abc", 12},
        {"1 2", 1},
        {"- 5", 0},
        {"2147483647", 2147483647},
        {"2147483648", INT32_MIN},
        {"3000000000", -1294967296},
        {"4294967295", -1},
        {"4294967296", 0},
        {"4294967297", 1},
        {"-2147483649", 2147483647},
        // Beyond 64 bits the conversion saturates; the low 32 bits of its limits remain.
        {"99999999999999999999", -1},
        {"-99999999999999999999", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        EXPECT_EQ(kiv::decimal_value(c.text), c.expected);
    }
    // Kept out of the table because the trace text there is built from c.text, which must not be
    // null.
    EXPECT_EQ(kiv::decimal_value(nullptr), 0);
}

TEST(CoreText, CurrentTimeTextIsTheClockInSeconds) {
    // The clock is read on both sides of the call, so a second that ticks over in between does not
    // fail the test.
    const auto before = static_cast<unsigned>(std::time(nullptr));
    const kiv::TimeText now = kiv::current_time_text();
    const auto after = static_cast<unsigned>(std::time(nullptr));
    const std::string text = now.text;
    // Must be fatal: an empty text would pass the digit check below and then make std::stoul
    // throw.
    ASSERT_FALSE(text.empty());
    // Checked separately because std::stoul would accept leading white space or a sign and ignore
    // trailing characters.
    EXPECT_EQ(text.find_first_not_of("0123456789"), std::string::npos) << text;
    const unsigned long value = std::stoul(text);
    EXPECT_GE(value, before);
    EXPECT_LE(value, after);
    // The rest of the 50 bytes stays cleared.
    for (std::size_t i = text.size(); i < sizeof now.text; ++i) EXPECT_EQ(now.text[i], '\0');
}

}  // namespace
