// The household's history in kivctl: every device the history keeps (with a slot now or
// not), one device's seen times, MACs and sessions, `list --all`, and the changes by hand
// (forget, merge, split). The history lives in the store beside the device list
// (kivtools/history.h); these commands only read it or make its own calls.
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "commands.h"
#include "kivtools/history_ref.h"

namespace kivctl {
namespace {

using kivtools::HistoryDevice;
using kivtools::HistoryRef;

std::string when(int64_t seconds) { return seconds > 0 ? local_time_of(std::to_string(seconds)) : "-"; }

std::string id_text(uint32_t id) { return "#" + std::to_string(id); }

std::string slot_text(int32_t slot) { return slot < 0 ? "-" : std::to_string(slot); }

std::string presence(const HistoryDevice &d) {
    if (d.slot < 0) return "no slot";
    return d.online ? "online" : "offline";
}

std::string newest_mac(const HistoryDevice &d) { return d.macs.empty() ? "-" : d.macs.front().mac; }

// The device in words: its label, else its newest MAC.
std::string name_of(const HistoryDevice &d) { return printable(d.label.empty() ? newest_mac(d) : d.label); }

// The device a reference names; exit 1 when the history keeps none.
HistoryDevice device_named(kivtools::History &history, const HistoryRef &ref) {
    const auto device = kivtools::find_device(history, ref);
    if (!device) refuse(kivtools::ref_text(ref) + ": no such device in the history");
    return *device;
}

// A history call's status: 0 done, else exit 1 with the call, its status and what it means.
void expect_done(const char *call, int status) {
    if (status != 0) throw CallFailed{call, static_cast<int32_t>(status), kivtools::history_status_text(status)};
}

std::string mac_state(const kivtools::HistoryMac &m) {
    if (m.slot < 0) return "no slot";
    return m.online ? "online" : "offline";
}

// Each MAC of the device with the slot it holds now and its state there.
void print_macs(std::ostream &out, const HistoryDevice &d) {
    Table macs({"MAC", "SLOT", "STATE", "FIRST SEEN", "LAST SEEN"});
    for (const auto &m : d.macs)
        macs.add({m.mac, slot_text(m.slot), mac_state(m), when(m.first_seen), when(m.last_seen)});
    macs.print(out);
}

void print_history_device(std::ostream &out, const HistoryDevice &d) {
    Table facts({"device", id_text(d.id)});
    facts.add({"label", d.label});
    facts.add({"type", d.type});
    facts.add({"vendor", d.vendor});
    facts.add({"state", presence(d) + (d.slot >= 0 ? " (slot " + std::to_string(d.slot) + ")" : "")});
    facts.add({"private_mac", d.is_private ? "yes" : "no"});
    facts.add({"last_ip", d.ip.empty() ? "-" : d.ip});
    facts.add({"interface", d.iface.empty() ? "-" : d.iface});
    facts.add({"first_seen", when(d.first_seen)});
    facts.add({"last_seen", when(d.last_seen)});
    facts.add({"last_change", when(d.last_change)});
    facts.print(out);

    out << '\n';
    print_macs(out, d);

    out << '\n';
    if (d.sessions.empty()) {
        out << "no sessions\n";
        return;
    }
    Table sessions({"ONLINE FROM", "UNTIL", "INTERFACE", "IPS"});
    for (const auto &s : d.sessions) {
        std::string ips;
        for (const auto &ip : s.ips) ips += (ips.empty() ? "" : " ") + ip;
        sessions.add({when(s.start), s.end ? when(s.end) : "online now", s.iface.empty() ? "-" : s.iface,
                      ips.empty() ? "-" : ips});
    }
    sessions.print(out);
}

void print_history_list(std::ostream &out, const std::vector<HistoryDevice> &devices) {
    if (devices.empty()) {
        out << "no devices in the history\n";
        return;
    }
    Table table({"ID", "SLOT", "STATE", "MAC", "MACS", "NAME", "TYPE", "VENDOR", "FIRST SEEN", "LAST SEEN"});
    for (const auto &d : devices)
        table.add({id_text(d.id), slot_text(d.slot), presence(d), newest_mac(d), std::to_string(d.macs.size()), d.label,
                   d.type, d.vendor, when(d.first_seen), when(d.last_seen)});
    table.print(out);
}

json macs_json(const HistoryDevice &d) {
    json macs = json::array();
    for (const auto &m : d.macs) macs.push_back(m.mac);
    return macs;
}

// What `list --all --json` adds to a device: its history id (null when the history does
// not know it yet), its first and last seen times and its MACs, newest first.
void add_history_keys(json &view, const HistoryDevice *d) {
    view["device_id"] = d ? json(d->id) : json(nullptr);
    view["first_seen"] = d && d->first_seen ? json(d->first_seen) : json(nullptr);
    view["last_seen"] = d && d->last_seen ? json(d->last_seen) : json(nullptr);
    view["macs"] = d ? macs_json(*d) : json::array({view["mac"]});
    json slots = json::object();
    if (!d) slots[view["mac"].get<std::string>()] = view["slot"];
    for (const auto &m : d ? d->macs : std::vector<kivtools::HistoryMac>{})
        slots[m.mac] = m.slot >= 0 ? json(m.slot) : json(nullptr);
    view["mac_slots"] = std::move(slots);
}

// A device that has no slot now, in the keys of a device view that it can fill.
json slotless_json(const HistoryDevice &d) {
    json view = {{"slot", nullptr},
                 {"mac", newest_mac(d)},
                 {"ip", d.ip},
                 {"state", "none"},
                 {"online", false},
                 {"access", nullptr},
                 {"display_name", d.label},
                 {"type", d.type},
                 {"vendor", d.vendor},
                 {"is_private_mac", d.is_private},
                 {"last_update", d.last_seen ? json(d.last_seen) : json(nullptr)},
                 {"label", d.label}};
    add_history_keys(view, &d);
    return view;
}

}  // namespace

void print_linked_macs(std::ostream &out, q7_handle *store, const std::string &mac) {
    kivtools::History history(store);
    const auto device = history.find(mac);
    if (!device || device->macs.size() < 2) return;
    out << "\none device " << id_text(device->id) << " with " << device->macs.size() << " MACs (kivctl history "
        << id_text(device->id) << "):\n";
    print_macs(out, *device);
}

void history(const Options &o, const std::string &which) {
    const bool one = !which.empty();
    const HistoryRef ref = one ? kivtools::history_ref(which) : HistoryRef{};
    Library library(o.log_level, StoreUse::existing);
    kivtools::History history(library.store());
    if (one) {
        const HistoryDevice device = device_named(history, ref);
        if (o.json) return print_json(kivtools::to_json(device));
        return print_history_device(std::cout, device);
    }
    const std::vector<HistoryDevice> devices = history.devices();
    if (o.json) {
        json array = json::array();
        for (const auto &d : devices) array.push_back(kivtools::to_json(d));
        return print_json(array);
    }
    print_history_list(std::cout, devices);
}

void list_all_devices(const Options &o, const std::string &state) {
    Library library(o.log_level, StoreUse::existing);
    kivtools::History history(library.store());
    const std::vector<HistoryDevice> known = history.devices();
    std::map<int32_t, const HistoryDevice *> by_slot;
    for (const auto &d : known) {
        if (d.slot >= 0) by_slot[d.slot] = &d;
        for (const auto &m : d.macs)  // a merged device may hold a slot under each MAC
            if (m.slot >= 0) by_slot.emplace(m.slot, &d);
    }
    const auto history_of = [&](const DeviceView &v) -> const HistoryDevice * {
        const auto at = by_slot.find(v.slot);
        return at != by_slot.end() && kivtools::has_mac(*at->second, v.mac) ? at->second : nullptr;
    };

    std::vector<DeviceView> devices;
    for (const auto &d : read_devices()) {
        const bool wanted = state == "all" || (state == "up" && d.state == "UP") ||
                            (state == "down" && d.state == "DOWN") || (state == "offline" && !d.online);
        if (wanted) devices.push_back(d);
    }
    // A device with no slot is offline, and in no state the table holds.
    std::vector<const HistoryDevice *> slotless;
    if (state == "all" || state == "offline")
        for (const auto &d : known)
            if (d.slot < 0) slotless.push_back(&d);

    if (o.json) {
        json array = json::array();
        for (const auto &d : devices) {
            json view = kivtools::to_json(d);
            add_history_keys(view, history_of(d));
            array.push_back(std::move(view));
        }
        for (const auto *d : slotless) array.push_back(slotless_json(*d));
        return print_json(array);
    }
    if (devices.empty() && slotless.empty()) {
        std::cout << "no devices\n";
        return;
    }
    if (!devices.empty()) print_device_list(std::cout, devices);
    if (slotless.empty()) return;
    if (!devices.empty()) std::cout << '\n';
    std::cout << "seen before, no slot now:\n";
    Table table({"ID", "MAC", "PRIVATE", "LAST IP", "NAME", "TYPE", "VENDOR", "MACS", "LAST SEEN"});
    for (const auto *d : slotless)
        table.add({id_text(d->id), newest_mac(*d), d->is_private ? "yes" : "no", d->ip.empty() ? "-" : d->ip, d->label,
                   d->type, d->vendor, std::to_string(d->macs.size()), when(d->last_seen)});
    table.print(std::cout);
}

void forget_device(const Options &o, const std::string &which) {
    const HistoryRef ref = kivtools::history_ref(which);
    Library library(o.log_level, StoreUse::existing);
    kivtools::History history(library.store());
    const HistoryDevice device = device_named(history, ref);
    expect_done("forget", history.forget(device.id));
    if (o.json) return print_json({{"device_id", device.id}, {"macs", macs_json(device)}, {"forgotten", true}});
    if (!o.quiet)
        std::cout << "forgot " << id_text(device.id) << " (" << name_of(device) << ", " << device.macs.size() << " MAC"
                  << (device.macs.size() == 1 ? "" : "s") << ")\n";
}

void merge_devices(const Options &o, const std::string &keep_text, const std::string &other_text) {
    const HistoryRef keep_ref = kivtools::history_ref(keep_text);
    const HistoryRef other_ref = kivtools::history_ref(other_text);
    Library library(o.log_level, StoreUse::existing);
    kivtools::History history(library.store());
    const HistoryDevice keep = device_named(history, keep_ref);
    const HistoryDevice other = device_named(history, other_ref);
    if (keep.id == other.id) refuse(keep_text + " and " + other_text + " are the same device, " + id_text(keep.id));
    expect_done("merge", history.merge(keep.id, other.id));
    const auto merged = history.find_id(keep.id);
    const json macs = merged ? macs_json(*merged) : json::array();
    if (o.json) return print_json({{"device_id", keep.id}, {"merged", other.id}, {"macs", macs}});
    if (!o.quiet)
        std::cout << "merged " << id_text(other.id) << " into " << id_text(keep.id) << " ("
                  << name_of(merged ? *merged : keep) << ", " << macs.size() << " MACs)\n";
}

void split_device(const Options &o, const std::string &which, const std::string &mac_text) {
    const HistoryRef ref = kivtools::history_ref(which);
    const std::string mac = kivtools::device_mac(mac_text);
    Library library(o.log_level, StoreUse::existing);
    kivtools::History history(library.store());
    const HistoryDevice device = device_named(history, ref);
    if (!kivtools::has_mac(device, mac)) refuse(mac + " is not a MAC of " + id_text(device.id));
    if (device.macs.size() < 2) refuse(id_text(device.id) + " has only the one MAC " + mac + ": nothing to split");
    expect_done("split", history.split(device.id, mac));
    const auto split_off = history.find(mac);
    const json new_id = split_off ? json(split_off->id) : json(nullptr);
    if (o.json) return print_json({{"device_id", device.id}, {"mac", mac}, {"new_device_id", new_id}});
    if (!o.quiet)
        std::cout << "split " << mac << " off " << id_text(device.id)
                  << (split_off ? ": it is " + id_text(split_off->id) + " now" : std::string()) << '\n';
}

}  // namespace kivctl
