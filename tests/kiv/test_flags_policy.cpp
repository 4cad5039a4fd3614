// The access-control switch and the pause list.
#include <cstdlib>
#include <vector>

#include "flags_fixture.h"

namespace {

using flagstest::FlagsTest;
using flagstest::kNotInitialised;
using flagstest::kSentinelIndex;
using flagstest::store_calls_of;

constexpr const char *kNotifyLine = "KIV:update indexCD to notify Relkin for pause change\n";

// Counts the level 1 notification lines since the logs were last cleared, which is why the tests
// clear them before the call they measure.
int notify_lines() { return kivtest::count_log(1, kNotifyLine); }

// ------------------------------------------------------------ access-control switch

using AclTest = FlagsTest;

TEST_F(AclTest, ReadsBackWhatWasSetAndAnyNonZeroMeansOn) {
    start();
    struct Case {
        uint8_t value;
        int32_t read_back;
    };
    // The rows share one started library, so each starts from the value that the row before it
    // left. 0xff reads back as 1, not as 255 or as a negative status.
    for (const Case c : {Case{1, 1}, Case{0, 0}, Case{0xff, 1}, Case{2, 1}, Case{0, 0}}) {
        SCOPED_TRACE(int(c.value));
        EXPECT_EQ(kiv_set_ACL(c.value), 0);
        EXPECT_EQ(kiv_get_ACL(), c.read_back);
        EXPECT_EQ(get_bool("FeatureCfg", 0, "ACLEnable"), c.read_back);
    }
}

TEST_F(AclTest, RefusedWriteIsOneAndLeavesTheSwitchUnlogged) {
    start();
    // The switch starts on, so a write of 0 that got through would show. The logs are cleared
    // after the setup, which leaves only what the refused call itself logs.
    set_bool("FeatureCfg", 0, "ACLEnable", 1);
    kivtest::clear_logs();
    inject_fault("set_bool", "FeatureCfg", 0, "ACLEnable");

    EXPECT_EQ(kiv_set_ACL(0), 1);
    EXPECT_EQ(get_bool("FeatureCfg", 0, "ACLEnable"), 1);
    EXPECT_TRUE(kivtest::logs().empty());
}

TEST_F(AclTest, FailedReadIsMinus21NotTheInitialByte) {
    start();
    inject_fault("get_bool", "FeatureCfg", 0, "ACLEnable");
    // The status is negative, so a caller can tell a failed read from both switch positions, 0 and
    // 1.
    EXPECT_EQ(kiv_get_ACL(), -21);
}

// ------------------------------------------------------------ not initialised

// Before kiv_init and after kiv_uninit: each call has its own status, logs the refusal
// at level 4 and makes no store call.
TEST_F(FlagsTest, PolicyCallsRefuseBeforeInitAndAfterUninit) {
    // The pause list differs twice: it refuses with -1 instead of -2, and its last number is 2
    // because it logs an entry line before the refusal, as the next test shows.
    const flagstest::StoppedCall cases[] = {
        {"kiv_set_ACL", [] { return kiv_set_ACL(1); }, -2, 1},
        {"kiv_get_ACL", [] { return kiv_get_ACL(); }, -2, 1},
        {"kiv_update_pause_list",
         [] {
             static const char *const list[] = {"02:00:00:00:00:01"};
             return kiv_update_pause_list(list, 0, 1, 0);
         },
         -1, 2},
    };
    expect_refused_while_stopped(cases);
}

TEST_F(FlagsTest, PauseListLogsItsEntryLineBeforeTheInitCheck) {
    const char *list[] = {"02:00:00:00:00:01"};
    // State 7 and producer -5 are unusual on purpose: both must appear in the entry line exactly
    // as they were passed.
    EXPECT_EQ(kiv_update_pause_list(list, 7, 1, -5), -1);
    const auto lines = kivtest::logs();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, 1);
    EXPECT_TRUE(flagstest::matches_with_line(lines[0].text, "KIV:Entry Function:kiv_update_pause_list Line:",
                                             " mac_count:1 state:7, Produceid:-5 \n"))
        << lines[0].text;
    EXPECT_EQ(lines[1].level, 4);
    EXPECT_EQ(lines[1].text, kNotInitialised);
}

