// The producers end to end. A lease event: dnsmasq starts the hook and waits for it, so
// one event costs the hook's whole run, measured from its start to its exit, beside
// /bin/true started the same way (posix_spawn, then waitpid). The presence daemon: the
// time from a change of the kernel's neighbour table to the state in the store. Both on
// a store with 200 devices in use. The daemon's figures need root (network namespaces).
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/neighbour.h>
#include <netinet/in.h>
#include <linux/rtnetlink.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "../tests/producers/neighbour_dump.h"
#include "bench_support.h"

extern char **environ;

namespace {

using kivbench::Clock;

constexpr int kDevices = 200;

// The environment a process starts with: ours and `extra`.
std::vector<std::string> environment_with(const std::vector<std::string> &extra) {
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

std::vector<char *> pointers(std::vector<std::string> &texts) {
    std::vector<char *> out;
    for (auto &t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// Starts a program with its stderr on /dev/null, as posix_spawnp does with `quiet`.
bool spawn_quietly(pid_t &pid, std::vector<std::string> &argv, std::vector<std::string> &env) {
    auto args = pointers(argv);
    auto envp = pointers(env);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    const bool started = posix_spawnp(&pid, args[0], &quiet, nullptr, args.data(), envp.data()) == 0;
    posix_spawn_file_actions_destroy(&quiet);
    return started;
}

struct Ran {
    double seconds = -1;  // start to exit; -1 when it failed
    double cpu_ms = 0;    // the child's own user and system time: what load does not inflate
};

// Starts a program and waits for it.
Ran spawn_and_wait(std::vector<std::string> argv, std::vector<std::string> env) {
    Ran ran;
    const auto start = Clock::now();
    pid_t pid;
    if (!spawn_quietly(pid, argv, env)) return ran;
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ran.cpu_ms = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                 (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) ran.seconds = seconds;
    return ran;
}

// A store with 200 devices in use, made once for the hook's benchmarks and removed at exit.
struct LeaseStore {
    kivbench::FreshStore store{"kivbench-hook"};
    LeaseStore() {
        for (int slot = 0; slot < kDevices; ++slot) store.seed_device(slot, "UP");
        store.mark_mapping_complete();
        store.set_stamp(kivbench::stamp_now());
    }
};
kivbench::FreshStore &lease_store() {
    static LeaseStore made;
    return made.store;
}

const std::vector<std::string> kLeaseVariables = {
    "DNSMASQ_INTERFACE=br0", "DNSMASQ_VENDOR_CLASS=android-dhcp-14", "DNSMASQ_REQUESTED_OPTIONS=1,3,6,15,26,28,51,58,59,43",
    "DNSMASQ_SUPPLIED_HOSTNAME=pixel-8", "DNSMASQ_CLIENT_ID=01:02:00:00:00:00:64", "DNSMASQ_LEASE_EXPIRES=1798050000"};

void BM_ProcessStart(benchmark::State &state) {
    const auto env = environment_with(kLeaseVariables);
    for (auto _ : state) {
        const Ran ran = spawn_and_wait({"/bin/true"}, env);
        if (ran.seconds < 0) state.SkipWithError("/bin/true failed");
        state.SetIterationTime(ran.seconds);
        state.counters["cpu_ms"] = ran.cpu_ms;
    }
}
BENCHMARK(BM_ProcessStart)->Name("BM_LeaseEvent/bin_true")->UseManualTime()->Iterations(1)->Repetitions(20)
    ->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

// One hook run per iteration. `event` 0: "old" (a renewal of a known device), 1: "del",
// 2: "add" of a new device with a maker in the registry (the registry is read).
void BM_LeaseHook(benchmark::State &state) {
    lease_store();  // before the environment is copied: it names the store
    const auto env = environment_with(kLeaseVariables);
    static int next_new = 0, next_down = 101;
    for (auto _ : state) {
        std::vector<std::string> argv{KIV_DHCP_HOOK};
        switch (state.range(0)) {
        case 0: argv.insert(argv.end(), {"old", kivbench::device_mac(100), "10.77.0.100", "pixel-8"}); break;
        case 1: {
            // A device once: the next run's start may collect it, as the table is over 180.
            const int n = next_down++;
            argv.insert(argv.end(), {"del", kivbench::device_mac(n), "10.77.0.101", "pixel-8"});
            break;
        }
        default: {
            char mac[18];
            std::snprintf(mac, sizeof mac, "DC:A6:32:20:00:%02X", next_new++ & 0xff);
            argv.insert(argv.end(), {"add", mac, "10.77.0.150", "garden-pi"});
        }
        }
        const Ran ran = spawn_and_wait(argv, env);
        if (ran.seconds < 0) state.SkipWithError("the hook failed");
        state.SetIterationTime(ran.seconds);
        state.counters["cpu_ms"] = ran.cpu_ms;
    }
}
BENCHMARK(BM_LeaseHook)->Name("BM_LeaseEvent/hook")->ArgName("event")->Arg(0)->Arg(1)->Arg(2)->UseManualTime()
    ->Iterations(1)->Repetitions(20)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- presence daemon

// A network namespace with a LAN bridge, removed at the end.
class Namespace {
public:
    Namespace() : name_("kivbench" + std::to_string(getpid())) {
        ok_ = std::system(("ip netns add " + name_ + " && ip -n " + name_ +
                           " link add br0 address 02:77:00:00:00:01 type bridge && ip -n " + name_ +
                           " addr add 10.77.0.1/24 dev br0 && ip -n " + name_ +
                           " link add p-keep type veth peer name p-keep-end && ip -n " + name_ +
                           " link set p-keep master br0 up && ip -n " + name_ + " link set p-keep-end up && ip -n " +
                           name_ + " link set br0 up")
                              .c_str()) == 0;
    }
    ~Namespace() { std::system(("ip netns del " + name_ + " 2>/dev/null").c_str()); }
    bool ok() const { return ok_; }
    const std::string &name() const { return name_; }

    // An rtnetlink socket that lives in the namespace (a socket keeps the namespace it was
    // made in, whichever thread uses it later).
    mnl_socket *netlink() const {
        int fd = -1;
        std::thread([&] {
            const int ns = open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
            if (ns >= 0 && setns(ns, CLONE_NEWNET) == 0) fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
            if (ns >= 0) close(ns);
        }).join();
        return fd >= 0 ? mnl_socket_fdopen(fd) : nullptr;
    }

private:
    std::string name_;
    bool ok_ = false;
};

// Sets the kernel's entry for ip/mac on the bridge to `nud`, and waits for the kernel's ack.
bool set_neighbour(mnl_socket *socket, int ifindex, in_addr ip, const uint8_t mac[6], uint16_t nud) {
    char buffer[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr *header = mnl_nlmsg_put_header(buffer);
    header->nlmsg_type = RTM_NEWNEIGH;
    header->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE;
    header->nlmsg_seq = static_cast<uint32_t>(time(nullptr));
    auto *message = static_cast<ndmsg *>(mnl_nlmsg_put_extra_header(header, sizeof(ndmsg)));
    message->ndm_family = AF_INET;
    message->ndm_ifindex = ifindex;
    message->ndm_state = nud;
    mnl_attr_put(header, NDA_DST, sizeof ip, &ip);
    mnl_attr_put(header, NDA_LLADDR, 6, mac);
    if (mnl_socket_sendto(socket, header, header->nlmsg_len) < 0) return false;
    const ssize_t n = mnl_socket_recvfrom(socket, buffer, sizeof buffer);
    return n > 0 && mnl_cb_run(buffer, static_cast<size_t>(n), 0, 0, nullptr, nullptr) >= 0;
}

// Each iteration: the kernel's entry of one device goes REACHABLE (the store must say
// "UP") or FAILED (the store must say "DOWN": a failed entry has no MAC, so the daemon
// finds the device by its address among the 200). Reports median_us and p99_us.
void BM_PresenceEventToStore(benchmark::State &state) {
    if (geteuid() != 0) return state.SkipWithError("needs root (network namespaces)");
    if (const std::string why = producertest::why_no_neighbour_dump(); !why.empty())
        return state.SkipWithError(("the presence daemon cannot run here: " + why).c_str());
    const bool up = state.range(0) == 1;
    kivbench::FreshStore store("kivbench-presence");
    for (int slot = 0; slot < kDevices; ++slot) {
        store.seed_device(slot, "DOWN");
        q7_set_ascii(store.handle(), "Kivsignature", slot, "DeviceConnectionInterface", "br0");
        const uint8_t ip[4] = {10, 77, static_cast<uint8_t>(1 + slot / 250), static_cast<uint8_t>(1 + slot % 250)};
        q7_set_ipv4(store.handle(), "Kivsignature", slot, "DeviceIP", ip);
    }
    store.mark_mapping_complete();
    store.set_stamp(kivbench::stamp_now());
    Namespace ns;
    mnl_socket *socket = ns.ok() ? ns.netlink() : nullptr;
    if (socket == nullptr) return state.SkipWithError("cannot make a network namespace");

    // One failed round is DOWN: what is measured is the event's way to the store.
    std::vector<std::string> argv{"ip",           "netns", "exec",     ns.name(), KIVPRESENCE,
                                  "--away-after", "3600",  "--misses", "1",       "br0"};
    std::vector<std::string> env = environment_with({});
    pid_t daemon;
    if (!spawn_quietly(daemon, argv, env)) return state.SkipWithError("cannot start the daemon");

    // Device 100 of the store, at the address the seeding gave it.
    const int slot = 100;
    uint8_t mac[6];
    q7_string2mac(kivbench::device_mac(slot).c_str(), mac);
    in_addr ip{};
    const uint8_t address[4] = {10, 77, 1, static_cast<uint8_t>(1 + slot % 250)};
    std::memcpy(&ip, address, 4);
    const int ifindex = [&] {
        FILE *p = popen(("ip -n " + ns.name() + " -o link show br0").c_str(), "r");
        int index = 0;
        if (p != nullptr && std::fscanf(p, "%d:", &index) != 1) index = 0;
        if (p != nullptr) pclose(p);
        return index;
    }();
    const auto state_is = [&](const char *want) {
        char text[8] = {};
        q7_get_enum(store.handle(), "Kivsignature", slot, "Devicestate", text, sizeof text);
        return std::strcmp(text, want) == 0;
    };
    // Waits up to 5 s for the stored state; seconds since `from`, or -1.
    const auto wait_for = [&](const char *want, Clock::time_point from) {
        while (!state_is(want)) {
            if (Clock::now() - from > std::chrono::seconds(5)) return -1.0;
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
        return std::chrono::duration<double>(Clock::now() - from).count();
    };
    // The daemon is up once it has seen a first change.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    set_neighbour(socket, ifindex, ip, mac, NUD_REACHABLE);
    if (wait_for("UP", Clock::now()) < 0) state.SkipWithError("the daemon did not mark the device UP");

    std::vector<double> samples;
    for (auto _ : state) {
        // Put the device in the other state first, untimed.
        set_neighbour(socket, ifindex, ip, mac, up ? NUD_FAILED : NUD_REACHABLE);
        wait_for(up ? "DOWN" : "UP", Clock::now());
        const auto start = Clock::now();
        set_neighbour(socket, ifindex, ip, mac, up ? NUD_REACHABLE : NUD_FAILED);
        const double seconds = wait_for(up ? "UP" : "DOWN", start);
        if (seconds < 0) {
            state.SkipWithError("the stored state did not follow");
            break;
        }
        samples.push_back(seconds);
        state.SetIterationTime(seconds);
    }
    kill(daemon, SIGTERM);
    waitpid(daemon, nullptr, 0);
    mnl_socket_close(socket);
    if (!samples.empty()) {
        state.counters["median_us"] = kivbench::percentile(samples, 50) * 1e6;
        state.counters["p99_us"] = kivbench::percentile(samples, 99) * 1e6;
    }
}
BENCHMARK(BM_PresenceEventToStore)->Name("BM_PresenceEventToStore")->ArgName("up")->Arg(1)->Arg(0)->UseManualTime()
    ->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace
