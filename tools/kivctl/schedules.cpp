// kivctl's time rules. The rules are stored beside the device list (kivtools/schedule_store.h);
// kivguard applies them. Input text is checked before the store is opened (exit 2 with
// the exact problem); unknown devices and names are refused (exit 1).
#include "schedules.h"

#include <algorithm>
#include <ctime>
#include <iostream>

#include "commands.h"
#include "kivtools/schedule.h"
#include "kivtools/schedule_store.h"

namespace kivctl {
namespace {

namespace schedule = kivtools::schedule;

int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

void check(const std::string &problem) {
    if (!problem.empty()) usage_error(problem);
}

void print_change(const Options &o, const std::string &text, const json &value) {
    if (o.json) return print_json(value);
    if (!o.quiet) std::cout << text << '\n';
}

std::vector<schedule::Rule> stored_rules(q7_handle *store) {
    std::vector<schedule::Rule> rules;
    if (const std::string problem = schedule::read_rules(store, rules); !problem.empty()) refuse(problem);
    return rules;
}

const schedule::Rule &named(const std::vector<schedule::Rule> &rules, const std::string &name) {
    const schedule::Rule *rule = schedule::rule_named(rules, name);
    if (!rule) refuse("no rule named \"" + printable(name) + "\" (kivctl schedule list shows them)");
    return *rule;
}

void save(q7_handle *store, schedule::Rule &rule) {
    if (const std::string problem = schedule::store_rule(store, rule); !problem.empty()) refuse(problem);
}

std::string time_text(int64_t t) { return local_time_of(std::to_string(t)); }

// What the rule does at `t`, in words.
std::string state_text(const schedule::Rule &rule, int64_t t) {
    if (schedule::blocks(rule, t)) return "blocking";
    if (rule.kind == schedule::Kind::window && rule.bonus_until > t && schedule::in_window(rule, t))
        return "bonus until " + time_text(rule.bonus_until);
    return rule.kind == schedule::Kind::pause ? "ended" : "idle";
}

struct Add {
    std::string name, windows_text, days_text = "daily";
    std::vector<std::string> devices;
};

void add_rule(const Options &o, const Add &a) {
    schedule::Rule rule;
    rule.name = a.name;
    check(schedule::check_name(rule.name));
    check(schedule::parse_windows(a.windows_text, rule.windows));
    check(schedule::parse_days(a.days_text, rule.days));
    std::vector<DeviceArg> devices;
    for (const std::string &text : a.devices) devices.push_back(device_arg(text));
    Library library(o.log_level, StoreUse::existing);
    for (const DeviceArg &d : devices) {
        const std::string mac = mac_of(d);
        if (slot_of(mac) < 0) refuse(mac + ": no such device (not in the table)");
        if (std::find(rule.devices.begin(), rule.devices.end(), mac) == rule.devices.end()) rule.devices.push_back(mac);
    }
    save(library.store(), rule);
    print_change(o, "rule \"" + rule.name + "\" added: " + schedule::format_days(rule.days) + " " +
                        schedule::format_windows(rule.windows),
                 schedule::to_json(rule, now()));
}

void list_rules(const Options &o) {
    Library library(o.log_level, StoreUse::existing);
    const int64_t t = now();
    const std::vector<schedule::Rule> rules = stored_rules(library.store());
    if (o.json) {
        json array = json::array();
        for (const schedule::Rule &rule : rules) {
            json item = schedule::to_json(rule, t);
            // Devices that left the list: their rule holds nothing until they come back.
            json orphans = json::array();
            for (const std::string &mac : rule.devices)
                if (slot_of(mac) < 0) orphans.push_back(mac);
            item["not_in_list"] = orphans;
            array.push_back(item);
        }
        return print_json(array);
    }
    Table table({"NAME", "KIND", "DEVICES", "DAYS", "WINDOWS", "NOW"});
    for (const schedule::Rule &rule : rules) {
        std::string devices;
        for (const std::string &mac : rule.devices)
            devices += (devices.empty() ? "" : ",") + mac + (slot_of(mac) < 0 ? " (not in the list)" : "");
        const bool window = rule.kind == schedule::Kind::window;
        table.add({printable(rule.name), window ? "window" : "pause", devices,
                   window ? schedule::format_days(rule.days) : "-",
                   window ? schedule::format_windows(rule.windows) : "until " + time_text(rule.until),
                   state_text(rule, t)});
    }
    table.print(std::cout);
}

void remove_named(const Options &o, const std::string &name) {
    Library library(o.log_level, StoreUse::existing);
    const std::vector<schedule::Rule> rules = stored_rules(library.store());
    const schedule::Rule &rule = named(rules, name);
    if (const std::string problem = schedule::remove_rule(library.store(), rule.row); !problem.empty())
        refuse(problem);
    print_change(o, "rule \"" + rule.name + "\" removed", {{"name", rule.name}, {"removed", true}});
}

// Bonus time: the window that holds now is lifted to its end, or for `duration_text`.
void give_bonus(const Options &o, const std::string &name, const std::string &duration_text) {
    int64_t seconds = 0;
    if (!duration_text.empty()) check(schedule::parse_duration(duration_text, seconds));
    Library library(o.log_level, StoreUse::existing);
    const std::vector<schedule::Rule> rules = stored_rules(library.store());
    named(rules, name);  // an unknown name is refused with the hint
    schedule::Rule rule;
    const int64_t t = now();
    if (const std::string problem = schedule::store_bonus(library.store(), name, t, seconds, rule); !problem.empty())
        refuse(printable(problem));
    print_change(o, "rule \"" + rule.name + "\" lifted until " + time_text(rule.bonus_until),
                 schedule::to_json(rule, t));
}

struct Pause {
    std::string device, for_text, until_text;
};

void pause_device(const Options &o, const Pause &p) {
    const DeviceArg device = device_arg(p.device);
    int64_t seconds = 0;
    int minutes = 0;
    if (p.for_text.empty() && p.until_text.empty()) usage_error("pause needs --for or --until");
    if (!p.for_text.empty()) check(schedule::parse_duration(p.for_text, seconds));
    else check(schedule::parse_clock(p.until_text, minutes));
    Library library(o.log_level, StoreUse::existing);
    const std::string mac = mac_of(device);
    if (slot_of(mac) < 0) refuse(mac + ": no such device (not in the table)");
    const int64_t t = now();
    const int64_t until = p.for_text.empty() ? schedule::next_local_time(t, minutes) : t + seconds;
    schedule::Rule rule;
    if (const std::string problem = schedule::store_pause(library.store(), mac, until, rule); !problem.empty())
        refuse(problem);
    print_change(o, mac + " paused until " + time_text(rule.until) + " (kivguard blocks it)",
                 schedule::to_json(rule, t));
}

}  // namespace

void add_schedule_commands(CLI::App &app, Options &options, std::function<void()> &action) {
    // What the commands were given: kivctl parses one command line per process.
    static Add add;
    static std::string name, duration;
    static Pause pause;
    const auto json_flag = [&options](CLI::App *sub, const std::string &what) {
        sub->add_flag("--json", options.json, what);
    };
    auto *rules = app.add_subcommand("schedule", "time rules per device, which kivguard applies");
    rules->require_subcommand(1);
    rules->footer("A rule blocks its devices inside its windows (local time; 22:00-07:00 runs across midnight,\n"
                  "days name the day a window starts). Several rules for a device mean their union. A device\n"
                  "blocked by hand stays blocked when a window ends; one a rule blocked is allowed again.");

    auto *a = rules->add_subcommand("add", "a rule: windows on days, for one device or several");
    a->add_option("NAME", add.name, "the rule's name (at most 32 bytes)")->required();
    a->add_option("--device", add.devices, "a device: MAC or slot (repeat for a group)")->required();
    a->add_option("--windows", add.windows_text, "e.g. 22:00-07:00 or 07:00-08:00,18:00-19:30")->required();
    a->add_option("--days", add.days_text, "mon-fri, sat,sun, daily, weekdays, weekend")->capture_default_str();
    json_flag(a, "the rule: {name, kind, devices, days, windows, until, bonus_until, blocking}");
    a->callback([&options, &action] { action = [&options] { add_rule(options, add); }; });

    auto *l = rules->add_subcommand("list", "every rule, and what it does now");
    json_flag(l, "an array of rules, each with not_in_list: its devices that left the list");
    l->callback([&options, &action] { action = [&options] { list_rules(options); }; });

    auto *r = rules->add_subcommand("remove", "remove a rule (kivguard lifts what it blocked)");
    r->add_option("NAME", name, "the rule's name")->required();
    json_flag(r, "{name, removed: true}");
    r->callback([&options, &action] { action = [&options] { remove_named(options, name); }; });

    auto *b = rules->add_subcommand("bonus", "lift the window that holds now, once");
    b->add_option("NAME", name, "the rule's name")->required();
    b->add_option("--for", duration, "only this long (30m, 1h); left out: to the window's end");
    json_flag(b, "the rule");
    b->callback([&options, &action] { action = [&options] { give_bonus(options, name, duration); }; });

    auto *p = app.add_subcommand("pause", "block a device for a while; it lifts itself");
    p->add_option("DEVICE", pause.device, "the device: its MAC or its slot number")->required();
    auto *for_option = p->add_option("--for", pause.for_text, "how long: 30m, 2h, 1h30m");
    auto *until_option = p->add_option("--until", pause.until_text, "until this local time, HH:MM (next occurrence)");
    for_option->excludes(until_option);
    json_flag(p, "the pause rule: {name, kind: pause, devices, until, ...}");
    p->callback([&options, &action] { action = [&options] { pause_device(options, pause); }; });
}

}  // namespace kivctl
