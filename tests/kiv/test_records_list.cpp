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

}  // namespace
