// The commands of kivctl: each checks its input text, starts the library on the store,
// makes its calls and prints the outcome (text, or JSON with --json; nothing with -q for a
// change that succeeded).
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "commands.h"
#include "kivtools/schedule_store.h"

namespace kivctl {
namespace {

// Runs kivctl's subcommands against the device table and prints what came of them. A command that
// names a device parses its arguments first, then constructs a Library, whose lifetime spans the
// calls that follow, and only then turns a slot number into a MAC. Changes through report,
// set_field, custom_value and remove_device end in print_change, while the reading commands hand
// device views to the JSON or table printers. Failures leave through refuse, usage_error,
// call_failed or expect_zero, so later lines rely on the earlier steps having succeeded.
std::string slot_note(int32_t slot) { return slot < 0 ? "" : " (slot " + std::to_string(slot) + ")"; }

// A negative slot means the device has none and becomes JSON null; slot 0 is a real slot and stays
// the number 0.
json slot_json(int32_t slot) { return slot < 0 ? json(nullptr) : json(slot); }

// The outcome of a change: JSON with --json, else the text unless -q.
void print_change(const Options &o, const std::string &text, const json &value) {
    // JSON is tested first, so --json prints its object even when -q is given too.
    if (o.json) return print_json(value);
    if (!o.quiet) std::cout << text << '\n';
}

// A MAC that is not in the table: exit 1, before any call that would only say "no such device".
void require_known(const std::string &mac) {
    // Needs a running library, since slot_of looks in the table; call it only after the Library
    // object exists.
    if (slot_of(mac) < 0) refuse(mac + ": no such device (not in the table)");
}

std::string checked_field_value(const FieldInfo &field, const std::string &value) {
    switch (field.kind) {
    case FieldKind::text: check_length(field.name, value, field.max_length); return value;
    case FieldKind::number: check_number(field.name, value, field.max_length); return value;
    case FieldKind::ipv4: return ipv4_text(value);
    case FieldKind::enumeration: {
        // Any letter case is taken; the store gets its own spelling (a state in canonical case).
        const std::string sent = field.code == 6 ? canonical_case_state(value) : spelled_as_stored(value, field.values);
        check_one_of(field.name, sent, field.values);
        return sent;
    }
    case FieldKind::mac: {
        const std::string mac = any_mac(value);
        if (mac == "00:00:00:00:00:00") usage_error("the access point MAC cannot be 00:00:00:00:00:00");
        return mac;
    }
    }
    return value;
}

// A RAM store whose snapshots fail or are overdue loses more than one interval at a power
// cut: say so on stderr (stdout stays the summary).
void warn_about_snapshots(q7_handle *store) {
    q7_store_info info{};
    if (q7_store_status(store, &info) != Q7_OK || !info.snapshots) return;
    const double age_s =
        info.last_snapshot_us
            ? static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count() -
                                  info.last_snapshot_us) / 1e6
            : -1;
    if (info.overdue)
        std::cerr << "kivctl: warning: the store's snapshot in " << info.persist_dir << " is overdue ("
                  << (age_s < 0 ? std::string("none taken") : "the last good one " + std::to_string(static_cast<long>(age_s)) + " s ago")
                  << ", interval " << info.interval_s << " s): a power cut now loses the changes since\n";
    if (info.failures)
        std::cerr << "kivctl: warning: " << info.failures << " snapshot(s) of the store failed since the last good one: "
                  << info.last_failure << "\n";
}

// These are the words stored in a record's allow_or_block; pause_list compares against them
// exactly, while done_word is only for output.
const char *access_word(bool block) { return block ? "block" : "allow"; }
const char *done_word(bool block) { return block ? "blocked" : "allowed"; }

}  // namespace

void print_json(const json &value) { std::cout << kivtools::dump_json(value, 2) << '\n'; }

void list_devices(const Options &o, const std::string &state) {
    Library library(o.log_level, StoreUse::existing);
    const auto wanted = [&](const DeviceView &d) {
        return state == "all" || (state == "up" && d.state == "UP") || (state == "down" && d.state == "DOWN") ||
               (state == "offline" && !d.online);
    };
    if (o.json) {
        // Written as each device is read: 256 devices' views and text held whole were
        // more fresh pages than the rest of the command.
        kivtools::DeviceListJson out(2, [](std::string_view piece) { std::cout.write(piece.data(), piece.size()); });
        const kivtools::CallStatus read = kivtools::for_each_device_view(
            [&](DeviceView &d) {
                if (wanted(d)) out.add(d);
            },
            library.store());
        if (!read.ok()) call_failed(read.call, read.status);
        out.finish();
        std::cout << '\n';
        return;
    }
    std::vector<DeviceView> devices = read_devices(library.store());
    std::erase_if(devices, [&](const DeviceView &d) { return !wanted(d); });
    print_device_list(std::cout, devices);
}

