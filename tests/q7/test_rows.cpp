// One field of many rows in one call (q7_get_rows): each row exactly as its single read
// gives it, refusals that write nothing, and fault rules that refuse the whole call
// without being used up.
#include <cstring>
#include <string>
#include <vector>

#include "q7_fixture.h"

namespace {

using q7t::StoreTest;

// What the single read of one row gives: its status and the bytes it wrote (`size` of
// them, the buffer starting all 0x5A).
struct Single {
    int status;
    std::string bytes;
};

Single read_single(q7_handle *h, int access, const char *table, int32_t row, const char *field, size_t size) {
    std::string buffer(size, '\x5A');
    char *b = buffer.data();
    auto *u = reinterpret_cast<uint8_t *>(b);
    int rc = Q7_E_TYPE;
    switch (access) {
    case Q7_ROWS_ASCII: rc = q7_get_ascii(h, table, row, field, b, size); break;
    case Q7_ROWS_STRING: rc = q7_get_string(h, table, row, field, b, size); break;
    case Q7_ROWS_ENUM: rc = q7_get_enum(h, table, row, field, b, size); break;
    case Q7_ROWS_MAC: rc = q7_get_mac(h, table, row, field, u); break;
    case Q7_ROWS_IPV4: rc = q7_get_ipv4(h, table, row, field, u); break;
    case Q7_ROWS_UINT: {
        uint32_t v = 0;
        rc = q7_get_uint(h, table, row, field, &v);
        if (rc == Q7_OK) std::memcpy(b, &v, sizeof v);
        break;
    }
    case Q7_ROWS_BOOL: rc = q7_get_bool(h, table, row, field, u); break;
    }
    return {rc, buffer};
}

class RowsTest : public StoreTest {
protected:
    // Reads `rows` in one call with a stride wider than `size` (the gap must stay
    // untouched) and compares each row with its single read.
    void expect_as_single_reads(int access, const char *table, const char *field, const std::vector<int32_t> &rows,
                                size_t size) {
        const size_t stride = size + 3;
        std::string out(rows.size() * stride, '\x5A');
        ASSERT_EQ(q7_get_rows(h_, access, table, field, rows.data(), rows.size(), out.data(), stride, size), Q7_OK)
            << q7_last_error();
        for (size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE("row " + std::to_string(rows[i]));
            const Single single = read_single(h_, access, table, rows[i], field, size);
            ASSERT_EQ(single.status, Q7_OK);
            std::string got = out.substr(i * stride, size);
            if (access <= Q7_ROWS_ENUM) {  // a text: up to its NUL, the rest is the caller's
                got.resize(std::strlen(got.c_str()) + 1);
                EXPECT_EQ(got, single.bytes.substr(0, got.size()));
            } else {
                EXPECT_EQ(got, single.bytes);
            }
            EXPECT_EQ(out.substr(i * stride + size, 3), "ZZZ") << "the stride's gap is not written";
        }
    }
};

TEST_F(RowsTest, EachRowIsWhatItsSingleReadGives) {
    // Written rows beside rows never written (their fresh value), the first and the last
    // row, texts of full width and cut, bytes that are not UTF-8, an int read as its bits.
    ASSERT_EQ(q7_set_ascii(h_, "Kivsignature", 0, "DeviceHua", std::string(255, 'h').c_str()), Q7_OK);
    ASSERT_EQ(q7_set_ascii(h_, "Kivsignature", 7, "DeviceHua", "short"), Q7_OK);
    ASSERT_EQ(q7_set_ascii(h_, "Kivsignature", 255, "DeviceHua", ""), Q7_OK);
    ASSERT_EQ(q7_set_string(h_, "DeviceIdList", 3, "DeviceHostname", "caf\xc3\xa9 \xff\xfe"), Q7_OK);
    ASSERT_EQ(q7_set_string(h_, "DeviceIdList", 4, "DeviceHostname", std::string(63, 'n').c_str()), Q7_OK);
    ASSERT_EQ(q7_set_enum(h_, "Kivsignature", 9, "Devicestate", "UP"), Q7_OK);
    const uint8_t mac[6] = {0xAA, 1, 2, 3, 4, 0xFF}, ip[4] = {192, 168, 1, 254};
    ASSERT_EQ(q7_set_mac(h_, "ConnectDeviceinfo", 8, "ConnAPMac", mac), Q7_OK);
    ASSERT_EQ(q7_set_ipv4(h_, "Kivsignature", 200, "DeviceIP", ip), Q7_OK);
    ASSERT_EQ(q7_set_int(h_, "DeviceIdList", 5, "Producerid", -7), Q7_OK);
    ASSERT_EQ(q7_set_bool(h_, "Kivsignature", 6, "worthToQueryUpdate", 1), Q7_OK);

    const std::vector<int32_t> ascending = {0, 1, 3, 4, 5, 6, 7, 8, 9, 10, 100, 200, 254, 255};
    const std::vector<int32_t> any_order = {255, 7, 0, 9, 9, 3, 200, 4};
    struct Case {
        const char *name;
        int access;
        const char *table, *field;
        size_t size;
    };
    const Case cases[] = {
        {"ascii, full width", Q7_ROWS_ASCII, "Kivsignature", "DeviceHua", 256},
        {"ascii, cut", Q7_ROWS_ASCII, "Kivsignature", "DeviceHua", 4},
        {"string", Q7_ROWS_STRING, "DeviceIdList", "DeviceHostname", 64},
        {"string, cut", Q7_ROWS_STRING, "DeviceIdList", "DeviceHostname", 5},
        {"enum", Q7_ROWS_ENUM, "Kivsignature", "Devicestate", 8},
        {"enum as ascii", Q7_ROWS_ASCII, "Kivsignature", "Devicestate", 8},
        {"mac", Q7_ROWS_MAC, "ConnectDeviceinfo", "ConnAPMac", 6},
        {"ipv4", Q7_ROWS_IPV4, "Kivsignature", "DeviceIP", 4},
        {"int as uint", Q7_ROWS_UINT, "DeviceIdList", "Producerid", 4},
        {"bool", Q7_ROWS_BOOL, "Kivsignature", "worthToQueryUpdate", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        expect_as_single_reads(c.access, c.table, c.field, ascending, c.size);
        expect_as_single_reads(c.access, c.table, c.field, any_order, c.size);
    }
}

TEST_F(RowsTest, EveryRowCountsAsAGet) {
    const int32_t rows[] = {1, 2, 3};
    uint8_t macs[3][6];
    q7test_reset_counts();
    ASSERT_EQ(q7_get_rows(h_, Q7_ROWS_MAC, "Kivsignature", "DeviceMAC", rows, 3, macs, 6, 6), Q7_OK);
    EXPECT_EQ(counts().gets, 3u);
}

TEST_F(RowsTest, RefusalsWriteNothing) {
    const int32_t rows[] = {1, 2, 256};
    const int32_t good[] = {1, 2};
    struct Case {
        const char *name;
        int access;
        const char *table, *field;
        const int32_t *rows;
        size_t count, stride, size;
        int status;
    };
    const Case cases[] = {
        {"unknown access", 9, "Kivsignature", "DeviceMAC", good, 2, 6, 6, Q7_E_TYPE},
        {"accessor of another type", Q7_ROWS_MAC, "Kivsignature", "DeviceHua", good, 2, 6, 6, Q7_E_TYPE},
        {"no such table", Q7_ROWS_MAC, "Nosuch", "DeviceMAC", good, 2, 6, 6, Q7_E_NO_TABLE},
        {"no such field", Q7_ROWS_MAC, "Kivsignature", "Nosuch", good, 2, 6, 6, Q7_E_NO_FIELD},
        {"a row outside the table", Q7_ROWS_MAC, "Kivsignature", "DeviceMAC", rows, 3, 6, 6, Q7_E_NO_ROW},
        {"a fixed value of another width", Q7_ROWS_MAC, "Kivsignature", "DeviceMAC", good, 2, 8, 8, Q7_E_NULL},
        {"a stride below the size", Q7_ROWS_ASCII, "Kivsignature", "DeviceHua", good, 2, 3, 4, Q7_E_NULL},
        {"a text buffer of no size", Q7_ROWS_ASCII, "Kivsignature", "DeviceHua", good, 2, 4, 0, Q7_E_NULL},
        {"no rows", Q7_ROWS_MAC, "Kivsignature", "DeviceMAC", nullptr, 2, 6, 6, Q7_E_NULL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string out(64, '\x5A');
        EXPECT_EQ(q7_get_rows(h_, c.access, c.table, c.field, c.rows, c.count, out.data(), c.stride, c.size), c.status);
        EXPECT_EQ(out, std::string(64, '\x5A'));
    }
    EXPECT_EQ(q7_get_rows(nullptr, Q7_ROWS_MAC, "Kivsignature", "DeviceMAC", good, 2, nullptr, 6, 6), Q7_E_NULL);
    EXPECT_EQ(q7_get_rows(h_, Q7_ROWS_MAC, "Kivsignature", "DeviceMAC", nullptr, 0, nullptr, 0, 0), Q7_OK)
        << "nothing asked, nothing read";
    uint8_t macs[3][6];
    ASSERT_EQ(q7_get_rows(h_, Q7_ROWS_MAC, "Kivsignature", "DeviceMAC", rows, 3, macs, 6, 6), Q7_E_NO_ROW);
    EXPECT_NE(std::string(q7_last_error()).find("Kivsignature[256]"), std::string::npos) << q7_last_error();
}

TEST_F(RowsTest, AMatchingFaultRuleRefusesTheWholeCallAndIsNotUsedUp) {
    struct Case {
        const char *name, *op;
        int32_t row;
        uint32_t skip;
        bool refused;
        std::vector<int> singles;  // rows 5 then 5 again, read one by one afterwards
    };
    const Case cases[] = {
        {"once", "get_mac", 5, 0, true, {Q7_E_STORE, 0}}, {"after one", "get_mac", 5, 1, true, {0, Q7_E_STORE}},
        {"any get", "get", -1, 0, true, {Q7_E_STORE, 0}}, {"another row", "get_mac", 6, 0, false, {0, 0}},
        {"another op", "get_ascii", 5, 0, false, {0, 0}},
    };
    const int32_t rows[] = {3, 4, 5};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        q7test_clear_faults();
        ASSERT_GE(q7test_add_fault(c.op, "Kivsignature", c.row, nullptr, Q7_E_STORE, c.skip, 1), 0);
        q7test_reset_counts();
        uint8_t macs[3][6];
        std::memset(macs, 0x5A, sizeof macs);
        EXPECT_EQ(q7_get_rows(h_, Q7_ROWS_MAC, "Kivsignature", "DeviceMAC", rows, 3, macs, 6, 6),
                  c.refused ? Q7_E_STORE : Q7_OK);
        if (c.refused) {
            EXPECT_EQ(macs[0][0], 0x5A) << "checked before anything is read";
            const std::string first_refused = "Kivsignature[" + std::to_string(c.row < 0 ? 3 : c.row) + "]";
            EXPECT_NE(std::string(q7_last_error()).find(first_refused), std::string::npos) << q7_last_error();
        }
        EXPECT_EQ(counts().faults, 0u);
        std::vector<int> singles;
        for (int i = 0; i < 2; ++i) {
            uint8_t mac[6];
            singles.push_back(q7_get_mac(h_, "Kivsignature", 5, "DeviceMAC", mac));
        }
        EXPECT_EQ(singles, c.singles) << "the rule as it stood";
    }
    q7test_clear_faults();
}

}  // namespace
