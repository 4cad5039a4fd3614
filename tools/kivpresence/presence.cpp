// presence: the kernel's states mapped to the device list's, in one table, and the
// store reads and writes that follow from them.
#include "presence.h"

#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <set>
#include <cstring>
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

Presence::Presence(const kivtools::Session &session, Netlink &requests, std::map<int, std::string> interfaces,
                   unsigned away_after_ms, std::string registry_dir)
    : session_(session), requests_(requests), interfaces_(std::move(interfaces)), away_after_ms_(away_after_ms),
      registry_dir_(std::move(registry_dir)) {}

void Presence::on_neighbour(const Neighbour &neighbour) {
    const auto interface = interfaces_.find(neighbour.ifindex);
    if (interface == interfaces_.end()) return;
    switch (seen_of(neighbour)) {
    case Seen::reachable:
        if (neighbour.has_mac) seen(interface->second, mac_text(neighbour.mac), ip_text(neighbour.ip));
        break;
    case Seen::gone:
        // A failed entry carries no MAC: the device is the one stored with its address.
        if (neighbour.has_mac)
            gone_by_mac(mac_text(neighbour.mac));
        else
            gone_by_ip(interface->second, ip_text(neighbour.ip));
        break;
    case Seen::unsure:
    case Seen::nothing:
        break;
    }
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
    if (stored.interface != interface) set_field(mac, kivtools::kFieldInterface, interface);
    if (stored.state != "UP") set_state(mac, "UP", "reachable, " + ip + " on " + interface);
}

void Presence::gone_by_mac(const std::string &mac) {
    const kivtools::Stored stored = kivtools::read_stored(session_.store(), mac);
    if (stored.slot >= 0 && stored.state != "DOWN") set_state(mac, "DOWN", "no longer in the neighbour table");
}

void Presence::gone_by_ip(const std::string &interface, const std::string &ip) {
    for (const Listed &device : listed_devices(session_))
        if (device.ip == ip && device.interface == interface && device.state != "DOWN" && !device.mac.empty())
            set_state(device.mac, "DOWN", "no answer at " + ip + " on " + interface);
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
            if (name != device.interface || known.count({index, device.mac}) ||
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
        if (neighbour.confirmed_ms < away_after_ms_ / 2) continue;
        if (!requests_.probe(neighbour.ifindex, neighbour.ip, neighbour.mac, false))
            kivtools::say("cannot probe %s: %s", ip_text(neighbour.ip).c_str(), requests_.error().c_str());
    }
}

}  // namespace presence
