// kivctl watch: every change committed to the store, as the change feed hands it out; with
// --events, the household's events as the history's event feed hands them out.
//
// It waits on the store's own change notice (the journal's wait), so nothing is polled and
// no change between two looks is missed; each event carries the old and the new value of
// its one commit, so a line never mixes two moments.
#include <csignal>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <memory>
#include <string>

#include "commands.h"
#include "kivtools/change_feed.h"
#include "kivtools/history.h"

namespace kivctl {
namespace {

volatile std::sig_atomic_t stop_requested = 0;

void request_stop(int) { stop_requested = 1; }

void stop_on_signals() {
    struct sigaction action {};
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// How long one wait lasts at most, so that a stop signal is noticed soon.
constexpr int kWaitSliceMs = 200;

std::string time_of(int64_t time_us) {
    const time_t seconds = static_cast<time_t>(time_us / 1000000);
    struct tm tm {};
    localtime_r(&seconds, &tm);
    char text[40];
    const size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    std::snprintf(text + n, sizeof text - n, ".%03d", static_cast<int>((time_us / 1000) % 1000));
    return text;
}

std::string line_of(const kivtools::DeviceChange &c) {
    char head[96];
    const std::string slot = c.slot < 0 ? "-" : std::to_string(c.slot);
    std::snprintf(head, sizeof head, "%s  slot %3s  %-17s  %-10s  ", time_of(c.time_us).c_str(), slot.c_str(),
                  c.mac.empty() ? "-" : c.mac.c_str(), c.kind.c_str());
    if (c.kind == "lost")
        return head + std::to_string(c.lost) + " changes were dropped from the store's journal before they were read";
    return head + c.table + "." + c.field + ": \"" + printable(c.old_value) + "\" -> \"" + printable(c.new_value) +
           "\"";
}

// Milliseconds left of the watch's duration (0 means none), at most one slice.
class Deadline {
public:
    explicit Deadline(int duration_ms) : duration_ms_(duration_ms) { clock_gettime(CLOCK_MONOTONIC, &start_); }
    bool passed() const { return duration_ms_ > 0 && elapsed_ms() >= duration_ms_; }
    int next_wait_ms() const {
        if (duration_ms_ == 0) return kWaitSliceMs;
        return static_cast<int>(std::min<long long>(kWaitSliceMs, duration_ms_ - elapsed_ms()));
    }

private:
    long long elapsed_ms() const {
        struct timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        return (now.tv_sec - start_.tv_sec) * 1000LL + (now.tv_nsec - start_.tv_nsec) / 1000000;
    }
    int duration_ms_;
    struct timespec start_ {};
};

// A household event's line: its time, then the event in words.
std::string line_of(const kivtools::HouseholdEvent &e) {
    return time_of(e.time * 1000000) + "  " + printable(kivtools::event_text(e));
}

// Prints what `feed` hands out, one line each, until the count, the duration or a signal.
template <typename Feed, typename Item>
void follow(Feed &feed, const Options &options, const WatchOptions &watch) {
    const Deadline deadline(watch.duration_ms);
    int printed = 0;
    std::vector<Item> items;
    while (!stop_requested && !deadline.passed()) {
        items.clear();
        const int status = feed.next(items, deadline.next_wait_ms());
        if (status == Q7_E_TIMEOUT) continue;
        if (status != Q7_OK) store_failed("q7_change_read", status);
        for (const auto &item : items) {
            std::cout << (options.json ? kivtools::dump_json(kivtools::to_json(item)) : line_of(item)) << '\n';
            if (watch.count > 0 && ++printed >= watch.count) break;
        }
        std::cout.flush();
        if (watch.count > 0 && printed >= watch.count) return;
    }
}

}  // namespace

void run_watch(const Options &options, const WatchOptions &watch) {
    q7_handle *store = open_store(StoreUse::existing);
    const std::unique_ptr<q7_handle, decltype(&q7_destroy)> owner(store, q7_destroy);
    stop_on_signals();
    if (watch.events) {
        kivtools::EventFeed feed(store);
        if (!options.quiet) std::cerr << "kivctl: watching the household's events; Ctrl-C stops" << std::endl;
        return follow<kivtools::EventFeed, kivtools::HouseholdEvent>(feed, options, watch);
    }
    kivtools::ChangeFeed feed(store);
    if (!options.quiet) std::cerr << "kivctl: watching the store's changes; Ctrl-C stops" << std::endl;
    follow<kivtools::ChangeFeed, kivtools::DeviceChange>(feed, options, watch);
}

}  // namespace kivctl

