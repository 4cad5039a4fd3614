// The presence daemon against the kernel's real neighbour table: a gateway namespace with
// a LAN bridge and clients in namespaces of their own, the daemon running in the gateway
// on a fresh store with short timings. Needs root; each test's namespaces are its own.
#include <cstring>
#include <memory>
#include <set>

#include "support.h"

namespace {

using producertest::Background;
using producertest::shell;
using producertest::StoreFixture;
using producertest::wait_until;

const std::string kPresence = KIVPRESENCE;
const std::string kRegistry = PRODUCERS_REGISTRY_FIXTURE;

const std::string kNas = "00:11:32:10:00:06";   // Synology in the registry fixture
const std::string kPi = "DC:A6:32:10:00:03";    // Raspberry Pi in the registry fixture

class Presence : public StoreFixture {
protected:
    void SetUp() override {
        std::string why = producertest::why_no_netns();
        if (why.empty()) why = producertest::why_no_neighbour_dump();
        if (!why.empty()) GTEST_SKIP() << why;
        StoreFixture::SetUp();
        prefix_ = producertest::unique_prefix("pr");
        log_ = store_dir() + ".presence.log";
        const std::string gw = ns("gw");
        ASSERT_TRUE(shell("ip netns add " + gw));
        namespaces_.push_back(gw);
        ASSERT_TRUE(shell("ip -n " + gw + " link add br0 address 02:77:00:00:00:01 type bridge && ip -n " + gw +
                          " addr add 10.9.0.1/24 dev br0 && ip -n " + gw + " link set br0 up && ip netns exec " + gw +
                          " sysctl -qw net.ipv4.neigh.br0.retrans_time_ms=100"));
        // A port that stays: a bridge that loses its last port loses its carrier, and the
        // kernel then drops every entry at once instead of probing them.
        ASSERT_TRUE(shell("ip -n " + gw + " link add p-keep type veth peer name p-keep-end && ip -n " + gw +
                          " link set p-keep master br0 up && ip -n " + gw + " link set p-keep-end up"));
    }

    void TearDown() override {
        if (daemon_) {
            EXPECT_EQ(daemon_->stop(), 0) << "SIGTERM stops the daemon cleanly\n" << producertest::read_file(log_);
            EXPECT_EQ(producertest::count_lines_with(producertest::read_file(log_), "kivpresence: stopped"), 1);
            daemon_.reset();
        }
        for (const auto &name : namespaces_) shell("ip netns del " + name + " 2>/dev/null");
        if (getenv("KEEP_LOG")) std::fputs(producertest::read_file(log_).c_str(), stderr);
        if (!log_.empty()) std::remove(log_.c_str());
        StoreFixture::TearDown();
    }

    std::string ns(const std::string &name) const { return prefix_ + "-" + name; }

    // A short budget (the kernel's rounds here take 0.3 s: 3 requests 100 ms apart).
    void start_daemon(const std::string &away_after = "2", const std::string &misses = "2") {
        daemon_ = std::make_unique<Background>(
            std::vector<std::string>{"ip", "netns", "exec", ns("gw"), kPresence, "--away-after", away_after, "--misses",
                                     misses, "--oui-dir", kRegistry, "br0"},
            std::map<std::string, std::string>{}, log_);
        ASSERT_TRUE(wait_until([&] { return producertest::read_file(log_).find("watching") != std::string::npos; }))
            << producertest::read_file(log_);
    }

    // A client on the LAN with a static address.
    void add_client(const std::string &name, const std::string &mac, const std::string &ip) {
        const std::string client = ns(name);
        ASSERT_TRUE(shell("ip netns add " + client));
        namespaces_.push_back(client);
        ASSERT_TRUE(shell("ip -n " + ns("gw") + " link add p-" + name + " type veth peer name eth0 netns " + client +
                          " && ip -n " + ns("gw") + " link set p-" + name + " master br0 up && ip -n " + client +
                          " link set eth0 address " + mac + " && ip -n " + client + " addr add " + ip +
                          "/24 dev eth0 && ip -n " + client + " link set eth0 up"));
    }
    // The gateway talks to the client, so the kernel learns it is there.
    void greet(const std::string &ip) {
        ASSERT_TRUE(shell("ip netns exec " + ns("gw") + " busybox ping -c 1 -W 2 " + ip + " >/dev/null"));
    }
    void remove_client(const std::string &name) { ASSERT_TRUE(shell("ip netns del " + ns(name))); }

    // The static-address NAS joins and talks to the gateway: the daemon marks it UP.
    void nas_joins() {
        add_client("nas", kNas, "10.9.0.50");
        greet("10.9.0.50");
        ASSERT_TRUE(state_becomes(kNas, "UP")) << producertest::read_file(log_);
    }

