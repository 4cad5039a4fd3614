// kivhistory: keeps the household's history of its devices, beyond their slots, and writes
// the household events ("new device", "online", "offline", ...).
//     kivhistory [--keep-days N] [--keep-private-hours N] [--max-devices N]
//                [--link-wait SECONDS] [--settle-ms MS] [--free-old-macs-at N] [-v]
// It follows the store's change journal; at start, and when the journal lost changes it
// had not read, it brings the history up to date from the device list without events
// (nobody saw when those changes happened). It runs in the foreground (for systemd), logs
// one line per event on stderr, and stops on SIGTERM or SIGINT. Exit status: 0 stopped; 1
// the store or the library failed; 2 bad usage.
#include <CLI/CLI.hpp>
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "follower.h"
#include "kivtools/event_loop.h"
#include "kivtools/journal_notice.h"
#include "kivtools/producer.h"

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

struct Options {
    kivhistory::Settings settings;
    unsigned keep_days = 365, keep_private_hours = 24;
    int verbosity = 0;
};

int run(Options options) {
    options.settings.limits.keep_known = int64_t{options.keep_days} * 86400;
    options.settings.limits.keep_brief_private = int64_t{options.keep_private_hours} * 3600;
    const kivtools::Session session(kivtools::daemon_log_level(options.verbosity));
    if (session.status() != 0) return kExitFailed;
    const kivtools::Fd signals(kivtools::stop_signals());
    const kivtools::Fd timer(kivtools::periodic_timer(1000));
    kivtools::JournalNotice notice(session.store());
    if (signals.get() < 0 || timer.get() < 0 || notice.fd() < 0) {
        kivtools::say("cannot set up the event loop: %s", std::strerror(errno));
        return kExitFailed;
    }
    // The feed first, then the list: a change in between is in the feed.
    kivtools::ChangeFeed feed(session.store());
    kivhistory::Follower follower(session.store(), options.settings);
    if (!follower.reconcile(time(nullptr))) return kExitFailed;
    follower.on_tick(time(nullptr));
    notice.arm(feed.position());

    std::vector<kivtools::DeviceChange> changes;
    pollfd watched[] = {{signals.get(), POLLIN, 0}, {notice.fd(), POLLIN, 0}, {timer.get(), POLLIN, 0}};
    int settle_ms = -1;
    for (;;) {
        if (poll(watched, 3, settle_ms) < 0) {
            if (errno == EINTR) continue;
            kivtools::say("poll failed: %s", std::strerror(errno));
            return kExitFailed;
        }
        if (watched[0].revents & POLLIN) break;
        if (watched[1].revents & POLLIN) {
            kivtools::take_noticed_changes(notice, feed, changes);
            follower.on_changes(changes, time(nullptr));
        }
        if (watched[2].revents & POLLIN) {
            kivtools::consume_timer(timer.get());
            follower.on_tick(time(nullptr));
        }
        settle_ms = follower.settle(time(nullptr));
    }
    kivtools::say("stopped");
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    CLI::App app{"Keeps the household's history of its devices and writes the household events.", "kivhistory"};
    app.add_option("--keep-days", o.keep_days, "days a device unseen is kept")
        ->check(CLI::Range(1u, 3650u))
        ->capture_default_str();
    app.add_option("--keep-private-hours", o.keep_private_hours,
                   "hours a private-MAC device that was seen for less than a day is kept")
        ->check(CLI::Range(1u, 87600u))
        ->capture_default_str();
    app.add_option("--max-devices", o.settings.limits.max_devices,
                   "devices kept at most; the one seen longest ago goes first")
        ->check(CLI::Range(size_t{1}, kivtools::kHistoryRows))
        ->capture_default_str();
    app.add_option("--link-wait", o.settings.link_wait_s,
                   "seconds a new private MAC waits for its DHCP evidence before it is taken as a new device")
        ->check(CLI::Range(int64_t{0}, int64_t{300}))
        ->capture_default_str();
    app.add_option("--settle-ms", o.settings.settle_ms,
                   "milliseconds a changed device must be quiet before it is read (a report is several writes)")
        ->check(CLI::Range(int64_t{0}, int64_t{5000}))
        ->capture_default_str();
    app.add_option("--free-old-macs-at", o.settings.free_old_at,
                   "slots in use from which the older, offline MACs of a linked device are freed first")
        ->check(CLI::Range(1, KIV_MAX_SLOTS))
        ->capture_default_str();
    app.add_flag("-v,--verbose", o.verbosity, "the library's notices (-v) or everything (-vv) on stderr");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &error) {
        return app.exit(error) == 0 ? 0 : kExitUsage;
    }
    return run(o);
}