// ------------------------------------------------------------ pause list

class PauseListTest : public FlagsTest {
protected:
    // Devices at slots 0, 1 and 5; slots 2 to 4 are free.
    void SetUp() override {
        // The devices are in the store before the library starts. The sentinel and the cleared
        // logs come last, so that nothing from the setup can pass for a notification of the call
        // under test.
        FlagsTest::SetUp();
        seed_device(0, kFirst);
        seed_device(1, kSecond);
        seed_device(5, kThird);
        start();
        set_index_sentinel();
        kivtest::clear_logs();
    }
    // The last byte of each address contains a letter, which lets the tests below pass the same
    // device in lower case.
    static constexpr const char *kFirst = "02:00:00:00:00:0A";
    static constexpr const char *kSecond = "02:00:00:00:00:0B";
    static constexpr const char *kThird = "02:00:00:00:00:0C";
    static constexpr const char *kUnknown = "02:00:00:00:00:FF";
};

TEST_F(PauseListTest, NothingToDoWithCountZeroOrNoList) {
    const char *list[] = {kFirst};
    struct Case {
        const char *const *list;
        uint32_t count;
    };
    // A null list with a count of 3 is an empty request with status 0, unlike a null entry inside
    // a list, which is refused with -8.
    for (const Case c : {Case{list, 0}, Case{nullptr, 0}, Case{nullptr, 3}}) {
        const auto calls = store_calls_of([&] { EXPECT_EQ(kiv_update_pause_list(c.list, 0, c.count, 0), 0); });
        EXPECT_EQ(calls.gets + calls.sets, 0u);
    }
    EXPECT_EQ(pause_value(0), "allow");
    EXPECT_EQ(notified_index(), kSentinelIndex);
}

TEST_F(PauseListTest, BlockingAnAllowedDeviceWritesAndNotifiesItsSlotOnce) {
    // The device sits at slot 5 but at list position 0, so a notified index of 5 shows that the
    // slot is reported and not the position.
    const char *list[] = {kThird};
    EXPECT_EQ(kiv_update_pause_list(list, 0, 1, 0), 0);
    EXPECT_EQ(pause_value(5), "block");
    EXPECT_EQ(notified_index(), 5u);
    EXPECT_EQ(notify_lines(), 1);

    // Again: already blocked, so no write, no notification, and nothing changed.
    set_index_sentinel();
    inject_fault("set", "Kivsignature", -1, "AllowOrBlock");  // a write attempt shows as a fault
    // The status -22 means that the list was valid but changed nothing.
    const auto calls = store_calls_of([&] { EXPECT_EQ(kiv_update_pause_list(list, 0, 1, 0), -22); });
    EXPECT_EQ(calls.faults, 0u);
    q7test_clear_faults();
    EXPECT_EQ(pause_value(5), "block");
    EXPECT_EQ(notified_index(), kSentinelIndex);
    EXPECT_EQ(notify_lines(), 1);
}

// The producer id only decides the notification; it is never refused.
TEST_F(PauseListTest, ProducerIdDecidesTheNotification) {
    struct Case {
        int32_t producer;
        bool notifies;
    };
    // Among these ids only 10 and the negative ones stay silent; unlisted numbers such as 7 and
    // 1000 notify just as 0 does.
    const Case cases[] = {{0, true},   {20, true},  {30, true},  {100, true}, {7, true},
                          {1000, true}, {10, false}, {-1, false}, {-100, false}};
    for (const Case c : cases) {
        SCOPED_TRACE(c.producer);
        // The device is allowed again for each row. Left blocked by the row before, it would need
        // no change and the call would return -22.
        set_pause_value(1, "allow");
        set_index_sentinel();
        kivtest::clear_logs();
        const char *list[] = {kSecond};

        EXPECT_EQ(kiv_update_pause_list(list, 0, 1, c.producer), 0);
        EXPECT_EQ(pause_value(1), "block");
        EXPECT_EQ(notified_index(), c.notifies ? 1u : kSentinelIndex);
        EXPECT_EQ(notify_lines(), c.notifies ? 1 : 0);
    }
}

