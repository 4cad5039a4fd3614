// kivhistory on a store the test fills through the library: near the collection's
// threshold, a rotated private MAC links to its device and the device's older, offline MAC
// is the one whose slot is freed (its history stays).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "child_process.h"
#include "history_fixture.h"
#include "kivapi.h"
#include "kivtools/device_view.h"
#include "kivtools/evidence.h"
#include "kivtools/history.h"

namespace {

// Runs the real kivhistory process on the fixture's store and steers it only with device reports
// and DHCP evidence. The test writes no history itself: it reads what the process recorded through
// its own History on store_. The process works at its own pace, so the test waits for each step to
// show in the store before it sends the next report.
class Daemon : public historytest::HistoryFixture {
protected:
    // The record starts zeroed and each copy leaves the last byte alone, so a string that is too
    // long is cut but still terminated.
    static int32_t report(const std::string &mac, const std::string &ip, const char *state) {
        device_signature_record r{};
        std::strncpy(r.device_mac, mac.c_str(), sizeof r.device_mac - 1);
        std::strncpy(r.device_ip, ip.c_str(), sizeof r.device_ip - 1);
        std::strncpy(r.device_state, state, sizeof r.device_state - 1);
        return update_device_signature(r, 0);
    }
    // The report must come first: the evidence is written under slot_of(mac), and the MAC has a
    // slot only once the list has taken it. Both MACs get the same client id, which is what links
    // them.
    void lease(const std::string &mac, const std::string &ip) {
        ASSERT_EQ(report(mac, ip, "UP"), 0);
        kivtools::DhcpEvidence dhcp;
        dhcp.client_id = "ff:00:a1:b2:c3:d4:e5:f6";
        dhcp.hostname = "annas-phone";
        dhcp.options = "1,3,6,15,26,28,51,58,59,43";
        dhcp.vendor_class = "android-dhcp-14";
        dhcp.seen = time(nullptr);
        ASSERT_EQ(kivtools::write_dhcp_evidence(store_, kivtools::slot_of(mac), mac, dhcp), Q7_OK);
    }
    // Until done() (15 s at most).
    template <typename F>
    static bool eventually(F done) {
        for (int i = 0; i < 300; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Checks once more, since the condition may have come true during the last sleep.
        return done();
    }
};

TEST_F(Daemon, NearTheThresholdALinkedDevicesOlderMacIsFreedFirst) {
    kivtest::ChildProcess daemon(KIVHISTORY, {"--link-wait", "5", "--settle-ms", "20", "--free-old-macs-at", "170"});
    ASSERT_TRUE(daemon.line()) << "kivhistory did not start";
    // The 170 strangers equal the number given to --free-old-macs-at, so the two phone MACs come
    // on top of it.
    for (int i = 0; i < 170; ++i) {
        char mac[18];
        std::snprintf(mac, sizeof mac, "00:1A:2B:00:%02X:%02X", i / 256, i % 256);
        ASSERT_EQ(report(mac, "10.1.0." + std::to_string(i % 250 + 1), "UP"), 0);
        if (i % 32 == 0) daemon.output(0);  // its event lines, so that its stderr never fills
    }
    const std::string old_mac = "DA:7A:11:50:00:01", new_mac = "DA:7A:11:50:00:02";
    kivtools::History history(store_);
    lease(old_mac, "10.2.0.1");
    ASSERT_TRUE(eventually([&] {
        const auto d = history.find(old_mac);
        return d && d->online;
    })) << daemon.output();
    // The old MAC must be recorded offline before the new one appears, because two MACs online
    // together are not linked.
    ASSERT_EQ(report(old_mac, "10.2.0.1", "DOWN"), 0);
    ASSERT_TRUE(eventually([&] { return !history.find(old_mac)->online; })) << daemon.output();
    // Without this check the wait below could pass on a slot that was lost earlier for another
    // reason.
    ASSERT_GE(kivtools::slot_of(old_mac), 0) << "the collection took the old MAC already";

    lease(new_mac, "10.2.0.2");
    ASSERT_TRUE(eventually([&] { return kivtools::slot_of(old_mac) < 0; }))
        << "the older MAC still holds its slot\n"
        << daemon.output();
    const auto device = history.find(new_mac);
    ASSERT_TRUE(device);
    ASSERT_EQ(device->macs.size(), 2u);
    EXPECT_EQ(device->macs[1].mac, old_mac);
    EXPECT_TRUE(device->online);
    EXPECT_GE(device->slot, 0);
    EXPECT_EQ(history.find(old_mac)->id, device->id) << "the history of the old MAC stays";
    // The store is checked only after the process has ended, so no change can be half written
    // then.
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(), 0);
    EXPECT_EQ(kivtools::history_problems(store_), std::vector<std::string>{});
}

}  // namespace
