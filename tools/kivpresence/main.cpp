// kivpresence: keeps the device list's "UP" and "DOWN" in step with the kernel's
// neighbour table on the LAN interfaces it is given.
//     kivpresence [--away-after SECONDS] [-v] INTERFACE...
// It runs in the foreground (for systemd), logs one line per change on stderr, keeps no
// state but the store, and stops on SIGTERM or SIGINT. Exit status: 0 stopped; 1 the
// store or the kernel failed; 2 bad usage or an unknown interface.
#include <CLI/CLI.hpp>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <net/if.h>
#include <poll.h>

#include "neighbours.h"
#include "kivtools/event_loop.h"
#include "kivtools/oui.h"
#include "presence.h"

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

struct Options {
    std::vector<std::string> interfaces;
    double away_after_s = 180;
    std::string registry_dir = oui::kRegistryDir;
    int verbosity = 0;
};

int log_level_for(int verbosity) { return verbosity >= 2 ? 1 : verbosity == 1 ? 2 : 4; }

int run(const Options &options) {
    std::map<int, std::string> interfaces;
    for (const std::string &name : options.interfaces) {
        const unsigned index = if_nametoindex(name.c_str());
        if (index == 0) {
            kivtools::say("no interface %s: %s", name.c_str(), std::strerror(errno));
            return kExitUsage;
        }
        interfaces[static_cast<int>(index)] = name;
    }
    const auto away_ms = static_cast<unsigned>(std::lround(options.away_after_s * 1000));
    // Quiet entries are looked at four times per away time, so one is probed within
    // three quarters of it at the latest.
    const unsigned period_ms = std::max(100u, away_ms / 4);

    const kivtools::Session session(log_level_for(options.verbosity));
    if (session.status() != 0) return kExitFailed;
    // Events first, then the dump: a change in between is in one or the other.
    presence::Netlink events, requests;
    if (!events.open_events() || !requests.open_requests()) {
        kivtools::say("%s", (events.error().empty() ? requests.error() : events.error()).c_str());
        return kExitFailed;
    }
    const kivtools::Fd signals(kivtools::stop_signals());
    const kivtools::Fd timer(kivtools::periodic_timer(period_ms));
    if (signals.get() < 0 || timer.get() < 0) {
        kivtools::say("cannot set up the event loop: %s", std::strerror(errno));
        return kExitFailed;
    }

    presence::Presence presence(session, requests, interfaces, away_ms, options.registry_dir);
    std::vector<presence::Neighbour> table;
    if (!requests.dump(table)) {
        kivtools::say("%s", requests.error().c_str());
        return kExitFailed;
    }
    presence.reconcile(table);
    kivtools::say("watching %zu interface(s); a device quiet for %.1f s is probed", interfaces.size(),
                  away_ms / 2000.0);

    const presence::NeighbourHandler on_event = [&](const presence::Neighbour &n) { presence.on_neighbour(n); };
    pollfd watched[] = {{events.fd(), POLLIN, 0}, {timer.get(), POLLIN, 0}, {signals.get(), POLLIN, 0}};
    for (;;) {
        if (poll(watched, 3, -1) < 0) {
            if (errno == EINTR) continue;
            kivtools::say("poll failed: %s", std::strerror(errno));
            return kExitFailed;
        }
        if (watched[2].revents & POLLIN) break;
        if (watched[0].revents & POLLIN && !events.read_events(on_event)) {
            // The kernel dropped events: its table says where things stand now.
            kivtools::say("notice: missed neighbour events; reading the table again");
            if (requests.dump(table))
                for (const auto &n : table) presence.on_neighbour(n);
        }
        if (watched[1].revents & POLLIN) {
            kivtools::consume_timer(timer.get());
            if (requests.dump(table)) {
                presence.probe_quiet(table);
                presence.probe_missing(table);
            } else {
                kivtools::say("%s", requests.error().c_str());
            }
        }
    }
    kivtools::say("stopped");
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    Options options;
    CLI::App app{"Keeps the device list's UP and DOWN in step with the kernel's neighbour table.", "kivpresence"};
    app.add_option("interface", options.interfaces, "the LAN interfaces to watch")->required();
    app.add_option("--away-after", options.away_after_s,
                   "seconds: a device that left without a word is DOWN within about this time")
        ->check(CLI::Range(0.4, 86400.0))
        ->capture_default_str();
    app.add_option("--oui-dir", options.registry_dir, "where the IEEE registry files are")->capture_default_str();
    app.add_flag("-v,--verbose", options.verbosity, "the library's notices (-v) or everything (-vv) on stderr");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &error) {
        return app.exit(error) == 0 ? 0 : kExitUsage;
    }
    return run(options);
}
