// Store semantics seen through the C interface: typed round trips, the schema's tables,
// fresh-row values, widths, every refusal and its text, unchanged writes, fault rules,
// init failures and shared environments.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "q7_fixture.h"

namespace {

using q7t::StoreTest;

// ---- the schema: every table and field with its type ----

struct FieldCase {
    // Table, row count and field name here restate the schema on purpose: the test holds the store
    // to this list, so a change of the schema has to be made here too.
    const char *table;
    // Rows are numbered from 0, so a table of 256 rows answers for 0 and 255 and must refuse 256.
    // A count of 1 marks a singleton table, whose only row is 0.
    int rows;
    const char *field;
    // Handed to read_as as the kind of read to make, so it has to be the field's own type or one
    // whose accessor also accepts it.
    const char *type;
    const char *fresh;  // value of a row nobody wrote, as read_as renders it
};

// The same field name can differ between tables: Producerid is an int starting at 100 in
// Kivsignature and DeviceIdList, but a uint starting at 0 in KIVGeneral. Letter case in the fresh
// values matters too: FingResponsestatus starts as "None", fingRecognitionResult as "none".
const FieldCase kFields[] = {
    {"Kivsignature", 256, "DeviceMAC", "mac", "00:00:00:00:00:00"},
    {"Kivsignature", 256, "KIVSignatureUpdateStatus", "bool", "0"},
    {"Kivsignature", 256, "DeviceDHCPOptions", "ascii", ""},
    {"Kivsignature", 256, "DeviceDHCPVendor", "ascii", ""},
    {"Kivsignature", 256, "DeviceDHCPHostname", "string", ""},
    {"Kivsignature", 256, "DeviceHua", "ascii", ""},
    {"Kivsignature", 256, "DeviceConnectionInterface", "ascii", ""},
    {"Kivsignature", 256, "DeviceCategory", "ascii", ""},
    {"Kivsignature", 256, "AllowOrBlock", "enum", "allow"},
    {"Kivsignature", 256, "Devicestate", "enum", "unknown"},
    {"Kivsignature", 256, "IsTagged", "enum", "untag"},
    {"Kivsignature", 256, "NDNEventStatus", "enum", "None"},
    {"Kivsignature", 256, "worthToQueryUpdate", "bool", "0"},
    {"Kivsignature", 256, "Producerid", "int", "100"},
    {"Kivsignature", 256, "DeviceIP", "ipv4", "0.0.0.0"},
    {"DeviceIdList", 256, "DeviceMAC", "mac", "00:00:00:00:00:00"},
    {"DeviceIdList", 256, "DeviceHostname", "string", ""},
    {"DeviceIdList", 256, "DeviceMacVendor", "ascii", ""},
    {"DeviceIdList", 256, "DeviceTypeZentora", "ascii", ""},
    {"DeviceIdList", 256, "DeviceTypeCustom", "ascii", ""},
    {"DeviceIdList", 256, "DeviceTypeDPI", "ascii", ""},
    {"DeviceIdList", 256, "DisplayModelCustom", "ascii", ""},
    {"DeviceIdList", 256, "DisplayBrandCustom", "ascii", ""},
    {"DeviceIdList", 256, "DisplayNameCustom", "string", ""},
    {"DeviceIdList", 256, "DisplayNameDPI", "string", ""},
    {"DeviceIdList", 256, "DisplayNameZentora", "ascii", ""},
    {"DeviceIdList", 256, "FingResponsestatus", "ascii", "None"},
    {"DeviceIdList", 256, "fingRecognitionResult", "enum", "none"},
    {"DeviceIdList", 256, "DeviceModel", "ascii", ""},
    {"DeviceIdList", 256, "DeviceUUID", "ascii", ""},
    {"DeviceIdList", 256, "DeviceBrand", "ascii", ""},
    {"DeviceIdList", 256, "DeviceOS", "ascii", ""},
    {"DeviceIdList", 256, "DeviceOSVersion", "ascii", ""},
    {"DeviceIdList", 256, "DeviceDisplayName", "string", ""},
    {"DeviceIdList", 256, "DeviceDisplayModel", "string", ""},
    {"DeviceIdList", 256, "DeviceDisplayBrand", "string", ""},
    {"DeviceIdList", 256, "DisplayType", "string", ""},
    {"DeviceIdList", 256, "TervinSoTResponseStatus", "bool", "0"},
    {"DeviceIdList", 256, "Timestamp", "ascii", ""},
    {"DeviceIdList", 256, "Producerid", "int", "100"},
    {"ConnectDeviceinfo", 256, "DeviceMAC", "mac", "00:00:00:00:00:00"},
    {"ConnectDeviceinfo", 256, "ConnAPMac", "mac", "00:00:00:00:00:00"},
    {"ConnectDeviceinfo", 256, "ConnSSID", "ascii", ""},
    {"ConnectDeviceinfo", 256, "DeviceLinkRate", "ascii", ""},
    {"ConnectDeviceinfo", 256, "DeviceSignalStrength", "ascii", ""},
    {"ConnectDeviceinfo", 256, "DownloadBW", "ascii", ""},
    {"ConnectDeviceinfo", 256, "UploadBW", "ascii", ""},
    {"KIVGeneral", 1, "deviceUpdateCdIndex", "uint", "0"},
    {"KIVGeneral", 1, "Producerid", "uint", "0"},
    {"general", 1, "KIVSyncTimestamp", "ascii", ""},
    {"general", 1, "Internetstatus", "enum", "up"},
    {"kivgeneral", 1, "MappingComplete", "enum", "init"},
    {"kivgeneral", 1, "RefreshComplete", "enum", "done"},
    {"kivgeneral", 1, "WeeklyRefreshType", "enum", "none"},
    {"General", 1, "KIVTableupgradestatus", "bool", "0"},
    {"KivFWupgrade", 1, "FWStatusswitch", "enum", "INIT"},
    {"FeatureCfg", 1, "ACLEnable", "bool", "0"},
    {"DALHNotifyDTN", 1, "Index", "int", "0"},
    {"DALHNotifyCDUPDATE", 1, "IndexCD", "uint", "0"},
};

// Checks the two ends of each table and then the first row past the end, which together pin the
// row count exactly: too few rows fail the read of the last one, too many let the final read
// succeed.
TEST_F(StoreTest, EveryFieldExistsWithItsTypeAndFreshValueInFirstAndLastRow) {
    for (const auto &f : kFields) {
        // In a singleton table f.rows - 1 is 0, so row 0 is simply read twice.
        for (int row : {0, f.rows - 1}) {
            EXPECT_EQ(read_as(f.type, f.table, row, f.field), f.fresh) << f.table << "[" << row << "]." << f.field;
        }
        // The last read is meant to fail, so it uses the form of read_as that hands the status
        // back. Starting rc at Q7_OK means that a read leaving it untouched fails the check below.
        int rc = Q7_OK;
        read_as(f.type, f.table, f.rows, f.field, rc);
        EXPECT_EQ(rc, Q7_E_NO_ROW) << f.table << " has " << f.rows << " rows";
    }
}

// A name in the wrong case must be refused at the right level: General exists but lacks
// KIVSyncTimestamp, giving Q7_E_NO_FIELD, while KivGeneral is no table at all, giving
// Q7_E_NO_TABLE.
TEST_F(StoreTest, TableNamesAreCaseSensitive) {
    // Four distinct singleton tables differ only in letter case.
    const struct {
        const char *table, *field;
        int status;
    } cases[] = {
        {"general", "KIVSyncTimestamp", Q7_OK},      {"General", "KIVSyncTimestamp", Q7_E_NO_FIELD},
        {"kivgeneral", "MappingComplete", Q7_OK},    {"KIVGeneral", "MappingComplete", Q7_E_NO_FIELD},
        {"KivGeneral", "MappingComplete", Q7_E_NO_TABLE}, {"kivsignature", "DeviceHua", Q7_E_NO_TABLE},
        {"Kivsignature", "devicehua", Q7_E_NO_FIELD},
    };
    for (const auto &c : cases) {
        // MappingComplete is an enum, yet the ascii getter serves it: reading an enum as ascii is
        // allowed, so one call fits every row of this list.
        char buf[64];
        EXPECT_EQ(q7_get_ascii(h_, c.table, 0, c.field, buf, sizeof buf), c.status) << c.table << "." << c.field;
    }
}

// The caller's name buffers keep their addresses while their text changes. A lookup that
// remembered names by pointer alone would go on returning the field found first.
TEST_F(StoreTest, NamesInAReusedBufferAreResolvedByTheirContent) {
    ASSERT_EQ(q7_set_ascii(h_, "Kivsignature", 2, "DeviceHua", "hua"), Q7_OK);
    ASSERT_EQ(q7_set_ascii(h_, "Kivsignature", 2, "DeviceCategory", "category"), Q7_OK);
    // Both names live in writable arrays so that each step can overwrite them in place. Their 32
    // bytes must hold the longest name copied in, including its terminator.
    char table[32] = "Kivsignature", field[32] = "DeviceHua", buf[16];
    // The order matters: DeviceHua comes back after another field and again after two failures, so
    // neither a hit nor a miss may stick to the buffer. DeviceHu and DeviceHuaX differ from a real
    // name by one character at the end, which catches a comparison that stops at a prefix.
    const struct {
        const char *field;
        int status;
        const char *value;
    } steps[] = {
        {"DeviceHua", Q7_OK, "hua"},       {"DeviceCategory", Q7_OK, "category"}, {"DeviceHua", Q7_OK, "hua"},
        {"DeviceHu", Q7_E_NO_FIELD, ""},   {"DeviceHuaX", Q7_E_NO_FIELD, ""},     {"DeviceHua", Q7_OK, "hua"},
    };
    for (const auto &step : steps) {
        std::strcpy(field, step.field);
        // A refused read leaves the buffer as it was, so it is emptied first. Otherwise the text
        // of the previous step would still be there when "" is expected.
        buf[0] = '\0';
        EXPECT_EQ(q7_get_ascii(h_, table, 2, field, buf, sizeof buf), step.status) << step.field;
        EXPECT_STREQ(buf, step.value) << step.field;
    }
    // Now the table changes while the field buffer still holds DeviceHua, a name that DeviceIdList
    // does not have. A result remembered for the old table would wrongly succeed.
    std::strcpy(table, "DeviceIdList");
    EXPECT_EQ(q7_get_ascii(h_, table, 2, field, buf, sizeof buf), Q7_E_NO_FIELD);
}

// ---- typed round trips ----

struct RoundTrip {
    const char *name;
    // The type used for reading back, which need not be that of the write: one case writes an enum
    // and reads ascii, another writes an int and reads it as uint.
    const char *type;
    const char *table;
    int row;
    const char *field;
    // The loop passes the location in, so that the write and the later reads cannot drift apart.
    // The value itself is fixed inside each lambda; the mac and ipv4 ones refer to arrays of the
    // test and must not outlive it.
    std::function<int(q7_handle *, const char *, int, const char *)> set;
    const char *expected;
};

TEST_F(StoreTest, EachTypeRoundTripsAndLeavesOtherRowsFresh) {
    // The bytes 0x0c and 0x00 show that each byte is rendered as two digits, and the letters that
    // the text is in upper case: AA:BB:0C:00:11:FF.
    const uint8_t mac[6] = {0xaa, 0xbb, 0x0c, 0x00, 0x11, 0xff};
    const uint8_t ip[4] = {192, 168, 1, 20};
    // Some values are picked to expose a wrong conversion: 7 written to a bool has to come back as
    // 1, and 4000000000 lies above 2147483647, the largest signed 32-bit number, so a signed step
    // on the way would turn it negative.
    const RoundTrip cases[] = {
        {"ascii", "ascii", "Kivsignature", 5, "DeviceHua",
         [](q7_handle *h, const char *t, int r, const char *f) { return q7_set_ascii(h, t, r, f, "hua text"); },
         "hua text"},
        {"string", "string", "DeviceIdList", 7, "DisplayNameCustom",
         [](q7_handle *h, const char *t, int r, const char *f) { return q7_set_string(h, t, r, f, "Living room TV"); },
         "Living room TV"},
        {"enum", "enum", "Kivsignature", 0, "Devicestate",
         [](q7_handle *h, const char *t, int r, const char *f) { return q7_set_enum(h, t, r, f, "DOWN"); }, "DOWN"},
        {"enum read as ascii", "ascii", "Kivsignature", 1, "IsTagged",
         [](q7_handle *h, const char *t, int r, const char *f) { return q7_set_enum(h, t, r, f, "both"); }, "both"},
        {"bool non-zero stores 1", "bool", "General", 0, "KIVTableupgradestatus",
         [](q7_handle *h, const char *t, int r, const char *f) { return q7_set_bool(h, t, r, f, 7); }, "1"},
        {"negative int", "int", "DALHNotifyDTN", 0, "Index",
         [](q7_handle *h, const char *t, int r, const char *f) { return q7_set_int(h, t, r, f, -5); }, "-5"},
        {"int read through uint", "uint", "DeviceIdList", 3, "Producerid",
         [](q7_handle *h, const char *t, int r, const char *f) { return q7_set_int(h, t, r, f, 40); }, "40"},
        {"large uint", "uint", "DALHNotifyCDUPDATE", 0, "IndexCD",
         [](q7_handle *h, const char *t, int r, const char *f) { return q7_set_uint(h, t, r, f, 4000000000u); },
         "4000000000"},
        {"mac", "mac", "ConnectDeviceinfo", 255, "ConnAPMac",
         [&](q7_handle *h, const char *t, int r, const char *f) { return q7_set_mac(h, t, r, f, mac); },
         "AA:BB:0C:00:11:FF"},
        {"ipv4", "ipv4", "Kivsignature", 9, "DeviceIP",
         [&](q7_handle *h, const char *t, int r, const char *f) { return q7_set_ipv4(h, t, r, f, ip); },
         "192.168.1.20"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Taken before the write, this is the row's fresh value, and it serves below as what the
        // neighbouring row must still hold.
        std::string before = read_as(c.type, c.table, c.row, c.field);
        ASSERT_EQ(c.set(h_, c.table, c.row, c.field), Q7_OK) << q7_error_string(Q7_E_STORE);
        EXPECT_EQ(read_as(c.type, c.table, c.row, c.field), c.expected);
        // Row 0 has no row before it. For the mac case the write goes to row 255 and the check to
        // row 254.
        if (c.row > 0) {
            EXPECT_EQ(read_as(c.type, c.table, c.row - 1, c.field), before);
        }
    }
}

TEST_F(StoreTest, EmptyTextIsStoredOverAValue) {
    // This field starts as "None", so an empty text here is a real value that has to be told apart
    // from a row nobody wrote. If empty were taken as absent, the read would give "None" again.
    ASSERT_EQ(q7_set_ascii(h_, "DeviceIdList", 4, "FingResponsestatus", ""), Q7_OK);
    EXPECT_EQ(read_as("ascii", "DeviceIdList", 4, "FingResponsestatus"), "");
}

// ---- widths ----

TEST_F(StoreTest, TextUpToItsMaximumIsKeptAndOneMoreIsRefused) {
    // The maximum counts characters without the terminator: DeviceLinkRate keeps 8 and refuses 9.
    // The odd limits, such as 67, 129 and 49, must be met exactly and not rounded.
    const struct {
        const char *table, *field, *type;
        size_t max;
    } cases[] = {
        {"Kivsignature", "DeviceHua", "ascii", 256},       {"Kivsignature", "DeviceDHCPOptions", "ascii", 64},
        {"Kivsignature", "DeviceDHCPHostname", "string", 64}, {"Kivsignature", "DeviceCategory", "ascii", 32},
        {"DeviceIdList", "DeviceModel", "ascii", 32},      {"DeviceIdList", "DisplayNameZentora", "ascii", 67},
        {"DeviceIdList", "DeviceMacVendor", "ascii", 129}, {"DeviceIdList", "Timestamp", "ascii", 49},
        {"general", "KIVSyncTimestamp", "ascii", 49},      {"ConnectDeviceinfo", "DeviceLinkRate", "ascii", 8},
        {"ConnectDeviceinfo", "ConnSSID", "ascii", 32},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.table) + "." + c.field);
        // The ascii setter is refused on a string field and the other way round, so the setter has
        // to follow the field's type.
        auto set = [&](const std::string &v) {
            return std::strcmp(c.type, "string") == 0 ? q7_set_string(h_, c.table, 0, c.field, v.c_str())
                                                      : q7_set_ascii(h_, c.table, 0, c.field, v.c_str());
        };
        const std::string longest(c.max, 'x');
        ASSERT_EQ(set(longest), Q7_OK);
        EXPECT_EQ(read_as(c.type, c.table, 0, c.field), longest);
        // The longer text begins with the value already held, so the read after it would also
        // reveal a store that kept a cut or extended copy.
        EXPECT_EQ(set(longest + "y"), Q7_E_TOO_LONG);
        const std::string text = "value too long for " + std::string(c.table) + "[0]." + c.field + " (" +
                                 std::to_string(c.max + 1) + " > " + std::to_string(c.max) + ")";
        // The whole message is compared, with both lengths: for DeviceLinkRate it ends in (9 > 8).
        // It is fetched straight after the refusal, before another call can replace the detail.
        EXPECT_EQ(q7_error_string(Q7_E_TOO_LONG), text);
        EXPECT_EQ(read_as(c.type, c.table, 0, c.field), longest);
    }
}

TEST_F(StoreTest, ReadIntoSmallerBufferIsCutAndTerminated) {
    ASSERT_EQ(q7_set_ascii(h_, "Kivsignature", 2, "DeviceHua", "abcdef"), Q7_OK);
    const struct {
        const char *type, *field;
        // The size told to the getter, which includes room for the terminator: 4 gives "abc", 1
        // gives only the terminator, and 7 is just enough for "abcdef". It must stay below the
        // real 16 bytes, because the byte at this index is inspected.
        size_t size;
        const char *expected;
    } cases[] = {
        {"ascii", "DeviceHua", 4, "abc"},   {"ascii", "DeviceHua", 1, ""},     {"ascii", "DeviceHua", 7, "abcdef"},
        {"enum", "Devicestate", 4, "unk"},  {"ascii", "Devicestate", 8, "unknown"},
    };
    for (const auto &c : cases) {
        char buf[16];
        // Fills the buffer with a marker so that the first byte past the announced size shows
        // whether the getter wrote beyond it.
        std::memset(buf, '#', sizeof buf);
        int rc = std::strcmp(c.type, "enum") == 0 ? q7_get_enum(h_, "Kivsignature", 2, c.field, buf, c.size)
                                                  : q7_get_ascii(h_, "Kivsignature", 2, c.field, buf, c.size);
        // A cut read still returns Q7_OK, so a caller cannot learn from the status that text was
        // lost.
        ASSERT_EQ(rc, Q7_OK);
        EXPECT_STREQ(buf, c.expected) << c.field << " into " << c.size;
        EXPECT_EQ(buf[c.size], '#') << "wrote past the buffer";
    }
}