    // Another producer (the lease hook's id) reports the device on br0 in `state`.
    static void reported_by_another(const std::string &mac, const char *ip, const char *state) {
        device_signature_record record{};
        mac.copy(record.device_mac, 17);
        std::strcpy(record.device_ip, ip);
        std::strcpy(record.device_state, state);
        std::strcpy(record.device_connection_interface, "br0");
        ASSERT_EQ(update_device_signature(record, 20), 0);
    }

    bool state_becomes(const std::string &mac, const std::string &state) {
        return wait_until([&] { return slot_of(mac) >= 0 && state_of(mac) == state; });
    }

    std::string prefix_, log_;
    std::vector<std::string> namespaces_;
    std::unique_ptr<Background> daemon_;
};

TEST_F(Presence, AStaticDeviceGetsItsSlotTheFirstTimeItIsSeen) {
    start_daemon();
    ASSERT_NO_FATAL_FAILURE(nas_joins());
    const int32_t slot = slot_of(kNas);
    // The signature's writes land one by one; the address comes after the state.
    EXPECT_TRUE(wait_until([&] { return field("Kivsignature", slot, "DeviceIP") == "10.9.0.50"; }));
    EXPECT_EQ(field("Kivsignature", slot, "DeviceConnectionInterface"), "br0");
    EXPECT_EQ(field("Kivsignature", slot, "DeviceDHCPHostname"), "");
    // The vendor follows the signature in a second call.
    EXPECT_TRUE(wait_until([&] { return field("DeviceIdList", slot, "DeviceMacVendor") == "Synology Incorporated"; }))
        << field("DeviceIdList", slot, "DeviceMacVendor");
}

TEST_F(Presence, ADeviceThatLeavesSilentlyIsDownAndComesBackUp) {
    start_daemon();
    ASSERT_NO_FATAL_FAILURE(nas_joins());
    const int32_t slot = slot_of(kNas);

    remove_client("nas");  // no word to anyone: only the kernel's probe finds out
    EXPECT_TRUE(state_becomes(kNas, "DOWN")) << producertest::read_file(log_);
    // The daemon says so after the write: it found out through a failed probe.
    EXPECT_TRUE(wait_until([&] {
        return producertest::count_lines_with(producertest::read_file(log_), "DOWN (no answer at 10.9.0.50 on br0)") == 1;
    })) << producertest::read_file(log_);
    EXPECT_EQ(slot_of(kNas), slot) << "a device that left keeps its slot";

    ASSERT_NO_FATAL_FAILURE(nas_joins());
    EXPECT_EQ(slot_of(kNas), slot);
}

// The kernel drops the entry (by hand here; a bridge that loses its carrier drops them
// all): the device is asked at once. One that is gone is DOWN; one that answers stays UP
// and never shows DOWN in between.
TEST_F(Presence, AnEntryTheKernelDropsIsAskedAgain) {
    start_daemon();
    ASSERT_NO_FATAL_FAILURE(nas_joins());
    ASSERT_TRUE(shell("ip -n " + ns("gw") + " neigh del 10.9.0.50 dev br0"));
    EXPECT_TRUE(wait_until([&] {
        return shell("ip -n " + ns("gw") + " neigh show 10.9.0.50 dev br0 | grep -q REACHABLE");
    })) << producertest::read_file(log_);
    EXPECT_EQ(producertest::count_lines_with(producertest::read_file(log_), kNas + ": DOWN"), 0)
        << producertest::read_file(log_);

    remove_client("nas");
    ASSERT_TRUE(shell("ip -n " + ns("gw") + " neigh del 10.9.0.50 dev br0"));
    EXPECT_TRUE(state_becomes(kNas, "DOWN")) << producertest::read_file(log_);
}

// What the daemon finds at start: a device the store has UP but nobody answers for goes
// DOWN; a device the store has DOWN that the kernel sees reachable goes UP.
TEST_F(Presence, AtStartTheStoreIsReconciledWithTheKernelsTable) {
    const std::string gone = "DC:A6:32:10:00:09";
    reported_by_another(gone, "10.9.0.60", "UP");

    add_client("pi", kPi, "10.9.0.51");
    reported_by_another(kPi, "10.9.0.51", "DOWN");
    greet("10.9.0.51");

    start_daemon();
    EXPECT_TRUE(state_becomes(kPi, "UP")) << producertest::read_file(log_);
    EXPECT_TRUE(state_becomes(gone, "DOWN")) << producertest::read_file(log_);
}

// Another producer marks a device UP that the kernel has no entry for (dnsmasq replays
// its old leases at its start, the device long gone): the daemon probes it, and no answer
// makes it DOWN. A device that does answer stays UP.
TEST_F(Presence, ADeviceAnotherProducerMarksUpIsCheckedWhileTheDaemonRuns) {
    add_client("pi", kPi, "10.9.0.51");
    start_daemon();
    const std::string gone = "DC:A6:32:10:00:09";
    reported_by_another(gone, "10.9.0.60", "UP");
    reported_by_another(kPi, "10.9.0.51", "UP");
    EXPECT_TRUE(state_becomes(gone, "DOWN")) << producertest::read_file(log_);
    EXPECT_TRUE(wait_until([&] {
        return producertest::count_lines_with(producertest::read_file(log_), "DOWN (no answer at 10.9.0.60 on br0)") == 1;
    })) << producertest::read_file(log_);
    EXPECT_EQ(state_of(kPi), "UP") << producertest::read_file(log_);
}

// The store has a device UP at an address that the kernel knows as another device's (it
// left, and the address went to a newcomer): that device is DOWN, and the newcomer is
// neither disturbed (no probe of its address at the old MAC, which would make the kernel
// send its traffic there until the probe failed) nor marked DOWN.
TEST_F(Presence, AnAddressTheKernelKnowsAsAnotherDevicesMarksTheOldHolderDown) {
    add_client("pi", kPi, "10.9.0.51");
    greet("10.9.0.51");
    start_daemon();
    ASSERT_TRUE(state_becomes(kPi, "UP")) << producertest::read_file(log_);
    const std::string left = "DC:A6:32:10:00:09";
    reported_by_another(left, "10.9.0.51", "UP");

    EXPECT_TRUE(state_becomes(left, "DOWN")) << producertest::read_file(log_);
    EXPECT_EQ(state_of(kPi), "UP") << producertest::read_file(log_);
    EXPECT_EQ(producertest::count_lines_with(producertest::read_file(log_), kPi + ": DOWN"), 0)
        << producertest::read_file(log_);
}

// The other way round: the kernel's entry of the address is an old one (not confirmed
// lately) of a device that left, and the store has the newcomer there UP. The newcomer
// is probed at its own MAC, answers, and stays UP.
TEST_F(Presence, AnOldEntryOfAnotherDeviceAtTheAddressDoesNotMarkTheNewcomerDown) {
    add_client("pi", kPi, "10.9.0.51");
    ASSERT_TRUE(shell("ip -n " + ns("gw") + " neigh add 10.9.0.51 lladdr 02:00:00:10:00:09 dev br0 nud stale"));
    reported_by_another(kPi, "10.9.0.51", "UP");
    start_daemon();
    const std::string pi_lower = "dc:a6:32:10:00:03";
    EXPECT_TRUE(wait_until([&] {
        return shell("ip -n " + ns("gw") + " neigh show 10.9.0.51 dev br0 | grep -q '" + pi_lower + ".*REACHABLE'");
    })) << producertest::read_file(log_);
    EXPECT_EQ(state_of(kPi), "UP");
    EXPECT_EQ(producertest::count_lines_with(producertest::read_file(log_), kPi + ": DOWN"), 0)
        << producertest::read_file(log_);
}

// The daemon owns the state, the address and the interface; every other field stays as
// the other producers left it.
TEST_F(Presence, BlanksNoFieldOfAnotherProducer) {
    seed_others(kPi, "10.9.0.51", OthersFields{});
    const auto set = [&](uint32_t code, const std::string &value) {
        ASSERT_EQ(kiv_update_table_field(kPi.c_str(), code, value.c_str(), static_cast<int32_t>(value.size() + 1), 20), 0);
    };
    set(2, "1,3,6,15,119,252");
    set(3, "garden-pi");
    set(4, "dhcpcd-9.4.1:Linux-6.1.21-v8+:aarch64:BCM2835");
    set(6, "DOWN");
    const auto before = record_of(kPi);

    add_client("pi", kPi, "10.9.0.51");
    start_daemon();
    greet("10.9.0.51");
    ASSERT_TRUE(state_becomes(kPi, "UP")) << producertest::read_file(log_);

    const std::set<std::string> daemon_owns = {"Kivsignature.Devicestate", "Kivsignature.DeviceConnectionInterface",
                                               "Kivsignature.DeviceIP"};
    const auto after = record_of(kPi);
    for (const auto &[name, value] : before) {
        if (daemon_owns.count(name) == 0) {
            EXPECT_EQ(after.at(name), value) << name;
        }
    }
    EXPECT_EQ(after.at("Kivsignature.DeviceConnectionInterface"), "br0");
}

// A device that speaks first (here a ping to the gateway) leaves the kernel an entry it
// would only confirm after delay_first_probe_time (set beyond the test's wait): the daemon
// asks it at once, and it is UP at its answer.
TEST_F(Presence, ADeviceThatSpeaksFirstIsAskedAtOnce) {
    ASSERT_TRUE(shell("ip netns exec " + ns("gw") + " sysctl -qw net.ipv4.neigh.br0.delay_first_probe_time=60"));
    start_daemon();
    ASSERT_NO_FATAL_FAILURE(add_client("nas", kNas, "10.9.0.50"));
    ASSERT_TRUE(shell("ip netns exec " + ns("nas") + " busybox ping -c 1 -W 2 10.9.0.1 >/dev/null"));
    EXPECT_TRUE(state_becomes(kNas, "UP")) << producertest::read_file(log_);
}

// Left without a word, the device is DOWN within the stated budget of its last answer
// (here 3 s), after two unanswered probe rounds, not one.
TEST_F(Presence, ASilentDepartureIsDownWithinTheBudget) {
    start_daemon("3");
    ASSERT_NO_FATAL_FAILURE(nas_joins());
    greet("10.9.0.50");  // its last answer
    const auto left = std::chrono::steady_clock::now();
    remove_client("nas");
    ASSERT_TRUE(wait_until([&] { return state_of(kNas) == "DOWN"; }, std::chrono::seconds(8)))
        << producertest::read_file(log_);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - left).count();
    // The budget plus what polling the store and a loaded machine add.
    EXPECT_LT(took, 3.0 + 1.0) << producertest::read_file(log_);
    const std::string log = producertest::read_file(log_);
    EXPECT_EQ(producertest::count_lines_with(log, kNas + ": no answer at 10.9.0.50 on br0 (1 of 2); asking again"), 1)
        << log;
    EXPECT_LT(log.find("(1 of 2); asking again"), log.find(kNas + ": DOWN")) << log;
}

