// Many fields in one commit (q7_set_fields): every item ends as its single set would have
// ended (status, text, stored value, journal entry, fault rule), but all the changes are
// one transaction, which another process sees whole or not at all.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "q7_child.h"
#include "q7_fixture.h"

namespace {

using q7t::Child;
using q7t::StoreTest;

// One write, in a form both the single sets and q7_set_fields can be given.
struct Write {
    // Selects which of the three value members below counts; the other two keep their defaults and
    // are not read.
    int access;
    const char *table;
    int32_t row;
    const char *field;
    // Borrowed, like the table and field names: a Write copies no string, so the caller keeps the
    // characters alive until the write has been made.
    const char *text = nullptr;  // ascii, string, enum
    uint8_t bytes[6] = {};       // mac, ipv4
    // An int travels as its bit pattern: -20 is held as 4294967276 and cast back to int32_t where
    // it is handed to the store.
    uint32_t number = 0;         // int, uint, bool
};

// A null text is kept as it is, so that a refusal of it can be tested.
Write text_write(int access, const char *table, int32_t row, const char *field, const char *text) {
    Write w{access, table, row, field};
    w.text = text;
    return w;
}
// The list may hold at most six bytes, the size of the array, since the copy checks no bound. Four
// bytes, as for an address, leave the last two zero.
Write bytes_write(int access, const char *table, int32_t row, const char *field, std::initializer_list<uint8_t> b) {
    Write w{access, table, row, field};
    std::copy(b.begin(), b.end(), w.bytes);
    return w;
}
Write number_write(int access, const char *table, int32_t row, const char *field, uint32_t n) {
    Write w{access, table, row, field};
    w.number = n;
    return w;
}

// Fills only the value member that the access selects; the rest of the item starts as zero. MAC
// and IPv4 bytes are copied, but names and text stay pointers, so an item may outlive its Write
// but not the strings behind it.
q7_field_write as_item(const Write &w) {
    q7_field_write item{};
    item.access = w.access;
    item.table = w.table;
    item.row = w.row;
    item.field = w.field;
    switch (w.access) {
    case Q7_FIELD_MAC: std::memcpy(item.value.mac, w.bytes, 6); break;
    case Q7_FIELD_IPV4: std::memcpy(item.value.ipv4, w.bytes, 4); break;
    case Q7_FIELD_INT: item.value.int_value = static_cast<int32_t>(w.number); break;
    case Q7_FIELD_UINT: item.value.uint_value = w.number; break;
    case Q7_FIELD_BOOL: item.value.bool_value = static_cast<uint8_t>(w.number); break;
    // ascii, string and enum share the text member. An unknown access would land here too.
    default: item.value.text = w.text; break;
    }
    return item;
}

// Makes the same write through the typed setter, with the same casts as as_item, so that a
// difference between the two paths comes from the store and not from the test's conversion.
int single_set(q7_handle *h, const Write &w) {
    switch (w.access) {
    case Q7_FIELD_ASCII: return q7_set_ascii(h, w.table, w.row, w.field, w.text);
    case Q7_FIELD_STRING: return q7_set_string(h, w.table, w.row, w.field, w.text);
    case Q7_FIELD_ENUM: return q7_set_enum(h, w.table, w.row, w.field, w.text);
    case Q7_FIELD_MAC: return q7_set_mac(h, w.table, w.row, w.field, w.bytes);
    case Q7_FIELD_IPV4: return q7_set_ipv4(h, w.table, w.row, w.field, w.bytes);
    case Q7_FIELD_INT: return q7_set_int(h, w.table, w.row, w.field, static_cast<int32_t>(w.number));
    case Q7_FIELD_UINT: return q7_set_uint(h, w.table, w.row, w.field, w.number);
    case Q7_FIELD_BOOL: return q7_set_bool(h, w.table, w.row, w.field, static_cast<uint8_t>(w.number));
    }
    // Reached only for an access without a case above; no setter has been called then.
    return -1;
}

// The array is indexed by the access number, so its order must follow the numbering of the
// Q7_FIELD constants from 0 to 7. If the two drift apart, values_of reads fields back as the wrong
// type. Any other number is read as ascii.
const char *type_of(int access) {
    static const char *const types[] = {"ascii", "string", "enum", "mac", "ipv4", "int", "uint", "bool"};
    return access >= 0 && access < 8 ? types[access] : "ascii";
}

// What a run of writes leaves: each item's status and error text, what each named field
// holds afterwards, and the journal's entries (without seq and time).
struct Outcome {
    // One status for each write, at the write's own index; errors and values run parallel to it.
    std::vector<int> statuses;
    std::vector<std::string> errors;  // "" for an item that succeeded
    std::string last_error;
    // One entry for each write, not for each distinct field: a key written three times is listed
    // three times, each with its final value. A field that cannot be read shows the read's status
    // in parentheses.
    std::vector<std::string> values;
    std::vector<std::string> journal;
    // Compares all five members, and the vectors element by element, so the order of the journal
    // entries counts as well.
    bool operator==(const Outcome &) const = default;
};

// Lets a failed EXPECT_EQ print both outcomes in readable form. It indexes errors by the position
// in statuses, so the two must be equally long.
std::ostream &operator<<(std::ostream &out, const Outcome &o) {
    for (size_t i = 0; i < o.statuses.size(); ++i)
        out << "\n  item " << i << ": " << o.statuses[i] << " " << o.errors[i];
    out << "\n  last error: " << o.last_error;
    for (const auto &v : o.values) out << "\n  value " << v;
    for (const auto &j : o.journal) out << "\n  journal " << j;
    return out;
}

class FieldsTest : public StoreTest {
protected:
    // A second store beside the fixture's, for the same writes made one set at a time.
    q7_handle *open_store(const char *name) {
        // The open takes its directory from the environment. The variable is put back to the
        // fixture's store at once, before the result is looked at, so a failed open does not leave
        // it pointing elsewhere.
        setenv("Q7_STORE_DIR", (tmp_ / name).c_str(), 1);
        q7_handle *h = q7_init_ex(0);
        setenv("Q7_STORE_DIR", store_dir_.c_str(), 1);
        // An ASSERT cannot be used in a function that returns a value, so callers check the
        // returned handle for null themselves.
        EXPECT_NE(h, nullptr) << q7_last_error();
        return h;
    }

