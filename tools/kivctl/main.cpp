// kivctl: look into a gateway's device list and drive it by hand.
//
// Every command works on the store that --store or Q7_STORE_DIR names, alongside the other
// processes that use the library. Exit status: 0 done; 1 the command could not be done
// (the reason is printed: a call's status and what it means, an unknown device, a missing
// store); 2 bad usage or bad input text, which never reaches the store.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "commands.h"
#include "schedules.h"
#include "kivcli/manual.h"
#include "kivcli/store_option.h"

namespace kivctl {
namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

const std::map<std::string, std::string> kUsage = {
    {"", "kivctl [-v] [-q] [--store DIR] COMMAND [ARGS] (kivctl --help lists the commands)"},
    {"list", "kivctl list [--state all|up|down|offline] [--all] [--json]"},
    {"show", "kivctl show MAC|SLOT [--json]"},
    {"summary", "kivctl summary [--json]"},
    {"report", "kivctl report signature|detail|connection --mac MAC|SLOT [FIELD OPTIONS] [--producer N] [--json]"},
    {"report signature",
     "kivctl report signature --mac MAC|SLOT --ip IP --state STATE [--hua T] [--dhcp-hostname T] "
     "[--dhcp-vendor T] [--dhcp-options T] [--interface T] [--category T] [--producer N] [--json]"},
    {"report detail",
     "kivctl report detail --mac MAC|SLOT [--vendor T] [--model T] [--os T] [--brand T] [--type T] "
     "[--producer N] [--json]"},
    {"report connection",
     "kivctl report connection --mac MAC|SLOT [--ssid T] [--ap-mac MAC] [--link-rate T] "
     "[--download T] [--upload T] [--signal T] [--producer N] [--json]"},
    {"set", "kivctl set MAC|SLOT FIELD VALUE [--producer N] [--json]"},
    {"name", "kivctl name MAC|SLOT VALUE [--producer N] [--json]"},
    {"type", "kivctl type MAC|SLOT VALUE [--producer N] [--json]"},
    {"model", "kivctl model MAC|SLOT VALUE [--producer N] [--json]"},
    {"brand", "kivctl brand MAC|SLOT VALUE [--producer N] [--json]"},
    {"remove", "kivctl remove MAC|SLOT [--json]"},
    {"block", "kivctl block MAC|SLOT... [--producer N] [--json]"},
    {"allow", "kivctl allow MAC|SLOT... [--producer N] [--json]"},
    {"acl", "kivctl acl [on|off] [--json]"},
    {"upgrade-status", "kivctl upgrade-status [0|1] [--json]"},
    {"refresh", "kivctl refresh [--json]"},
    {"types", "kivctl types [--json]"},
    {"watch", "kivctl watch [--events] [--count N] [--duration MS] [--json]"},
    {"history", "kivctl history [MAC|SLOT|#ID] [--json]"},
    {"forget", "kivctl forget MAC|SLOT|#ID [--json]"},
    {"merge", "kivctl merge KEEP OTHER [--json] (each MAC|SLOT|#ID)"},
    {"split", "kivctl split MAC|SLOT|#ID MAC [--json]"},
    {"demo", "kivctl demo [--json]"},
    {"schedule",
     "kivctl schedule add NAME --device MAC|SLOT... --windows HH:MM-HH:MM[,...] [--days DAYS] | "
     "list | remove NAME | bonus NAME [--for 30m]  [--json]"},
    {"pause", "kivctl pause MAC|SLOT (--for 30m | --until HH:MM) [--json]"},
};

// The words must match the subcommands that add_reports() sets up.
bool is_report_kind(const std::string &word) { return word == "signature" || word == "detail" || word == "connection"; }

// The command a command line names, for its usage line: "report signature" for a report.
// Empty when there is none; the first word itself when it names no command.
std::string command_named(int argc, char **argv) {
    // This scan runs before the real parse and apart from it, so the right usage line is known
    // even when the parse fails. "kivctl -q list" gives "list", and "kivctl report --json detail"
    // gives "report detail".
    std::string command;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--store") {
            // Without the skip, "--store list summary" would take the directory "list" for the
            // command. The form "--store=DIR" is a single word with a dash and needs no skip.
            ++i;  // its value is no command
        } else if (command.empty() && !word.empty() && word[0] != '-') {
            // An unknown word goes back as typed, so that main can show it in its message.
            if (!kUsage.count(word)) return word;
            command = word;
        } else if (command == "report" && is_report_kind(word)) {
            // The kind need not follow `report` directly; each later word is tried until one fits.
            return command + " " + word;
        }
    }
    // Reached with the plain command, with "report" when no kind was found, or with an empty text.
    // Words after another command are passed over, so "show list" stays "show".
    return command;
}