void show_device(const Options &o, const std::string &which) {
    const DeviceArg device = device_arg(which);
    Library library(o.log_level, StoreUse::existing);
    const DeviceView view = device.slot >= 0 ? read_device(device.slot) : read_device(device.mac);
    if (o.json) return print_json(kivtools::to_json(view));
    print_record(std::cout, view);
    print_linked_macs(std::cout, library.store(), view.mac);
}

void summary(const Options &o) {
    Library library(o.log_level, StoreUse::existing);
    kivtools::SlotSummary counts;
    if (const kivtools::CallStatus read = kivtools::read_slot_summary(counts); !read.ok())
        call_failed(read.call, read.status);
    warn_about_snapshots(library.store());
    if (o.json) return print_json(kivtools::to_json(counts));
    print_summary(std::cout, counts);
}

template <typename Report>
void report(const Options &o, const std::string &which, Report r, void (*call)(q7_handle *, const Report &),
            const char *what) {
    const DeviceArg device = device_arg(which);
    check_report(r);
    // Only the signature gives a device its slot: it may come first on a new store.
    const bool signature = std::string_view(what) == "signature";
    Library library(o.log_level, signature ? StoreUse::create : StoreUse::existing);
    r.mac = mac_of(device);
    if (!signature) require_known(r.mac);
    call(library.store(), r);
    const int32_t slot = slot_of(r.mac);
    print_change(o, std::string(what) + " of " + r.mac + " recorded" + slot_note(slot),
                 {{"mac", r.mac}, {"slot", slot_json(slot)}, {"report", what}});
}

// The template body is visible only in this file, so each report type needs an instantiation here;
// a call with another type would compile and then fail to link.
template void report(const Options &, const std::string &, SignatureReport, void (*)(q7_handle *, const SignatureReport &),
                     const char *);
template void report(const Options &, const std::string &, DetailReport, void (*)(q7_handle *, const DetailReport &),
                     const char *);
template void report(const Options &, const std::string &, ConnectionReport, void (*)(q7_handle *, const ConnectionReport &),
                     const char *);

void set_field(const Options &o, const std::string &which, const std::string &field_text,
               const std::string &value_text, int32_t producer) {
    const DeviceArg device = device_arg(which);
    const FieldInfo &field = field_by_code_or_name(field_text);
    const std::string value = checked_field_value(field, value_text);
    Library library(o.log_level, StoreUse::existing);
    const std::string mac = mac_of(device);
    require_known(mac);
    // The value goes with its NUL, so an empty value is the empty text.
    expect_zero("kiv_update_table_field", kiv_update_table_field(mac.c_str(), field.code, value.c_str(),
                                                                 static_cast<int32_t>(value.size() + 1), producer));
    const int32_t slot = slot_of(mac);
    print_change(o, mac + ": " + field.name + " = \"" + printable(value) + "\"" + slot_note(slot),
                 {{"mac", mac}, {"slot", slot_json(slot)}, {"field", field.name}, {"value", value}});
}

void custom_value(const Options &o, CustomValue what, const char *label, const std::string &which,
                  const std::string &value, int32_t producer) {
    const DeviceArg device = device_arg(which);
    check_custom(what, value);
    Library library(o.log_level, StoreUse::existing);
    const std::string mac = mac_of(device);
    require_known(mac);
    set_custom(what, mac, value, producer);
    const int32_t slot = slot_of(mac);
    print_change(o, mac + ": custom " + label + " = \"" + printable(value) + "\"" + slot_note(slot),
                 {{"mac", mac}, {"slot", slot_json(slot)}, {"custom", label}, {"value", value}});
}

void remove_device(const Options &o, const std::string &which) {
    const DeviceArg device = device_arg(which);
    Library library(o.log_level, StoreUse::existing);
    const std::string mac = mac_of(device);
    require_known(mac);
    // The library keeps only an exact "UP" from removal; a stored "up" is as online.
    const DeviceView view = read_device(mac);
    if (view.online && text_of(view.record.device_state) != "UP")
        refuse(mac + " is online (its state is \"" + text_of(view.record.device_state) + "\") and is not removed");
    const int32_t slot = view.slot;
    expect_zero("kiv_remove_macaddress_entry", kiv_remove_macaddress_entry(mac.c_str()));
    print_change(o, "removed " + mac + slot_note(slot), {{"mac", mac}, {"slot", slot_json(slot)}, {"removed", true}});
}