// ---- refusals ----

struct Refusal {
    const char *name;
    // Each kind of refusal has its own status, and the same value is used to ask for the message,
    // since the detail is looked up by status.
    int status;
    // Matched as a part of the message, so a case may give only the piece that matters to it.
    const char *text;  // q7_error_string(status) right after the call
    // The second argument is the 64-byte buffer of the loop, which calls with other output types
    // cast to their own pointer. Setters ignore it.
    std::function<int(q7_handle *, char *)> call;
};

TEST_F(StoreTest, RefusedCallsReturnTheirOwnStatusNameTheFieldAndChangeNothing) {
    // Row 3 gets known values first, so that a refused call which touched the row anyway would be
    // noticed by the reads at the end of each case.
    ASSERT_EQ(q7_set_ascii(h_, "Kivsignature", 3, "DeviceHua", "kept"), Q7_OK);
    ASSERT_EQ(q7_set_enum(h_, "Kivsignature", 3, "Devicestate", "UP"), Q7_OK);
    const uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
    // Reading is more lenient than writing: an enum can be read as ascii and an int as uint, but
    // writing them through those accessors is refused with Q7_E_TYPE. A buffer of size zero is
    // reported like a missing one, because it has no room even for the terminator.
    const Refusal cases[] = {
        {"unknown table", Q7_E_NO_TABLE, "no such table kivsignature",
         [](q7_handle *h, char *b) { return q7_get_ascii(h, "kivsignature", 3, "DeviceHua", b, 32); }},
        {"row past the end", Q7_E_NO_ROW, "no such row Kivsignature[256] (rows 0 to 255)",
         [](q7_handle *h, char *b) { return q7_get_ascii(h, "Kivsignature", 256, "DeviceHua", b, 32); }},
        {"negative row", Q7_E_NO_ROW, "no such row Kivsignature[-1] (rows 0 to 255)",
         [](q7_handle *h, char *b) { return q7_get_ascii(h, "Kivsignature", -1, "DeviceHua", b, 32); }},
        {"singleton row 1", Q7_E_NO_ROW, "no such row general[1] (rows 0 to 0)",
         [](q7_handle *h, char *b) { return q7_get_ascii(h, "general", 1, "KIVSyncTimestamp", b, 32); }},
        {"unknown field", Q7_E_NO_FIELD, "no such field Kivsignature[3].Foo",
         [](q7_handle *h, char *b) { return q7_get_ascii(h, "Kivsignature", 3, "Foo", b, 32); }},
        {"string accessor on ascii", Q7_E_TYPE,
         "wrong accessor type for field Kivsignature[3].DeviceHua (q7_get_string on a ascii field)",
         [](q7_handle *h, char *b) { return q7_get_string(h, "Kivsignature", 3, "DeviceHua", b, 32); }},
        {"ascii accessor on string", Q7_E_TYPE,
         "wrong accessor type for field DeviceIdList[3].DisplayNameCustom (q7_get_ascii on a string field)",
         [](q7_handle *h, char *b) { return q7_get_ascii(h, "DeviceIdList", 3, "DisplayNameCustom", b, 32); }},
        {"enum accessor on ascii", Q7_E_TYPE, "q7_get_enum on a ascii field",
         [](q7_handle *h, char *b) { return q7_get_enum(h, "Kivsignature", 3, "DeviceHua", b, 32); }},
        {"uint accessor on bool", Q7_E_TYPE, "q7_get_uint on a bool field",
         [](q7_handle *h, char *b) { return q7_get_uint(h, "FeatureCfg", 0, "ACLEnable", reinterpret_cast<uint32_t *>(b)); }},
        {"mac accessor on ipv4", Q7_E_TYPE, "q7_get_mac on a ipv4 field",
         [](q7_handle *h, char *b) { return q7_get_mac(h, "Kivsignature", 3, "DeviceIP", reinterpret_cast<uint8_t *>(b)); }},
        {"ascii write to enum", Q7_E_TYPE, "q7_set_ascii on a enum field",
         [](q7_handle *h, char *) { return q7_set_ascii(h, "Kivsignature", 3, "Devicestate", "DOWN"); }},
        {"uint write to int", Q7_E_TYPE, "q7_set_uint on a int field",
         [](q7_handle *h, char *) { return q7_set_uint(h, "Kivsignature", 3, "Producerid", 7); }},
        {"int write to uint", Q7_E_TYPE, "q7_set_int on a uint field",
         [](q7_handle *h, char *) { return q7_set_int(h, "KIVGeneral", 0, "Producerid", 7); }},
        {"enum value of another case", Q7_E_ENUM, "value not in enumeration for Kivsignature[3].Devicestate (\"Up\")",
         [](q7_handle *h, char *) { return q7_set_enum(h, "Kivsignature", 3, "Devicestate", "Up"); }},
        {"empty enum value", Q7_E_ENUM, "value not in enumeration for Kivsignature[3].Devicestate (\"\")",
         [](q7_handle *h, char *) { return q7_set_enum(h, "Kivsignature", 3, "Devicestate", ""); }},
        {"text too long", Q7_E_TOO_LONG, "value too long for Kivsignature[3].DeviceHua (257 > 256)",
         [](q7_handle *h, char *) { return q7_set_ascii(h, "Kivsignature", 3, "DeviceHua", std::string(257, 'z').c_str()); }},
        {"null handle", Q7_E_NULL, "null pointer argument (handle)",
         [](q7_handle *, char *b) { return q7_get_ascii(nullptr, "Kivsignature", 3, "DeviceHua", b, 32); }},
        {"null table", Q7_E_NULL, "null pointer argument (table)",
         [](q7_handle *h, char *b) { return q7_get_ascii(h, nullptr, 3, "DeviceHua", b, 32); }},
        {"null field", Q7_E_NULL, "null pointer argument (field)",
         [](q7_handle *h, char *) { return q7_set_ascii(h, "Kivsignature", 3, nullptr, "x"); }},
        {"null buffer", Q7_E_NULL, "null pointer argument (value) in q7_get_ascii on Kivsignature[3].DeviceHua",
         [](q7_handle *h, char *) { return q7_get_ascii(h, "Kivsignature", 3, "DeviceHua", nullptr, 32); }},
        {"zero-size buffer", Q7_E_NULL, "null pointer argument (value)",
         [](q7_handle *h, char *b) { return q7_get_ascii(h, "Kivsignature", 3, "DeviceHua", b, 0); }},
        {"null text", Q7_E_NULL, "null pointer argument (value) in q7_set_ascii",
         [](q7_handle *h, char *) { return q7_set_ascii(h, "Kivsignature", 3, "DeviceHua", nullptr); }},
        {"null mac", Q7_E_NULL, "null pointer argument (value) in q7_set_mac",
         [](q7_handle *h, char *) { return q7_set_mac(h, "Kivsignature", 3, "DeviceMAC", nullptr); }},
        {"null uint out", Q7_E_NULL, "null pointer argument (value) in q7_get_uint",
         [](q7_handle *h, char *) { return q7_get_uint(h, "Kivsignature", 3, "Producerid", nullptr); }},
        {"mac write on unknown row", Q7_E_NO_ROW, "no such row DeviceIdList[300]",
         [&](q7_handle *h, char *) { return q7_set_mac(h, "DeviceIdList", 300, "DeviceMAC", mac); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        char buf[64];
        std::memset(buf, '#', sizeof buf);
        // The two writes at the top have already committed, so the count is compared with its
        // value just before the call and not with zero.
        const auto before = counts();
        EXPECT_EQ(c.call(h_, buf), c.status);
        // The message must be read before the checks below call into the store again.
        EXPECT_NE(std::string(q7_error_string(c.status)).find(c.text), std::string::npos)
            << q7_error_string(c.status);
        // Compares all 64 bytes by explicit length, as the marker fill has no terminator. A getter
        // that cleared its output before finding the error would fail here.
        EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, '#')) << "a refused read wrote the buffer";
        EXPECT_EQ(counts().commits, before.commits);
        EXPECT_EQ(read_as("ascii", "Kivsignature", 3, "DeviceHua"), "kept");
        EXPECT_EQ(read_as("enum", "Kivsignature", 3, "Devicestate"), "UP");
        // DeviceMAC and Producerid were not written in this test, so they must still show their
        // fresh values after each refused write to them.
        EXPECT_EQ(read_as("mac", "Kivsignature", 3, "DeviceMAC"), "00:00:00:00:00:00");
        EXPECT_EQ(read_as("int", "Kivsignature", 3, "Producerid"), "100");
    }
}

