// The change journal: every committed change, in commit order, from every process; event
// fields journaled on every set; nothing for a set that commits nothing; a bounded window
// whose overflow a reader learns of; waits that wake on another process's commit.
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "q7_child.h"
#include "q7_fixture.h"

namespace {

using q7t::Child;
using q7t::StoreTest;
using Clock = std::chrono::steady_clock;

class JournalTest : public StoreTest {
protected:
    uint64_t last() {
        // Starts at a value no test here expects, so a call that leaves seq unwritten is not taken
        // for an empty journal.
        uint64_t seq = 99999;
        EXPECT_EQ(q7_change_last(h_, &seq), Q7_OK);
        return seq;
    }

    // Every kept change after `after`, read in batches of `batch`.
    std::vector<q7_change> read_after(uint64_t after, uint64_t *lost = nullptr, size_t batch = 64) {
        std::vector<q7_change> all, part(batch);
        // The round limit ends the loop even if reads never come back empty. A failed read that
        // leaves n at 0 ends it too, after the expectation has recorded the failure.
        for (int round = 0; round < 10000; ++round) {
            size_t n = 0;
            uint64_t missed = 0;
            EXPECT_EQ(q7_change_read(h_, after, part.data(), part.size(), &n, &missed), Q7_OK);
            // Only the first read starts where the caller asked, so its count is the one that
            // answers how much was missed since then.
            if (lost && round == 0) *lost = missed;
            if (n == 0) break;
            all.insert(all.end(), part.begin(), part.begin() + static_cast<long>(n));
            // The next read continues behind the last entry received. With a batch of 64, 80
            // changes take at least three reads, the last of them empty.
            after = part[n - 1].seq;
        }
        return all;
    }