// A client that sleeps through every other probe round (it drops every other ARP reply,
// and the gateway's kernel sends one request a round): with two misses in a row needed
// it never shows DOWN; with one, it flaps. Each case runs a few probe cycles.
TEST_F(Presence, AClientThatMissesEveryOtherRoundFlapsOnlyWithoutHysteresis) {
    ASSERT_TRUE(shell("ip netns exec " + ns("gw") +
                      " sysctl -qw net.ipv4.neigh.br0.ucast_solicit=1 net.ipv4.neigh.br0.mcast_resolicit=0"));
    ASSERT_NO_FATAL_FAILURE(add_client("nas", kNas, "10.9.0.50"));
    if (!shell("ip netns exec " + ns("nas") +
               " nft -f - <<'EOF'\ntable arp sleepy {\n chain out {\n  type filter hook output priority 0;\n"
               "  arp operation reply numgen inc mod 2 == 1 counter drop\n }\n}\nEOF"))
        GTEST_SKIP() << "nft cannot filter ARP in a namespace here";
    greet("10.9.0.50");
    struct Case {
        const char *misses;
        bool flaps;
    };
    for (const Case &c : {Case{"2", false}, Case{"1", true}}) {
        SCOPED_TRACE(std::string("--misses ") + c.misses);
        start_daemon("1.5", c.misses);
        ASSERT_TRUE(state_becomes(kNas, "UP")) << producertest::read_file(log_);
        if (c.flaps) {
            // The first missed round is a false DOWN (it stays: nothing probes a DOWN device).
            EXPECT_TRUE(state_becomes(kNas, "DOWN")) << producertest::read_file(log_);
        } else {
            // Four missed rounds at least: a probe cycle takes about 1 s here.
            EXPECT_TRUE(wait_until(
                [&] {
                    return producertest::count_lines_with(producertest::read_file(log_),
                                                          kNas + ": no answer at 10.9.0.50") >= 4;
                },
                std::chrono::seconds(15)))
                << producertest::read_file(log_);
            EXPECT_EQ(producertest::count_lines_with(producertest::read_file(log_), kNas + ": DOWN"), 0)
                << producertest::read_file(log_);
            EXPECT_EQ(state_of(kNas), "UP");
        }
        EXPECT_EQ(daemon_->stop(), 0);
        daemon_.reset();
        std::remove(log_.c_str());
    }
}

TEST(PresenceUsage, ABudgetTheKernelsProbesCannotMeetIsRefused) {
    // The host's loopback: the kernel's default rounds (3 s) twice need 12 s at least.
    const auto r = producertest::run({kPresence, "--away-after", "5", "lo"});
    EXPECT_EQ(r.exit, 2);
    EXPECT_EQ(producertest::count_lines_with(r.err, "too short for 2 failed probe round(s)"), 1) << r.err;
}

TEST(PresenceUsage, AnUnknownInterfaceIsRefused) {
    const auto r = producertest::run({kPresence, "no-such-if0"});
    EXPECT_EQ(r.exit, 2);
    EXPECT_EQ(producertest::count_lines_with(r.err, "no interface no-such-if0"), 1) << r.err;
}

}  // namespace