TEST_F(StoreTest, ErrorStringGivesTheBaseTextWithoutADetailAndForUnknownStatuses) {
    // The list is expanded from the same status map that names the statuses, so a status added
    // there is checked here without further work.
    const struct {
        int status;
        const char *text;
    } cases[] = {
#define Q7_CASE(name, value, text) {value, text},
        Q7_STATUS_MAP(Q7_CASE)
#undef Q7_CASE
    };
    // Details are kept per thread. A new thread has none, which makes every status give its plain
    // base text whatever the main thread did before.
    std::thread([&] {  // a thread with no failure yet
        for (const auto &c : cases) EXPECT_STREQ(q7_error_string(c.status), c.text);
        // A status the map does not know still gets a non-null, non-empty text, so callers can
        // print the result without checking it.
        EXPECT_NE(q7_error_string(-77), nullptr);
        EXPECT_NE(std::string(q7_error_string(-77)), "");
    }).join();
}

TEST_F(StoreTest, ErrorDetailBelongsToTheThreadThatFailed) {
    char buf[8];
    // Leaves a detail in this thread, which the final check expects to survive the other thread's
    // question about the same status.
    ASSERT_EQ(q7_get_ascii(h_, "Kivsignature", 3, "Foo", buf, sizeof buf), Q7_E_NO_FIELD);
    std::string other;
    // The text is copied into a std::string inside the thread, so no pointer into that thread's
    // storage is used after it ends; the join comes before the comparison reads it.
    std::thread([&] { other = q7_error_string(Q7_E_NO_FIELD); }).join();
    EXPECT_EQ(other, "no such field");
    EXPECT_STREQ(q7_error_string(Q7_E_NO_FIELD), "no such field Kivsignature[3].Foo");
}