    // Follows the journal from `after` as a consumer does (wait, then read) until `want`
    // changes of `field` arrived, or 20 s after the last of `writers` ended. The writers'
    // own pace is no limit (under load, as in an emulator on a busy machine, they may take
    // longer than any fixed time; the test's timeout is the net): once they ended, every
    // change is committed, so one that does not arrive then is a real miss.
    std::vector<q7_change> follow(uint64_t after, const std::string &field, size_t want,
                                  std::initializer_list<Child *> writers) {
        std::vector<q7_change> seen;
        const auto writing = [&] {
            return std::any_of(writers.begin(), writers.end(), [](Child *c) { return c->running(); });
        };
        auto give_up = Clock::now() + std::chrono::seconds(20);
        while (seen.size() < want) {
            if (writing()) give_up = Clock::now() + std::chrono::seconds(20);
            else if (Clock::now() >= give_up) break;
            const int rc = q7_change_wait(h_, after, 500);
            if (rc == Q7_E_TIMEOUT) continue;
            EXPECT_EQ(rc, Q7_OK) << q7_error_string(rc);
            uint64_t lost = 0;
            for (const q7_change &c : read_after(after, &lost)) {
                if (field == c.field) seen.push_back(c);
                after = c.seq;
            }
            EXPECT_EQ(lost, 0u);
        }
        return seen;
    }
};

// Wall-clock time in microseconds, to compare with a change's time_us; the steady Clock above has
// no relation to the date. 2 s and 5 us give 2000005.
int64_t wall_us() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

TEST_F(JournalTest, EachTypeIsJournaledInItsTextFormWithTableRowAndField) {
    const uint8_t mac[6] = {0xAA, 0xbb, 0x0c, 0xDD, 0xEE, 0x01}, ip[4] = {192, 168, 1, 20};
    struct Case {
        const char *table;
        int row;
        const char *field;
        std::function<int(q7_handle *)> set;
        const char *old_text, *new_text;
    } cases[] = {
        {"Kivsignature", 3, "DeviceMAC",
         [&](q7_handle *h) { return q7_set_mac(h, "Kivsignature", 3, "DeviceMAC", mac); }, "00:00:00:00:00:00",
         "AA:BB:0C:DD:EE:01"},
        {"Kivsignature", 255, "DeviceIP",
         [&](q7_handle *h) { return q7_set_ipv4(h, "Kivsignature", 255, "DeviceIP", ip); }, "0.0.0.0", "192.168.1.20"},
        {"DeviceIdList", 0, "Producerid",
         [](q7_handle *h) { return q7_set_int(h, "DeviceIdList", 0, "Producerid", -5); }, "100", "-5"},
        {"KIVGeneral", 0, "Producerid",
         [](q7_handle *h) { return q7_set_uint(h, "KIVGeneral", 0, "Producerid", 4000000000u); }, "0", "4000000000"},
        // The widest text of each number, and the digits a MAC and an address can hold.
        {"DeviceIdList", 4, "Producerid",
         [](q7_handle *h) { return q7_set_int(h, "DeviceIdList", 4, "Producerid", INT32_MIN); }, "100", "-2147483648"},
        {"DeviceIdList", 4, "Producerid",
         [](q7_handle *h) { return q7_set_int(h, "DeviceIdList", 4, "Producerid", 0); }, "-2147483648", "0"},
        {"KIVGeneral", 0, "Producerid",
         [](q7_handle *h) { return q7_set_uint(h, "KIVGeneral", 0, "Producerid", UINT32_MAX); }, "4000000000",
         "4294967295"},
        {"Kivsignature", 4, "DeviceMAC",
         [](q7_handle *h) {
             const uint8_t m[6] = {0xFF, 0x9A, 0xA9, 0x10, 0x01, 0xF0};
             return q7_set_mac(h, "Kivsignature", 4, "DeviceMAC", m);
         },
         "00:00:00:00:00:00", "FF:9A:A9:10:01:F0"},
        {"Kivsignature", 4, "DeviceIP",
         [](q7_handle *h) {
             const uint8_t a[4] = {255, 0, 9, 100};
             return q7_set_ipv4(h, "Kivsignature", 4, "DeviceIP", a);
         },
         "0.0.0.0", "255.0.9.100"},
        {"FeatureCfg", 0, "ACLEnable", [](q7_handle *h) { return q7_set_bool(h, "FeatureCfg", 0, "ACLEnable", 7); },
         "0", "1"},
        {"Kivsignature", 9, "Devicestate",
         [](q7_handle *h) { return q7_set_enum(h, "Kivsignature", 9, "Devicestate", "DOWN"); }, "unknown", "DOWN"},
        {"DeviceIdList", 1, "FingResponsestatus",
         [](q7_handle *h) { return q7_set_ascii(h, "DeviceIdList", 1, "FingResponsestatus", "ok"); }, "None", "ok"},
        {"DeviceIdList", 2, "DeviceHostname",
         [](q7_handle *h) {
             return q7_set_string(h, "DeviceIdList", 2, "DeviceHostname",
                                  "K\xc3\xbc"
                                  "che");
         },
         "",
         "K\xc3\xbc"
         "che"},
    };
    uint64_t seq = last();
    EXPECT_EQ(seq, 0u);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.table) + "." + c.field);
        const int64_t before = wall_us();
        ASSERT_EQ(c.set(h_), Q7_OK);
        ASSERT_EQ(last(), ++seq);
        std::vector<q7_change> got = read_after(seq - 1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].seq, seq);
        EXPECT_STREQ(got[0].table, c.table);
        EXPECT_EQ(got[0].row, c.row);
        EXPECT_STREQ(got[0].field, c.field);
        EXPECT_STREQ(got[0].old_value, c.old_text);
        EXPECT_STREQ(got[0].new_value, c.new_text);
        EXPECT_GE(got[0].time_us, before);
        EXPECT_LE(got[0].time_us, wall_us());
    }
}

TEST_F(JournalTest, TheLongestFieldTextFitsInTheRecordWhole) {
    const std::string hua(256, 'h');  // the longest text field of the schema
    ASSERT_EQ(q7_set_ascii(h_, "Kivsignature", 1, "DeviceHua", hua.c_str()), Q7_OK);
    std::vector<q7_change> got = read_after(0);
    ASSERT_EQ(got.size(), 1u);
    // A record that cut the text would give a shorter string and fail the comparison.
    EXPECT_EQ(std::string(got[0].new_value), hua);
}

TEST_F(JournalTest, UnchangedSetIsNotJournaledButEveryEventSetIs) {
    ASSERT_EQ(q7_set_ascii(h_, "Kivsignature", 2, "DeviceHua", "x"), Q7_OK);
    ASSERT_EQ(q7_set_ascii(h_, "Kivsignature", 2, "DeviceHua", "x"), Q7_OK);
    // Going back to the empty text is a real change from "x", so it is journaled. Of these four
    // sets only the first and this one count, hence 2.
    ASSERT_EQ(q7_set_ascii(h_, "Kivsignature", 2, "DeviceHua", ""), Q7_OK);
    ASSERT_EQ(q7_set_ascii(h_, "Kivsignature", 3, "DeviceHua", ""), Q7_OK);  // the fresh value
    EXPECT_EQ(last(), 2u);

    // The three notification fields announce: the same slot twice is two announcements,
    // and even the fresh value is one.
    q7test_reset_counts();
    // Three rounds of three fields give nine commits. IndexCD is set to 0, its fresh value, so
    // even its first set repeats what is there.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(q7_set_int(h_, "DALHNotifyDTN", 0, "Index", 5), Q7_OK);
        ASSERT_EQ(q7_set_uint(h_, "DALHNotifyCDUPDATE", 0, "IndexCD", 0), Q7_OK);
        ASSERT_EQ(q7_set_uint(h_, "KIVGeneral", 0, "deviceUpdateCdIndex", 7), Q7_OK);
    }
    EXPECT_EQ(counts().commits, 9u);
    EXPECT_EQ(counts().unchanged, 0u);
    // Starts behind the two DeviceHua changes, so only the announcements are returned, numbered 3
    // to 11.
    std::vector<q7_change> got = read_after(2);
    ASSERT_EQ(got.size(), 9u);
    const char *const fields[] = {"Index", "IndexCD", "deviceUpdateCdIndex"};
    const char *const first_old[] = {"0", "0", "0"}, *const values[] = {"5", "0", "7"};
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].seq, 3 + i);
        EXPECT_STREQ(got[i].field, fields[i % 3]);
        // In the first round the old value is the fresh one, later it is what the same field was
        // last set to. For i = 5 that is deviceUpdateCdIndex, with "7" as both old and new value.
        EXPECT_STREQ(got[i].old_value, i < 3 ? first_old[i] : values[i % 3]);
        EXPECT_STREQ(got[i].new_value, values[i % 3]);
    }
    uint32_t u = 0;
    // Index is an int field, yet the unsigned getter reads it here. The setter is stricter:
    // q7_set_uint on this field is refused with Q7_E_TYPE.
    EXPECT_EQ(q7_get_uint(h_, "DALHNotifyDTN", 0, "Index", &u), Q7_OK);
    EXPECT_EQ(u, 5u);
}

TEST_F(JournalTest, RefusedSetJournalsNothing) {
    // One good set first, so the journal stands at 1 and each refusal can be checked against that
    // number.
    ASSERT_EQ(q7_set_ascii(h_, "Kivsignature", 0, "DeviceHua", "kept"), Q7_OK);
    // 65 characters are too many for DeviceDHCPVendor, although DeviceHua takes 256; the limit
    // belongs to the field.
    const std::string too_long(65, 'x');
    struct Case {
        const char *what;
        std::function<int()> set;
        int status;
    } cases[] = {
        {"too long", [&] { return q7_set_ascii(h_, "Kivsignature", 0, "DeviceDHCPVendor", too_long.c_str()); }, Q7_E_TOO_LONG},
        {"not in the enum", [&] { return q7_set_enum(h_, "Kivsignature", 0, "Devicestate", "sideways"); }, Q7_E_ENUM},
        {"no such row", [&] { return q7_set_int(h_, "DALHNotifyDTN", 1, "Index", 5); }, Q7_E_NO_ROW},
        {"no such field", [&] { return q7_set_uint(h_, "KIVGeneral", 0, "Nothing", 1); }, Q7_E_NO_FIELD},
        {"wrong type on an event field", [&] { return q7_set_uint(h_, "DALHNotifyDTN", 0, "Index", 5); }, Q7_E_TYPE},
        {"injected fault on an event field", [&] {
             // The fault is added inside the case, right before the call it is meant for, so the
             // earlier cases run without it.
             q7test_add_fault("set_int", "DALHNotifyDTN", 0, "Index", Q7_E_MAP_FULL, 0, 1);
             return q7_set_int(h_, "DALHNotifyDTN", 0, "Index", 5);
         }, Q7_E_MAP_FULL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.set(), c.status);
        EXPECT_EQ(last(), 1u);
    }
}

