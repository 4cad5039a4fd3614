// kivpresence: keeps the device list's "UP" and "DOWN" in step with the kernel's
// neighbour table on the LAN interfaces it is given.
//     kivpresence [--away-after SECONDS] [--misses N] [-v] INTERFACE...
// A device that leaves without a word is DOWN within --away-after seconds (60), and only
// after --misses probe rounds in a row went unanswered (2), so one that sleeps through a
// round stays UP. It runs in the foreground (for systemd), logs one line per change on
// stderr, keeps no state but the store, and stops on SIGTERM or SIGINT. Exit status: 0 stopped; 1 the
// store or the kernel failed; 2 bad usage or an unknown interface.
#include <CLI/CLI.hpp>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <net/if.h>
#include <poll.h>

#include "kivtools/event_loop.h"
#include "kivtools/neighbours.h"
#include "kivtools/oui.h"
#include "presence.h"

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

struct Options {
    std::vector<std::string> interfaces;
    double away_after_s = 60;
    unsigned misses = 2;
    std::string registry_dir = oui::kRegistryDir;
    int verbosity = 0;
};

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
    // The kernel's probe rounds take what its settings say; the schedule leaves room for
    // the slowest watched interface's.
    unsigned round_ms = 0;
    for (const auto &[index, name] : interfaces) round_ms = std::max(round_ms, kivtools::probe_round_ms(name));
    if (round_ms == 0) round_ms = 3000;  // the kernel's defaults: 3 requests, 1 s apart
    std::string why;
    const presence::Schedule schedule = presence::plan_schedule(
        static_cast<unsigned>(std::lround(options.away_after_s * 1000)), options.misses, round_ms, why);
    if (!why.empty()) {
        kivtools::say("%s (--away-after, or fewer --misses)", why.c_str());
        return kExitUsage;
    }

    const kivtools::Session session(kivtools::daemon_log_level(options.verbosity));
    if (session.status() != 0) return kExitFailed;
    // Events first, then the dump: a change in between is in one or the other.
    kivtools::Netlink events, requests;
    if (!events.open_events() || !requests.open_requests()) {
        kivtools::say("%s", (events.error().empty() ? requests.error() : events.error()).c_str());
        return kExitFailed;
    }
    const kivtools::Fd signals(kivtools::stop_signals());
    const kivtools::Fd timer(kivtools::periodic_timer(schedule.period_ms));
    if (signals.get() < 0 || timer.get() < 0) {
        kivtools::say("cannot set up the event loop: %s", std::strerror(errno));
        return kExitFailed;
    }

    presence::Presence presence(session, requests, interfaces, schedule, options.registry_dir);
    std::vector<kivtools::Neighbour> table;
    if (!requests.dump(table)) {
        kivtools::say("%s", requests.error().c_str());
        return kExitFailed;
    }
    presence.reconcile(table);
    kivtools::say(
        "watching %zu interface(s): a device quiet for %.1f s is probed, DOWN after %u unanswered "
        "round(s) of %.1f s, within %.1f s of its last answer",
        interfaces.size(), schedule.quiet_ms / 1000.0, schedule.misses, schedule.round_ms / 1000.0,
        schedule.budget_ms / 1000.0);

    const kivtools::NeighbourHandler on_event = [&](const kivtools::Neighbour &n) { presence.on_neighbour(n); };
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
                   "seconds: a device that left without a word is DOWN within this time of its last answer")
        ->check(CLI::Range(0.4, 86400.0))
        ->capture_default_str();
    app.add_option("--misses", options.misses,
                   "probe rounds in a row a device must leave unanswered to be DOWN (one missed round is not enough "
                   "for a phone asleep in power save)")
        ->check(CLI::Range(1u, 10u))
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
