// The three "DeviceMAC" fields of a slot ("Kivsignature", "DeviceIdList",
// "ConnectDeviceinfo") name one device. "Kivsignature" is the one every build reads; a
// rebuild never writes another process's freed slot back to its old device, and a slot
// left disagreeing (a process that died between its writes, a write that failed) is put
// right from "Kivsignature" by the next build, start-up included.
#include <string>

#include "kivtest.h"

namespace {

constexpr const char *kSig = "Kivsignature";
constexpr const char *kIdList = "DeviceIdList";
constexpr const char *kConnect = "ConnectDeviceinfo";
constexpr const char *kZero = "00:00:00:00:00:00";

using kivtest::put;

class AgreementTest : public kivtest::KivTest {
protected:
    void SetUp() override {
        KivTest::SetUp();
        set_enum("kivgeneral", 0, "MappingComplete", "done");
    }
    std::string macs(int slot) {
        return get_mac_text(kSig, slot, "DeviceMAC") + " " + get_mac_text(kIdList, slot, "DeviceMAC") + " " +
               get_mac_text(kConnect, slot, "DeviceMAC");
    }
    static std::string three(const std::string &mac) { return mac + " " + mac + " " + mac; }
    static int32_t report(const std::string &mac, const char *state) {
        device_signature_record r{};
        put(r.device_mac, mac);
        put(r.device_state, state);
        put(r.device_ip, "192.168.1.40");
        return update_device_signature(r, 0);
    }
};

// A process that dies between the "DeviceMAC" writes of an assignment or a removal, played
// by a store write that fails once: the next start-up puts the slot right.
TEST_F(AgreementTest, SlotLeftHalfWrittenIsRepairedAtStartUp) {
    const std::string mac = "02:00:00:00:0E:01";
    const struct {
        const char *name;
        bool removal;
        const char *failing_table;
        std::string after;  // the slot's three fields after the next start-up
    } cases[] = {
        {"assignment, second write fails", false, kIdList, three(mac)},
        {"assignment, third write fails", false, kConnect, three(mac)},
        {"removal, second write fails", true, kIdList, three(kZero)},
        {"removal, third write fails", true, kConnect, three(kZero)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const char *table : {kSig, kIdList, kConnect}) set_mac_text(table, 0, "DeviceMAC", kZero);
        start();
        if (c.removal) {
            ASSERT_EQ(report(mac, "DOWN"), 0);
        }
        inject_fault("set_mac", c.failing_table, 0, "DeviceMAC", Q7_E_INJECTED, 0, 1);
        // The process dies before its next rebuild, which would repair the slot at once:
        // with the build marked running, no guard rebuilds.
        mappingtablestatus = 0;
        if (c.removal)
            kiv_remove_macaddress_entry(mac.c_str());
        else
            report(mac, "UP");
        mappingtablestatus = 1;
        q7test_clear_faults();
        EXPECT_NE(macs(0), c.after) << "the fault left nothing to repair";
        ASSERT_EQ(kiv_uninit(), 0);

        start();
        EXPECT_EQ(macs(0), c.after);
        ASSERT_EQ(kiv_uninit(), 0);
    }
}

// The same left by another process: this process's next guarded call rebuilds and repairs.
TEST_F(AgreementTest, SlotLeftDisagreeingByAnotherProcessIsRepairedByTheNextRebuild) {
    const std::string mac = "02:00:00:00:0E:02";
    const struct {
        const char *name;
        std::string left;
        std::string repaired;
    } cases[] = {
        {"identity table lost the MAC", mac + " " + kZero + " " + mac, three(mac)},
        {"connection table lost the MAC", mac + " " + mac + " " + kZero, three(mac)},
        {"free slot keeps an old MAC", std::string(kZero) + " " + mac + " " + mac, three(kZero)},
        {"tables name another device", mac + " 02:00:00:00:0E:09 02:00:00:00:0E:08", three(mac)},
    };
    start();
    kivtest::Peer peer("peer_store");
    ASSERT_TRUE(peer.running());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(peer.ask("macs 12 " + c.left), "ok");
        set_ascii("general", 0, "KIVSyncTimestamp", "1700000000");  // the peer's stamp
        get_total_kiv_entries_used();
        EXPECT_EQ(macs(12), c.repaired);
    }
}

// Another process assigns and removes one device in a loop while this process rebuilds
// back to back: the rebuild never writes the removed device back into the freed slot.
TEST_F(AgreementTest, RebuildNeverResurrectsASlotAnotherProcessFreed) {
    start();
    kivtest::Peer peer("peer_store");
    ASSERT_TRUE(peer.running());
    const std::string answer =
        peer.ask_while("churn 02:00:00:00:0E:03 120", [] { get_total_kiv_entries_used(); });
    EXPECT_EQ(answer, "resurrected 0 of 120");
    for (int slot = 0; slot < 256; ++slot)
        if (get_mac_text(kSig, slot, "DeviceMAC") == kZero) {
            EXPECT_EQ(macs(slot), three(kZero)) << slot;
        }
}

}  // namespace
