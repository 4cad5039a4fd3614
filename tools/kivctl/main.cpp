// kivctl: look into a gateway's device list and drive it by hand.
//
// Every command works on the store that Q7_STORE_DIR names, alongside the other
// processes that use the library. Exit status: 0 done; 1 a call failed (the call, its
// status and what it means are printed); 2 bad usage or bad input text, which never
// reaches the store.
#include <CLI/CLI.hpp>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "kivctl.h"

namespace kivctl {
namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

const std::map<std::string, std::string> kUsage = {
    {"", "kivctl [-v] COMMAND [ARGS] (kivctl --help lists the commands)"},
    {"list", "kivctl list [--state all|up|down|offline] [--json]"},
    {"show", "kivctl show MAC|SLOT [--json]"},
    {"summary", "kivctl summary [--json]"},
    {"report", "kivctl report signature|detail|connection --mac MAC [FIELD OPTIONS] [--producer N]"},
    {"report signature", "kivctl report signature --mac MAC --ip IP --state STATE [--hua T] [--dhcp-hostname T] "
                  "[--dhcp-vendor T] [--dhcp-options T] [--interface T] [--category T] [--producer N]"},
    {"report detail", "kivctl report detail --mac MAC [--vendor T] [--model T] [--os T] [--brand T] [--type T] "
               "[--producer N]"},
    {"report connection", "kivctl report connection --mac MAC [--ssid T] [--ap-mac MAC] [--link-rate T] "
                   "[--download T] [--upload T] [--signal T] [--producer N]"},
    {"set", "kivctl set MAC FIELD VALUE [--producer N]"},
    {"name", "kivctl name MAC VALUE [--producer N]"},
    {"type", "kivctl type MAC VALUE [--producer N]"},
    {"model", "kivctl model MAC VALUE [--producer N]"},
    {"brand", "kivctl brand MAC VALUE [--producer N]"},
    {"remove", "kivctl remove MAC"},
    {"block", "kivctl block MAC... [--producer N]"},
    {"allow", "kivctl allow MAC... [--producer N]"},
    {"acl", "kivctl acl [on|off]"},
    {"upgrade-status", "kivctl upgrade-status [0|1]"},
    {"refresh", "kivctl refresh"},
    {"types", "kivctl types"},
    {"watch", "kivctl watch [--interval MS] [--count N] [--duration MS]"},
    {"demo", "kivctl demo"},
};

bool is_report_kind(const std::string &word) { return word == "signature" || word == "detail" || word == "connection"; }

// The command a command line names, for its usage line: "report signature" for a report.
// Empty when there is none; the first word itself when it names no command.
std::string command_named(int argc, char **argv) {
    std::string command;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (command.empty() && !word.empty() && word[0] != '-') {
            if (!kUsage.count(word)) return word;
            command = word;
        } else if (command == "report" && is_report_kind(word)) {
            return command + " " + word;
        }
    }
    return command;
}

int log_level_for(int verbosity) {
    switch (verbosity) {
    case 0: return 5;  // above every level: the library stays quiet
    case 1: return 4;
    case 2: return 2;
    default: return 0;  // below every level: everything (1 would leave the choice to GWLOG_LEVEL)
    }
}

void print_json(const json &value) { std::cout << kivtools::dump_json(value, 2) << '\n'; }

std::string slot_note(int32_t slot) { return slot < 0 ? "" : " (slot " + std::to_string(slot) + ")"; }

// ------------------------------------------------------------------- commands

void list_devices(const Options &o, const std::string &state, bool json) {
    Library library(o.log_level);
    std::vector<DeviceView> devices;
    for (const auto &d : read_devices()) {
        const bool wanted = state == "all" || (state == "up" && d.state == "UP") ||
                            (state == "down" && d.state == "DOWN") || (state == "offline" && !d.online);
        if (wanted) devices.push_back(d);
    }
    if (!json) return print_device_list(std::cout, devices);
    print_json(kivtools::to_json(devices));
}

void show_device(const Options &o, const std::string &which, bool json) {
    // Digits (or a sign) are a slot; anything else must be a MAC.
    const bool by_slot = !which.empty() && which.size() <= 4 && which.find_first_not_of("-0123456789") == std::string::npos;
    const int32_t slot = by_slot ? slot_number(which) : -1;
    const std::string mac = by_slot ? "" : device_mac(which);
    Library library(o.log_level);
    const DeviceView device = by_slot ? read_device(slot) : read_device(mac);
    if (json) return print_json(kivtools::to_json(device));
    print_record(std::cout, device);
}

void summary(const Options &o, bool json) {
    Library library(o.log_level);
    const kivtools::SlotSummary counts = kivtools::summarise(read_devices());
    if (json) return print_json(kivtools::to_json(counts));
    print_summary(std::cout, counts);
}

