// The household history in the lab (scripts/lab.sh): dnsmasq with the lease hook, the
// presence daemon and kivhistory in network namespaces, real udhcpc clients. A phone that
// rotates its private MAC stays one device; two phones named "android" stay two; a device
// that leaves and is removed gives its events in order, each with its view. Needs root,
// network namespaces, dnsmasq and busybox.
#include <filesystem>

#include "kivtools/history.h"
#include "support.h"

namespace {

using kivtools::HouseholdEvent;
using producertest::shell;
using producertest::wait_until;

// Each test drives the lab through phases of the script and then reads the history over its own
// store handle. The daemons write from other processes, so what a phase causes is polled with
// wait_until instead of being read once.
class HistoryLab : public producertest::StoreFixture {
protected:
    void SetUp() override {
        std::string why = producertest::why_no_netns();
        if (why.empty()) why = producertest::why_no_neighbour_dump();
        // `why` keeps the first reason found, since each later check runs only while it is still
        // empty. A skip returns before started_ and store_ are set, and TearDown tests both.
        if (why.empty() && !shell("command -v dnsmasq >/dev/null && command -v busybox >/dev/null"))
            why = "needs dnsmasq and busybox (scripts/install-deps.sh)";
        if (!why.empty()) GTEST_SKIP() << why;
        StoreFixture::SetUp();
        run_dir_ = std::filesystem::path(store_dir()).parent_path().string();
        // Set before the start phase runs, so that a start that fails halfway is still followed by
        // "stop" in TearDown.
        started_ = true;
        ASSERT_TRUE(lab("start")) << logs();
        store_ = q7_init_ex(Q7_OPEN_EXISTING);
        ASSERT_NE(store_, nullptr);
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << "lab logs:\n" << logs();
        if (store_) {
            // Runs at the end of every test that opened the store, on whatever state the test
            // left. Comparing with an empty list makes a failure print the problems themselves.
            EXPECT_EQ(kivtools::history_problems(store_), std::vector<std::string>{});
            q7_destroy(store_);
        }
        if (started_) {
            EXPECT_TRUE(lab("stop"));
        }
        StoreFixture::TearDown();
    }
    bool lab(const std::string &phase) {
        // BUILD_DIR and LAB_SCRIPT are string literals joined at compile time. The process id in
        // the prefix, such as h6a4242, keeps two runs on one machine apart. Output is appended, so
        // lab.log holds all phases of a test.
        return shell("BUILD=" BUILD_DIR " LAB_AWAY_AFTER=3 LAB_PREFIX=h6a" + std::to_string(getpid()) +
                     " LAB_EVIDENCE=0 bash " LAB_SCRIPT " " + phase + " " + run_dir_ + " >>" + run_dir_ +
                     "/lab.log 2>&1");
    }
    std::string logs() const {
        return producertest::read_file(run_dir_ + "/lab.log") + producertest::read_file(run_dir_ + "/dnsmasq.log") +
               producertest::read_file(run_dir_ + "/history.log");
    }
    // Events are matched by device id, not by MAC, so a device that rotated its address also gives
    // the events of its earlier ones. An unknown MAC gives an empty list.
    std::vector<HouseholdEvent> events_of(const std::string &mac) {
        kivtools::History history(store_);
        const auto device = history.find(mac);
        std::vector<HouseholdEvent> mine;
        if (!device) return mine;
        // The limit applies before the filter: events of other devices count against it too.
        for (const HouseholdEvent &e : history.recent_events(kivtools::kEventRing))
            if (e.device == device->id) mine.push_back(e);
        return mine;
    }
    static std::vector<std::string> kinds(const std::vector<HouseholdEvent> &events) {
        std::vector<std::string> out;
        for (const HouseholdEvent &e : events) out.push_back(e.kind);
        return out;
    }
    // The MAC must also be the first in the device's list. After a rotation the old address
    // therefore gives false, even though the device it belongs to is online.
    bool online_in_history(const std::string &mac) {
        const auto d = kivtools::History(store_).find(mac);
        return d && d->online && d->macs.front().mac == mac;
    }
    std::string run_dir_;
    bool started_ = false;
    q7_handle *store_ = nullptr;
};

TEST_F(HistoryLab, APhoneThatRotatesItsMacStaysOneDevice) {
    ASSERT_TRUE(lab("rotate")) << logs();
    ASSERT_TRUE(wait_until([&] { return online_in_history("DA:7A:11:30:00:01"); }, std::chrono::seconds(20))) << logs();
    // The second rotation waits until the first address is online in the history; otherwise the
    // first session might never be recorded.
    ASSERT_TRUE(lab("rotate")) << logs();
    ASSERT_TRUE(wait_until([&] { return online_in_history("DA:7A:11:30:00:02"); }, std::chrono::seconds(30))) << logs();
    const auto device = kivtools::History(store_).find("DA:7A:11:30:00:02");
    ASSERT_TRUE(device);
    ASSERT_EQ(device->macs.size(), 2u);
    EXPECT_EQ(device->macs[1].mac, "DA:7A:11:30:00:01");
    EXPECT_EQ(device->sessions.size(), 2u);
    // A device's row is written before the events it gives: wait for them, then compare.
    wait_until([&] { return events_of("DA:7A:11:30:00:02").size() >= 5; }, std::chrono::seconds(10));
    EXPECT_EQ(kinds(events_of("DA:7A:11:30:00:02")),
              (std::vector<std::string>{"new", "online", "offline", "linked", "online"}));
}

TEST_F(HistoryLab, TwoPhonesNamedAndroidStayTwoDevices) {
    ASSERT_TRUE(lab("twins")) << logs();
    ASSERT_TRUE(wait_until(
        [&] {
            kivtools::History history(store_);
            // Both must be found before the ids are compared, because the comparison dereferences
            // both results.
            return history.find("DA:7A:11:40:00:01") && history.find("DA:7A:11:40:00:02");
        },
        std::chrono::seconds(30)))
        << logs();
    kivtools::History history(store_);
    EXPECT_NE(history.find("DA:7A:11:40:00:01")->id, history.find("DA:7A:11:40:00:02")->id);
    // Waiting for a first event keeps at(0) below from throwing on an empty list.
    ASSERT_TRUE(wait_until([&] { return !events_of("DA:7A:11:40:00:02").empty(); }, std::chrono::seconds(10)));
    EXPECT_EQ(kinds(events_of("DA:7A:11:40:00:02")).at(0), "new");
}

TEST_F(HistoryLab, ADeviceThatLeavesAndIsRemovedGivesItsEventsInOrder) {
    const std::string tv = "D0:D0:03:10:00:04";  // the client that releases its lease
    ASSERT_TRUE(wait_until([&] { return online_in_history(tv); }, std::chrono::seconds(20))) << logs();
    ASSERT_TRUE(lab("depart")) << logs();
    // An unknown device would also count as not online, but the earlier wait has already proved
    // that this one was found.
    ASSERT_TRUE(wait_until([&] { return !online_in_history(tv); }, std::chrono::seconds(20))) << logs();
    ASSERT_TRUE(shell(std::string(KIVCTL) + " remove " + tv + " >/dev/null")) << logs();
    // The emptiness test comes first because back() on an empty vector is undefined.
    ASSERT_TRUE(wait_until([&] { return !events_of(tv).empty() && events_of(tv).back().kind == "removed"; })) << logs();
    const std::vector<HouseholdEvent> events = events_of(tv);
    EXPECT_EQ(kinds(events), (std::vector<std::string>{"new", "online", "offline", "removed"}));
    for (const HouseholdEvent &e : events) {
        SCOPED_TRACE(e.kind);
        EXPECT_EQ(e.mac, tv);
        EXPECT_EQ(e.label, "living-room-tv");
        EXPECT_EQ(e.ip.rfind("10.77.0.1", 0), 0u) << e.ip;
        if (e.kind != "removed") {
            EXPECT_GE(e.slot, 0);
        }
    }
    // The removal is the one event without a slot; the three before it must carry a real one.
    EXPECT_EQ(events.back().slot, -1);
    for (size_t i = 1; i < events.size(); ++i) EXPECT_LT(events[i - 1].seq, events[i].seq);
    EXPECT_TRUE(kivtools::History(store_).find(tv)) << "the history stays after the removal";
}

}  // namespace
