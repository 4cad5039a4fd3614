// The three record resets: every field back to its default, one write per field in a
// fixed order with the field's own store type, and a failing field never stops the rest.
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "records_fixture.h"

namespace {

using recordstest::FieldDefault;
using recordstest::RecordsTest;

// Runs each of the three reset functions on one row of the store and checks the result by reading
// the fields, the log and the store's call counts. reset_cases() pairs each reset with its list of
// expected defaults, and the tests take table names, field names and setters from those lists. The
// store must be bound before a reset runs; a test that needs a changed schema installs it before
// binding. Logs, faults and counters carry over between cases, so loops that measure them clear
// them first.
constexpr int kSlot = 200;

struct ResetCase {
    const char *name;
    std::function<void(int32_t)> reset;
    // Held by reference, so the list must outlive the case; copies of a case share the same list.
    const std::vector<FieldDefault> &fields;
};

// Built once on the first call and then reused, so pointers to its elements stay valid. The order
// matters too: one test picks cases by index.
const std::vector<ResetCase> &reset_cases() {
    static const std::vector<ResetCase> cases = {
        {"signature", kiv::reset_signature_record, recordstest::signature_defaults()},
        {"idlist", kiv::reset_idlist_record, recordstest::idlist_defaults()},
        {"connect", kiv::reset_connect_record, recordstest::connect_defaults()},
    };
    return cases;
}

class ResetTest : public RecordsTest {};

TEST_F(ResetTest, PutsEveryFieldBackToItsDefault) {
    bind_store();
    for (auto &c : reset_cases()) {
        SCOPED_TRACE(c.name);
        // Without this step a reset that skipped a field would still pass, because a fresh row
        // already holds the defaults.
        write_non_defaults(c.fields, kSlot);
        c.reset(kSlot);
        expect_defaults(c.fields, kSlot);
    }
    // The message is evaluated only when the check fails, so logs()[0] is not reached with an
    // empty log.
    EXPECT_EQ(kivtest::logs().size(), 0u) << kivtest::logs()[0].text;
}

TEST_F(ResetTest, LeavesTheOwnerMacOtherRowsAndTheGeneralRecordAlone) {
    bind_store();
    for (const char *table : {"Kivsignature", "DeviceIdList", "ConnectDeviceinfo"})
        set_mac_text(table, kSlot, "DeviceMAC", "02:00:00:00:00:C8");
    // The next row, 201, would show a reset that writes to the wrong index.
    set_ascii("DeviceIdList", kSlot + 1, "DeviceModel", "neighbour");
    set_uint("KIVGeneral", 0, "Producerid", 55);

    for (auto &c : reset_cases()) c.reset(kSlot);

    for (const char *table : {"Kivsignature", "DeviceIdList", "ConnectDeviceinfo"})
        EXPECT_EQ(get_mac_text(table, kSlot, "DeviceMAC"), "02:00:00:00:00:C8") << table;
    EXPECT_EQ(get_ascii("DeviceIdList", kSlot + 1, "DeviceModel"), "neighbour");
    EXPECT_EQ(get_uint("KIVGeneral", 0, "Producerid"), 55u);
}

// With every write of the row refused, each refusal is logged in turn: the log shows the
// order of the writes, that each field is written exactly once, and with which accessor.
TEST_F(ResetTest, WritesEachFieldOnceInOrderWithItsStoreType) {
    bind_store();
    for (auto &c : reset_cases()) {
        SCOPED_TRACE(c.name);
        kivtest::clear_logs();
        // Drops the previous case's fault, so that only the current table refuses writes.
        q7test_clear_faults();
        inject_fault("set", c.fields[0].table, kSlot, nullptr);
        c.reset(kSlot);

        std::vector<std::string> expected;
        for (auto &f : c.fields)
            expected.push_back(std::string("injected fault for ") + recordstest::setter_name(f.type) +
                               " on " + f.table + "[" + std::to_string(kSlot) + "]." + f.field + "\n");
        std::vector<std::string> seen;
        for (auto &line : kivtest::logs()) {
            EXPECT_EQ(line.level, 4) << line.text;
            seen.push_back(line.text);
        }
        EXPECT_EQ(seen, expected);
    }
}

TEST_F(ResetTest, WritesFieldsThatAlreadyHoldTheirDefault) {
    bind_store();
    // Literal counts, not fields.size(): a field missing from both a reset and its list of
    // defaults would still be noticed here.
    const std::vector<std::pair<ResetCase, uint64_t>> expected_sets = {
        {reset_cases()[0], 14}, {reset_cases()[1], 24}, {reset_cases()[2], 6}};
    for (auto &[c, sets] : expected_sets) {
        SCOPED_TRACE(c.name);
        q7test_reset_counts();
        c.reset(kSlot);  // a fresh row already holds every default
        q7test_counts counts{};
        q7test_get_counts(&counts);
        EXPECT_EQ(counts.sets, sets);
        // No reads means the reset doesn't compare first and skip fields that look right.
        EXPECT_EQ(counts.gets, 0u);
    }
}

// A store schema without one field: the reset of its table logs that field's error once
// and still writes every other field.
std::string schema_without(const char *table, const char *field) {
    // Works on text lines, so it relies on the schema giving each field a line of its own. An
    // unreadable file yields an empty string, which the caller's size check rejects.
    std::ifstream in(kivtest::schema_path());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);