template <typename Report>
void report(const Options &o, Report r, void (*call)(const Report &), const char *what) {
    check_report(r);
    Library library(o.log_level);
    call(r);
    std::cout << what << " of " << r.mac << " recorded" << slot_note(slot_of(r.mac)) << '\n';
}

std::string checked_field_value(const FieldInfo &field, const std::string &value) {
    switch (field.kind) {
    case FieldKind::text: check_length(field.name, value, field.max_length); return value;
    case FieldKind::ipv4: return ipv4_text(value);
    case FieldKind::enumeration: check_one_of(field.name, value, field.values); return value;
    case FieldKind::mac: {
        const std::string mac = any_mac(value);
        if (mac == "00:00:00:00:00:00") usage_error("the access point MAC cannot be 00:00:00:00:00:00");
        return mac;
    }
    }
    return value;
}

void set_field(const Options &o, const std::string &mac_text, const std::string &field_text,
               const std::string &value_text, int32_t producer) {
    const std::string mac = device_mac(mac_text);
    const FieldInfo &field = field_by_code_or_name(field_text);
    const std::string value = checked_field_value(field, value_text);
    Library library(o.log_level);
    // The value goes with its NUL, so an empty value is the empty text.
    expect_zero("kiv_update_table_field", kiv_update_table_field(mac.c_str(), field.code, value.c_str(),
                                                                 static_cast<int32_t>(value.size() + 1), producer));
    std::cout << mac << ": " << field.name << " = \"" << printable(value) << "\"" << slot_note(slot_of(mac)) << '\n';
}

void custom_value(const Options &o, CustomValue what, const char *label, const std::string &mac_text,
                  const std::string &value, int32_t producer) {
    const std::string mac = device_mac(mac_text);
    check_custom(what, value);
    Library library(o.log_level);
    set_custom(what, mac, value, producer);
    std::cout << mac << ": custom " << label << " = \"" << printable(value) << "\"" << slot_note(slot_of(mac))
              << '\n';
}

void remove_device(const Options &o, const std::string &mac_text) {
    const std::string mac = device_mac(mac_text);
    Library library(o.log_level);
    const int32_t slot = slot_of(mac);
    expect_zero("kiv_remove_macaddress_entry", kiv_remove_macaddress_entry(mac.c_str()));
    std::cout << "removed " << mac << slot_note(slot) << '\n';
}

void pause_list(const Options &o, const std::vector<std::string> &mac_texts, bool block, int32_t producer) {
    std::vector<std::string> macs;
    for (const auto &text : mac_texts) macs.push_back(device_mac(text));
    std::vector<const char *> list;
    for (const auto &mac : macs) list.push_back(mac.c_str());
    Library library(o.log_level);
    const int32_t status = kiv_update_pause_list(list.data(), block ? 0 : 1, static_cast<uint32_t>(list.size()), producer);
    expect_zero("kiv_update_pause_list", status);
    Table table({"MAC", "ACCESS"});
    for (const auto &mac : macs) {
        device_info info{};
        const bool known = get_device_info_by_mac(&info, mac.c_str()) == 0;
        table.add({mac, known ? text_of(info.allow_or_block) : "not in the table"});
    }
    table.print(std::cout);
}

void acl(const Options &o, const std::string &value) {
    Library library(o.log_level);
    if (!value.empty()) expect_zero("kiv_set_ACL", kiv_set_ACL(value == "on" ? 1 : 0));
    const int32_t now = kiv_get_ACL();
    if (now < 0) call_failed("kiv_get_ACL", now);
    std::cout << "acl " << (now == 1 ? "on" : "off") << '\n';
}

void upgrade_status(const Options &o, const std::string &value) {
    Library library(o.log_level);
    if (!value.empty()) expect_zero("set_kiv_upgrade_status", set_kiv_upgrade_status(value == "1" ? 1 : 0));
    uint8_t status = 0;
    expect_zero("get_kiv_upgrade_status", get_kiv_upgrade_status(&status));
    std::cout << "upgrade status " << int{status} << '\n';
}

void refresh(const Options &o) {
    Library library(o.log_level);
    expect_zero("kiv_weekly_refresh_request", kiv_weekly_refresh_request());
    std::cout << "weekly refresh requested\n";
}

void types() {
    Table table({"#", "FING TYPE", "ID", "ZENTORA TYPE"});
    for (int row = 0; row < KIV_DEVICE_TYPE_COUNT; ++row) {
        const device_type_entry &entry = Newtypestorage[row];
        table.add({std::to_string(row + 1), text_of(entry.fing_type), std::to_string(entry.type_id),
                   text_of(entry.type_name)});
    }
    table.print(std::cout);
}

// ------------------------------------------------------------ command line

