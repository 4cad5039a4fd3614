#include "follower.h"

#include <algorithm>
#include <set>
#include <time.h>

#include "kivapi.h"
#include "kivtools/device_view.h"
#include "kivtools/producer.h"

namespace kivhistory {
namespace {

constexpr int64_t kAgeEvery = 3600;

bool own_table(const std::string &table) {
    return table == kivtools::kHistoryTable || table == kivtools::kHistoryInfoTable ||
           table == kivtools::kHouseholdEventTable;
}

// What the DHCP server told about the device: what linking needs.
bool has_dhcp_evidence(const kivtools::DeviceView &view) {
    const kivtools::DhcpEvidence &dhcp = view.evidence.dhcp;
    return dhcp.seen != 0 || !dhcp.client_id.empty() || !dhcp.hostname.empty();
}

}  // namespace

Follower::Follower(q7_handle *store, const Settings &settings)
    : history_(store, settings.limits), settings_(settings) {}

void Follower::said(const std::vector<kivtools::HouseholdEvent> &events, int status, const char *what) {
    for (const kivtools::HouseholdEvent &e : events)
        kivtools::say("event %llu: %s", static_cast<unsigned long long>(e.seq), kivtools::event_text(e).c_str());
    if (status != Q7_OK)
        kivtools::say("cannot %s: %s (%s)", what, kivtools::history_status_text(status), q7_last_error());
}

bool Follower::reconcile(int64_t now) {
    std::vector<kivtools::DeviceView> views;
    const kivtools::CallStatus read = kivtools::read_device_views(views);
    if (!read.ok()) {
        kivtools::say("%s", kivtools::call_failure_text(read.call, read.status).c_str());
        return false;
    }
    waiting_.clear();
    settling_.clear();
    const int status = history_.reconcile(views, now);
    said({}, status, "bring the history up to date");
    if (status == Q7_OK) kivtools::say("history up to date with %zu device(s) in the list", views.size());
    return status == Q7_OK;
}

void Follower::on_changes(const std::vector<kivtools::DeviceChange> &changes, int64_t now) {
    std::vector<int32_t> slots;
    std::set<int32_t> freed;
    for (const kivtools::DeviceChange &c : changes) {
        if (c.kind == "lost") {
            kivtools::say("notice: the journal lost %llu change(s); reading the whole list again",
                          static_cast<unsigned long long>(c.lost));
            reconcile(now);
            slots.clear();
            continue;
        }
        if (own_table(c.table) || c.slot < 0 || c.kind == "announce") continue;
        if (c.kind == "removed") {
            // The resets of the removal follow; the slot is read again only when a device
            // takes it.
            slots.erase(std::remove(slots.begin(), slots.end(), c.slot), slots.end());
            freed.insert(c.slot);
            waiting_.erase(c.slot);
            settling_.erase(c.slot);
            std::vector<kivtools::HouseholdEvent> events;
            const int status = history_.slot_freed(c.slot, c.mac, now, kivtools::History::Mode::announce, &events);
            said(events, status == kivtools::kHistoryNoDevice ? Q7_OK : status, "keep a removed device");
            continue;
        }
        if (c.kind == "added") freed.erase(c.slot);
        if (freed.count(c.slot) == 0 && std::find(slots.begin(), slots.end(), c.slot) == slots.end())
            slots.push_back(c.slot);
    }
    // A producer's report is several commits (the MAC first, then its fields): the slot is
    // read once it has been quiet for a moment, so that a new device shows with its name
    // and state, not half written.
    const int64_t at = monotonic_ms();
    for (int32_t slot : slots) {
        auto [it, fresh] = settling_.try_emplace(slot, Settling{at, at});
        it->second.last = at;
    }
    (void)now;
}

int64_t Follower::monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int Follower::settle(int64_t now) {
    const int64_t at = monotonic_ms();
    std::vector<int32_t> due;
    int wait_ms = -1;
    for (const auto &[slot, s] : settling_) {
        const int64_t ready = std::min(s.last + settings_.settle_ms, s.first + 10 * settings_.settle_ms);
        if (ready <= at) due.push_back(slot);
        else wait_ms = wait_ms < 0 ? static_cast<int>(ready - at) : std::min(wait_ms, static_cast<int>(ready - at));
    }
    for (int32_t slot : due) {
        settling_.erase(slot);
        take_slot(slot, now);
    }
    return wait_ms;
}

void Follower::take_slot(int32_t slot, int64_t now) {
    kivtools::DeviceView view;
    if (!kivtools::read_device_view(slot, view).ok() || view.mac.empty()) return;  // freed meanwhile
    const bool known = history_.find(view.mac).has_value();
    if (!known && view.is_private_mac && !has_dhcp_evidence(view)) {
        // A private MAC may be a known device's new one: its DHCP evidence tells, and it
        // comes a moment after the slot.
        auto [it, fresh] = waiting_.try_emplace(slot, view.mac, now);
        if (it->second.first != view.mac) it->second = {view.mac, now};
        if (now - it->second.second < settings_.link_wait_s) return;
    }
    waiting_.erase(slot);
    std::vector<kivtools::HouseholdEvent> events;
    const int status = history_.observe(view, now, kivtools::History::Mode::announce, &events);
    said(events, status, "keep the device's history");
    for (const kivtools::HouseholdEvent &e : events)
        if (e.kind == "linked")
            if (auto device = history_.find_id(e.device)) free_older_macs(*device);
}

// The slots stay per MAC, as the library keeps them, and its collection frees the oldest
// "Timestamp" first. So that a linked device's older MAC is the first to go, it is freed
// here, through the library's removal, once the table comes near the collection's
// threshold; the device's history stays.
void Follower::free_older_macs(const kivtools::HistoryDevice &device) {
    if (get_total_kiv_entries_used() < settings_.free_old_at) return;
    for (size_t i = 1; i < device.macs.size(); ++i) {
        const std::string &mac = device.macs[i].mac;
        if (kivtools::slot_of(mac) < 0) continue;
        const int32_t status = kiv_remove_macaddress_entry(mac.c_str());
        if (status == 0) kivtools::say("freed the slot of %s, an older MAC of device #%u", mac.c_str(), device.id);
        else if (status != -17)  // -17: online after all; it stays
            kivtools::say("%s", kivtools::call_failure_text("kiv_remove_macaddress_entry", status).c_str());
    }
}

void Follower::on_tick(int64_t now) {
    std::vector<int32_t> due;
    for (const auto &[slot, waiting] : waiting_)
        if (now - waiting.second >= settings_.link_wait_s) due.push_back(slot);
    for (int32_t slot : due) take_slot(slot, now);
    if (now - last_aged_ >= kAgeEvery) {
        last_aged_ = now;
        std::vector<kivtools::HouseholdEvent> events;
        const int status = history_.age(now, &events);
        said(events, status, "age the history");
        if (get_total_kiv_entries_used() >= settings_.free_old_at)
            for (const kivtools::HistoryDevice &d : history_.devices())
                if (d.macs.size() > 1) free_older_macs(d);
    }
}

}  // namespace kivhistory