int log_level_for(int verbosity) {
    // The more -v flags, the lower the level and the more is shown: "-vv" counts 2 and gives level
    // 2, and three or more give 0.
    switch (verbosity) {
    case 0: return 5;  // above every level: the library stays quiet
    case 1: return 4;
    case 2: return 2;
    default: return 0;  // below every level: everything (1 would leave the choice to GWLOG_LEVEL)
    }
}

std::string version_text() {
    // Both numbers come from the macros the tool was compiled with; the library is not asked at
    // run time.
    return "kivctl " + std::to_string(KIV_VERSION_MAJOR) + "." + std::to_string(KIV_VERSION_MINOR) + "." +
           std::to_string(KIV_VERSION_PATCH) + " (libkivlib " + std::to_string(KIV_VERSION_MAJOR) + "." +
           std::to_string(KIV_VERSION_MINOR) + "." + std::to_string(KIV_VERSION_PATCH) + ")";
}

constexpr const char *kDescription =
    "kivctl: look into and drive the device list of the gateway's store.\n"
    "A device is named by its MAC (\"AA:BB:CC:DD:EE:FF\", either case) or by its slot number (0 to 255).\n"
    "Exit status: 0 done; 1 the command could not be done (the reason is printed); 2 bad usage or input.";

constexpr const char *kWatchHelp =
    "Prints every change committed to the store, in commit order, from any process: each with\n"
    "the time, the slot, the device's MAC, the kind of change, the store field and its old and\n"
    "new value. Kinds: added, removed, state, ip, signature, detail, name, connection, access,\n"
    "timestamp, announce (a notification field written, also when it names the same slot\n"
    "again), acl, upgrade, refresh, sync, setting; \"lost\" when the store's change journal\n"
    "dropped changes before kivctl read them (it keeps at least the newest 4096).\n"
    "It wakes on the store's own change notice, not on a timer, so fast changes (a device\n"
    "going DOWN and UP within milliseconds) each show.\n"
    "It cannot see: changes made before it started; writes that stored the value already\n"
    "held (nothing changed, nothing is committed), except announcements, which always are;\n"
    "what a process keeps only in its own memory (its slot table mirror), and stores other\n"
    "than the one it watches. The same slot's MAC is written in three tables; it shows once\n"
    "(as added or removed).";

constexpr const char *kWatchEventsHelp =
    "With --events it prints the household's events instead, one per line, each with the device's\n"
    "whole view (id, label, type, vendor, IP, MAC, slot): new (a device never seen before; a new\n"
    "private MAC linked to a known device is not new), online, offline, renamed, blocked, allowed,\n"
    "removed (its slot freed; the history stays), forgotten, linked (a MAC joined a device), merged\n"
    "and split. The history service (kivhistory) writes them; without it there are none.";

constexpr const char *kHistoryDeviceHelp = "the device: one of its MACs, the slot it holds now, or #ID";

constexpr const char *kHistoryHelp =
    "The history keeps a device when its slot is freed (by removal or the collection), and one device\n"
    "for the rotating private MACs of one phone or laptop. For one device it prints its first and\n"
    "last seen times, its last change of state, its MACs with their seen times (newest first) and its\n"
    "online sessions (newest first). Times are local.";

constexpr const char *kListAllHelp =
    "--all lists the devices the history keeps that hold no slot now after the table (\"seen\n"
    "before, no slot now\"), with their id, newest MAC, last IP and last seen time; they count as\n"
    "offline for --state.";

struct Custom {
    const char *name;
    CustomValue what;
    const char *help;
};
const Custom kCustoms[] = {
    {"name", CustomValue::name, "the managing client's custom name (at most 63 bytes of UTF-8, no control characters)"},
    {"type", CustomValue::type, "the managing client's custom type (at most 31 bytes)"},
    {"model", CustomValue::model, "the managing client's custom model (at most 31 bytes)"},
    {"brand", CustomValue::brand, "the managing client's custom brand (at most 31 bytes)"},
};