// 0 blocks and any other state allows, but only 1 moves a blocked device; a value that
// cannot be read is neither and is always rewritten.
TEST_F(PauseListTest, StateAgainstStoredValue) {
    struct Case {
        const char *stored;  // nullptr: the read fails
        uint8_t state;
        int32_t status;
        const char *after;
    };
    // State 2 shows the asymmetry. On a blocked device it is not exactly 1, so nothing moves and
    // the status is -22. On an allowed device there is nothing to do either. An unreadable value
    // with state 9 is written as "allow".
    const Case cases[] = {
        {"allow", 0, 0, "block"},   {"allow", 1, -22, "allow"}, {"allow", 2, -22, "allow"},
        {"block", 1, 0, "allow"},   {"block", 0, -22, "block"}, {"block", 2, -22, "block"},
        {"block", 255, -22, "block"}, {nullptr, 0, 0, "block"},   {nullptr, 1, 0, "allow"},
        {nullptr, 9, 0, "allow"},
    };
    for (const Case c : cases) {
        SCOPED_TRACE(std::string(c.stored ? c.stored : "(unreadable)") + " state " +
                     std::to_string(c.state));
        // The unreadable rows really hold "block". For state 0 the stored text is therefore the
        // same before and after, and only the status 0 and the notified index show that it was
        // rewritten.
        set_pause_value(0, c.stored ? c.stored : "block");
        set_index_sentinel();
        if (!c.stored) inject_fault("get_enum", "Kivsignature", 0, "AllowOrBlock");
        const char *list[] = {kFirst};

        EXPECT_EQ(kiv_update_pause_list(list, c.state, 1, 0), c.status);
        q7test_clear_faults();
        EXPECT_EQ(pause_value(0), c.after);
        EXPECT_EQ(notified_index(), c.status == 0 ? 0u : kSentinelIndex);
    }
}

TEST_F(PauseListTest, FailedWriteStillCountsAsAChange) {
    inject_fault("set_enum", "Kivsignature", 0, "AllowOrBlock");
    const char *list[] = {kFirst};
    // The status and the notification follow the attempt, not its result: the call reports a
    // change and names slot 0 while the stored value is still "allow".
    EXPECT_EQ(kiv_update_pause_list(list, 0, 1, 0), 0);
    EXPECT_EQ(pause_value(0), "allow");
    EXPECT_EQ(notified_index(), 0u);
}

TEST_F(PauseListTest, UnknownMacsChangeNothingAndGetNoSlot) {
    // The timestamp and the entry count are taken before the call, so that the comparison shows a
    // lookup that registers nothing.
    const std::string stamp = get_ascii("general", 0, "KIVSyncTimestamp");
    const int32_t used = get_total_kiv_entries_used();
    const char *list[] = {kUnknown, "02:00:00:00:00:FE"};

    EXPECT_EQ(kiv_update_pause_list(list, 0, 2, 0), -22);
    EXPECT_EQ(get_total_kiv_entries_used(), used);
    // Slot 2 is the lowest free slot, so this is where a newly registered device would be expected
    // to appear.
    EXPECT_EQ(get_mac_text("Kivsignature", 2, "DeviceMAC"), "00:00:00:00:00:00");
    EXPECT_EQ(get_ascii("general", 0, "KIVSyncTimestamp"), stamp);
    EXPECT_EQ(notified_index(), kSentinelIndex);
    EXPECT_EQ(notify_lines(), 0);
}

