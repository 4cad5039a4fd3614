// presence: the kernel's states mapped to the device list's, in one table, and the
// store reads and writes that follow from them.
#include "presence.h"

#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <utility>

#include "kivtools/oui.h"

namespace presence {
namespace {

using oui::mac_text;

constexpr int32_t kProducer = kivtools::kPresenceId;

// What an entry's state says about the device.
enum class Seen {
    reachable,   // it answered lately: "UP"
    gone,        // it stopped answering: "DOWN"
    unsure,      // answered once, not lately: probe it when it has been quiet long enough
    nothing,     // no answer yet (resolving), or an entry someone configured by hand
};

struct StateRule {
    uint16_t state;
    Seen seen;
};
constexpr StateRule kStateRules[] = {
    {NUD_REACHABLE, Seen::reachable},
    {NUD_FAILED, Seen::gone},
    {NUD_STALE, Seen::unsure},
    {NUD_DELAY, Seen::unsure},   // the kernel probes it itself shortly
    {NUD_PROBE, Seen::nothing},  // being probed: REACHABLE or FAILED follows
    {NUD_INCOMPLETE, Seen::nothing},
    {NUD_NOARP, Seen::nothing},
    {NUD_PERMANENT, Seen::nothing},
};

Seen seen_of(const Neighbour &neighbour) {
    if (neighbour.deleted) return Seen::gone;
    for (const StateRule &rule : kStateRules)
        if (neighbour.state & rule.state) return rule.seen;
    return Seen::nothing;
}

std::string ip_text(in_addr ip) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &ip, text, sizeof text);
    return text;
}

// Slots in use, from the library's state summary.
std::vector<int32_t> slots_in_use() {
    uint32_t bitmap[KIV_BITMAP_WORDS] = {};
    std::vector<int32_t> slots;
    if (kiv_device_state_info(bitmap, KIV_BITMAP_WORDS, 0) < 0) return slots;
    for (int32_t slot = 0; slot < KIV_MAX_SLOTS; ++slot)
        if ((bitmap[slot / 32] >> (slot % 32)) & 1u) slots.push_back(slot);
    return slots;
}

// What a scan over every device needs of each, read straight from the store: a few
// fields a slot, where a whole record through the library would rebuild its table.
struct Listed {
    std::string mac, ip, state, interface;
};

Listed listed_at(const kivtools::Session &session, int32_t slot) {
    namespace names = kivtools::names;
    q7_handle *store = session.store();
    Listed listed;
    uint8_t mac[6] = {}, ip[4] = {};
    if (q7_get_mac(store, names::kSignatureTable, slot, names::kMac, mac) == Q7_OK) listed.mac = mac_text(mac);
    if (q7_get_ipv4(store, names::kSignatureTable, slot, names::kIp, ip) == Q7_OK) {
        in_addr address;
        std::memcpy(&address, ip, sizeof ip);
        listed.ip = ip_text(address);
    }
    listed.state = kivtools::stored_text(store, names::kState, slot);
    listed.interface = kivtools::stored_text(store, names::kInterface, slot);
    return listed;
}

std::vector<Listed> listed_devices(const kivtools::Session &session) {
    std::vector<Listed> devices;
    for (const int32_t slot : slots_in_use()) devices.push_back(listed_at(session, slot));
    return devices;
}

}  // namespace

Schedule plan_schedule(unsigned budget_ms, unsigned misses, unsigned round_ms, std::string &why) {
    Schedule schedule;
    schedule.budget_ms = budget_ms;
    schedule.misses = misses;
    schedule.round_ms = round_ms;
    schedule.period_ms = std::max(100u, budget_ms / 6);
    const uint64_t spent = 2ull * schedule.period_ms + static_cast<uint64_t>(misses) * round_ms;
    if (misses == 0 || spent + schedule.period_ms > budget_ms) {
        const uint64_t least = std::max<uint64_t>(600, 2ull * misses * round_ms);
        char text[200];
        std::snprintf(text, sizeof text,
                      "a budget of %.1f s is too short for %u failed probe round(s) of %.1f s each: at least %.1f s",
                      budget_ms / 1000.0, misses, round_ms / 1000.0, static_cast<double>(least) / 1000.0);
        why = text;
        return schedule;
    }
    schedule.quiet_ms = static_cast<unsigned>(budget_ms - spent);
    why.clear();
    return schedule;
}

Presence::Presence(const kivtools::Session &session, Netlink &requests, std::map<int, std::string> interfaces,
                   const Schedule &schedule, std::string registry_dir)
    : session_(session),
      requests_(requests),
      interfaces_(std::move(interfaces)),
      schedule_(schedule),
      registry_dir_(std::move(registry_dir)) {}