// ---- address conversions ----

TEST_F(StoreTest, MacTextConversion) {
    // Accepted is exactly six pairs of hex digits in either case, joined by colons.
    // "a:bb:cc:dd:ee:fff" and the form with dashes are 17 characters long like a good address, so
    // a check of the length alone would let them through.
    const struct {
        const char *text;
        bool ok;
        const char *bytes;
    } cases[] = {
        {"aa:BB:cc:00:11:22", true, "AA:BB:CC:00:11:22"}, {"00:00:00:00:00:00", true, "00:00:00:00:00:00"},
        {"FF:FF:FF:FF:FF:FF", true, "FF:FF:FF:FF:FF:FF"}, {"aa:bb:cc:dd:ee", false, nullptr},
        {"aa-bb-cc-dd-ee-ff", false, nullptr},            {"aa:bb:cc:dd:ee:ff:", false, nullptr},
        {"gg:bb:cc:dd:ee:ff", false, nullptr},            {"a:bb:cc:dd:ee:fff", false, nullptr},
        {"", false, nullptr},                             {" aa:bb:cc:dd:ee:ff", false, nullptr},
    };
    for (const auto &c : cases) {
        // The nines show that a failed conversion leaves the output untouched, even when the
        // leading pairs were good, as in "aa:bb:cc:dd:ee".
        uint8_t mac[6] = {9, 9, 9, 9, 9, 9};
        int rc = q7_string2mac(c.text, mac);
        EXPECT_EQ(rc == 0, c.ok) << c.text;
        // For a refused text c.bytes is null, and the condition keeps it from being turned into a
        // string.
        EXPECT_EQ(q7t::mac_text(mac), c.ok ? c.bytes : "09:09:09:09:09:09") << c.text;
    }
    uint8_t mac[6];
    EXPECT_NE(q7_string2mac(nullptr, mac), 0);
    // Each call counts, whether it succeeds or not: ten cases and the null text make 11. This
    // relies on the counter standing at zero when the test starts.
    EXPECT_EQ(counts().conversions, std::size(cases) + 1);
}

TEST_F(StoreTest, Ipv4TextConversion) {
    const struct {
        const char *text;
        bool ok;
        const char *bytes;
    } cases[] = {
        {"192.168.1.1", true, "192.168.1.1"}, {"0.0.0.0", true, "0.0.0.0"},
        {"255.255.255.255", true, "255.255.255.255"}, {"256.1.1.1", false, nullptr},
        {"1.2.3", false, nullptr},            {"1.2.3.4.5", false, nullptr},
        {" 1.2.3.4", false, nullptr},         {"a.b.c.d", false, nullptr},
        {"", false, nullptr},
    };
    for (const auto &c : cases) {
        // As with MAC text, a failed conversion must leave the previous four bytes in place,
        // including for "1.2.3", where three parts could already have been stored.
        uint8_t ip[4] = {9, 9, 9, 9};
        EXPECT_EQ(q7_string2ipv4(c.text, ip) == 0, c.ok) << c.text;
        EXPECT_EQ(q7t::ipv4_text(ip), c.ok ? c.bytes : "9.9.9.9") << c.text;
    }
    uint8_t ip[4];
    EXPECT_NE(q7_string2ipv4(nullptr, ip), 0);
}

// ---- unchanged writes commit nothing ----