struct Custom {
    const char *name;
    CustomValue what;
    const char *help;
};
const Custom kCustoms[] = {
    {"name", CustomValue::name, "the managing client's custom name (at most 64 bytes)"},
    {"type", CustomValue::type, "the managing client's custom type (at most 32 bytes)"},
    {"model", CustomValue::model, "the managing client's custom model (at most 32 bytes)"},
    {"brand", CustomValue::brand, "the managing client's custom brand (at most 32 bytes)"},
};

struct CommandLine {
    CLI::App app{"kivctl: look into and drive the device list of the gateway's store (Q7_STORE_DIR)", "kivctl"};
    Options options;
    int verbosity = 0;
    std::function<void()> action;

    // What the commands were given.
    std::string state = "all", which, mac, field, value, acl_value, upgrade_value;
    bool json = false;
    int32_t producer = 0;
    std::vector<std::string> macs;
    SignatureReport sig;
    DetailReport det;
    ConnectionReport con;
    WatchOptions watch;

    CommandLine() {
        app.require_subcommand(1);
        app.fallthrough();
        app.add_flag("-v,--verbose", verbosity, "show the library's log lines on stderr (-v errors, -vvv all)");
        add_reads();
        add_reports();
        add_changes();
        add_flags();
        add_tools();
    }

    CLI::App *command(const std::string &name, const std::string &description) {
        return app.add_subcommand(name, description);
    }
    void then(CLI::App *sub, std::function<void()> run) {
        sub->callback([this, run] { action = run; });
    }
    static void producer_option(CLI::App *sub, int32_t &producer_id) {
        sub->add_option("--producer", producer_id, "producer id (0, 10, ... 100)")->capture_default_str();
    }

    void add_reads() {
        auto *list = command("list", "one row per device in use, by slot");
        list->add_option("--state", state, "which devices")->check(CLI::IsMember({"all", "up", "down", "offline"}))
            ->capture_default_str();
        list->add_flag("--json", json, "an array of full records");
        then(list, [this] { list_devices(options, state, json); });

        auto *show = command("show", "every field of one device's record");
        show->add_option("DEVICE", which, "MAC text or slot number")->required();
        show->add_flag("--json", json, "the record as JSON");
        then(show, [this] { show_device(options, which, json); });

        auto *counts = command("summary", "counts by state and a picture of the 256 slots");
        counts->add_flag("--json", json, "the counts and the state of every slot as JSON");
        then(counts, [this] { summary(options, json); });
    }

    void add_reports() {
        auto *reports = command("report", "a producer's update: signature, detail or connection");
        reports->require_subcommand(1);

        auto *s = reports->add_subcommand("signature", "what the device announced: gives a new device its slot");
        s->add_option("--mac", sig.mac, "the device's MAC")->required();
        s->add_option("--ip", sig.ip, "its IPv4 address")->required();
        s->add_option("--state", sig.state, "UP, DOWN, unknown, up or down")->required();
        s->add_option("--hua", sig.hua, "HUA text (empty keeps the stored one)");
        s->add_option("--dhcp-hostname", sig.dhcp_hostname, "DHCP host name (empty keeps the stored one)");
        s->add_option("--dhcp-vendor", sig.dhcp_vendor, "DHCP vendor class (empty keeps the stored one)");
        s->add_option("--dhcp-options", sig.dhcp_options, "DHCP options (empty keeps the stored one)");
        s->add_option("--interface", sig.interface, "connection interface");
        s->add_option("--category", sig.category, "device category");
        producer_option(s, sig.producer);
        then(s, [this] { report(options, sig, report_signature, "signature"); });

        auto *d = reports->add_subcommand("detail", "what recognition found; derives the display type and name");
        d->add_option("--mac", det.mac, "the device's MAC")->required();
        d->add_option("--vendor", det.vendor, "MAC vendor");
        d->add_option("--model", det.model, "model");
        d->add_option("--os", det.os, "operating system");
        d->add_option("--brand", det.brand, "brand");
        d->add_option("--type", det.type, "device type from recognition (a Fing type, e.g. MOBILE)");
        producer_option(d, det.producer);
        d->footer("Options left out are reported empty: the detail update writes every field.");
        then(d, [this] { report(options, det, report_detail, "detail"); });

        auto *c = reports->add_subcommand("connection", "how the device is connected");
        c->add_option("--mac", con.mac, "the device's MAC")->required();
        c->add_option("--ssid", con.ssid, "network name");
        c->add_option("--ap-mac", con.ap_mac, "access point MAC (empty keeps the stored one)");
        c->add_option("--link-rate", con.link_rate, "link rate");
        c->add_option("--download", con.download, "download bandwidth");
        c->add_option("--upload", con.upload, "upload bandwidth");
        c->add_option("--signal", con.signal, "signal strength");
        producer_option(c, con.producer);
        c->footer("Options left out are reported empty: the update writes every field but the access point.");
        then(c, [this] { report(options, con, report_connection, "connection"); });
    }

