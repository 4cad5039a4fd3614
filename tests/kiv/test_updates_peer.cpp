// Producer updates across processes: a device reported in one process is found, with its
// fields, by MAC and by slot in a peer that links the shared library, and the other way round.
#include <cstdio>
#include <set>

#include "updates_fixture.h"

namespace {

class PeerUpdatesTest : public updatestest::UpdatesTest {
protected:
    static int32_t sign(const std::string &mac, const std::string &host, const std::string &state,
                        const std::string &ip) {
        device_signature_record r = signature(mac, state, ip);
        updatestest::put(r.device_dhcp_hostname, host);
        return update_device_signature(r, 20);
    }
    static int32_t slot_of(const std::string &mac) {
        std::string text = mac;
        return check_macaddress_entry(text.data());
    }
};

TEST_F(PeerUpdatesTest, SignatureReportedInOneProcessIsReadByMacInTheOther) {
    start();
    kivtest::Peer peer("peer_updates");
    ASSERT_TRUE(peer.running());
    ASSERT_EQ(peer.ask("init"), "status 0");

    // Reported by the peer: this process's next read rebuilds and finds it.
    const std::string theirs = "02:BB:00:00:00:01";
    ASSERT_EQ(peer.ask("sign " + theirs + " peer-host UP 10.0.0.5"), "status 0");
    device_info record{};
    ASSERT_EQ(get_device_info_by_mac(&record, theirs.c_str()), 0);
    EXPECT_STREQ(record.device_dhcp_hostname, "peer-host");
    EXPECT_STREQ(record.device_hostname, "peer-host");
    EXPECT_STREQ(record.device_state, "UP");
    EXPECT_STREQ(record.device_ip, "10.0.0.5");
    EXPECT_EQ(slot_of(theirs), 0);
    device_info by_slot{};
    ASSERT_EQ(get_device_info_at_index(&by_slot, 0), 0);
    EXPECT_STREQ(by_slot.device_mac, theirs.c_str());
    EXPECT_STREQ(by_slot.display_name_dpi, "peer-host");

    // Reported here: the peer finds it, and a field it then writes is seen here.
    const std::string ours = "02:AA:00:00:00:02";
    ASSERT_EQ(sign(ours, "our-host", "DOWN", "10.0.0.6"), 0);
    EXPECT_EQ(peer.ask("mac " + ours), "status 0 host=our-host state=DOWN ip=10.0.0.6 interface=");
    EXPECT_EQ(peer.ask("field 02:aa:00:00:00:02 7 eth3"), "status 0");
    ASSERT_EQ(get_device_info_by_mac(&record, ours.c_str()), 0);
    EXPECT_STREQ(record.device_connection_interface, "eth3");
    EXPECT_EQ(slot_of(ours), 1);
}

// New devices reported by both processes in turn each get a slot of their own.
TEST_F(PeerUpdatesTest, NewDevicesFromBothProcessesNeverShareASlot) {
    start();
    kivtest::Peer peer("peer_updates");
    ASSERT_TRUE(peer.running());
    ASSERT_EQ(peer.ask("init"), "status 0");
    std::vector<std::string> macs;
    for (int n = 0; n < 6; ++n) {
        char mac[18];
        std::snprintf(mac, sizeof mac, "02:CC:00:00:00:%02X", n);
        macs.push_back(mac);
        if (n % 2 == 0) ASSERT_EQ(sign(mac, "here", "UP", "10.0.1.1"), 0);
        else ASSERT_EQ(peer.ask(std::string("sign ") + mac + " there UP 10.0.1.2"), "status 0");
    }
    std::set<int32_t> slots;
    for (const auto &mac : macs) {
        const int32_t slot = slot_of(mac);
        EXPECT_GE(slot, 0) << mac;
        EXPECT_EQ(owner(slot), mac);
        slots.insert(slot);
    }
    EXPECT_EQ(slots.size(), macs.size());
    EXPECT_EQ(get_total_kiv_entries_used(), 6);
}

}  // namespace