TEST_F(StoreTest, WriteOfTheValueHeldCommitsNothing) {
    const uint8_t zero_mac[6] = {};
    // Each case uses a field of its own, so no earlier case can have stored the value that a later
    // one writes first.
    const struct {
        const char *name;
        std::function<int()> first, again;
        // 1 if the first write changes the row, 0 if it repeats the fresh value: writing 100 to a
        // Producerid nobody wrote commits nothing. The second write must not commit in either
        // case.
        uint64_t first_commits;
    } cases[] = {
        {"ascii", [&] { return q7_set_ascii(h_, "Kivsignature", 1, "DeviceHua", "x"); },
         [&] { return q7_set_ascii(h_, "Kivsignature", 1, "DeviceHua", "x"); }, 1},
        {"fresh enum value", [&] { return q7_set_enum(h_, "Kivsignature", 1, "Devicestate", "unknown"); },
         [&] { return q7_set_enum(h_, "Kivsignature", 1, "Devicestate", "unknown"); }, 0},
        {"fresh mac", [&] { return q7_set_mac(h_, "Kivsignature", 1, "DeviceMAC", zero_mac); },
         [&] { return q7_set_mac(h_, "Kivsignature", 1, "DeviceMAC", zero_mac); }, 0},
        {"bool 1 then 5", [&] { return q7_set_bool(h_, "FeatureCfg", 0, "ACLEnable", 1); },
         [&] { return q7_set_bool(h_, "FeatureCfg", 0, "ACLEnable", 5); }, 1},
        {"fresh int", [&] { return q7_set_int(h_, "DeviceIdList", 9, "Producerid", 100); },
         [&] { return q7_set_int(h_, "DeviceIdList", 9, "Producerid", 100); }, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The counters add up over the whole process, so they restart for each case to make the
        // numbers below exact.
        q7test_reset_counts();
        ASSERT_EQ(c.first(), Q7_OK);
        ASSERT_EQ(c.again(), Q7_OK);
        const auto n = counts();
        // Sets counts successful calls even when nothing had to be stored. Each of the two is then
        // either a commit or unchanged: the bool case gives 1 and 1, since 5 is held as 1 like the
        // value before, and the fresh mac gives 0 and 2.
        EXPECT_EQ(n.sets, 2u);
        EXPECT_EQ(n.commits, c.first_commits);
        EXPECT_EQ(n.unchanged, 2u - c.first_commits);
    }
}

TEST_F(StoreTest, CountsTrackGetsAndSets) {
    char buf[8];
    q7_get_ascii(h_, "Kivsignature", 0, "DeviceHua", buf, sizeof buf);
    // A get of an unknown field is refused but still counted, which is why two gets are expected
    // below.
    q7_get_ascii(h_, "Kivsignature", 0, "Nope", buf, sizeof buf);
    q7_set_ascii(h_, "Kivsignature", 0, "DeviceHua", "a");
    // The text differs from the one just stored, so this is a second commit and not an unchanged
    // write.
    q7_set_ascii(h_, "Kivsignature", 0, "DeviceHua", "b");
    const auto n = counts();
    EXPECT_EQ(n.gets, 2u);
    EXPECT_EQ(n.sets, 2u);
    EXPECT_EQ(n.commits, 2u);
    q7test_reset_counts();
    EXPECT_EQ(counts().gets, 0u);
}

// ---- fault rules ----

struct FaultCase {
    const char *name;
    // The operation is one accessor without its q7_ prefix, a whole family as "get" or "set", or
    // "*" for both. A null table, a row of -1 and a null field each match anything.
    const char *op, *table;
    int row;
    const char *field;
    // Only calls that match the rule use up skip and then times. With skip 1 and times 2, the
    // first get passes, the second and third fail, and the rest pass again.
    uint32_t skip;
    // A negative count keeps the rule failing without end.
    int32_t times;
    std::vector<int> expected;  // statuses of six gets of Kivsignature[3].DeviceMAC
};

TEST_F(StoreTest, FaultRulesSkipThenFailTheChosenCalls) {
    // The last five cases are about matching: four rules miss by row, operation, family or field
    // and must leave the six gets alone. ConnAPMac is not a field of Kivsignature, yet the rule is
    // accepted, so a misspelt name makes a rule that silently does nothing.
    const FaultCase cases[] = {
        {"once", "get_mac", "Kivsignature", 3, "DeviceMAC", 0, 1, {Q7_E_STORE, 0, 0, 0, 0, 0}},
        {"after two", "get_mac", "Kivsignature", 3, "DeviceMAC", 2, 1, {0, 0, Q7_E_STORE, 0, 0, 0}},
        {"skip one, twice", "get", nullptr, -1, nullptr, 1, 2, {0, Q7_E_STORE, Q7_E_STORE, 0, 0, 0}},
        {"for ever", "*", "Kivsignature", -1, "DeviceMAC", 0, -1, std::vector<int>(6, Q7_E_STORE)},
        {"other row", "get_mac", "Kivsignature", 4, "DeviceMAC", 0, -1, std::vector<int>(6, 0)},
        {"other op", "get_ascii", nullptr, -1, nullptr, 0, -1, std::vector<int>(6, 0)},
        {"sets only", "set", nullptr, -1, nullptr, 0, -1, std::vector<int>(6, 0)},
        {"other field", "get_mac", "Kivsignature", 3, "ConnAPMac", 0, -1, std::vector<int>(6, 0)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Rules outlive the case that added them, and one without end would go on failing the gets
        // of the next case.
        q7test_clear_faults();
        q7test_reset_counts();
        ASSERT_GE(q7test_add_fault(c.op, c.table, c.row, c.field, Q7_E_STORE, c.skip, c.times), 0);
        std::vector<int> got;
        for (int i = 0; i < 6; ++i) {
            // Refilled for each get, so that an injected failure is seen to leave the output
            // alone, just like a real refusal.
            uint8_t mac[6] = {7, 7, 7, 7, 7, 7};
            got.push_back(q7_get_mac(h_, "Kivsignature", 3, "DeviceMAC", mac));
            if (got.back() != 0) {
                EXPECT_EQ(q7t::mac_text(mac), "07:07:07:07:07:07");
            }
        }
        EXPECT_EQ(got, c.expected);
        // The fault counter goes up only when a rule really fails a call. For "skip one, twice"
        // that is 2, not the three calls the rule matched up to then.
        uint64_t failed = 0;
        for (int s : c.expected) failed += s != 0;
        EXPECT_EQ(counts().faults, failed);
    }
}

TEST_F(StoreTest, InjectedSetFailsWithItsStatusNamesTheFieldAndChangesNothing) {
    // A rule can inject a status other than Q7_E_STORE, so callers can be tested against a full
    // store without filling one.
    ASSERT_GE(q7test_add_fault("set_enum", "Kivsignature", 8, "Devicestate", Q7_E_MAP_FULL, 0, -1), 0);
    EXPECT_EQ(q7_set_enum(h_, "Kivsignature", 8, "Devicestate", "UP"), Q7_E_MAP_FULL);
    EXPECT_STREQ(q7_error_string(Q7_E_MAP_FULL), "store is full for Kivsignature[8].Devicestate (injected fault)");
    // The rule names set_enum alone, so the read gets through while the rule is still active.
    EXPECT_EQ(read_as("enum", "Kivsignature", 8, "Devicestate"), "unknown");
    EXPECT_EQ(counts().commits, 0u);
    q7test_clear_faults();
    EXPECT_EQ(q7_set_enum(h_, "Kivsignature", 8, "Devicestate", "UP"), Q7_OK);
}

// A rule that could have no effect, or whose operation is unknown, is refused with -1 and not
// quietly stored. A test that mistypes an operation can thus notice it from the result.
TEST_F(StoreTest, FaultRuleArgumentsAreChecked) {
    EXPECT_EQ(q7test_add_fault(nullptr, nullptr, -1, nullptr, Q7_E_STORE, 0, 1), -1);
    EXPECT_EQ(q7test_add_fault("frob", nullptr, -1, nullptr, Q7_E_STORE, 0, 1), -1);
    EXPECT_EQ(q7test_add_fault("get_int", nullptr, -1, nullptr, Q7_E_STORE, 0, 1), -1);  // no such accessor
    // Status 0 is success, so it cannot be injected as a failure.
    EXPECT_EQ(q7test_add_fault("get", nullptr, -1, nullptr, 0, 0, 1), -1);
    // Zero times would never fire; without end is written as -1.
    EXPECT_EQ(q7test_add_fault("get", nullptr, -1, nullptr, Q7_E_STORE, 0, 0), -1);
    // Two identical rules are both accepted, and each gets its own identifier, the later one being
    // larger.
    const int a = q7test_add_fault("set_int", nullptr, -1, nullptr, Q7_E_STORE, 0, 1);
    const int b = q7test_add_fault("set_int", nullptr, -1, nullptr, Q7_E_STORE, 0, 1);
    EXPECT_GE(a, 0);
    EXPECT_GT(b, a);
}

// ---- init failures and shared environments ----

TEST_F(StoreTest, FailInitRefusesTheNextInits) {
    // The count applies to every init, even though the fixture's handle already has the
    // environment open: the next two are refused and the third succeeds.
    q7test_fail_init(2);
    EXPECT_EQ(q7_init_ex(0), nullptr);
    EXPECT_EQ(q7_init_ex(0), nullptr);
    q7_handle *h = q7_init_ex(0);
    EXPECT_NE(h, nullptr);
    q7_destroy(h);

    // A negative count refuses every init until it is changed, and setting 0 below brings normal
    // behaviour back.
    q7test_fail_init(-1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(q7_init_ex(0), nullptr);
    q7test_fail_init(0);
    h = q7_init_ex(0);
    EXPECT_NE(h, nullptr);
    q7_destroy(h);
    EXPECT_EQ(q7_init_ex(2), nullptr) << "flags must be 0 or Q7_OPEN_EXISTING";
}

// Handles in one process on the same directory share one environment that is counted by its users.
// Destroying one must leave the others working.
TEST_F(StoreTest, SecondInitSharesTheEnvironmentUntilTheLastDestroy) {
    q7_handle *second = q7_init_ex(0);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(q7_set_ascii(second, "DeviceIdList", 1, "DeviceOS", "linux"), Q7_OK);
    EXPECT_EQ(read_as("ascii", "DeviceIdList", 1, "DeviceOS"), "linux");
    // The first handle goes while the second is still in use. h_ is cleared at once, because a
    // failed ASSERT below would otherwise leave the fixture holding a handle already released.
    q7_destroy(h_);
    h_ = nullptr;
    char buf[16] = "";
    ASSERT_EQ(q7_get_ascii(second, "DeviceIdList", 1, "DeviceOS", buf, sizeof buf), Q7_OK);
    EXPECT_STREQ(buf, "linux");
    q7_destroy(second);
    // The value has to come from disk now, as no handle kept the environment alive. Storing the
    // new handle in h_ also gives the fixture a live one again.
    h_ = q7_init_ex(0);  // reopened after the last release
    ASSERT_NE(h_, nullptr);
    EXPECT_EQ(read_as("ascii", "DeviceIdList", 1, "DeviceOS"), "linux");
    // Destroying null is allowed and does nothing.
    q7_destroy(nullptr);
}

TEST_F(StoreTest, StoreOfAnotherDirectoryIsSeparate) {
    const std::string other = tmp_ / "other";
    // The directory is looked up when a handle is opened, so this affects only the next init and
    // h_ stays on its own store.
    setenv("Q7_STORE_DIR", other.c_str(), 1);
    q7_handle *h = q7_init_ex(0);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(q7_set_ascii(h, "DeviceIdList", 0, "DeviceOS", "other"), Q7_OK);
    // Same table, row and field as the write above, but read from the first store, which must not
    // have seen it.
    EXPECT_EQ(read_as("ascii", "DeviceIdList", 0, "DeviceOS"), "");
    q7_destroy(h);
}

// ---- store directory ----

TEST_F(StoreTest, StoreDirectoryIs0700AndItsFiles0600WhateverTheUmask) {
    // 0277 is the telling mask: it takes the owner's write bit, so a directory requested as 0700
    // would come out as 0500 and a file requested as 0600 as 0400. The modes therefore have to be
    // set explicitly after creation.
    for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
        SCOPED_TRACE(mask);
        // Neither "nested" nor "store" below it exists yet, so init has to create both levels, and
        // under 0277 the outer one must still be writable to take the inner one. The number is the
        // mask in decimal: 022 gives nested18.
        const std::string dir = tmp_ / ("nested" + std::to_string(mask)) + "/store";
        setenv("Q7_STORE_DIR", dir.c_str(), 1);
        mode_t old = umask(mask);
        q7_handle *h = q7_init_ex(0);
        // The mask belongs to the whole process, so it is put back before any check can leave the
        // test.
        umask(old);
        ASSERT_NE(h, nullptr) << q7_error_string(Q7_E_STORE);
        EXPECT_EQ(q7_set_ascii(h, "DeviceIdList", 0, "DeviceOS", "x"), Q7_OK);
        EXPECT_EQ(q7t::mode_of(dir), 0700u);
        EXPECT_EQ(q7t::mode_of(dir + "/data.mdb"), 0600u);
        EXPECT_EQ(q7t::mode_of(dir + "/lock.mdb"), 0600u);
        q7_destroy(h);
    }
}

TEST_F(StoreTest, SymlinkedStoreIsRefused) {
    const std::string target = tmp_ / "real";
    const std::string link = tmp_ / "link";
    // The target is an ordinary directory with the right mode, so the link is the only ground for
    // refusing it.
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    setenv("Q7_STORE_DIR", link.c_str(), 1);
    EXPECT_EQ(q7_init_ex(0), nullptr);
    EXPECT_NE(std::string(q7_error_string(Q7_E_STORE)).find("symbolic link"), std::string::npos)
        << q7_error_string(Q7_E_STORE);

    // A store whose data file is a link elsewhere is refused as well.
    const std::string dir = tmp_ / "lnkdata";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    // The link points at a file that does not exist. Opening it for creation would follow the link
    // and make that file, which the last check of the test rules out.
    ASSERT_EQ(symlink((tmp_ / "elsewhere").c_str(), (dir + "/data.mdb").c_str()), 0);
    setenv("Q7_STORE_DIR", dir.c_str(), 1);
    EXPECT_EQ(q7_init_ex(0), nullptr);
    EXPECT_FALSE(std::filesystem::exists(tmp_ / "elsewhere"));
}

TEST_F(StoreTest, StorePathThatIsAFileIsRefused) {
    const std::string file = tmp_ / "plain";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // init looks at it.
    std::ofstream(file) << "x";
    setenv("Q7_STORE_DIR", file.c_str(), 1);
    EXPECT_EQ(q7_init_ex(0), nullptr);
    EXPECT_NE(std::string(q7_error_string(Q7_E_STORE)).find("not a directory"), std::string::npos);
}

// ---- a full map ----

TEST_F(StoreTest, FullMapFailsTheWriteAndKeepsTheStoreUsable) {
    const std::string dir = tmp_ / "small";
    setenv("Q7_STORE_DIR", dir.c_str(), 1);
    // Room for the schema's names and a few rows: the rows below fill the rest, whatever
    // the schema holds.
    setenv("Q7_MAP_SIZE", "131072", 1);
    q7_handle *h = q7_init_ex(0);
    unsetenv("Q7_MAP_SIZE");
    ASSERT_NE(h, nullptr);
    const std::string big(256, 'h');
    int row = 0, rc = Q7_OK;
    for (; row < 256 && rc == Q7_OK; ++row) rc = q7_set_ascii(h, "Kivsignature", row, "DeviceHua", big.c_str());
    ASSERT_EQ(rc, Q7_E_MAP_FULL) << "the 64 KiB map never filled";
    const int failed = row - 1;
    EXPECT_NE(std::string(q7_error_string(Q7_E_MAP_FULL)).find("Kivsignature[" + std::to_string(failed) + "]"),
              std::string::npos);
    char buf[300];
    ASSERT_EQ(q7_get_ascii(h, "Kivsignature", failed, "DeviceHua", buf, sizeof buf), Q7_OK);
    EXPECT_STREQ(buf, "") << "the failed write left nothing";
    ASSERT_EQ(q7_get_ascii(h, "Kivsignature", failed - 1, "DeviceHua", buf, sizeof buf), Q7_OK);
    EXPECT_EQ(buf, big);
    // Smaller writes that fit, or rewrite what is there, still go through.
    EXPECT_EQ(q7_set_ascii(h, "Kivsignature", 0, "DeviceHua", big.c_str()), Q7_OK);
    EXPECT_EQ(q7_set_ascii(h, "Kivsignature", 0, "DeviceHua", "s"), Q7_OK);
    q7_destroy(h);
}

// ---- schema files ----

class SchemaFileTest : public ::testing::Test {
protected:
    // Opens no handle, since each test first has to choose its schema. Pending init failures are
    // cleared so that one left over from another test cannot pass for a schema error.
    void SetUp() override {
        setenv("Q7_STORE_DIR", (tmp_ / "store").c_str(), 1);
        q7test_fail_init(0);
    }
    // Without this, tests that run later in the same process would open their stores with the last
    // schema named here, perhaps one meant to be refused.
    void TearDown() override { unsetenv("Q7_SCHEMA"); }
    // Writes the text to a file, points Q7_SCHEMA at it and opens the store. The caller owns the
    // handle; on a bad schema the result is null and the reason is found under Q7_E_SCHEMA.
    q7_handle *open_with(const std::string &text) {
        // Each call gets a new name, schema0.json, schema1.json and so on, so no result can come
        // from a file read earlier.
        const std::string path = tmp_ / ("schema" + std::to_string(n_++) + ".json");
        std::ofstream(path) << text;
        setenv("Q7_SCHEMA", path.c_str(), 1);
        return q7_init_ex(0);
    }
    q7t::TempDir tmp_;
    int n_ = 0;
};

// The text is pasted between the brackets of the field list, so several fields separated by commas
// may be passed too, as the duplicate field case does.
std::string one_field(const std::string &field) {
    return R"({"tables": [{"name": "T", "rows": 2, "fields": [)" + field + "]}]}";
}

TEST_F(SchemaFileTest, NamedSchemaIsTheOneUsed) {
    // The default is the second value on purpose: reading "b" from an unwritten row proves that
    // the default is used and not simply the first value listed.
    q7_handle *h = open_with(one_field(R"({"name": "Mode", "type": "enum", "values": ["a", "b"], "default": "b"})"));
    ASSERT_NE(h, nullptr) << q7_error_string(Q7_E_SCHEMA);
    char buf[8];
    ASSERT_EQ(q7_get_enum(h, "T", 1, "Mode", buf, sizeof buf), Q7_OK);
    EXPECT_STREQ(buf, "b");
    // A named schema replaces the built-in one and does not add to it, so Kivsignature is gone.
    EXPECT_EQ(q7_get_ascii(h, "Kivsignature", 0, "DeviceHua", buf, sizeof buf), Q7_E_NO_TABLE);
    q7_destroy(h);
}

// A process opens many handles and the parsed schema is shared between them: a file
// rewritten between two opens still gives the second one the new schema.
TEST_F(SchemaFileTest, SchemaRewrittenBetweenOpensIsTheOneUsed) {
    const std::string path = tmp_ / "rewritten.json";
    setenv("Q7_SCHEMA", path.c_str(), 1);
    for (const char *fallback : {"a", "b", "a"}) {
        SCOPED_TRACE(fallback);
        std::ofstream(path, std::ios::trunc) << one_field(
            std::string(R"({"name": "Mode", "type": "enum", "values": ["a", "b"], "default": ")") + fallback + "\"}");
        q7_handle *h = q7_init_ex(0);
        ASSERT_NE(h, nullptr) << q7_error_string(Q7_E_SCHEMA);
        char buf[8];
        ASSERT_EQ(q7_get_enum(h, "T", 0, "Mode", buf, sizeof buf), Q7_OK);
        EXPECT_STREQ(buf, fallback);
        q7_destroy(h);
    }
}

TEST_F(SchemaFileTest, ShippedSchemaFileLoads) {
    setenv("Q7_SCHEMA", Q7_SCHEMA_FILE, 1);
    q7_handle *h = q7_init_ex(0);
    ASSERT_NE(h, nullptr) << q7_error_string(Q7_E_SCHEMA);
    q7_destroy(h);
}

// Each schema has a single fault, and the message must name it, so that someone editing a schema
// file can find the mistake. The zero rows case is written out in full because one_field fixes the
// row count at 2.
TEST_F(SchemaFileTest, BadSchemasFailInitWithTheReason) {
    const struct {
        const char *name;
        std::string text;
        const char *reason;
    } cases[] = {
        {"not json", "{tables", "parse error"},
        {"no tables", R"({"version": 1})", "missing \"tables\""},
        {"unknown type", one_field(R"({"name": "F", "type": "float"})"), "unknown type \"float\""},
        {"text without max", one_field(R"({"name": "F", "type": "ascii"})"), "missing \"max\""},
        {"enum without values", one_field(R"({"name": "F", "type": "enum"})"), "needs \"values\""},
        {"default not listed", one_field(R"({"name": "F", "type": "enum", "values": ["a"], "default": "b"})"),
         "not one of its values"},
        {"default too long", one_field(R"({"name": "F", "type": "ascii", "max": 2, "default": "abc"})"),
         "longer than max"},
        {"bad mac default", one_field(R"({"name": "F", "type": "mac", "default": "zz"})"), "MAC text"},
        {"duplicate field",
         one_field(R"({"name": "F", "type": "bool"}, {"name": "F", "type": "bool"})"), "duplicate field F"},
        {"zero rows", R"({"tables": [{"name": "T", "rows": 0, "fields": [{"name": "F", "type": "bool"}]}]})",
         "\"rows\" out of range"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A refused schema yields no handle, so there is nothing to destroy between cases.
        EXPECT_EQ(open_with(c.text), nullptr);
        EXPECT_NE(std::string(q7_error_string(Q7_E_SCHEMA)).find(c.reason), std::string::npos)
            << q7_error_string(Q7_E_SCHEMA);
    }
    // This path is never created. A named schema that is missing must fail init and not fall back
    // quietly to the built-in one.
    setenv("Q7_SCHEMA", (tmp_ / "missing.json").c_str(), 1);
    EXPECT_EQ(q7_init_ex(0), nullptr);
    EXPECT_NE(std::string(q7_error_string(Q7_E_SCHEMA)).find("cannot be read"), std::string::npos);
}

}  // namespace