void Presence::on_neighbour(const Neighbour &neighbour) {
    const auto interface = interfaces_.find(neighbour.ifindex);
    if (interface == interfaces_.end()) return;
    switch (seen_of(neighbour)) {
    case Seen::reachable:
        misses_.erase({neighbour.ifindex, neighbour.ip.s_addr});
        if (neighbour.has_mac) seen(interface->second, mac_text(neighbour.mac), ip_text(neighbour.ip));
        break;
    case Seen::gone:
        if (neighbour.deleted) forgotten(neighbour.ifindex, interface->second, neighbour);
        else missed_round(neighbour.ifindex, interface->second, neighbour);
        break;
    case Seen::unsure:
        if (neighbour.has_mac) ask_if_back(neighbour);
        break;
    case Seen::nothing:
        break;
    }
}

// A device the list does not have UP spoke (the kernel learnt its MAC from its request,
// STALE) or was spoken to: asked now, it is UP at its answer, not once the kernel gets
// round to its own probe (delay_first_probe_time, 5 s by default).
void Presence::ask_if_back(const Neighbour &neighbour) {
    const std::string mac = mac_text(neighbour.mac);
    if (kivtools::read_stored(session_.store(), mac).state == "UP") return;
    if (!requests_.probe(neighbour.ifindex, neighbour.ip, neighbour.mac, false))
        kivtools::say("cannot probe %s (%s): %s", mac.c_str(), ip_text(neighbour.ip).c_str(),
                      requests_.error().c_str());
}

void Presence::seen(const std::string &interface, const std::string &mac, const std::string &ip) {
    const kivtools::Stored stored = kivtools::read_stored(session_.store(), mac);
    if (stored.slot < 0) {
        // First sight of a device that never asked DHCP (a static address): its slot.
        const kivtools::Signature signature{mac, ip, "UP", "", "", "", interface};
        const int32_t status = kivtools::report_signature(signature, stored, kProducer);
        if (status != 0) {
            kivtools::say("reporting new device %s (%s on %s) failed: %s", mac.c_str(), ip.c_str(), interface.c_str(),
                           kivtools::call_failure_text("update_device_signature", status).c_str());
            return;
        }
        kivtools::say("%s: new device, %s on %s, UP", mac.c_str(), ip.c_str(), interface.c_str());
        const int32_t vendor = kivtools::report_vendor(session_.store(), mac, kProducer, registry_dir_);
        if (vendor != 0)
            kivtools::say("reporting the vendor of %s failed: %s", mac.c_str(),
                           kivtools::call_failure_text("update_device_detail", vendor).c_str());
        return;
    }
    if (stored.ip != ip) set_field(mac, kivtools::kFieldIp, ip);
    if (!kivtools::on_interface(stored.interface, interface)) set_field(mac, kivtools::kFieldInterface, interface);
    if (stored.state != "UP") set_state(mac, "UP", "reachable, " + ip + " on " + interface);
}

// The devices an entry is about that the store does not have DOWN: a failed entry carries
// no MAC, so they are the ones stored at its address on its interface.
std::vector<std::string> Presence::stored_not_down(const std::string &interface, const Neighbour &neighbour) const {
    std::vector<std::string> macs;
    if (neighbour.has_mac) {
        const std::string mac = mac_text(neighbour.mac);
        const kivtools::Stored stored = kivtools::read_stored(session_.store(), mac);
        if (stored.slot >= 0 && stored.state != "DOWN") macs.push_back(mac);
        return macs;
    }
    const std::string ip = ip_text(neighbour.ip);
    for (const Listed &device : listed_devices(session_))
        if (device.ip == ip && kivtools::on_interface(device.interface, interface) && device.state != "DOWN" && !device.mac.empty())
            macs.push_back(device.mac);
    return macs;
}

// The kernel dropped the entry (by hand, or the interface lost its carrier): that says
// nothing of the device, so it is asked at once, and its answer or its missed rounds
// decide. A device that cannot be asked is DOWN at once.
void Presence::forgotten(int ifindex, const std::string &interface, const Neighbour &neighbour) {
    for (const std::string &mac : stored_not_down(interface, neighbour)) {
        uint8_t bytes[6];
        if (oui::parse_mac(mac, bytes) && requests_.probe(ifindex, neighbour.ip, bytes, true)) continue;
        set_state(mac, "DOWN", "no longer in the neighbour table");
    }
}