TEST_F(PauseListTest, LowerCaseTextFindsTheDeviceAndStaysAsPassed) {
    // The text is a writable array, so upper-casing done in the caller's buffer instead of a copy
    // would show in the last check.
    char text[] = "02:00:00:00:00:0c";
    const char *list[] = {text};
    EXPECT_EQ(kiv_update_pause_list(list, 0, 1, 0), 0);
    EXPECT_EQ(pause_value(5), "block");
    EXPECT_STREQ(text, "02:00:00:00:00:0c");
}

// Only the first 17 characters are taken: text beyond them is not read, and a text
// without a NUL right after them is not read past its end.
TEST_F(PauseListTest, TakesOnlyTheFirstSeventeenCharacters) {
    const char *longer[] = {"02:00:00:00:00:0Atrailing"};
    EXPECT_EQ(kiv_update_pause_list(longer, 0, 1, 0), 0);
    EXPECT_EQ(pause_value(0), "block");

    // The block is exactly 17 bytes long, so a memory checker can report a read of an 18th byte.
    char *exact = static_cast<char *>(std::malloc(17));  // no room for a NUL
    std::memcpy(exact, kSecond, 17);
    const char *unterminated[] = {exact};
    EXPECT_EQ(kiv_update_pause_list(unterminated, 0, 1, 0), 0);
    std::free(exact);
    EXPECT_EQ(pause_value(1), "block");
}

// An invalid entry stops the list: entries before it stay applied and notified, the
// ones after it are not looked at.
TEST_F(PauseListTest, InvalidEntryStopsTheListWhereItStands) {
    // The entries are wrong in different ways: missing, empty, all zero, one byte short, the wrong
    // separator, a digit that is not hexadecimal. The last has the right length of 17 but a colon
    // in the wrong place, so checking the length alone would not refuse it.
    const char *malformed[] = {nullptr,
                               "",
                               "00:00:00:00:00:00",
                               "02:00:00:00:00",
                               "02-00-00-00-00-0B",
                               "02:00:00:00:00:0G",
                               "02:00:00:00:000:B"};
    for (const char *bad : malformed) {
        SCOPED_TRACE(bad ? bad : "(null entry)");
        // Both devices are allowed again in each round. Otherwise the first entry would have
        // nothing to change after round one, and the expected notification would be missing.
        set_pause_value(0, "allow");
        set_pause_value(5, "allow");
        set_index_sentinel();
        kivtest::clear_logs();
        const char *list[] = {kFirst, bad, kThird};

        // The error wins over the change already made, so -8 does not mean that the list had no
        // effect.
        EXPECT_EQ(kiv_update_pause_list(list, 0, 3, 0), -8);
        EXPECT_EQ(pause_value(0), "block");
        EXPECT_EQ(pause_value(5), "allow");
        EXPECT_EQ(notified_index(), 0u);
        EXPECT_EQ(notify_lines(), 1);
    }
}

TEST_F(PauseListTest, InvalidFirstEntryChangesNothing) {
    const char *list[] = {nullptr, kFirst};
    EXPECT_EQ(kiv_update_pause_list(list, 0, 2, 0), -8);
    EXPECT_EQ(pause_value(0), "allow");
    EXPECT_EQ(notified_index(), kSentinelIndex);
}

TEST_F(PauseListTest, SameDeviceTwiceChangesOnce) {
    const char *list[] = {kFirst, "02:00:00:00:00:0a"};
    // The second entry is the same device in lower case and is already blocked when its turn
    // comes. One change in the list is enough for status 0.
    EXPECT_EQ(kiv_update_pause_list(list, 0, 2, 0), 0);
    EXPECT_EQ(pause_value(0), "block");
    EXPECT_EQ(notify_lines(), 1);
}

// A list of 50: devices known and unknown, some already in the requested state, and
// one malformed entry at position 37.
class LongPauseListTest : public FlagsTest {
protected:
    static constexpr int kListSize = 50;
    // Position 37 would name a known device that is still allowed: 37 % 4 is 1 and 37 % 5 is 2.
    // Mending the entry therefore has to produce a change.
    static constexpr int kMalformedAt = 37;
    static constexpr int kDevices = 40;  // mac_for(n) at slot n

