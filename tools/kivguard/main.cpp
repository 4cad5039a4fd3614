// kivguard: makes the pause list bite. It keeps an nftables table of its own ("inet
// kivguard") whose set of blocked MACs follows the store: a device blocked (kivctl, the
// page, the library's call) loses forwarding within one check, allowed again it gets it
// back; the access-control switch decides whether the set applies. It applies the time
// rules (kivctl schedule) through the library's pause list. It counts each device's
// traffic into its connection record (traffic.h), and reports the bridge port a device
// was learned on as its "DeviceConnectionInterface" (ports.h).
//     kivguard [--wan IFACE]... [--interval MS] [-v]
//     kivguard --flush
// It runs in the foreground (for systemd) and logs one line per event on stderr. At start
// it makes its table anew with the set as the store says; on SIGTERM it leaves the table
// in place (a restart must not open a window), --flush removes it. It needs CAP_NET_ADMIN
// and keeps no other capability. Exit status: 0 stopped or flushed; 1 it cannot enforce
// (no nftables, no capability, no store), said on stderr; 2 bad usage.
#include <CLI/CLI.hpp>
#include <cap-ng.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <poll.h>

#include "firewall.h"
#include "guard.h"
#include "kivtools/event_loop.h"
#include "kivtools/producer.h"
#include "ports.h"
#include "stations.h"
#include "traffic.h"

namespace {

using kivtools::say;

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

struct Options {
    std::vector<std::string> wan;
    unsigned interval_ms = 250;
    int64_t clock_offset_s = 0;
    bool flush = false;
    double rate_window_s = 10;
    bool traffic = true;
    int verbosity = 0;
};

// CAP_NET_ADMIN, and nothing else: the others are dropped (the bounding set too, when
// kivguard may). False when it does not have CAP_NET_ADMIN.
bool keep_only_net_admin() {
    capng_get_caps_process();
    if (!capng_have_capability(CAPNG_EFFECTIVE, CAP_NET_ADMIN)) return false;
    const bool may_bound = capng_have_capability(CAPNG_EFFECTIVE, CAP_SETPCAP);
    capng_clear(may_bound ? CAPNG_SELECT_BOTH : CAPNG_SELECT_CAPS);
    capng_update(CAPNG_ADD, static_cast<capng_type_t>(CAPNG_EFFECTIVE | CAPNG_PERMITTED), CAP_NET_ADMIN);
    if (may_bound) capng_update(CAPNG_ADD, CAPNG_BOUNDING_SET, CAP_NET_ADMIN);
    if (capng_apply(may_bound ? CAPNG_SELECT_BOTH : CAPNG_SELECT_CAPS) != 0)
        say("notice: cannot drop the capabilities beyond CAP_NET_ADMIN");
    return true;
}

double monotonic_seconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

int64_t wall_clock(const Options &options) { return static_cast<int64_t>(std::time(nullptr)) + options.clock_offset_s; }

int flush_table() {
    kivguard::Firewall firewall;
    const std::string problem = firewall.remove();
    if (!problem.empty()) {
        say("cannot remove the table inet kivguard: %s", problem.c_str());
        return kExitFailed;
    }
    say("table inet kivguard removed: nothing is blocked");
    return 0;
}

int run(const Options &options) {
    if (!keep_only_net_admin()) {
        say("cannot enforce the pause list: kivguard needs CAP_NET_ADMIN (run it as the unit file says)");
        return kExitFailed;
    }
    if (options.flush) return flush_table();

    const kivtools::Session session(kivtools::daemon_log_level(options.verbosity));
    if (session.status() != 0) return kExitFailed;
    kivguard::Firewall firewall;
    kivguard::Guard guard(session.store(), firewall);
    kivguard::Stations stations;
    kivguard::Traffic traffic(session.store(), firewall, stations, options.rate_window_s);
    kivguard::Ports ports;
    if (options.traffic && !stations.unavailable().empty())
        say("Wi-Fi stations: %s; SSID, AP, link rate and signal are left to other producers",
            stations.unavailable().c_str());
    if (const std::string problem = guard.start(wall_clock(options), options.wan); !problem.empty()) {
        say("cannot enforce the pause list: %s", problem.c_str());
        return kExitFailed;
    }
    const kivtools::Fd signals(kivtools::stop_signals());
    const kivtools::Fd timer(kivtools::periodic_timer(options.interval_ms));
    if (signals.get() < 0 || timer.get() < 0) {
        say("cannot set up the event loop: %s", std::strerror(errno));
        return kExitFailed;
    }
    say("enforcing: access control %s, %zu device(s) dropped; a check every %u ms", guard.acl_on() ? "on" : "off",
        guard.enforced().size(), options.interval_ms);

    pollfd watched[] = {{timer.get(), POLLIN, 0}, {signals.get(), POLLIN, 0}};
    for (;;) {
        if (poll(watched, 2, -1) < 0) {
            if (errno == EINTR) continue;
            say("poll failed: %s", std::strerror(errno));
            return kExitFailed;
        }
        if (watched[1].revents & POLLIN) break;
        if (watched[0].revents & POLLIN) {
            kivtools::consume_timer(timer.get());
            guard.check(wall_clock(options));
            const double t = monotonic_seconds();
            if (options.traffic) traffic.sample(t, guard.devices());
            ports.check(t, guard.devices());
        }
    }
    say("stopped; the table stays in place (kivguard --flush removes it)");
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    Options options;
    CLI::App app{"Enforces the device list's pause list and time rules in the kernel's firewall (nftables).",
                 "kivguard"};
    app.add_option("--wan", options.wan, "a WAN interface: only forwarding to it is stopped (default: all forwarding)")
        ->check([](const std::string &name) {
            return kivguard::Firewall::valid_interface(name) ? "" : "not an interface name";
        });
    app.add_option("--interval", options.interval_ms, "milliseconds between checks of the store and the rules")
        ->check(CLI::Range(20u, 10000u))
        ->capture_default_str();
    app.add_option("--clock-offset", options.clock_offset_s,
                   "seconds added to the wall clock for the rules (for tests)")
        ->check(CLI::Range(int64_t{-400} * 86400, int64_t{400} * 86400));
    app.add_option("--rate-window", options.rate_window_s, "seconds: traffic rates are averaged over this window")
        ->check(CLI::Range(1.0, 300.0))
        ->capture_default_str();
    app.add_flag("!--no-traffic", options.traffic, "leave the connection records' DownloadBW and UploadBW alone");
    app.add_flag("--flush", options.flush, "remove kivguard's table (unblocks everything) and exit");
    app.add_flag("-v,--verbose", options.verbosity, "the library's notices (-v) or everything (-vv) on stderr");
    app.footer("Blocked means: nothing the device sends is forwarded (to the WAN interfaces, when given). The\n"
               "gateway's own services (DHCP, DNS, this page) keep answering it. Access control off: nothing\n"
               "is dropped and the list is kept.");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &error) {
        return app.exit(error) == 0 ? 0 : kExitUsage;
    }
    return run(options);
}