TEST_F(JournalTest, AFullStoreRefusesTheSetAndJournalsNothing) {
    // The store is chosen through the environment variables when a handle is opened, so the old
    // handle is closed and both variables are set before the next q7_init_ex.
    q7_destroy(h_);
    h_ = nullptr;
    setenv("Q7_STORE_DIR", (tmp_ / "small").c_str(), 1);
    setenv("Q7_MAP_SIZE", "131072", 1);
    h_ = q7_init_ex(0);
    ASSERT_NE(h_, nullptr) << q7_error_string(Q7_E_STORE);
    const std::string text(256, 'f');
    int rc = Q7_OK;
    int row = 0;
    // The row is still counted up after the set that fails. If row 20 is refused, rows 0 to 19
    // went in and the loop ends with row = 21: the journal then stands at 20, which is row - 1,
    // and the last stored row is 19, which is row - 2.
    for (; row < 256 && rc == Q7_OK; ++row) rc = q7_set_ascii(h_, "Kivsignature", row, "DeviceHua", text.c_str());
    ASSERT_EQ(rc, Q7_E_MAP_FULL);
    const uint64_t seq = last();
    EXPECT_EQ(seq, static_cast<uint64_t>(row - 1));
    std::vector<q7_change> got = read_after(seq - 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].row, row - 2);  // the last set that went in
}

TEST_F(JournalTest, OverflowDropsTheOldestAndTellsTheReaderHowManyItLost) {
    // Well past the kept window and the 64 the journal lets pile up before it drops.
    constexpr uint64_t kSlack = 64;
    constexpr uint64_t kTotal = Q7_CHANGE_KEEP + 2 * kSlack + 10;
    // Counts from 1 because the field starts at 0, and setting 0 would commit nothing. The value
    // set is therefore also the number of its change.
    for (uint64_t i = 1; i <= kTotal; ++i)
        ASSERT_EQ(q7_set_uint(h_, "KIVGeneral", 0, "Producerid", static_cast<uint32_t>(i)), Q7_OK);
    EXPECT_EQ(last(), kTotal);

    uint64_t lost_all = 99;
    // The number of entries held is not fixed: anything from Q7_CHANGE_KEEP to 64 more is
    // accepted, since old entries may pile up before they are dropped.
    const std::vector<q7_change> held = read_after(0, &lost_all, 1000);
    ASSERT_GE(held.size(), static_cast<size_t>(Q7_CHANGE_KEEP));
    ASSERT_LE(held.size(), Q7_CHANGE_KEEP + kSlack);
    // Each change is either lost or held, so the two counts must add up to all that were made.
    EXPECT_EQ(lost_all + held.size(), kTotal);
    const uint64_t first = held.front().seq;
    // Needed before first - 2 below, which would wrap around for an unsigned 1. At least 138 - 64
    // = 74 entries are gone here, so first is 75 or more.
    ASSERT_GT(first, 1u);

    // Readers just behind, at and past the oldest entry held: exactly what each missed.
    for (const uint64_t after : {uint64_t{0}, first - 2, first - 1, first + 7}) {
        SCOPED_TRACE(after);
        // The comparison keeps the unsigned subtraction from wrapping. With first = 75, a reader
        // at 0 lost 74, one at 73 lost 1, and those at 74 and 82 lost none.
        const uint64_t expect_lost = after + 1 < first ? first - (after + 1) : 0;
        const uint64_t expect_first = std::max(after + 1, first);
        uint64_t lost = 99;
        std::vector<q7_change> got = read_after(after, &lost, 1000);
        EXPECT_EQ(lost, expect_lost);
        // Both ends count: from expect_first to kTotal there are kTotal - expect_first + 1
        // entries.
        ASSERT_EQ(got.size(), kTotal - (expect_first - 1));
        for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i].seq, expect_first + i);
        EXPECT_EQ(std::string(got.back().new_value), std::to_string(kTotal));
    }

    // A reader that is up to date has nothing to read and lost nothing.
    size_t n = 9;
    // Both outputs start at 9, so the zeros expected below must have been written by the call.
    uint64_t lost = 9;
    q7_change one;
    EXPECT_EQ(q7_change_read(h_, last(), &one, 1, &n, &lost), Q7_OK);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(lost, 0u);
}

