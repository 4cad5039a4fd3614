// kivguard on a real firewall: a client namespace, a gateway namespace (dnsmasq for DHCP
// and DNS, kivguard with its nftables table, forwarding between LAN and WAN) and a "WAN"
// namespace with an HTTP server. What is checked is what the client sees: its connection
// to the WAN server, and the gateway's DHCP and DNS answers. Needs root, network
// namespaces, nftables, dnsmasq and busybox; skips with the reason elsewhere.
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include "kivapi.h"
#include "kivtools/schedule.h"
#include "kivtools/schedule_store.h"
#include "q7lib.h"
#include "support.h"

namespace {

// Empty when this process can open a netfilter netlink socket, the one nftables speaks;
// qemu-user (the armhf test run) passes only rtnetlink, uevent and audit sockets.
std::string why_no_netfilter_socket() {
    // Whether the socket opens is the whole test, so it is closed at once. The result is a reason
    // or an empty string, which lets SetUp chain it with its other checks.
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
    if (fd < 0) return std::string("no netfilter netlink socket here (nftables needs one): ") + std::strerror(errno);
    close(fd);
    return "";
}

using namespace std::chrono_literals;
using producertest::Background;
using producertest::shell;
using producertest::wait_until;
namespace schedule = kivtools::schedule;

const std::string kGuard = KIVGUARD;
const std::string kKivctl = KIVCTL;
// topology() gives this address to the client's eth0, so the store's record, the firewall's set
// and the real traffic all name the same device.
constexpr const char *kClientMac = "02:27:00:00:00:02";
constexpr const char *kOtherMac = "02:27:00:00:00:03";  // in the list, never on the wire
constexpr const char *kThirdMac = "02:27:00:00:00:04";  // the same
// Address and port match the httpd that SetUp starts in the WAN namespace, and "file" is the one
// it writes into dir_; change them together.
constexpr const char *kWanUrl = "http://10.27.1.2:8080/file";

// Each test gets its own three namespaces and servers on top of the store fixture. A test changes
// the store from its own process, through kivapi or kivctl, and then looks for the effect in three
// places: the store (access_of), the gateway's nftables set (dropped) and the client's traffic
// (reaches_wan). kivguard is not started by SetUp, so a test can prepare rules and blocks before
// its first start.
class GuardLab : public producertest::StoreFixture {
protected:
    // The first reason found wins, and the later checks are not run. GTEST_SKIP returns from here
    // before anything is built, but gtest still calls TearDown, which is why the namespaces are
    // deleted only when made_ is set.
    void SetUp() override {
        std::string why = producertest::why_no_netns();
        if (why.empty()) why = why_no_netfilter_socket();
        if (why.empty() && !shell("command -v nft >/dev/null && command -v dnsmasq >/dev/null && "
                                  "command -v busybox >/dev/null"))
            why = "needs nftables, dnsmasq and busybox (scripts/install-deps.sh)";
        // Lists tables in a throwaway namespace, so the host's own ruleset plays no part. The exit
        // status is kept in r because the deletion that follows would replace it.
        if (why.empty() && !shell("ip netns add k27probe" + std::to_string(getpid()) + " && ip netns exec k27probe" +
                                  std::to_string(getpid()) + " nft list tables >/dev/null 2>&1; r=$?; ip netns del k27probe" +
                                  std::to_string(getpid()) + "; exit $r"))
            why = "the kernel has no nftables here";
        if (!why.empty()) GTEST_SKIP() << why;
        StoreFixture::SetUp();
        dir_ = std::filesystem::path(store_dir()).parent_path().string();
        // Process id and counter keep names apart between runs and between tests: process 4312's
        // second test gets k27c4312n2. The "n" stops 12 with 3 and 1 with 23 from both reading
        // 123.
        const std::string id = std::to_string(getpid()) + "n" + std::to_string(++count_);
        client_ = "k27c" + id, gateway_ = "k27g" + id, wan_ = "k27w" + id;
        // Set before the build, not after it: a script that stops halfway has already made some
        // namespaces, and TearDown must delete those too.
        made_ = true;
        ASSERT_TRUE(shell(topology())) << "cannot build the lab";
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete before httpd can serve it.
        std::ofstream(dir_ + "/file") << std::string(kFileBytes, 'x');
        servers_.push_back(std::make_unique<Background>(
            std::vector<std::string>{"ip", "netns", "exec", wan_, "busybox", "httpd", "-f", "-p", "10.27.1.2:8080", "-h",
                                     dir_},
            std::map<std::string, std::string>{}, dir_ + "/httpd.log"));
        servers_.push_back(std::make_unique<Background>(
            std::vector<std::string>{"ip", "netns", "exec", gateway_, "dnsmasq", "--keep-in-foreground",
                                     "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--interface=lan0",
                                     "--bind-interfaces", "--dhcp-range=10.27.0.50,10.27.0.60,255.255.255.0,10m",
                                     "--dhcp-authoritative", "--no-ping", "--dhcp-leasefile=" + dir_ + "/leases",
                                     "--address=/wan.lab/10.27.1.2", "--user=root", "--pid-file=",
                                     "--log-facility=" + dir_ + "/dnsmasq.log"},
            std::map<std::string, std::string>{}, dir_ + "/dnsmasq.err"));
        // The servers need a moment to listen, hence the polling. It also proves the path open
        // before kivguard runs, so a later failure to connect can be put down to the firewall.
        ASSERT_TRUE(wait_until([&] { return reaches_wan(); }, 10s)) << "the client never reached the WAN server";
        // The three devices need records before a test can look up their slots by MAC or put them
        // in the pause list.
        ASSERT_EQ(kivctl({"report", "signature", "--mac", kClientMac, "--ip", "10.27.0.2", "--state", "UP"}).exit, 0);
        ASSERT_EQ(kivctl({"report", "signature", "--mac", kOtherMac, "--ip", "10.27.0.3", "--state", "UP"}).exit, 0);
        ASSERT_EQ(kivctl({"report", "signature", "--mac", kThirdMac, "--ip", "10.27.0.4", "--state", "UP"}).exit, 0);
        // Blocks take effect only while access control is on;
        // AccessControlOffDropsNothingAndKeepsTheList switches it off and sees the drops go.
        ASSERT_EQ(kiv_set_ACL(1), 0);
    }