constexpr const char *kDeviceHelp = "the device: its MAC or its slot number";

struct CommandLine {
    CLI::App app{kDescription, "kivctl"};
    Options options;
    int verbosity = 0;
    std::string store;
    // Filled by the callback of the chosen command during the parse and called by main afterwards.
    std::function<void()> action;

    // What the commands were given.
    std::string state = "all", which, other, field, value, acl_value, upgrade_value;
    bool all = false;
    // Shared by `set`, the custom values, `block` and `allow`. Each kind of report carries its own
    // producer.
    int32_t producer = 0;
    std::vector<std::string> devices;
    SignatureReport sig;
    DetailReport det;
    ConnectionReport con;
    // The device as typed, which may be a slot number; this is why --mac does not write straight
    // into a report's `mac`.
    std::string report_device;
    WatchOptions watch;

    CommandLine() {
        app.require_subcommand(1);
        app.fallthrough();
        app.set_version_flag("--version", version_text());
        app.add_flag("-v,--verbose", verbosity, "show the library's log lines on stderr (-v errors, -vvv all)");
        app.add_flag("-q,--quiet", options.quiet, "changing commands print nothing when they succeed");
        app.add_option("--store", store, "the store directory (default: $Q7_STORE_DIR, else /var/lib/q7store)")
            ->check(kivcli::names_a_directory());
        add_reads();
        add_reports();
        add_changes();
        add_history_changes();
        add_flags();
        add_tools();
        add_schedule_commands(app, options, action);
        // Set after the commands, which would inherit them.
        app.set_help_all_flag("--help-all", "every command's help");
        app.footer("Reading commands never create a store: a missing one is refused (q7ctl init creates one).\n"
                   "Only `report signature` and `demo` start a new store, as a producer's first report does.");
    }

    // The parser owns the subcommand; the pointer is good for as long as `app` lives.
    CLI::App *command(const std::string &name, const std::string &description) {
        return app.add_subcommand(name, description);
    }
    // The callback runs inside the parse, so it only stores the work. The command itself starts
    // later, when main has set the log level and the store directory, and its errors reach the
    // handlers meant for them. `report` stores nothing itself; only its three kinds do.
    void then(CLI::App *sub, std::function<void()> run) {
        sub->callback([this, run] { action = run; });
    }
    // All commands bind --json to the same flag, so a command's code looks in one place whichever
    // one was given.
    void json_option(CLI::App *sub, const std::string &what) { sub->add_flag("--json", options.json, what); }
    // Takes the target by reference because the reports and the other commands keep their producer
    // in different members. The default shown in the help is the value the variable holds at this
    // moment.
    static void producer_option(CLI::App *sub, int32_t &producer_id) {
        sub->add_option("--producer", producer_id, "producer id (0, 10, ... 100)")->capture_default_str();
    }
    // The optional stays without a value when the option is not given, which is how a report tells
    // a text left out from one that was reported.
    static void given(CLI::App *sub, const std::string &name, Given &value, const std::string &help) {
        sub->add_option(name, value, help);
    }

    void add_reads() {
        auto *list = command("list", "one row per device in use, by slot");
        list->add_option("--state", state,
                         "which devices, in any letter case (a stored up or down counts as UP or DOWN)")
            ->transform(CLI::IsMember({"all", "up", "down", "offline"}, CLI::ignore_case))
            ->capture_default_str();
        list->add_flag("--all", all, "the devices the history keeps that have no slot now too, listed after the table");
        json_option(list,
                    "an array of device views: {slot, mac, ip, state, online, access, display_name, type, vendor, "
                    "is_private_mac, last_update, then the record's fields and producer_id}; with --all each "
                    "view adds {device_id, first_seen, last_seen, macs, mac_slots: {MAC: the slot it holds now or "
                    "null}}, and a device with no slot is {slot: null, mac, ip, state: \"none\", online: false, "
                    "access: null, display_name, type, vendor, is_private_mac, last_update: its last seen, label, "
                    "device_id, first_seen, last_seen, macs, mac_slots}");
        list->footer(kListAllHelp);
        then(list, [this] { all ? list_all_devices(options, state) : list_devices(options, state); });

        auto *show = command("show", "every field of one device's record");
        show->add_option("DEVICE", which, kDeviceHelp)->required();
        json_option(show, "the device view (as list --json prints it)");
        then(show, [this] { show_device(options, which); });

        auto *h = command("history", "what the history keeps of a device, or of every device");
        h->add_option("DEVICE", which, kHistoryDeviceHelp + std::string("; left out: every device"));
        json_option(h,
                    "one device (or an array of every device): {id, first_seen, last_seen, last_change, online, "
                    "private, label, type, vendor, ip, iface, slot, macs, sessions, blocked, then keys added "
                    "later}; times in seconds since the epoch; slot null when none; macs newest first, each "
                    "with mac, first_seen, last_seen; sessions newest first, each with start, end (null while "
                    "open), ips, iface");
        h->footer(kHistoryHelp);
        then(h, [this] { history(options, which); });

        auto *counts = command("summary", "counts by state and a picture of the 256 slots");
        json_option(counts, "{in_use, up, down, unknown, free, slots: the 256 slots' states}");
        then(counts, [this] { summary(options); });
    }