    // Returns the entries that follow sequence number `after`. Sequence numbers are left out of
    // the lines because the compared stores may have different histories: in the fault test one
    // handle serves every case while its counterpart is new each time. The buffer has to hold a
    // whole run; the largest here makes 256 writes.
    static std::vector<std::string> journal_of(q7_handle *h, uint64_t after) {
        std::vector<q7_change> got(8192);
        size_t n = 0;
        EXPECT_EQ(q7_change_read(h, after, got.data(), got.size(), &n, nullptr), Q7_OK);
        std::vector<std::string> lines;
        for (size_t i = 0; i < n; ++i)
            lines.push_back(std::string(got[i].table) + "[" + std::to_string(got[i].row) + "]." + got[i].field + " " +
                            got[i].old_value + " -> " + got[i].new_value);
        return lines;
    }

    // Taken before a run as the mark for journal_of, so that entries from a test's preparation
    // stay out of the outcome.
    uint64_t last_seq(q7_handle *h) {
        uint64_t seq = 0;
        EXPECT_EQ(q7_change_last(h, &seq), Q7_OK);
        return seq;
    }

    // Reads back every field the writes name that exists.
    std::vector<std::string> values_of(q7_handle *h, const std::vector<Write> &writes) {
        // read_as reads through the fixture's h_, so the wanted handle is swapped in for the loop.
        // Nothing may return before the second swap, or the fixture would carry on with the other
        // store. With h_ itself passed in, both swaps change nothing.
        std::swap(h, h_);
        std::vector<std::string> values;
        for (const Write &w : writes) {
            int rc = Q7_OK;
            const std::string v = read_as(type_of(w.access), w.table, w.row, w.field, rc);
            values.push_back(std::string(w.table) + "[" + std::to_string(w.row) + "]." + w.field + "=" +
                             (rc == Q7_OK ? v : "(" + std::to_string(rc) + ")"));
        }
        std::swap(h, h_);
        return values;
    }