    // Runs after a failed or skipped SetUp as well, so each step copes with members that were
    // never set. The log is read first, and the processes end before their namespaces are deleted,
    // since a running process would keep its network namespace alive.
    void TearDown() override {
        if (HasFailure()) std::cerr << "kivguard's log:\n" << producertest::read_file(dir_ + "/guard.log");
        guard_.reset();
        servers_.clear();
        if (made_)
            for (const std::string &ns : {client_, gateway_, wan_}) shell("ip netns del " + ns + " 2>/dev/null");
        StoreFixture::TearDown();
    }

    std::string topology() const {
        const std::string c = client_, g = gateway_, w = wan_;
        return "set -e; ip netns add " + c + "; ip netns add " + g + "; ip netns add " + w +
               "; for n in " + c + " " + g + " " + w + "; do ip -n $n link set lo up; done"
               "; ip -n " + g + " link add lan0 type veth peer name eth0 netns " + c +
               "; ip -n " + g + " link add wan0 type veth peer name eth0 netns " + w +
               "; ip -n " + c + " link set eth0 address " + kClientMac +
               "; ip -n " + g + " addr add 10.27.0.1/24 dev lan0; ip -n " + g + " addr add 10.27.1.1/24 dev wan0"
               "; ip -n " + g + " link set lan0 up; ip -n " + g + " link set wan0 up"
               "; ip -n " + c + " addr add 10.27.0.2/24 dev eth0; ip -n " + c + " link set eth0 up"
               "; ip -n " + c + " route add default via 10.27.0.1"
               "; ip -n " + w + " addr add 10.27.1.2/24 dev eth0; ip -n " + w + " link set eth0 up"
               "; ip -n " + w + " route add 10.27.0.0/24 via 10.27.1.1"
               "; ip netns exec " + g + " sysctl -q -w net.ipv4.ip_forward=1";
    }

    // Runs outside the lab's namespaces: the commands used here work on the store, not on the
    // lab's network.
    producertest::Outcome kivctl(std::vector<std::string> args) const {
        args.insert(args.begin(), kKivctl);
        return producertest::run(args);
    }