    // One text for the three kinds, whose JSON output has the same shape.
    static constexpr const char *kReportJson = "{mac, slot, report: signature|detail|connection}";

    void add_reports() {
        auto *reports = command("report", "a producer's update: signature, detail or connection");
        // A second level of choice: "kivctl report" alone fails in the parser, and main answers
        // with the three kinds.
        reports->require_subcommand(1);
        // Added only to the options where leaving the text out is what keeps the stored value; the
        // others explain their own rule for an empty text.
        const std::string kept = " (left out: the device's stored value is sent back)";

        auto *s = reports->add_subcommand("signature", "what the device announced: gives a new device its slot");
        // Required, like --ip and --state, so the parser itself refuses a line without them and
        // the action does not run.
        s->add_option("--mac", report_device, "the device's MAC, or the slot of a known device")->required();
        s->add_option("--ip", sig.ip, "its IPv4 address")->required();
        s->add_option("--state", sig.state, "UP, DOWN or unknown (up and down are sent as UP and DOWN)")->required();
        given(s, "--hua", sig.hua, "HUA text (empty keeps the stored one)");
        given(s, "--dhcp-hostname", sig.dhcp_hostname, "DHCP host name (empty keeps the stored one)");
        given(s, "--dhcp-vendor", sig.dhcp_vendor, "DHCP vendor class (empty keeps the stored one)");
        given(s, "--dhcp-options", sig.dhcp_options, "DHCP options (empty keeps the stored one)");
        given(s, "--interface", sig.interface, "connection interface" + kept);
        given(s, "--category", sig.category, "device category" + kept);
        producer_option(s, sig.producer);
        json_option(s, kReportJson);
        // One helper serves all three kinds: it is given the filled report, the function that
        // sends it and the name of the kind. The report and its function must belong together.
        then(s, [this] { report(options, report_device, sig, report_signature, "signature"); });

        auto *d = reports->add_subcommand("detail", "what recognition found; derives the display type and name");
        d->add_option("--mac", report_device, kDeviceHelp)->required();
        given(d, "--vendor", det.vendor, "MAC vendor" + kept);
        given(d, "--model", det.model, "model" + kept);
        given(d, "--os", det.os, "operating system" + kept);
        given(d, "--brand", det.brand, "brand" + kept);
        given(d, "--type", det.type, "device type from recognition (a Fing type, e.g. MOBILE)" + kept);
        producer_option(d, det.producer);
        json_option(d, kReportJson);
        d->footer("The detail update writes every field: kivctl sends the stored value of each one left out,\n"
                  "so a report never blanks what another producer reported. An empty value (\"\") clears a field.");
        then(d, [this] { report(options, report_device, det, report_detail, "detail"); });

        auto *c = reports->add_subcommand("connection", "how the device is connected");
        c->add_option("--mac", report_device, kDeviceHelp)->required();
        given(c, "--ssid", con.ssid, "network name" + kept);
        given(c, "--ap-mac", con.ap_mac, "access point MAC (left out or empty: the stored one stays)");
        given(c, "--link-rate", con.link_rate, "link rate" + kept);
        given(c, "--download", con.download, "download bandwidth" + kept);
        given(c, "--upload", con.upload, "upload bandwidth" + kept);
        given(c, "--signal", con.signal, "signal strength" + kept);
        producer_option(c, con.producer);
        json_option(c, kReportJson);
        c->footer("The connection update writes every field: kivctl sends the stored value of each one left\n"
                  "out, so a report never blanks what another producer reported.");
        then(c, [this] { report(options, report_device, con, report_connection, "connection"); });
    }