// A probe round of the kernel went unanswered. A phone in power save may sleep through
// one: only `misses` rounds in a row make the device DOWN; before that it is asked again
// at once, so the rounds follow each other within the budget.
void Presence::missed_round(int ifindex, const std::string &interface, const Neighbour &neighbour) {
    const std::pair<int, uint32_t> key{ifindex, neighbour.ip.s_addr};
    const std::vector<std::string> macs = stored_not_down(interface, neighbour);
    if (macs.empty()) {
        misses_.erase(key);
        return;
    }
    const std::string ip = ip_text(neighbour.ip);
    const unsigned missed = ++misses_[key];
    if (missed < schedule_.misses) {
        for (const std::string &mac : macs) {
            kivtools::say("%s: no answer at %s on %s (%u of %u); asking again", mac.c_str(), ip.c_str(),
                          interface.c_str(), missed, schedule_.misses);
            uint8_t bytes[6];
            if (oui::parse_mac(mac, bytes) && !requests_.probe(ifindex, neighbour.ip, bytes, true))
                kivtools::say("cannot probe %s (%s on %s): %s", mac.c_str(), ip.c_str(), interface.c_str(),
                              requests_.error().c_str());
        }
        return;
    }
    misses_.erase(key);
    for (const std::string &mac : macs) set_state(mac, "DOWN", "no answer at " + ip + " on " + interface);
}

void Presence::set_state(const std::string &mac, const char *state, const std::string &why) {
    const int32_t status = kivtools::report_field(mac, kivtools::kFieldState, state, kProducer);
    if (status != 0)
        kivtools::say("marking %s %s failed: %s", mac.c_str(), state,
                       kivtools::call_failure_text("kiv_update_table_field", status).c_str());
    else
        kivtools::say("%s: %s (%s)", mac.c_str(), state, why.c_str());
}

void Presence::set_field(const std::string &mac, uint32_t code, const std::string &value) {
    const int32_t status = kivtools::report_field(mac, code, value, kProducer);
    if (status != 0)
        kivtools::say("updating field %u of %s failed: %s", code, mac.c_str(),
                       kivtools::call_failure_text("kiv_update_table_field", status).c_str());
}

void Presence::reconcile(const std::vector<Neighbour> &table) {
    for (const Neighbour &neighbour : table) on_neighbour(neighbour);
    probe_missing(table);
}

void Presence::probe_missing(const std::vector<Neighbour> &table) {
    std::set<std::pair<int, std::string>> known;  // (interface, MAC) the kernel has
    // The kernel's entry of an address: an entry not confirmed lately may be of the device
    // that left.
    struct Holder {
        std::string mac;
        bool answered_lately;
    };
    std::map<std::pair<int, std::string>, Holder> holder;  // by (interface, IP)
    for (const Neighbour &neighbour : table) {
        if (!neighbour.has_mac) continue;
        known.emplace(neighbour.ifindex, mac_text(neighbour.mac));
        holder[{neighbour.ifindex, ip_text(neighbour.ip)}] = {mac_text(neighbour.mac),
                                                              (neighbour.state & NUD_REACHABLE) != 0};
    }
    for (const Listed &device : listed_devices(session_)) {
        if (device.state != "UP") continue;
        for (const auto &[index, name] : interfaces_) {
            in_addr ip;
            uint8_t mac[6];
            if (!kivtools::on_interface(device.interface, name) || known.count({index, device.mac}) ||
                inet_pton(AF_INET, device.ip.c_str(), &ip) != 1 || ip.s_addr == 0 || !oui::parse_mac(device.mac, mac))
                continue;
            // The kernel's entry of the address names another device that answered lately:
            // the address is that device's now. A probe would point the entry at this
            // one's MAC and send the other's traffic here until it failed. (An entry not
            // confirmed lately may be of the device that left: then the probe goes ahead.)
            const auto other = holder.find({index, device.ip});
            if (other != holder.end() && other->second.answered_lately) {
                set_state(device.mac, "DOWN", device.ip + " on " + name + " is " + other->second.mac + "'s now");
                continue;
            }
            // The store says UP, the kernel has not seen it since: ask it.
            if (!requests_.probe(index, ip, mac, true))
                kivtools::say("cannot probe %s (%s on %s): %s", device.mac.c_str(), device.ip.c_str(), name.c_str(),
                               requests_.error().c_str());
        }
    }
}

void Presence::probe_quiet(const std::vector<Neighbour> &table) {
    for (const Neighbour &neighbour : table) {
        if (!interfaces_.count(neighbour.ifindex) || !neighbour.has_mac || neighbour.deleted) continue;
        if (!(neighbour.state & (NUD_REACHABLE | NUD_STALE))) continue;
        if (neighbour.confirmed_ms < schedule_.quiet_ms) continue;
        if (!requests_.probe(neighbour.ifindex, neighbour.ip, neighbour.mac, false))
            kivtools::say("cannot probe %s: %s", ip_text(neighbour.ip).c_str(), requests_.error().c_str());
    }
}

}  // namespace presence
