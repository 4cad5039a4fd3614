// Writers of the history killed at any point: kivhistory while devices come, go and are
// removed, and a process merging and splitting by hand. After each kill the stored history
// holds no half-written device, no session without its end or start, no MAC of two
// devices, and kivhistory takes up where it stopped.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <thread>

#include "child_process.h"
#include "kivapi.h"
#include "kivtools/history.h"
#include "history_fixture.h"

namespace {

class KilledWriters : public historytest::HistoryFixture {
protected:
    std::unique_ptr<kivtest::ChildProcess> start_daemon() {
        auto daemon = std::make_unique<kivtest::ChildProcess>(KIVHISTORY, std::vector<std::string>{"--link-wait", "0"});
        for (auto line = daemon->line(); line; line = daemon->line())
            if (line->find("history up to date") != std::string::npos) return daemon;
        ADD_FAILURE() << "kivhistory did not start: " << daemon->output();
        return daemon;
    }
    static void report(const std::string &mac, const std::string &ip, const char *state) {
        device_signature_record r{};
        std::strncpy(r.device_mac, mac.c_str(), sizeof r.device_mac - 1);
        std::strncpy(r.device_ip, ip.c_str(), sizeof r.device_ip - 1);
        std::strncpy(r.device_state, state, sizeof r.device_state - 1);
        std::strncpy(r.device_dhcp_hostname, "host", sizeof r.device_dhcp_hostname - 1);
        update_device_signature(r, 0);
    }
};

// A writer killed inside a commit holds the store's lock; robust futexes release it.
// qemu-user does not emulate them (get_robust_list fails with ENOSYS): there the next
// writer would wait for ever.
bool robust_futexes_work() {
    void *head = nullptr;
    size_t length = 0;
    return syscall(SYS_get_robust_list, 0, &head, &length) == 0;
}

TEST_F(KilledWriters, LeaveNothingHalfDone) {
    if (!robust_futexes_work())
        GTEST_SKIP() << "no robust futexes here (get_robust_list: ENOSYS, as under qemu-user): a writer killed "
                        "inside a commit would hold the store's lock for ever";
    std::mt19937 random(26);
    std::vector<std::string> macs;
    for (int i = 0; i < 12; ++i) {
        char mac[18];
        std::snprintf(mac, sizeof mac, "%s:00:00:00:%02X", i % 2 ? "DA:11" : "00:1A", i);
        macs.push_back(mac);
    }
    // The hand merges and splits whatever it finds, until it is killed.
    auto hand = std::make_unique<kivtest::ChildProcess>(HISTORY_HAND, std::vector<std::string>{});
    auto daemon = start_daemon();
    for (int round = 0; round < 10; ++round) {
        const int changes = 10 + static_cast<int>(random() % 20);
        for (int i = 0; i < changes; ++i) {
            const std::string &mac = macs[random() % macs.size()];
            const bool up = random() % 3 != 0;
            report(mac, "10.0.0." + std::to_string(2 + random() % 200), up ? "UP" : "DOWN");
            if (!up && random() % 4 == 0) kiv_remove_macaddress_entry(mac.c_str());
            if (random() % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
        daemon.reset();  // SIGKILL, wherever it is
        EXPECT_EQ(kivtools::history_problems(store_), std::vector<std::string>{}) << "after kill " << round;
        daemon = start_daemon();
    }
    hand.reset();  // SIGKILL, wherever it is
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait(), 0);
    // A change the hand left half done is finished by the next writer.
    kivtools::History history(store_);
    EXPECT_EQ(history.age(0, nullptr), Q7_OK);
    EXPECT_EQ(kivtools::history_problems(store_), std::vector<std::string>{});
    char pending[256] = "";
    ASSERT_EQ(q7_get_ascii(store_, kivtools::kHistoryInfoTable, 0, "Pending", pending, sizeof pending), Q7_OK);
    EXPECT_STREQ(pending, "");
    EXPECT_FALSE(history.devices().empty());
    const std::vector<kivtools::HouseholdEvent> events = history.recent_events(kivtools::kEventRing);
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const auto &e) { return e.kind == "merged"; }))
        << "the hand merged nothing";
}

}  // namespace