    void add_changes() {
        // The list is built from table_fields(), so the help follows the table when a field is
        // added there.
        std::string fields = "Fields (code, store field name):\n";
        for (const auto &f : table_fields()) {
            // The longest name in the table, DeviceConnectionInterface, has 25 letters and makes a
            // line of 32 characters with its newline. std::snprintf would cut a longer line and
            // not write past the end.
            char line[64];
            std::snprintf(line, sizeof line, "  %2u  %s\n", f.code, f.name);
            fields += line;
        }
        fields += "Code 3 writes DeviceHostname and DisplayNameDPI as well. Devicestate up/down are sent as UP/DOWN.";
        auto *set = command("set", "one field of a known device (the table field update)");
        set->add_option("DEVICE", which, kDeviceHelp)->required();
        set->add_option("FIELD", field, "field code or store field name (any letter case)")->required();
        set->add_option("VALUE", value, "the new value")->required();
        producer_option(set, producer);
        json_option(set, "{mac, slot, field: its store name, value}");
        set->footer(fields);
        then(set, [this] { set_field(options, which, field, value, producer); });

        // Name, type, model and brand differ only in their row of kCustoms, so one loop makes all
        // four. `c` refers to the row itself, which outlives the loop, so the lambda may hold it
        // by reference.
        for (const auto &c : kCustoms) {
            auto *sub = command(c.name, c.help);
            sub->add_option("DEVICE", which, kDeviceHelp)->required();
            sub->add_option("VALUE", value, "the value; empty clears it")->required();
            producer_option(sub, producer);
            json_option(sub, "{mac, slot, custom: name|type|model|brand, value}");
            then(sub, [this, &c] { custom_value(options, c.what, c.name, which, value, producer); });
        }

        auto *remove = command("remove", "take an offline device off the list");
        remove->add_option("DEVICE", which, kDeviceHelp)->required();
        json_option(remove, "{mac, slot, removed: true}");
        then(remove, [this] { remove_device(options, which); });

        // Makes `block` first and then `allow`. The flag is captured by value, because the loop
        // variable is gone when the action runs.
        for (const bool block : {true, false}) {
            auto *sub = command(block ? "block" : "allow",
                                block ? "block devices (the pause list)" : "allow devices (the pause list)");
            // Bound to a vector, so one line can name several devices, MACs and slot numbers
            // mixed; at least one is required.
            sub->add_option("DEVICE", devices, "the devices: MACs or slot numbers")->required();
            producer_option(sub, producer);
            json_option(sub, "an array of {mac, slot: null when not in the table, result}, one per device");
            sub->footer("A device that is so already is left as it is (exit 0); a device not in the table is\n"
                        "named and makes the exit status 1, after the others are done.");
            then(sub, [this, block] { pause_list(options, devices, block, producer); });
        }
    }

    void add_history_changes() {
        auto *f = command("forget", "forget a device: its history goes, and it comes back as new");
        f->add_option("DEVICE", which, kHistoryDeviceHelp)->required();
        json_option(f, "{device_id, macs, forgotten: true}");
        f->footer(
            "Its slot, if it holds one, stays: `remove` frees that. A forgotten device seen again is a\n"
            "\"new\" event, with a new id.");
        then(f, [this] { forget_device(options, which); });

        auto *m = command("merge", "make two devices of the history one (the MACs of one phone)");
        m->add_option("KEEP", which, "the device that stays (one of its MACs, the slot it holds now, or #ID)")
            ->required();
        m->add_option("OTHER", other, "the device merged into it, which goes (named the same ways)")->required();
        json_option(m, "{device_id: KEEP's id, merged: OTHER's id, macs: the device's MACs now}");
        then(m, [this] { merge_devices(options, which, other); });

        auto *s = command("split", "take a MAC off a device of the history: it becomes a device of its own");
        s->add_option("DEVICE", which, kHistoryDeviceHelp)->required();
        s->add_option("MAC", other, "the MAC to take off (one of the device's MACs)")->required();
        json_option(s, "{device_id, mac, new_device_id}");
        s->footer("A MAC split off is never linked to that device again on its own evidence; `merge` can.");
        then(s, [this] { split_device(options, which, other); });
    }