// A process finds the journal's newest and oldest entry from what its own last change
// left, as long as nothing else was committed since: another process's changes (and its
// drops of old entries) in between must leave no seq twice, none skipped, and the bounds
// of the window whole.
TEST_F(JournalTest, ChangesOfAnotherProcessBetweenOursKeepTheSeqsWholeAndTheWindowBounded) {
    constexpr uint64_t kSlack = 64;
    uint64_t total = 0;
    std::string value;  // every change sets the same field, so each starts from the one before
    const auto ours = [&](uint64_t n) {
        for (uint64_t i = 0; i < n; ++i) {
            value = "p" + std::to_string(++total);
            ASSERT_EQ(q7_set_ascii(h_, "DeviceIdList", 3, "DeviceOS", value.c_str()), Q7_OK);
        }
    };
    const auto theirs = [&](uint64_t n) {
        std::vector<std::string> args = {Q7_HELPER, "sets", "DeviceIdList", "3", "DeviceOS", "0"};
        for (uint64_t i = 0; i < n; ++i) args.push_back(value = "c" + std::to_string(++total));
        Child writer(args);
        ASSERT_EQ(writer.wait(), 0);
    };
    // Up to the first drop, across it from either side, and on past a second one.
    ours(Q7_CHANGE_KEEP + kSlack - 3);
    theirs(5);
    ours(1);
    theirs(1);
    ours(kSlack + 2);
    theirs(kSlack);
    ours(3);
    ASSERT_EQ(last(), total);

    uint64_t lost = 0;
    const std::vector<q7_change> held = read_after(0, &lost, 1000);
    ASSERT_GE(held.size(), static_cast<size_t>(Q7_CHANGE_KEEP));
    ASSERT_LE(held.size(), Q7_CHANGE_KEEP + kSlack);
    EXPECT_EQ(lost + held.size(), total);
    for (size_t i = 0; i < held.size(); ++i) {
        ASSERT_EQ(held[i].seq, lost + 1 + i);
        if (i > 0) {
            ASSERT_STREQ(held[i].old_value, held[i - 1].new_value) << held[i].seq;
        }
    }
    EXPECT_EQ(held.back().new_value, value);
}

TEST_F(JournalTest, WaitReturnsAtOnceForAKeptChangeAndTimesOutWithoutOne) {
    ASSERT_EQ(q7_set_ascii(h_, "Kivsignature", 0, "DeviceHua", "a"), Q7_OK);
    EXPECT_EQ(q7_change_wait(h_, 0, 5000), Q7_OK);  // the change is there: no waiting

    const auto t0 = Clock::now();
    // Change 1 is the newest, so a reader that has seen it must wait the full time. The check
    // below allows 10 ms for timer rounding.
    EXPECT_EQ(q7_change_wait(h_, 1, 200), Q7_E_TIMEOUT);
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(190));
    EXPECT_NE(std::string(q7_error_string(Q7_E_TIMEOUT)).find("timed out"), std::string::npos);
    // A timeout of 0 only asks whether something newer exists.
    EXPECT_EQ(q7_change_wait(h_, 1, 0), Q7_E_TIMEOUT);

    // A change that commits nothing wakes nobody for good: the wait goes on to its end.
    std::thread setter([] {
        // The setter uses its own handle and sleeps first, so its set normally falls inside the
        // 300 ms wait. It writes the "a" already stored, so no change 2 appears.
        q7_handle *h = q7_init_ex(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        q7_set_ascii(h, "Kivsignature", 0, "DeviceHua", "a");
        q7_destroy(h);
    });
    EXPECT_EQ(q7_change_wait(h_, 1, 300), Q7_E_TIMEOUT);
    setter.join();
}

