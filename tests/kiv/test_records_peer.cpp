// Device records across processes: a device written in this process is read by slot and
// by MAC in a peer that links the shared library, and a removal in either process makes
// the other's next read of that device fail.
#include <cstring>
#include <map>

#include "records_fixture.h"

namespace {

class PeerTest : public recordstest::RecordsTest {
protected:
    // Gives the MAC a slot through the library, then fills some of its fields.
    int32_t write_device(const std::string &mac, const std::string &model) {
        char text[18];
        std::memcpy(text, mac.c_str(), 18);
        const int32_t slot = check_update_mapping_table(text, 0);
        EXPECT_GE(slot, 0);
        if (slot < 0) return slot;
        set_ascii("Kivsignature", slot, "DeviceHua", "hua of " + model);
        set_ascii("DeviceIdList", slot, "DeviceModel", model);
        set_ascii("ConnectDeviceinfo", slot, "ConnSSID", "home");
        set_mac_text("ConnectDeviceinfo", slot, "ConnAPMac", "AA:BB:CC:00:11:22");
        set_ipv4_text("Kivsignature", slot, "DeviceIP", "192.168.1.20");
        set_enum("Kivsignature", slot, "Devicestate", "DOWN");
        set_int("DeviceIdList", slot, "Producerid", 20);
        return slot;
    }

    static std::string fields_of(const std::string &mac, const std::string &model) {
        return " device_mac=" + mac + " conn_ap_mac=AA:BB:CC:00:11:22 device_hua=hua of " + model +
               " device_model=" + model + " conn_ssid=home device_state=DOWN device_ip=192.168.1.20 producer_id=20";
    }
};

TEST_F(PeerTest, ReadsAndRemovalsCrossProcesses) {
    start();
    const std::string mac_a = "02:00:00:00:0A:01", mac_b = "02:00:00:00:0B:02", mac_c = "02:00:00:00:0C:03";
    const int32_t slot_a = write_device(mac_a, "alpha");
    const int32_t slot_b = write_device(mac_b, "beta");

    kivtest::Peer peer("peer_records");
    ASSERT_TRUE(peer.running());
    ASSERT_EQ(peer.ask("init"), "status 0");

    // Written here before the peer started: found by slot and by MAC (any case).
    EXPECT_EQ(peer.ask("slot " + std::to_string(slot_a)), "status 0" + fields_of(mac_a, "alpha"));
    EXPECT_EQ(peer.ask("mac 02:00:00:00:0a:01"), "status 0" + fields_of(mac_a, "alpha"));

    // Written here while the peer runs: its next read rebuilds and finds it.
    const int32_t slot_c = write_device(mac_c, "gamma");
    EXPECT_EQ(peer.ask("mac " + mac_c), "status 0" + fields_of(mac_c, "gamma"));
    EXPECT_EQ(peer.ask("slot " + std::to_string(slot_c)), "status 0" + fields_of(mac_c, "gamma"));

    // Removed here: the peer's next read of the slot finds it free, and the MAC unknown.
    ASSERT_EQ(kiv_remove_macaddress_entry(mac_a.c_str()), 0);
    EXPECT_EQ(peer.ask("slot " + std::to_string(slot_a)), "status -12");
    EXPECT_EQ(peer.ask("mac " + mac_a), "status -2");

    // Removed by the peer: this process's next read of the slot finds it free.
    device_info record;
    ASSERT_EQ(get_device_info_at_index(&record, slot_b), 0);
    EXPECT_EQ(peer.ask("remove " + mac_b), "status 0");
    EXPECT_EQ(get_device_info_at_index(&record, slot_b), -12);
    EXPECT_EQ(get_device_info_by_mac(&record, mac_b.c_str()), -2);

    // The other device is untouched in both processes.
    EXPECT_EQ(get_device_info_by_mac(&record, mac_c.c_str()), 0);
    EXPECT_EQ(peer.ask("slot " + std::to_string(slot_c)), "status 0" + fields_of(mac_c, "gamma"));
}

}  // namespace

namespace {

// Another process frees the device's slot and gives it to a second device, and back, as
// fast as it can: a read by MAC hands out the asked device's record or refuses, never the
// other device's record.
TEST_F(PeerTest, ReadByMacNeverHandsOutAnotherDevicesRecord) {
    const std::string asked = "02:00:00:00:0D:01", other = "02:00:00:00:0D:02";
    seed_device(5, asked);
    set_enum("kivgeneral", 0, "MappingComplete", "done");
    start();
    kivtest::Peer peer("peer_store");
    ASSERT_TRUE(peer.running());

    int reads = 0;
    std::map<std::string, int> foreign;
    const std::string moved = peer.ask_while("move 5 " + asked + " " + other + " 150", [&] {
        device_info record{};
        const int32_t status = get_device_info_by_mac(&record, asked.c_str());
        ++reads;
        const std::string mac(record.device_mac, strnlen(record.device_mac, 17));
        if (status == 0 && mac != asked) ++foreign[mac];
    });
    EXPECT_EQ(moved, "moved 150");
    EXPECT_GT(reads, 0);
    EXPECT_TRUE(foreign.empty()) << "of " << reads << " reads, " << foreign.begin()->second
                                 << " handed out the record of " << foreign.begin()->first;
}

}  // namespace