// Each device is blocked (or allowed) unless it is so already; devices not in the table are
// named and make the exit status 1, after the others are done.
void pause_list(const Options &o, const std::vector<std::string> &which, bool block, int32_t producer) {
    std::vector<DeviceArg> devices;
    for (const auto &text : which) devices.push_back(device_arg(text));
    Library library(o.log_level, StoreUse::existing);

    struct Outcome {
        std::string mac;  // or "slot N" when given by a free slot
        int32_t slot = -1;
        std::string result;
    };
    std::vector<Outcome> outcomes;
    std::vector<std::string> to_change;
    std::vector<std::string> unknown;
    for (const auto &d : devices) {
        Outcome out;
        out.mac = d.mac;
        if (d.slot >= 0) {
            char *text = check_macaddress_by_index(d.slot);
            out.mac = text ? text : "";
            std::free(text);
            if (out.mac.empty() || out.mac == "00:00:00:00:00:00") out.mac.clear();
        }
        device_info info{};
        if (out.mac.empty() || get_device_info_by_mac(&info, out.mac.c_str()) != 0) {
            out.result = "not in the table";
            unknown.push_back(out.mac.empty() ? "slot " + std::to_string(d.slot) + " is free"
                                              : out.mac + ": no such device (not in the table)");
            if (out.mac.empty()) out.mac = "-";
        } else if (text_of(info.allow_or_block) == access_word(block)) {
            out.result = std::string("already ") + done_word(block);
        } else {
            out.result = done_word(block);
            to_change.push_back(out.mac);
        }
        out.slot = out.mac == "-" ? d.slot : slot_of(out.mac);
        outcomes.push_back(out);
    }

    if (!to_change.empty()) {
        std::vector<const char *> list;
        for (const auto &mac : to_change) list.push_back(mac.c_str());
        expect_zero("kiv_update_pause_list", kiv_update_pause_list(list.data(), block ? 0 : 1,
                                                                   static_cast<uint32_t>(list.size()), producer));
    }
    // A block by hand of a device a time rule holds makes it a block by hand: the rule's end
    // does not lift it (kivtools/schedule.h).
    if (block)
        for (const auto &out : outcomes)
            if (out.slot >= 0) kivtools::schedule::clear_hold(library.store(), out.slot);

    if (o.json) {
        json array = json::array();
        for (const auto &out : outcomes)
            array.push_back({{"mac", out.mac == "-" ? json(nullptr) : json(out.mac)},
                             {"slot", slot_json(out.slot)},
                             {"result", out.result}});
        print_json(array);
    } else if (!o.quiet || !unknown.empty()) {
        Table table({"MAC", "SLOT", "RESULT"});
        for (const auto &out : outcomes)
            table.add({out.mac, out.slot < 0 ? "-" : std::to_string(out.slot), out.result});
        table.print(std::cout);
    }
    if (unknown.size() == 1) refuse(unknown.front());
    if (!unknown.empty()) refuse(std::to_string(unknown.size()) + " of the devices are not in the table");
}

void acl(const Options &o, const std::string &value) {
    Library library(o.log_level, StoreUse::existing);
    if (!value.empty()) expect_zero("kiv_set_ACL", kiv_set_ACL(value == "on" ? 1 : 0));
    const int32_t now = kiv_get_ACL();
    if (now < 0) call_failed("kiv_get_ACL", now);
    if (o.json) return print_json({{"acl", now == 1}});
    if (value.empty() || !o.quiet) std::cout << "acl " << (now == 1 ? "on" : "off") << '\n';
}

void upgrade_status(const Options &o, const std::string &value) {
    Library library(o.log_level, StoreUse::existing);
    if (!value.empty()) expect_zero("set_kiv_upgrade_status", set_kiv_upgrade_status(value == "1" ? 1 : 0));
    uint8_t status = 0;
    expect_zero("get_kiv_upgrade_status", get_kiv_upgrade_status(&status));
    if (o.json) return print_json({{"upgrade_status", int{status}}});
    if (value.empty() || !o.quiet) std::cout << "upgrade status " << int{status} << '\n';
}

void refresh(const Options &o) {
    Library library(o.log_level, StoreUse::existing);
    expect_zero("kiv_weekly_refresh_request", kiv_weekly_refresh_request());
    print_change(o, "weekly refresh requested", {{"refresh", "requested"}});
}

// Reads only the library's built-in type array, so it starts no library and works without a store.
// Rows are numbered from 1: array index 0 prints as 1.
void types(const Options &o) {
    json array = json::array();
    Table table({"#", "FING TYPE", "ID", "ZENTORA TYPE"});
    for (int row = 0; row < KIV_DEVICE_TYPE_COUNT; ++row) {
        const device_type_entry &entry = Newtypestorage[row];
        array.push_back({{"row", row + 1}, {"fing_type", text_of(entry.fing_type)}, {"type_id", entry.type_id},
                         {"type_name", text_of(entry.type_name)}});
        table.add({std::to_string(row + 1), text_of(entry.fing_type), std::to_string(entry.type_id),
                   text_of(entry.type_name)});
    }
    if (o.json) return print_json(array);
    table.print(std::cout);
}

}  // namespace kivctl
