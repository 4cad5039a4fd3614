// kivctl watch: poll the slot table and the notification fields, print each change.
//
// A notification field holds the last slot announced; a change shows only when the slot
// differs from the one before, so two announcements of the same slot in a row are one.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <memory>
#include <string>

#include "kivctl.h"
#include "q7lib.h"

namespace kivctl {
namespace {

volatile std::sig_atomic_t stop_requested = 0;

void request_stop(int) { stop_requested = 1; }

void stop_on_signals() {
    struct sigaction action {};
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the sleep ends at once
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

struct Notifications {
    uint32_t dtn_index = 0;     // "DALHNotifyDTN" "Index": online or offline change
    uint32_t cd_index = 0;      // "DALHNotifyCDUPDATE" "IndexCD": allow or block change
    uint32_t custom_index = 0;  // "KIVGeneral" "deviceUpdateCdIndex": custom display value
    uint32_t custom_producer = 0;
};

struct SlotView {
    std::string mac;  // empty: free
    char state = 0;   // 'U' up, 'D' down, '?' neither
};

struct Snapshot {
    std::array<SlotView, KIV_MAX_SLOTS> slots;
    Notifications notify;
};

struct Event {
    int32_t slot;
    std::string mac;
    std::string what;
};

using StoreHandle = std::unique_ptr<q7_handle, decltype(&q7_destroy)>;

uint32_t read_uint(q7_handle *store, const char *table, const char *field) {
    uint32_t value = 0;
    const int status = q7_get_uint(store, table, 0, field, &value);
    if (status != Q7_OK) store_failed(std::string("q7_get_uint ") + table + " " + field, status);
    return value;
}

std::string mac_in_slot(int32_t slot) {
    char *text = check_macaddress_by_index(slot);
    const std::string mac = text ? text : "";
    std::free(text);
    return mac == "00:00:00:00:00:00" ? "" : mac;
}

Snapshot take_snapshot(q7_handle *store) {
    Snapshot s;
    // The state calls rebuild the slot table from the store first, so the MACs are current.
    const SlotBitmap up = slots_in_state(Selector::up);
    const SlotBitmap down = slots_in_state(Selector::down);
    for (int32_t slot = 0; slot < KIV_MAX_SLOTS; ++slot) {
        SlotView &view = s.slots[slot];
        view.mac = mac_in_slot(slot);
        if (!view.mac.empty()) view.state = up.has(slot) ? 'U' : down.has(slot) ? 'D' : '?';
    }
    s.notify.dtn_index = read_uint(store, "DALHNotifyDTN", "Index");
    s.notify.cd_index = read_uint(store, "DALHNotifyCDUPDATE", "IndexCD");
    s.notify.custom_index = read_uint(store, "KIVGeneral", "deviceUpdateCdIndex");
    s.notify.custom_producer = read_uint(store, "KIVGeneral", "Producerid");
    return s;
}

std::string state_name(char state) { return state == 'U' ? "UP" : state == 'D' ? "DOWN" : "unknown"; }

Event announced(const Snapshot &now, uint32_t slot, std::string what) {
    const bool in_range = slot < KIV_MAX_SLOTS;
    const std::string mac = in_range ? now.slots[slot].mac : "";
    return {static_cast<int32_t>(slot), mac.empty() ? "-" : mac, std::move(what)};
}

std::vector<Event> changes(const Snapshot &before, const Snapshot &now) {
    std::vector<Event> events;
    for (int32_t slot = 0; slot < KIV_MAX_SLOTS; ++slot) {
        const SlotView &b = before.slots[slot], &n = now.slots[slot];
        if (b.mac != n.mac) {
            if (!b.mac.empty()) events.push_back({slot, b.mac, "removed"});
            if (!n.mac.empty()) events.push_back({slot, n.mac, "added, " + state_name(n.state)});
        } else if (!n.mac.empty() && b.state != n.state) {
            events.push_back({slot, n.mac, "state " + state_name(b.state) + " -> " + state_name(n.state)});
        }
    }
    const Notifications &was = before.notify, &is = now.notify;
    if (was.dtn_index != is.dtn_index)
        events.push_back(announced(now, is.dtn_index, "DALHNotifyDTN Index: online/offline change announced"));
    if (was.cd_index != is.cd_index)
        events.push_back(announced(now, is.cd_index, "DALHNotifyCDUPDATE IndexCD: allow/block change announced"));
    if (was.custom_index != is.custom_index || was.custom_producer != is.custom_producer)
        events.push_back(announced(now, is.custom_index,
                                   "KIVGeneral deviceUpdateCdIndex: custom value changed by producer " +
                                       std::to_string(is.custom_producer)));
    return events;
}

void print_event(const Event &e) {
    std::printf("%s  slot %3d  %-17s  %s\n", local_time_now().c_str(), e.slot, e.mac.c_str(),
                printable(e.what).c_str());
    std::fflush(stdout);
}

// Sleeps for `ms` or until a stop signal arrives.
void pause_for(int ms) {
    struct timespec left {ms / 1000, (ms % 1000) * 1000000L};
    while (!stop_requested && nanosleep(&left, &left) != 0) {
    }
}

}  // namespace

void run_watch(const Options &options, const WatchOptions &watch) {
    Library library(options, StoreUse::existing);
    StoreHandle store(q7_init_ex(0), q7_destroy);
    if (!store) store_failed("q7_init_ex", Q7_E_STORE);
    stop_on_signals();

    Snapshot before = take_snapshot(store.get());
    std::cerr << "kivctl: watching the device list every " << watch.interval_ms << " ms; Ctrl-C stops" << std::endl;

    const auto start = std::chrono::steady_clock::now();
    auto elapsed_ms = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    };
    int printed = 0;
    while (!stop_requested) {
        int wait = watch.interval_ms;
        if (watch.duration_ms > 0) {
            const long long left = watch.duration_ms - elapsed_ms();
            if (left <= 0) break;
            wait = static_cast<int>(std::min<long long>(wait, left));
        }
        pause_for(wait);
        if (stop_requested) break;
        const Snapshot now = take_snapshot(store.get());
        for (const Event &e : changes(before, now)) {
            print_event(e);
            if (watch.count > 0 && ++printed >= watch.count) return;
        }
        before = now;
    }
}

}  // namespace kivctl