    // Positions 3, 7, 11 and so on name unknown devices. So do positions 40 to 49, because only
    // slots 0 to 39 are seeded.
    static bool listed_unknown(int position) { return position % 4 == 3; }
    static bool already_blocked(int slot) { return slot % 5 == 0; }

    void SetUp() override {
        FlagsTest::SetUp();
        for (int n = 0; n < kDevices; ++n) seed_device(n, mac_for(n));
        start();
        for (int n = 0; n < kDevices; ++n)
            if (already_blocked(n)) set_pause_value(n, "block");
        for (int i = 0; i < kListSize; ++i)
            texts_.push_back(listed_unknown(i) ? mac_for(1000 + i) : mac_for(i));
        texts_[kMalformedAt] = "02:00:00:00:00";
        // The pointers are collected only once texts_ is complete. A push_back after this could
        // move the strings and leave list_ pointing at freed memory.
        for (const auto &t : texts_) list_.push_back(t.c_str());
        set_index_sentinel();
        kivtest::clear_logs();
    }

    // Positions < kDevices that name a known device which is still allowed.
    static bool changes(int position) {
        // A list position can be used as a slot here because mac_for(n) sits at slot n. Position
        // 36 changes; 35 does not, being unknown and already blocked.
        return position < kDevices && !listed_unknown(position) && !already_blocked(position);
    }

    std::vector<std::string> texts_;
    std::vector<const char *> list_;
};

TEST_F(LongPauseListTest, AppliesUpToTheMalformedEntryThenTheRest) {
    EXPECT_EQ(kiv_update_pause_list(list_.data(), 0, kListSize, 20), -8);
    // Of positions 0 to 36, nine are unknown and eight already blocked, two of them both, which
    // leaves 22 changes. The last one is at 36, so that is the index left in the store.
    int expected_notes = 0, last_changed = -1;
    for (int n = 0; n < kDevices; ++n) {
        SCOPED_TRACE(n);
        const bool blocked = already_blocked(n) || (n < kMalformedAt && changes(n));
        EXPECT_EQ(pause_value(n), blocked ? "block" : "allow");
        if (n < kMalformedAt && changes(n)) ++expected_notes, last_changed = n;
    }
    EXPECT_EQ(notify_lines(), expected_notes);
    EXPECT_EQ(notified_index(), uint32_t(last_changed));
    // The unknown devices in the list got no slots, so the count is still 40.
    EXPECT_EQ(get_total_kiv_entries_used(), kDevices);

    // The caller mends the entry and sends the list again: only the rest changes.
    texts_[kMalformedAt] = mac_for(kMalformedAt);
    // Assigning a new text may move the string's buffer, so the pointer in the list has to be
    // taken again.
    list_[kMalformedAt] = texts_[kMalformedAt].c_str();
    kivtest::clear_logs();
    EXPECT_EQ(kiv_update_pause_list(list_.data(), 0, kListSize, 20), 0);
    int rest = 0;
    // Of positions 37 to 39 only 37 and 38 change, since 39 is unknown, which gives two
    // notifications.
    for (int n = kMalformedAt; n < kDevices; ++n) rest += changes(n);
    EXPECT_EQ(notify_lines(), rest);
    // Slots whose device the list never names stay allowed, such as 3, unless the setup had
    // blocked them, such as 15.
    for (int n = 0; n < kDevices; ++n)
        EXPECT_EQ(pause_value(n), listed_unknown(n) && !already_blocked(n) ? "allow" : "block") << n;
    EXPECT_EQ(get_total_kiv_entries_used(), kDevices);

    // All of them again: nothing left to change.
    EXPECT_EQ(kiv_update_pause_list(list_.data(), 0, kListSize, 20), -22);
}

}  // namespace
