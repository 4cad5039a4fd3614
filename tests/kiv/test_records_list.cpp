// The device list: every slot in use, each record exactly as the read by slot gives it,
// in one call without worker threads; its cut, its refusals and its store failures.
#include <cstring>
#include <string>
#include <vector>

#include "slot_fixture.h"

namespace {

using slottest::kConnect;
using slottest::kIdList;
using slottest::kSig;

class ListTest : public slottest::SlotTest {
protected:
    void SetUp() override {
        SlotTest::SetUp();
        merge_already_done();
        set_ascii("general", 0, "KIVSyncTimestamp", "1700000000");
    }
    // A device whose every kind of field holds something of its own.
    void seed_varied_device(int slot) {
        const std::string n = std::to_string(slot);
        seed_device(slot, mac_for(slot), slot % 7 == 0 ? "down" : "UP", "17000" + n);
        set_string(kIdList, slot, "DeviceHostname", "host-" + n);
        set_ascii(kIdList, slot, "DeviceBrand", std::string(slot % 32, 'b'));
        set_string(kIdList, slot, "DisplayNameCustom", "name " + n);
        set_int(kIdList, slot, "Producerid", slot % 10 * 10);
        set_ascii(kSig, slot, "DeviceDHCPOptions", std::string(slot % 64, 'o'));
        set_ipv4_text(kSig, slot, "DeviceIP", "10.0." + std::to_string(slot / 100) + "." + std::to_string(slot % 100));
        set_enum(kSig, slot, "AllowOrBlock", slot % 3 == 0 ? "block" : "allow");
        set_ascii(kConnect, slot, "ConnSSID", "ssid" + n);
        set_mac_text(kConnect, slot, "ConnAPMac", mac_for(1000 + slot));
    }
    std::vector<kiv_device_entry> list(int32_t capacity, int32_t *result) {
        std::vector<kiv_device_entry> entries(static_cast<std::size_t>(capacity > 0 ? capacity : 1));
        std::memset(entries.data(), 0x5A, entries.size() * sizeof entries[0]);
        *result = kiv_read_device_list(capacity > 0 ? entries.data() : nullptr, capacity);
        return entries;
    }
};

// Where two records first differ, or -1.
long first_difference(const device_info &a, const device_info &b) {
    const auto *x = reinterpret_cast<const unsigned char *>(&a);
    const auto *y = reinterpret_cast<const unsigned char *>(&b);
    for (std::size_t i = 0; i < sizeof a; ++i)
        if (x[i] != y[i]) return static_cast<long>(i);
    return -1;
}

TEST_F(ListTest, AFullTableGivesEveryRecordAsTheReadBySlotDoes) {
    // Every eighth device with fields of its own (each write is a commit: the table is
    // seeded in a few hundred), the others as assignment leaves them; one offline.
    for (int s = 0; s < 256; ++s) {
        if (s % 8 == 0) seed_varied_device(s);
        else seed_device(s, mac_for(s), "UP", std::to_string(s));
    }
    start();
    std::vector<int> in_use;
    for (int s = 0; s < 256; ++s)
        if (store_mac(s) != slottest::kZero) in_use.push_back(s);
    const int creations = kivtest::thread_creations();
    int32_t count = 0;
    const auto entries = list(256, &count);
    EXPECT_EQ(kivtest::thread_creations(), creations) << "no worker thread";
    ASSERT_EQ(count, static_cast<int32_t>(in_use.size()));
    for (int32_t i = 0; i < count; ++i) {
        SCOPED_TRACE("entry " + std::to_string(i));
        const kiv_device_entry &e = entries[static_cast<std::size_t>(i)];
        EXPECT_EQ(e.slot, in_use[static_cast<std::size_t>(i)]);
        device_info single{};
        EXPECT_EQ(e.status, get_device_info_at_index(&single, e.slot));
        EXPECT_EQ(first_difference(e.record, single), -1) << "slot " << e.slot;
    }
}

TEST_F(ListTest, FreeSlotsAreLeftOutAndAFailedReadIsTheEntrysStatus) {
    for (int s : {3, 9, 200}) seed_varied_device(s);
    start();
    inject_fault("get_mac", kConnect, 9, "ConnAPMac");
    int32_t count = 0;
    const auto entries = list(256, &count);
    ASSERT_EQ(count, 3);
    const int slots[] = {3, 9, 200};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(entries[static_cast<std::size_t>(i)].slot, slots[i]);
        device_info single{};
        EXPECT_EQ(entries[static_cast<std::size_t>(i)].status, get_device_info_at_index(&single, slots[i]));
        EXPECT_EQ(first_difference(entries[static_cast<std::size_t>(i)].record, single), -1);
    }
    EXPECT_EQ(entries[1].status, -2);
    EXPECT_EQ(kivtest::count_log(4, "KIV: Connnected device MAC Address not present at this index\n"), 2);
}