TEST_F(JournalTest, WaitWakesOnAnotherProcesssCommit) {
    Child writer({Q7_HELPER, "sets", "Kivsignature", "4", "DeviceCategory", "300", "first", "second"});
    const auto t0 = Clock::now();
    EXPECT_EQ(q7_change_wait(h_, 0, 20000), Q7_OK);
    // A wait that noticed the commit only near its 20 s limit could still return Q7_OK, but it
    // would fail here.
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(15));
    // The wait returns after the first value, possibly 300 ms before the second is written.
    // Waiting for the writer to exit ensures both are in the journal before it is read.
    EXPECT_EQ(writer.wait(), 0);
    std::vector<q7_change> got = read_after(0);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_STREQ(got[0].new_value, "first");
    EXPECT_STREQ(got[1].new_value, "second");
}

TEST_F(JournalTest, TenFastFlapsInAnotherProcessAreAllSeenInOrder) {
    std::vector<std::string> args = {Q7_HELPER, "sets", "Kivsignature", "6", "DeviceCategory", "10"};
    for (int i = 0; i < 10; ++i) {
        args.push_back("DOWN");
        args.push_back("UP");
    }
    const uint64_t start = last();
    Child writer(args);
    std::vector<q7_change> seen = follow(start, "DeviceCategory", 20, {&writer});
    EXPECT_EQ(writer.wait(), 0);
    ASSERT_EQ(seen.size(), 20u);
    for (size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].seq, start + 1 + i);
        EXPECT_EQ(seen[i].row, 6);
        EXPECT_STREQ(seen[i].old_value, i == 0 ? "" : i % 2 ? "DOWN" : "UP");
        EXPECT_STREQ(seen[i].new_value, i % 2 ? "UP" : "DOWN");
    }
}

// A thread keeps its wait's watch of the store file between waits: waiting on another
// store, on this one again, and on a store made again at the same path (a new file), each
// wait wakes on the commit that comes while it waits.
TEST_F(JournalTest, AThreadsKeptWatchFollowsTheStoreItWaitsOn) {
    auto wakes = [](q7_handle *h, const char *value) {
        uint64_t after = 0;
        EXPECT_EQ(q7_change_last(h, &after), Q7_OK);
        std::thread writer([h, value] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            q7_set_ascii(h, "Kivsignature", 2, "DeviceHua", value);
        });
        const int rc = q7_change_wait(h, after, 5000);
        writer.join();
        return rc == Q7_OK;
    };
    const std::string here = store_dir_, other = tmp_ / "other";
    EXPECT_TRUE(wakes(h_, "one"));
    setenv("Q7_STORE_DIR", other.c_str(), 1);
    q7_handle *second = q7_init_ex(0);
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(wakes(second, "two")) << "waiting on another store";
    EXPECT_TRUE(wakes(h_, "three")) << "back on the first store";
    q7_destroy(second);
    q7_destroy(h_);
    std::filesystem::remove_all(here);
    setenv("Q7_STORE_DIR", here.c_str(), 1);
    h_ = q7_init_ex(0);
    ASSERT_NE(h_, nullptr);
    EXPECT_TRUE(wakes(h_, "four")) << "a store made again at the same path";
}

TEST_F(JournalTest, TwoWritingProcessesAreJournaledInCommitOrderAndAWatcherMissesNothing) {
    constexpr int kEach = 40;
    std::vector<std::string> a = {Q7_HELPER, "sets", "DeviceIdList", "8", "DeviceOS", "0"}, b = a;
    for (int i = 1; i <= kEach; ++i) {
        a.push_back("a" + std::to_string(i));
        b.push_back("b" + std::to_string(i));
    }
    Child first(a), second(b);
    std::vector<q7_change> watched = follow(0, "DeviceOS", 2 * kEach, {&first, &second});
    EXPECT_EQ(first.wait(), 0);
    EXPECT_EQ(second.wait(), 0);

    std::vector<q7_change> kept = read_after(0);
    ASSERT_EQ(kept.size(), 2u * kEach);
    ASSERT_EQ(watched.size(), kept.size());
    int next_a = 1, next_b = 1;
    for (size_t i = 0; i < kept.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(kept[i].seq, i + 1);
        EXPECT_EQ(watched[i].seq, kept[i].seq);
        EXPECT_STREQ(watched[i].new_value, kept[i].new_value);
        // Commit order: each change starts from the value the one before it left.
        EXPECT_STREQ(kept[i].old_value, i == 0 ? "" : kept[i - 1].new_value);
        const std::string v = kept[i].new_value;
        if (v[0] == 'a') EXPECT_EQ(v, "a" + std::to_string(next_a++));
        else EXPECT_EQ(v, "b" + std::to_string(next_b++));
    }
    EXPECT_EQ(next_a, kEach + 1);
    EXPECT_EQ(next_b, kEach + 1);
}