    void add_flags() {
        auto *acl_command = command("acl", "show or switch access control");
        acl_command->add_option("STATE", acl_value, "on or off (any letter case); left out: show it")
            ->transform(CLI::IsMember({"on", "off"}, CLI::ignore_case));
        json_option(acl_command, "{acl: true|false}");
        then(acl_command, [this] { acl(options, acl_value); });

        auto *upgrade = command("upgrade-status", "show or set the table upgrade status");
        upgrade->add_option("STATUS", upgrade_value, "0 or 1; left out: show it")->check(CLI::IsMember({"0", "1"}));
        json_option(upgrade, "{upgrade_status: 0|1}");
        then(upgrade, [this] { upgrade_status(options, upgrade_value); });

        auto *refresh_command = command("refresh", "request a forced weekly refresh");
        json_option(refresh_command, "{refresh: \"requested\"}");
        then(refresh_command, [this] { refresh(options); });
    }

    void add_tools() {
        auto *types_command = command("types", "the device type catalogue: Fing type to Zentora type");
        json_option(types_command, "an array of {row, fing_type, type_id, type_name}");
        then(types_command, [this] { types(options); });

        auto *w = command("watch", "print every change of the store as it is committed");
        w->add_option("--count", watch.count, "stop after N changes (for scripts)")->check(CLI::Range(0, 1000000));
        w->add_option("--duration", watch.duration_ms, "stop after MS milliseconds (for scripts)")
            ->check(CLI::Range(0, 86400000));
        w->add_flag("--events", watch.events, "the household's events (new device, online, offline, ...) instead");
        json_option(w,
                    "one {seq, time_us, kind, slot, mac, table, field, old, new, lost} per change and line; "
                    "with --events one {seq, time, kind, device, label, type, vendor, ip, mac, slot} per event");
        w->footer(std::string(kWatchHelp) + "\n\n" + kWatchEventsHelp);
        then(w, [this] { run_watch(options, watch); });

        auto *demo = command("demo", "fill the store with a small home network, then list and summarise it");
        json_option(demo, "the demo network's device views (as list --json prints them)");
        then(demo, [this] { run_demo(options); });
    }
};

// Writes to stderr, so stdout carries nothing but a command's own output, which matters to a
// script that reads the JSON. `command` must be a key of kUsage, because at() throws for any other
// text; main makes sure of that first.
int fail_usage(const std::string &command, const std::string &text) {
    std::cerr << "kivctl: " << text << '\n' << "usage: " << kUsage.at(command) << '\n';
    return kExitUsage;
}

// For failures that are no fault of the command line, so no usage line follows. Like fail_usage()
// it returns the status, for main to hand on.
int fail(const std::string &text) {
    std::cerr << "kivctl: " << text << '\n';
    return kExitFailed;
}

}  // namespace
}  // namespace kivctl

int main(int argc, char **argv) {
    using namespace kivctl;
    const std::string command = command_named(argc, argv);
    if (!kUsage.count(command)) return fail_usage("", "unknown command \"" + printable(command) + "\"");
    CommandLine cli;
    if (argc == 2 && std::string_view(argv[1]) == "--help-man") {
        std::cout << kivcli::manual_text(cli.app) << std::flush;
        return 0;
    }
    try {
        cli.app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return cli.app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return cli.app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return cli.app.exit(e);
    } catch (const CLI::ParseError &e) {
        const bool no_command = std::string_view(e.what()).find("subcommand is required") != std::string_view::npos;
        if (no_command && command.empty()) return fail_usage(command, "a command is required");
        if (no_command && command == "schedule")
            return fail_usage(command, "schedule needs one of: add, list, remove, bonus");
        if (no_command) return fail_usage(command, "report needs one of: signature, detail, connection");
        return fail_usage(command, e.what());
    }
    cli.options.log_level = log_level_for(cli.verbosity);
    if (!cli.store.empty()) setenv("Q7_STORE_DIR", cli.store.c_str(), 1);
    try {
        cli.action();
        std::cout.flush();
        if (std::cout) return 0;
        return fail("cannot write the output");
    } catch (const UsageError &e) {
        return fail_usage(command, e.text);
    } catch (const CallFailed &e) {
        return fail(e.call + " returned " + std::to_string(e.status) + ": " + e.meaning);
    } catch (const Refused &e) {
        return fail(e.text);
    }
}