    // Stop a running kivguard first, or two would overlap. The wait shows that the table exists,
    // not that this process has applied the store: after a restart the old table is still there
    // and the wait ends at once. Tests therefore poll for the state they expect.
    void start_guard(const std::vector<std::string> &extra = {}) {
        std::vector<std::string> argv = {"ip", "netns", "exec", gateway_, kGuard, "--interval", "100", "--wan", "wan0"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        guard_ = std::make_unique<Background>(argv, std::map<std::string, std::string>{}, dir_ + "/guard.log");
        ASSERT_TRUE(wait_until([&] { return table_exists(); }, 5s)) << "kivguard made no table";
    }
    // Needs a started kivguard, as guard_ is used unchecked. Clearing it afterwards keeps TearDown
    // from stopping the same process again.
    int stop_guard() {
        const int status = guard_->stop();
        guard_.reset();
        return status;
    }

    // The prefix covers just the first command of a pipeline: in dns_answers() nslookup runs in
    // the client, while grep runs outside it and gives the exit status.
    bool in_client(const std::string &command) const { return shell("ip netns exec " + client_ + " " + command); }
    bool in_gateway(const std::string &command) const { return shell("ip netns exec " + gateway_ + " " + command); }
    // A new TCP connection and an HTTP answer from the WAN server, within 1 s.
    bool reaches_wan() const { return in_client("timeout 1 busybox wget -q -O /dev/null " + std::string(kWanUrl) + " 2>/dev/null"); }
    bool dhcp_answers() const {
        return in_client("timeout 6 busybox udhcpc -i eth0 -n -q -f -t 3 -T 1 -s /bin/true >/dev/null 2>&1");
    }
    bool dns_answers() const {
        return in_client("timeout 3 busybox nslookup wan.lab 10.27.0.1 2>/dev/null | grep -q 10.27.1.2");
    }
    bool table_exists() const { return in_gateway("nft list table inet kivguard >/dev/null 2>&1"); }
    // Also false when the set or the whole table is missing, because nft's error is hidden and
    // grep finds nothing. A negative result is no proof of a working kivguard, so the tests follow
    // it with reaches_wan().
    bool dropped(const char *mac) const {
        return in_gateway("nft list set inet kivguard blocked 2>/dev/null | grep -qi " + std::string(mac));
    }
    // Reads the decision in the store, which can differ from what the kernel drops: with access
    // control off a device still reads "block" here while dropped() is false.
    std::string access_of(const char *mac) const { return field("Kivsignature", slot_of(mac), "AllowOrBlock"); }
    // State 0 blocks and 1 allows; the list holds this one device.
    int32_t pause_list(const char *mac, uint8_t state) {
        const char *list[] = {mac};
        return kiv_update_pause_list(list, state, 1, 0);
    }
    // Seconds from the call to the kernel's set holding the change.
    double seconds_until(const std::function<bool()> &done) {
        // The time spent polling and running nft is included, so the result errs on the high side.
        // On a timeout 99 is returned, which fails the callers' limit of 1.0.
        const auto start = std::chrono::steady_clock::now();
        if (!wait_until(done, 5s)) return 99;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    // The handle is closed before returning, so the rule is stored and the store released by the
    // time a test starts kivguard. store_rule reports success as an empty string.
    void add_rule(schedule::Rule rule) {
        q7_handle *store = q7_init_ex(Q7_OPEN_EXISTING);
        ASSERT_NE(store, nullptr);
        EXPECT_EQ(schedule::store_rule(store, rule), "");
        q7_destroy(store);
    }

    static constexpr size_t kFileBytes = 4 << 20;
    // Static because gtest builds a new fixture object for each test; a plain member would restart
    // at 0 and repeat the namespace names.
    static inline int count_ = 0;
    std::string dir_, client_, gateway_, wan_;
    bool made_ = false;
    std::vector<std::unique_ptr<Background>> servers_;
    std::unique_ptr<Background> guard_;
};

TEST_F(GuardLab, ABlockStopsTheWanWithinASecondWhileDhcpAndDnsStillAnswer) {
    start_guard();
    EXPECT_TRUE(reaches_wan()) << "an allowed device reaches the WAN";

    ASSERT_EQ(pause_list(kClientMac, 0), 0);
    // The kernel's set is awaited first, so the connection attempt below cannot run ahead of the
    // block. DHCP and DNS are addressed to the gateway itself, whereas the WAN traffic has to be
    // forwarded.
    EXPECT_LT(seconds_until([&] { return dropped(kClientMac); }), 1.0);
    EXPECT_FALSE(reaches_wan()) << "a blocked device reaches the WAN";
    EXPECT_TRUE(dhcp_answers()) << "the gateway's DHCP stopped answering a blocked device";
    EXPECT_TRUE(dns_answers()) << "the gateway's DNS stopped answering a blocked device";

    ASSERT_EQ(pause_list(kClientMac, 1), 0);
    EXPECT_LT(seconds_until([&] { return !dropped(kClientMac); }), 1.0);
    EXPECT_TRUE(reaches_wan()) << "an allowed device is still cut off";
}

TEST_F(GuardLab, TheTableOutlivesAStopAndTheStoreWinsAtTheNextStart) {
    start_guard();
    ASSERT_EQ(pause_list(kClientMac, 0), 0);
    ASSERT_TRUE(wait_until([&] { return dropped(kClientMac); }, 2s));
    EXPECT_EQ(stop_guard(), 0);
    EXPECT_FALSE(reaches_wan()) << "stopping kivguard opened the firewall";

    // While it is away the device is allowed: the next start reconciles.
    ASSERT_EQ(pause_list(kClientMac, 1), 0);
    start_guard();
    EXPECT_TRUE(wait_until([&] { return !dropped(kClientMac); }, 2s));
    EXPECT_TRUE(reaches_wan());
    EXPECT_EQ(stop_guard(), 0);

    // Stopping left the table in place, so removing it takes this separate run. env finds ip
    // through PATH.
    const auto flushed = producertest::run({"/usr/bin/env", "ip", "netns", "exec", gateway_, kGuard, "--flush"});
    EXPECT_EQ(flushed.exit, 0) << flushed.err;
    EXPECT_FALSE(table_exists());
}

TEST_F(GuardLab, AccessControlOffDropsNothingAndKeepsTheList) {
    // Blocked before kivguard starts, so its first reading of the store has to apply the block
    // without seeing a change.
    ASSERT_EQ(pause_list(kClientMac, 0), 0);
    start_guard();
    ASSERT_TRUE(wait_until([&] { return dropped(kClientMac); }, 2s));
    ASSERT_EQ(kiv_set_ACL(0), 0);
    EXPECT_TRUE(wait_until([&] { return !dropped(kClientMac); }, 2s));
    EXPECT_TRUE(reaches_wan());
    EXPECT_EQ(access_of(kClientMac), "block") << "the list is kept";
    // No new call to pause_list(): the block must come back from the list that was kept.
    ASSERT_EQ(kiv_set_ACL(1), 0);
    EXPECT_TRUE(wait_until([&] { return dropped(kClientMac); }, 2s));
}

// The rule's window starts a few seconds after kivguard's (offset) clock; a later start
// with a clock past the window's end lifts it. A device blocked by hand before the window,
// and one blocked by hand inside it, stay blocked after it.
TEST_F(GuardLab, AWindowBlocksOnTimeAndLiftsOnlyWhatItBlocked) {
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    const int64_t start = schedule::next_local_time(now, 3 * 60);  // 03:00 local, today or tomorrow
    schedule::Rule rule;
    rule.name = "night test";
    rule.devices = {kClientMac, kOtherMac, kThirdMac};
    ASSERT_EQ(schedule::parse_windows("03:00-03:02", rule.windows), "");
    add_rule(rule);
    ASSERT_EQ(pause_list(kOtherMac, 0), 0);  // by hand, before the window

    // Puts kivguard's clock at 02:59:58, two seconds before the window. The offset counts from
    // now, read at the top, so time spent since then shortens the lead, and the two checks below
    // must finish before it runs out.
    start_guard({"--clock-offset", std::to_string(start - 2 - now)});
    EXPECT_TRUE(reaches_wan()) << "blocked before the window";
    EXPECT_EQ(access_of(kClientMac), "allow");
    EXPECT_TRUE(wait_until([&] { return access_of(kClientMac) == "block"; }, 4s)) << "the window never began";
    EXPECT_TRUE(wait_until([&] { return dropped(kClientMac); }, 1s));
    EXPECT_FALSE(reaches_wan());
    ASSERT_TRUE(wait_until([&] { return access_of(kThirdMac) == "block"; }, 1s));
    // The rule has already blocked this device, so the command changes who owns the block, not the
    // access itself. That must be enough to keep it after the window.
    EXPECT_EQ(kivctl({"block", kThirdMac}).exit, 0) << "blocking by hand what a rule blocked";
    EXPECT_EQ(stop_guard(), 0);

    const int64_t later = static_cast<int64_t>(std::time(nullptr));
    // Real time has moved on, so the offset is worked out afresh. start + 120 is 03:02:00, the
    // window's end; the clock begins one second earlier, at 03:01:59, and the end passes while
    // kivguard runs.
    start_guard({"--clock-offset", std::to_string(start + 120 - 1 - later)});
    EXPECT_TRUE(wait_until([&] { return access_of(kClientMac) == "allow"; }, 3s)) << "the window never ended";
    EXPECT_TRUE(wait_until([&] { return reaches_wan(); }, 2s));
    EXPECT_EQ(access_of(kOtherMac), "block") << "a block by hand was lifted by a rule that did not set it";
    EXPECT_EQ(access_of(kThirdMac), "block") << "a block by hand inside the window was lifted at its end";
}

TEST_F(GuardLab, APauseLiftsItselfAndIsRemoved) {
    schedule::Rule pause;
    pause.kind = schedule::Kind::pause;
    pause.name = "pause test";
    pause.devices = {kClientMac};
    // Real time, with no clock offset: kivguard must start and block within these two seconds for
    // the next wait to see it.
    pause.until = static_cast<int64_t>(std::time(nullptr)) + 2;
    add_rule(pause);
    start_guard();
    EXPECT_TRUE(wait_until([&] { return access_of(kClientMac) == "block"; }, 2s));
    EXPECT_TRUE(wait_until([&] { return access_of(kClientMac) == "allow"; }, 5s)) << "the pause never lifted";
    // Polled because the store can say "allow" shortly before the kernel's set follows.
    EXPECT_TRUE(wait_until([&] { return reaches_wan(); }, 2s));
    q7_handle *store = q7_init_ex(Q7_OPEN_EXISTING);
    std::vector<schedule::Rule> rules;
    // The empty error string matters: without it, an empty list could also come from a failed
    // read.
    EXPECT_EQ(schedule::read_rules(store, rules), "");
    q7_destroy(store);
    EXPECT_TRUE(rules.empty()) << "the ended pause is still stored";
}

TEST_F(GuardLab, KivctlPauseForBlocksUntilItsTime) {
    start_guard();
    const auto paused = kivctl({"pause", kClientMac, "--for", "1m"});
    ASSERT_EQ(paused.exit, 0) << paused.err;
    EXPECT_TRUE(wait_until([&] { return dropped(kClientMac); }, 1s)) << "the pause did not block within a second";
    EXPECT_FALSE(reaches_wan());
    EXPECT_EQ(stop_guard(), 0);
    // A minute later by kivguard's clock: the pause has lifted itself.
    start_guard({"--clock-offset", "61"});
    EXPECT_TRUE(wait_until([&] { return !dropped(kClientMac); }, 2s));
    EXPECT_TRUE(reaches_wan());
    EXPECT_EQ(access_of(kClientMac), "allow");
}

// kivctl's view of the device's download rate, kbit/s; -1 when it shows none.
long download_rate(const producertest::Outcome &shown) {
    const auto at = shown.out.find("\"download_bw\": \"");
    if (at == std::string::npos) return -1;
    // 16 is the length of the key with its colon, space and opening quote, so the digits run from
    // there to the next quote. An empty value gives -1, which keeps "no rate yet" apart from a
    // true 0.
    const std::string digits = shown.out.substr(at + 16, shown.out.find('"', at + 16) - at - 16);
    return digits.empty() ? -1 : std::atol(digits.c_str());
}

TEST_F(GuardLab, ADownloadShowsItsRateAndAnIdleDeviceFallsToZero) {
    constexpr double kWindow = 2;
    // A Wi-Fi producer's fields, which the rates must leave as they are.
    ASSERT_EQ(kivctl({"report", "connection", "--mac", kClientMac, "--ssid", "HomeNet", "--link-rate", "866",
                      "--signal", "-52", "--ap-mac", "02:27:00:00:00:AA"})
                  .exit,
              0);
    // The record's whole width, which kivctl does not take (no room for a NUL).
    set_field("ConnectDeviceinfo", slot_of(kClientMac), "ConnSSID", "HomeNet-5G-Upstairs-Living-Room!");
    start_guard({"--rate-window", std::to_string(kWindow)});
    // Waits for 0, not -1: kivguard has then published a rate for the idle device, so the download
    // starts after its counting has begun.
    ASSERT_TRUE(wait_until([&] { return download_rate(kivctl({"show", kClientMac, "--json"})) == 0; }, 5s))
        << kivctl({"show", kClientMac, "--json"}).out;

    ASSERT_TRUE(in_client("busybox wget -q -O /dev/null " + std::string(kWanUrl)));
    // 4,194,304 bytes are 33,554.432 kbit; over the 2 s window that is 16,777.216 kbit/s. The 10 %
    // tolerance accepts about 15,100 to 18,455. This assumes that the whole download fits in one
    // window.
    const double true_rate = kFileBytes * 8 / 1000.0 / kWindow;
    long shown = -1;
    ASSERT_TRUE(wait_until(
        [&] {
            shown = download_rate(kivctl({"show", kClientMac, "--json"}));
            return shown > 0;
        },
        3s));
    // The first report may come from a window that the download did not fill yet: the
    // rate settles within a sample or two.
    std::this_thread::sleep_for(300ms);
    shown = download_rate(kivctl({"show", kClientMac, "--json"}));
    EXPECT_NEAR(shown, true_rate, true_rate * 0.1) << "kbit/s shown against the true rate over the window";
    std::cout << "download rate shown " << shown << " kbit/s, true " << true_rate << " kbit/s\n";
    // 3.5 s in all: the 2 s window must first move past the download, and the rest allows for
    // sampling and for running kivctl.
    EXPECT_TRUE(wait_until([&] { return download_rate(kivctl({"show", kClientMac, "--json"})) == 0; },
                           std::chrono::milliseconds(static_cast<int>(kWindow * 1000) + 1500)))
        << "an idle device's rate stays above zero";
    EXPECT_EQ(field("ConnectDeviceinfo", slot_of(kClientMac), "ConnSSID"), "HomeNet-5G-Upstairs-Living-Room!")
        << "a 32-character SSID goes back whole";
    EXPECT_EQ(field("ConnectDeviceinfo", slot_of(kClientMac), "DeviceLinkRate"), "866");
    EXPECT_EQ(field("ConnectDeviceinfo", slot_of(kClientMac), "DeviceSignalStrength"), "-52");
    EXPECT_EQ(field("ConnectDeviceinfo", slot_of(kClientMac), "ConnAPMac"), "02:27:00:00:00:AA");
}

TEST_F(GuardLab, ItKeepsCapNetAdminAndNoOtherCapability) {
    start_guard();
    // The gateway namespace's processes: dnsmasq and kivguard.
    const auto pids = producertest::run({"/usr/bin/env", "ip", "netns", "pids", gateway_});
    std::string status;
    std::istringstream list(pids.out);
    // The namespace also holds dnsmasq, so the process is picked by name; the kernel ends comm
    // with a newline, hence the one in the comparison.
    for (std::string pid; list >> pid;)
        if (producertest::read_file("/proc/" + pid + "/comm") == "kivguard\n")
            status = producertest::read_file("/proc/" + pid + "/status");
    ASSERT_FALSE(status.empty()) << "no kivguard in the gateway namespace";
    // An exact match fails on a missing capability as well as on an extra one. The permitted set
    // counts too, since a process can raise whatever it holds there back into its effective set.
    for (const char *set : {"CapEff:\t", "CapPrm:\t"}) {
        const auto at = status.find(set);
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(status.substr(at + std::strlen(set), 16), "0000000000001000") << set << " (bit 12: CAP_NET_ADMIN)";
    }
}

TEST_F(GuardLab, WithoutCapNetAdminItRefusesAndSaysWhy) {
    // setpriv comes after "ip netns exec", which needs its own privileges to enter the namespace.
    // Root started under the reduced bounding set does not get CAP_NET_ADMIN. start_guard() would
    // not do here, as it waits for a table that must not appear.
    const auto refused = producertest::run(
        {"/usr/bin/env", "ip", "netns", "exec", gateway_, "setpriv", "--bounding-set=-net_admin", kGuard});
    EXPECT_EQ(refused.exit, 1);
    EXPECT_NE(refused.err.find("cannot enforce the pause list: kivguard needs CAP_NET_ADMIN"), std::string::npos)
        << refused.err;
    EXPECT_FALSE(table_exists());
}

}  // namespace