TEST_F(ListTest, ACutListCountsEveryDeviceAndWritesOnlyItsRoom) {
    seed_slots(slottest::range(0, 19));
    start();
    int32_t count = 0;
    const auto entries = list(5, &count);
    EXPECT_EQ(count, 20);
    EXPECT_EQ(entries[4].slot, 4);
    EXPECT_EQ(list(0, &count).size(), 1u);
    EXPECT_EQ(count, 20) << "no room: the count alone";
}

TEST_F(ListTest, Refusals) {
    int32_t count = 0;
    list(4, &count);
    EXPECT_EQ(count, -2) << "not started";
    seed_slots({1});
    start();
    EXPECT_EQ(kiv_read_device_list(nullptr, 3), -11);
    kiv_device_entry one{};
    EXPECT_EQ(kiv_read_device_list(&one, -1), -11);
    mappingtablestatus = 1;
    kivtest::clear_logs();
    inject_fault("get_mac", kSig, 40, "DeviceMAC");  // the guard's rebuild stops midway
    EXPECT_EQ(kiv_read_device_list(&one, 1), 1) << "a build's failed read is not the guard's failure";
}

// Every text field of the record with the longest text the store takes for it.
struct TextField {
    const char *table, *field;
    bool is_string;
    std::size_t max;
};
const TextField kTextFields[] = {
    {kSig, "DeviceDHCPOptions", false, 64},
    {kSig, "DeviceHua", false, 256},
    {kSig, "DeviceConnectionInterface", false, 32},
    {kSig, "DeviceCategory", false, 32},
    {kSig, "DeviceDHCPHostname", true, 64},
    {kSig, "DeviceDHCPVendor", false, 64},
    {kIdList, "DeviceHostname", true, 64},
    {kIdList, "DeviceBrand", false, 32},
    {kIdList, "DeviceModel", false, 32},
    {kIdList, "DeviceOS", false, 32},
    {kIdList, "DeviceMacVendor", false, 129},
    {kIdList, "DeviceOSVersion", false, 32},
    {kIdList, "DeviceTypeCustom", false, 32},
    {kIdList, "DeviceTypeDPI", false, 32},
    {kIdList, "DeviceTypeZentora", false, 64},
    {kIdList, "DeviceUUID", false, 64},
    {kIdList, "DisplayModelCustom", false, 64},
    {kIdList, "DisplayBrandCustom", false, 32},
    {kIdList, "DisplayNameCustom", true, 64},
    {kIdList, "DisplayNameDPI", true, 64},
    {kIdList, "DisplayNameZentora", false, 67},
    {kIdList, "FingResponsestatus", false, 32},
    {kIdList, "Timestamp", false, 49},
    {kConnect, "ConnSSID", false, 32},
    {kConnect, "DeviceLinkRate", false, 8},
    {kConnect, "DeviceSignalStrength", false, 8},
    {kConnect, "DownloadBW", false, 8},
    {kConnect, "UploadBW", false, 8},
};