    // Including the "rows" key keeps a field that shares the table's name from matching.
    const std::string table_key = std::string("{\"name\": \"") + table + "\", \"rows\"";
    const std::string field_key = std::string("{\"name\": \"") + field + "\"";
    bool in_table = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Stays true once set, so the first matching field at or after the table's line is
        // removed.
        if (lines[i].find(table_key) != std::string::npos) in_table = true;
        if (!in_table || lines[i].find(field_key) == std::string::npos) continue;
        const bool last_in_table = lines[i].back() != ',';
        lines.erase(lines.begin() + static_cast<long>(i));
        // JSON allows no trailing comma: if B is removed from "A}," followed by "B}", the line for
        // A must lose its comma.
        if (last_in_table && lines[i - 1].back() == ',') lines[i - 1].pop_back();
        break;
    }
    std::ostringstream out;
    for (auto &line : lines) out << line << "\n";
    return out.str();
}

class ResetWithoutField : public RecordsTest, public ::testing::WithParamInterface<FieldDefault> {};

TEST_P(ResetWithoutField, LogsThatFieldOnceAndWritesTheRest) {
    const FieldDefault &missing = GetParam();
    const std::string schema = schema_without(missing.table, missing.field);
    // Names that match nothing return the whole schema through the same line joining, so a shorter
    // text proves a line was removed.
    ASSERT_LT(schema.size(), schema_without("no table", "no field").size()) << "field not removed";
    use_schema_text(schema);
    bind_store();

    const ResetCase *c = nullptr;
    for (auto &rc : reset_cases())
        if (std::string(rc.fields[0].table) == missing.table) c = &rc;
    ASSERT_NE(c, nullptr);
    std::vector<FieldDefault> present;
    for (auto &f : c->fields)
        if (std::string(f.field) != missing.field) present.push_back(f);
    // Only fields the schema still has are written, and the log is cleared afterwards, so what
    // remains comes from the reset alone.
    write_non_defaults(present, kSlot);
    kivtest::clear_logs();

    c->reset(kSlot);

    const std::string error = std::string("no such field ") + missing.table + "[" +
                              std::to_string(kSlot) + "]." + missing.field + "\n";
    EXPECT_EQ(kivtest::count_log(4, error), 1);
    // Together with the exact match above, this rules out a repeated error or one for another
    // field.
    EXPECT_EQ(kivtest::logs().size(), 1u);
    expect_defaults(present, kSlot);
}

INSTANTIATE_TEST_SUITE_P(EveryField, ResetWithoutField,
                         ::testing::ValuesIn(recordstest::all_defaults()),
                         [](const auto &info) {
                             // Test names must be unique within the suite; the table prefix
                             // separates fields of the same name in different tables.
                             return std::string(info.param.table) + "_" + info.param.field;
                         });

// A reset hands its writes to the store together, at the end of the batch's scope: a
// text is taken when it is added, whatever happens to the caller's buffer before the
// commit (a local declared after the batch is gone by then).
TEST_F(ResetTest, ABatchWritesEachTextAsItWasWhenAdded) {
    bind_store();
    {
        kiv::store::Batch batch;
        char text[16] = "first";
        batch.write_ascii("DeviceIdList", kSlot, "DeviceModel", text);
        std::strcpy(text, "overwritten");
        batch.write_ascii("DeviceIdList", kSlot, "DeviceBrand", text);
        std::memset(text, 'x', sizeof text);
    }
    EXPECT_EQ(get_ascii("DeviceIdList", kSlot, "DeviceModel"), "first");
    EXPECT_EQ(get_ascii("DeviceIdList", kSlot, "DeviceBrand"), "overwritten");
}

}  // namespace