    // Produces the reference outcome that in_one_call is compared with.
    Outcome by_single_sets(q7_handle *h, const std::vector<Write> &writes) {
        const uint64_t from = last_seq(h);
        Outcome o;
        for (const Write &w : writes) {
            const int rc = single_set(h, w);
            o.statuses.push_back(rc);
            // The text has to be fetched right after its own set, before a later failure replaces
            // it.
            o.errors.push_back(rc == Q7_OK ? "" : q7_last_error());
        }
        // Taken before values_of, whose reads of missing fields may fail and set an error of their
        // own.
        o.last_error = q7_last_error();
        o.values = values_of(h, writes);
        o.journal = journal_of(h, from);
        return o;
    }

    // Makes the same writes with one q7_set_fields call and gathers the outcome in the same form
    // as by_single_sets. Error texts come from the failure callback; `returned`, if given,
    // receives the call's own result.
    Outcome in_one_call(q7_handle *h, const std::vector<Write> &writes, int *returned = nullptr) {
        const uint64_t from = last_seq(h);
        std::vector<q7_field_write> items;
        for (const Write &w : writes) items.push_back(as_item(w));
        Outcome o;
        // An item whose status the call never fills in keeps -1 and so shows up as a difference
        // from the single sets.
        o.statuses.assign(writes.size(), -1);
        o.errors.assign(writes.size(), "");
        struct Seen {
            Outcome *o;
            size_t calls = 0;
            size_t last_index = 0;
            bool in_order = true;
        } seen{&o};
        // The lambda captures nothing, so it can be passed as a plain function pointer; its state
        // travels through `context`.
        const auto on_failure = [](void *context, size_t index, int status) {
            auto *s = static_cast<Seen *>(context);
            // Indexes must rise strictly: 10 then 11 is in order, while 11 then 11 or 12 then 11
            // is not. The first call has no predecessor and is not compared.
            if (s->calls++ > 0 && index <= s->last_index) s->in_order = false;
            s->last_index = index;
            s->o->errors[index] = q7_error_string(status);
            EXPECT_STREQ(q7_last_error(), q7_error_string(status));
        };
        const int rc = q7_set_fields(h, items.data(), items.size(), o.statuses.data(), on_failure, &seen);
        if (returned) *returned = rc;
        EXPECT_TRUE(seen.in_order);
        o.last_error = q7_last_error();
        o.values = values_of(h, writes);
        o.journal = journal_of(h, from);
        return o;
    }
};

// Every access, unchanged and changed values, a key written twice, an event field, and
// every kind of refusal among good items.
std::vector<Write> mixed_writes() {
    // Static because the Write made from it keeps only its c_str() pointer, which must stay valid
    // after this function returns.
    static const std::string kTooLong(40, 'c');
    // The order matters. The DeviceOS value of row 4 goes to linux, then bsd, then linux again,
    // and each step counts as a change because it is measured against what the item before it
    // left.
    return {
        text_write(Q7_FIELD_ASCII, "DeviceIdList", 4, "DeviceOS", "linux"),
        text_write(Q7_FIELD_STRING, "DeviceIdList", 4, "DeviceHostname", "kitchen"),
        text_write(Q7_FIELD_ENUM, "Kivsignature", 4, "AllowOrBlock", "block"),
        bytes_write(Q7_FIELD_MAC, "Kivsignature", 4, "DeviceMAC", {0x02, 0, 0, 0, 0, 0x04}),
        bytes_write(Q7_FIELD_IPV4, "Kivsignature", 4, "DeviceIP", {192, 168, 1, 4}),
        number_write(Q7_FIELD_INT, "Kivsignature", 4, "Producerid", static_cast<uint32_t>(-20)),
        number_write(Q7_FIELD_UINT, "DALHNotifyCDUPDATE", 0, "IndexCD", 4),  // an event: always commits
        number_write(Q7_FIELD_UINT, "DALHNotifyCDUPDATE", 0, "IndexCD", 4),
        number_write(Q7_FIELD_BOOL, "Kivsignature", 4, "worthToQueryUpdate", 7),
        text_write(Q7_FIELD_ASCII, "DeviceIdList", 4, "DeviceBrand", ""),         // the default: unchanged
        text_write(Q7_FIELD_ASCII, "NoSuchTable", 0, "DeviceOS", "x"),            // no such table
        text_write(Q7_FIELD_ASCII, "DeviceIdList", 4, "NoSuchField", "x"),        // no such field
        text_write(Q7_FIELD_ASCII, "DeviceIdList", 999, "DeviceOS", "x"),         // no such row
        text_write(Q7_FIELD_STRING, "DeviceIdList", 4, "DeviceOS", "x"),          // wrong type
        text_write(Q7_FIELD_ENUM, "Kivsignature", 4, "Devicestate", "sideways"),  // not in the enumeration
        text_write(Q7_FIELD_ASCII, "Kivsignature", 4, "DeviceCategory", kTooLong.c_str()),
        text_write(Q7_FIELD_ASCII, "DeviceIdList", 4, "DeviceModel", nullptr),  // no text
        text_write(Q7_FIELD_ASCII, "DeviceIdList", 4, "DeviceOS", "bsd"),       // the same key again
        text_write(Q7_FIELD_ASCII, "DeviceIdList", 4, "DeviceOS", "linux"),     // and back
        text_write(Q7_FIELD_ASCII, "DeviceIdList", 5, "DeviceOS", "linux"),
    };
}

TEST_F(FieldsTest, EachItemEndsAsItsSingleSetWouldAndTheChangesAreOneCommit) {
    const std::vector<Write> writes = mixed_writes();
    q7_handle *single = open_store("single");
    ASSERT_NE(single, nullptr);
    // Both stores start from the same values, some of which the writes keep.
    for (q7_handle *h : {h_, single}) {
        // These two presets make the host name and row 5's OS unchanged items later. They are
        // written before the outcomes take their journal mark, so they appear in neither journal.
        ASSERT_EQ(q7_set_ascii(h, "DeviceIdList", 5, "DeviceOS", "linux"), Q7_OK);
        ASSERT_EQ(q7_set_string(h, "DeviceIdList", 4, "DeviceHostname", "kitchen"), Q7_OK);
    }
    const Outcome expected = by_single_sets(single, writes);
    // Drops the presets and the single sets from the counters, so the numbers checked below belong
    // to the batch alone.
    q7test_reset_counts();
    int returned = Q7_OK;
    const Outcome got = in_one_call(h_, writes, &returned);
    EXPECT_EQ(got, expected);
    // That item has index 16, and the three after it succeed, so a later success does not hide an
    // earlier refusal.
    EXPECT_EQ(returned, Q7_E_NULL);  // the last refused item's status
    const q7test_counts c = counts();
    // Refused items count as sets too: of the 20 items, 7 are refused, 3 are unchanged and the
    // other 10 share the one commit.
    EXPECT_EQ(c.sets, writes.size());
    EXPECT_EQ(c.commits, 1u);
    EXPECT_EQ(c.unchanged, 3u);  // the host name, the brand and row 5's OS
    q7_destroy(single);
}

TEST_F(FieldsTest, NothingChangedCommitsNothingAndLeavesTheTokenAlone) {
    // Each value equals what a new store already reads for that field; the producer id, for
    // instance, starts at 100 and not at zero.
    const std::vector<Write> writes = {
        text_write(Q7_FIELD_ASCII, "DeviceIdList", 1, "DeviceOS", ""),
        number_write(Q7_FIELD_INT, "Kivsignature", 1, "Producerid", 100),
        bytes_write(Q7_FIELD_MAC, "Kivsignature", 1, "DeviceMAC", {0, 0, 0, 0, 0, 0}),
    };
    q7_change_token before{}, after{};
    ASSERT_EQ(q7_change_token_get(h_, &before), Q7_OK);
    const Outcome got = in_one_call(h_, writes);
    ASSERT_EQ(q7_change_token_get(h_, &after), Q7_OK);
    EXPECT_EQ(got.statuses, std::vector<int>(3, Q7_OK));
    EXPECT_TRUE(got.journal.empty());
    EXPECT_EQ(before.commit, after.commit);
    EXPECT_EQ(counts().commits, 0u);
}

TEST_F(FieldsTest, FaultRulesMeetTheItemsInOrderAsTheySingleSetsMeetThem) {
    const std::vector<Write> writes = {
        text_write(Q7_FIELD_ASCII, "DeviceIdList", 2, "DeviceOS", "a"),
        text_write(Q7_FIELD_ASCII, "DeviceIdList", 2, "DeviceBrand", "b"),
        text_write(Q7_FIELD_ASCII, "DeviceIdList", 2, "DeviceModel", "c"),
        number_write(Q7_FIELD_BOOL, "Kivsignature", 2, "worthToQueryUpdate", 1),
        text_write(Q7_FIELD_ASCII, "DeviceIdList", 2, "DeviceUUID", "d"),
    };
    struct Case {
        // A null field matches any field. `skip` is how many matching sets pass before the rule
        // strikes, and `times` how many it then fails, with -1 for no limit.
        const char *name, *op, *field;
        uint32_t skip;
        int32_t times;
        int status;
    };
    // Against the five writes above, skipping 2 leaves the DeviceModel write to fail. The
    // set_ascii rule passes the first write and fails the second, third and fifth, since the
    // fourth is a bool.
    const Case cases[] = {
        {"the third set", "set", nullptr, 2, 1, Q7_E_INJECTED},
        {"every ascii set after the first", "set_ascii", nullptr, 1, -1, Q7_E_STORE},
        {"one field, full store", "*", "DeviceModel", 0, 1, Q7_E_MAP_FULL},
        {"the bool", "set_bool", nullptr, 0, 1, Q7_E_INJECTED},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The single-set side gets a new store for each case, hence the numbered name, while h_ is
        // reused and reset at the end of the loop.
        const std::string name = "single" + std::to_string(n++);
        q7_handle *single = open_store(name.c_str());
        ASSERT_NE(single, nullptr);
        ASSERT_GE(q7test_add_fault(c.op, nullptr, -1, c.field, c.status, c.skip, c.times), 0);
        const Outcome expected = by_single_sets(single, writes);
        q7test_clear_faults();
        // The rule is added afresh because the single sets have used up its skip and times counts;
        // a rule for one failure would have nothing left for the batch.
        ASSERT_GE(q7test_add_fault(c.op, nullptr, -1, c.field, c.status, c.skip, c.times), 0);
        const Outcome got = in_one_call(h_, writes);
        // Must come before the reset below, whose own sets would otherwise meet a rule that has no
        // limit.
        q7test_clear_faults();
        EXPECT_EQ(got, expected);
        // Guards against a rule that matches nothing, where both sides would agree trivially. The
        // 5 is the number of writes and must follow the list.
        EXPECT_NE(std::count(got.statuses.begin(), got.statuses.end(), Q7_OK), 5);
        q7_destroy(single);
        // Start the next case from the defaults again.
        for (const Write &w : writes) {
            // Both members can be cleared whatever the type, because single_set reads only the one
            // its access uses. Without this reset, the old values in the next case's journal would
            // differ from those of the new single store.
            Write back = w;
            back.text = "";
            back.number = 0;
            ASSERT_EQ(single_set(h_, back), Q7_OK);
        }
    }
}

// A store too small for the whole batch: the transaction fails, and the items written one
// by one (with the journal shrunk when that helps) end as the single sets end.
TEST_F(FieldsTest, AStoreThatFillsUpMidwayEndsAsTheSingleSetsEnd) {
    // The fixture's store is already open with its usual map, so it is closed and a new one opened
    // once the size is set.
    q7_destroy(h_);
    h_ = nullptr;
    setenv("Q7_MAP_SIZE", "131072", 1);
    // Set before open_store, which restores the environment variable from this member.
    store_dir_ = tmp_ / "small";
    h_ = open_store("small");
    q7_handle *single = open_store("small-single");
    ASSERT_NE(h_, nullptr);
    ASSERT_NE(single, nullptr);
    // Writing this text to 256 rows takes 65536 bytes for the text alone, half of the 131072-byte
    // map, before journal entries and page overhead.
    const std::string hua(256, 'h');
    // The same start in both: most of the map used, with some journal to drop.
    for (q7_handle *h : {h_, single})
        for (int row = 0; row < 150; ++row) ASSERT_EQ(q7_set_ascii(h, "Kivsignature", row, "DeviceHua", "-"), Q7_OK);
    std::vector<Write> writes;
    for (int row = 0; row < 256; ++row)
        writes.push_back(text_write(Q7_FIELD_ASCII, "Kivsignature", row, "DeviceHua", hua.c_str()));
    const Outcome expected = by_single_sets(single, writes);
    ASSERT_NE(std::count(expected.statuses.begin(), expected.statuses.end(), Q7_E_MAP_FULL), 0)
        << "the store must fill up for this test";
    // Together with the check above this makes sure that the store fills up partway: some sets
    // must succeed and some must fail for the comparison to mean anything.
    ASSERT_NE(std::count(expected.statuses.begin(), expected.statuses.end(), Q7_OK), 0);
    const Outcome got = in_one_call(h_, writes);
    // The journal may have been shrunk differently, but the entries that are kept of
    // this run, and everything else, agree.
    EXPECT_EQ(got.statuses, expected.statuses);
    EXPECT_EQ(got.errors, expected.errors);
    EXPECT_EQ(got.last_error, expected.last_error);
    EXPECT_EQ(got.values, expected.values);
    EXPECT_EQ(got.journal, expected.journal);
    q7_destroy(single);
    // The environment belongs to the process, so a store opened by a later test could otherwise
    // get the small map.
    unsetenv("Q7_MAP_SIZE");
}

TEST_F(FieldsTest, AReaderInAnotherProcessSeesEachBatchWholeOrNotAtAll) {
    constexpr int kRows = 40, kRounds = 300;
    Child reader({Q7_HELPER, "rows-agree", "DeviceIdList", "DeviceOS", std::to_string(kRows)});
    // Waits until the reader reports that it is at work; otherwise the rounds could be over before
    // it looks at the store.
    std::string line = reader.read_line();
    ASSERT_EQ(line, "reading");
    std::vector<std::string> texts(kRounds);
    for (int round = 0; round < kRounds; ++round) {
        // The items keep a pointer to this text, so it lives in the vector and not in a temporary
        // that would be gone before the call.
        texts[round] = "r" + std::to_string(round);
        std::vector<q7_field_write> items;
        // Every row gets the same text within a round, so two rows that differ in one view of the
        // store would reveal a batch seen in part.
        for (int row = 0; row < kRows; ++row)
            items.push_back(as_item(text_write(Q7_FIELD_ASCII, "DeviceIdList", row, "DeviceOS", texts[round].c_str())));
        ASSERT_EQ(q7_set_fields(h_, items.data(), items.size(), nullptr, nullptr, nullptr), Q7_OK);
    }
    reader.write_line("stop");
    line = reader.read_line();
    // rfind with position 0 tests for a prefix; whatever follows the word is only printed on
    // failure.
    EXPECT_EQ(line.rfind("agreed ", 0), 0u) << line;
    EXPECT_EQ(reader.wait(), 0) << line;
}

TEST_F(FieldsTest, NullItemsAreRefusedAndAnEmptyListDoesNothing) {
    // A value to recognise an untouched status by: with null items the call leaves the array
    // alone, while with a null handle and a valid item it fills the status in.
    int status = 77;
    EXPECT_EQ(q7_set_fields(h_, nullptr, 1, &status, nullptr, nullptr), Q7_E_NULL);
    EXPECT_EQ(status, 77);
    EXPECT_EQ(q7_set_fields(h_, nullptr, 0, nullptr, nullptr, nullptr), Q7_OK);
    const q7_field_write item = as_item(text_write(Q7_FIELD_ASCII, "DeviceIdList", 0, "DeviceOS", "x"));
    EXPECT_EQ(q7_set_fields(nullptr, &item, 1, &status, nullptr, nullptr), Q7_E_NULL);
    EXPECT_EQ(status, Q7_E_NULL);
    // An access that names no set.
    q7_field_write odd = item;
    // Changed after as_item has filled the text, so only the access number is wrong. The refusal
    // has to reach the return value, the item's status and the error text, which names the number.
    odd.access = 42;
    EXPECT_EQ(q7_set_fields(h_, &odd, 1, &status, nullptr, nullptr), Q7_E_TYPE);
    EXPECT_EQ(status, Q7_E_TYPE);
    EXPECT_STREQ(q7_last_error(), "wrong accessor type for field: q7_set_fields access 42");
    // Covers every call in this test, since the counters are not reset between them.
    EXPECT_EQ(counts().commits, 0u);
}

}  // namespace