TEST_F(ListTest, OddContentsAreListedAsTheReadBySlotGivesThem) {
    // Slot 1 every text written empty, slot 2 every text as long as the store takes
    // (wider than some record fields), slot 3 bytes that are not UTF-8 in the strings and
    // quotes and backslashes elsewhere, slot 4 nothing but what assignment writes, slot 5
    // freed in the store after the view was built, slot 6 odd numbers and addresses.
    seed_slots(slottest::range(1, 6));
    for (std::size_t i = 0; i < std::size(kTextFields); ++i) {
        const TextField &f = kTextFields[i];
        const std::string full(f.max, static_cast<char>('a' + i % 26));
        const std::string odd = std::string(f.is_string ? "\xff\xfe caf\xc3\xa9 \xc3" : "\"q\" \\ \t").substr(0, f.max);
        auto set = [&](int slot, const std::string &v) {
            if (f.is_string) set_string(f.table, slot, f.field, v);
            else set_ascii(f.table, slot, f.field, v);
        };
        set(1, "");
        set(2, full);
        set(3, odd);
    }
    set_int(kIdList, 6, "Producerid", -1);
    set_ipv4_text(kSig, 6, "DeviceIP", "255.255.255.255");
    set_mac_text(kConnect, 6, "ConnAPMac", "FF:FF:FF:FF:FF:FF");
    set_enum(kSig, 6, "IsTagged", "BOTH");
    start();
    freeze_view();  // no guard rebuilds: the view keeps slot 5 in use
    for (const char *table : {kSig, kIdList, kConnect}) set_mac_text(table, 5, "DeviceMAC", slottest::kZero);

    int32_t count = 0;
    const auto entries = list(256, &count);
    const int listed[] = {1, 2, 3, 4, 6};
    ASSERT_EQ(count, 5) << "the freed slot is left out";
    for (int i = 0; i < count; ++i) {
        const kiv_device_entry &e = entries[static_cast<std::size_t>(i)];
        SCOPED_TRACE("slot " + std::to_string(e.slot));
        EXPECT_EQ(e.slot, listed[i]);
        device_info single{};
        EXPECT_EQ(e.status, get_device_info_at_index(&single, e.slot));
        EXPECT_EQ(first_difference(e.record, single), -1);
    }
    EXPECT_EQ(entries[1].record.device_hua[255], '\0') << "cut to the field's width";
    device_info freed{};
    EXPECT_EQ(get_device_info_at_index(&freed, 5), -12);
}

// A read that fails makes the list read record by record, as the read by slot reads: the
// same entries, statuses and log lines as those reads give with the same fault, and each
// fault rule met exactly as those reads meet it (its skip count included).
TEST_F(ListTest, AFailedReadListsAsRecordByRecordReadsDo) {
    struct Case {
        const char *name, *op, *table;
        int row;
        const char *field;
        uint32_t skip;
        int32_t times;
        std::vector<int32_t> statuses;  // of slots 3, 9 and 200
    };
    const Case cases[] = {
        {"an owner MAC, once", "get_mac", kSig, 9, "DeviceMAC", 0, 1, {0, -2, 0}},
        {"an access point MAC, once", "get_mac", kConnect, 200, "ConnAPMac", 0, 1, {0, 0, -2}},
        {"a text, for ever", "get_ascii", kSig, 9, "DeviceHua", 0, -1, {0, 0, 0}},
        {"the third text of the list", "get_ascii", kSig, -1, nullptr, 2, 1, {0, 0, 0}},
        {"the fifth string, twice", "get_string", nullptr, -1, nullptr, 4, 2, {0, 0, 0}},
        {"an address", "get_ipv4", kSig, 200, "DeviceIP", 0, 1, {0, 0, 0}},
        {"a number", "get_uint", kIdList, 3, "Producerid", 0, 1, {0, 0, 0}},
        {"a state", "get_enum", kSig, 3, "Devicestate", 0, 1, {0, 0, 0}},
    };
    const int slots[] = {3, 9, 200};
    for (int s : slots) seed_varied_device(s);
    start();
    EXPECT_EQ(get_total_kiv_entries_used(), 3);  // settled: the guards below read nothing else
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        q7test_clear_faults();
        inject_fault(c.op, c.table, c.row, c.field, Q7_E_INJECTED, c.skip, c.times);
        kivtest::clear_logs();
        int32_t count = 0;
        const auto entries = list(256, &count);
        const auto list_logs = kivtest::logs();
        ASSERT_EQ(count, 3);

        q7test_clear_faults();
        inject_fault(c.op, c.table, c.row, c.field, Q7_E_INJECTED, c.skip, c.times);
        kivtest::clear_logs();
        std::vector<device_info> singles(3);
        std::vector<int32_t> statuses;
        for (int i = 0; i < 3; ++i)
            statuses.push_back(get_device_info_at_index(&singles[static_cast<std::size_t>(i)], slots[i]));
        EXPECT_EQ(statuses, c.statuses);
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE("slot " + std::to_string(slots[i]));
            const kiv_device_entry &e = entries[static_cast<std::size_t>(i)];
            EXPECT_EQ(e.slot, slots[i]);
            EXPECT_EQ(e.status, statuses[static_cast<std::size_t>(i)]);
            EXPECT_EQ(first_difference(e.record, singles[static_cast<std::size_t>(i)]), -1);
        }
        std::vector<std::string> errors_listed, errors_single;
        for (const auto &l : list_logs)
            if (l.level == 4) errors_listed.push_back(l.text);
        for (const auto &l : kivtest::logs())
            if (l.level == 4) errors_single.push_back(l.text);
        EXPECT_EQ(errors_listed, errors_single);
    }
    q7test_clear_faults();
}

}  // namespace