    void add_changes() {
        std::string fields = "Fields (code, store field name):\n";
        for (const auto &f : table_fields()) {
            char line[64];
            std::snprintf(line, sizeof line, "  %2u  %s\n", f.code, f.name);
            fields += line;
        }
        fields += "Code 3 writes DeviceHostname and DisplayNameDPI as well.";
        auto *set = command("set", "one field of a known device (the table field update)");
        set->add_option("MAC", mac, "the device's MAC")->required();
        set->add_option("FIELD", field, "field code or store field name (any letter case)")->required();
        set->add_option("VALUE", value, "the new value")->required();
        producer_option(set, producer);
        set->footer(fields);
        then(set, [this] { set_field(options, mac, field, value, producer); });

        for (const auto &c : kCustoms) {
            auto *sub = command(c.name, c.help);
            sub->add_option("MAC", mac, "the device's MAC")->required();
            sub->add_option("VALUE", value, "the value; empty clears it")->required();
            producer_option(sub, producer);
            then(sub, [this, &c] { custom_value(options, c.what, c.name, mac, value, producer); });
        }

        auto *remove = command("remove", "take an offline device off the list");
        remove->add_option("MAC", mac, "the device's MAC")->required();
        then(remove, [this] { remove_device(options, mac); });

        auto *block = command("block", "block devices (the pause list)");
        block->add_option("MAC", macs, "the devices' MACs")->required();
        producer_option(block, producer);
        then(block, [this] { pause_list(options, macs, true, producer); });
        auto *allow = command("allow", "allow devices (the pause list)");
        allow->add_option("MAC", macs, "the devices' MACs")->required();
        producer_option(allow, producer);
        then(allow, [this] { pause_list(options, macs, false, producer); });
    }

    void add_flags() {
        auto *acl_command = command("acl", "show or switch access control");
        acl_command->add_option("STATE", acl_value, "on or off")->check(CLI::IsMember({"on", "off"}));
        then(acl_command, [this] { acl(options, acl_value); });

        auto *upgrade = command("upgrade-status", "show or set the table upgrade status");
        upgrade->add_option("STATUS", upgrade_value, "0 or 1")->check(CLI::IsMember({"0", "1"}));
        then(upgrade, [this] { upgrade_status(options, upgrade_value); });

        then(command("refresh", "request a forced weekly refresh"), [this] { refresh(options); });
    }

    void add_tools() {
        then(command("types", "the device type catalogue: Fing type to Zentora type"), [] { types(); });

        auto *w = command("watch", "print each change of the slot table and the notification fields");
        w->add_option("--interval", watch.interval_ms, "poll every MS milliseconds")
            ->check(CLI::Range(10, 60000))->capture_default_str();
        w->add_option("--count", watch.count, "stop after N changes (for scripts)")->check(CLI::Range(0, 1000000));
        w->add_option("--duration", watch.duration_ms, "stop after MS milliseconds (for scripts)")
            ->check(CLI::Range(0, 86400000));
        then(w, [this] { run_watch(options, watch); });

        then(command("demo", "fill the store with a small home network, then list and summarise it"),
             [this] { run_demo(options); });
    }
};

int fail_usage(const std::string &command, const std::string &text) {
    std::cerr << "kivctl: " << text << '\n' << "usage: " << kUsage.at(command) << '\n';
    return kExitUsage;
}

}  // namespace
}  // namespace kivctl

int main(int argc, char **argv) {
    using namespace kivctl;
    const std::string command = command_named(argc, argv);
    if (!kUsage.count(command)) return fail_usage("", "unknown command \"" + printable(command) + "\"");
    CommandLine cli;
    try {
        cli.app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return cli.app.exit(e);
    } catch (const CLI::ParseError &e) {
        const bool no_command = std::string_view(e.what()).find("subcommand is required") != std::string_view::npos;
        if (no_command && command.empty()) return fail_usage(command, "a command is required");
        if (no_command) return fail_usage(command, "report needs one of: signature, detail, connection");
        return fail_usage(command, e.what());
    }
    cli.options.log_level = log_level_for(cli.verbosity);
    try {
        cli.action();
        std::cout.flush();
        if (std::cout) return 0;
        std::cerr << "kivctl: cannot write the output\n";
        return kExitFailed;
    } catch (const UsageError &e) {
        return fail_usage(command, e.text);
    } catch (const CallFailed &e) {
        std::cerr << "kivctl: " << e.call << " returned " << e.status << ": " << e.meaning << '\n';
        return kExitFailed;
    }
}