TEST_F(JournalTest, NullArgumentsAreRefused) {
    uint64_t seq = 0, lost = 0;
    size_t n = 0;
    q7_change one;
    EXPECT_EQ(q7_change_last(nullptr, &seq), Q7_E_NULL);
    EXPECT_EQ(q7_change_last(h_, nullptr), Q7_E_NULL);
    EXPECT_EQ(q7_change_read(nullptr, 0, &one, 1, &n, &lost), Q7_E_NULL);
    // A null buffer is refused when room for one change is claimed, but accepted further down with
    // a capacity of 0, where the lost count may be null too.
    EXPECT_EQ(q7_change_read(h_, 0, nullptr, 1, &n, &lost), Q7_E_NULL);
    EXPECT_EQ(q7_change_read(h_, 0, &one, 1, nullptr, &lost), Q7_E_NULL);
    EXPECT_EQ(q7_change_read(h_, 0, nullptr, 0, &n, nullptr), Q7_OK);  // nothing asked, nothing written
    EXPECT_EQ(q7_change_wait(nullptr, 0, 0), Q7_E_NULL);
}

}  // namespace

// ---------------------------------------------------------------- the change token

namespace {

q7_change_token token_of(q7_handle *h) {
    q7_change_token t{~0ull, ~0ull};
    EXPECT_EQ(q7_change_token_get(h, &t), Q7_OK);
    return t;
}

}  // namespace

// In the token's own (global) namespace, so that the checks find it.
static bool operator==(const q7_change_token &a, const q7_change_token &b) {
    return a.store == b.store && a.commit == b.commit;
}

TEST_F(JournalTest, ChangeTokenMovesWithEveryCommitOfAnyProcessAndOnlyThen) {
    const q7_change_token start = token_of(h_);
    EXPECT_EQ(token_of(h_), start) << "reading moves nothing";
    char text[64];
    EXPECT_EQ(q7_get_ascii(h_, "Kivsignature", 3, "DeviceCategory", text, sizeof text), Q7_OK);
    EXPECT_EQ(token_of(h_), start);

    ASSERT_EQ(q7_set_ascii(h_, "Kivsignature", 3, "DeviceCategory", "one"), Q7_OK);
    const q7_change_token one = token_of(h_);
    EXPECT_EQ(one.store, start.store);
    EXPECT_GT(one.commit, start.commit);
    ASSERT_EQ(q7_set_ascii(h_, "Kivsignature", 3, "DeviceCategory", "one"), Q7_OK);
    EXPECT_EQ(token_of(h_), one) << "a set that commits nothing";

    Child writer({Q7_HELPER, "sets", "Kivsignature", "4", "DeviceCategory", "0", "other"});
    EXPECT_EQ(writer.wait(), 0);
    const q7_change_token other = token_of(h_);
    EXPECT_EQ(other.store, start.store);
    EXPECT_GT(other.commit, one.commit) << "another process's commit";
}

// The same commit count after a reopen says nothing: the contents may have been replaced
// meanwhile (a restore, a store made again at the same path), so the token is new.
TEST_F(JournalTest, ChangeTokenIsNewEachTimeTheStoreIsOpened) {
    ASSERT_EQ(q7_set_ascii(h_, "Kivsignature", 3, "DeviceCategory", "one"), Q7_OK);
    const q7_change_token before = token_of(h_);
    q7_destroy(h_);
    h_ = q7_init_ex(0);
    ASSERT_NE(h_, nullptr);
    const q7_change_token after = token_of(h_);
    EXPECT_EQ(after.commit, before.commit);
    EXPECT_NE(after.store, before.store);
}

TEST_F(JournalTest, ChangeTokenRefusesNullArguments) {
    q7_change_token t{};
    EXPECT_EQ(q7_change_token_get(nullptr, &t), Q7_E_NULL);
    EXPECT_EQ(q7_change_token_get(h_, nullptr), Q7_E_NULL);
}
