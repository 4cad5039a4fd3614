// schedule_store: the rules' rows in the store and kivguard's holds.
#include "kivtools/schedule_store.h"

#include <algorithm>
#include <cstring>

#include "kivtools/device_view.h"

namespace kivtools::schedule {
namespace {

constexpr const char *kInfo = "KivScheduleInfo";
constexpr const char *kRules = "KivSchedule";
constexpr const char *kHolds = "KivGuardHold";

std::string failed(const char *what, int status) {
    const std::string reason = q7_last_error();
    return std::string(what) + ": " + (reason.empty() ? q7_error_string(status) : reason);
}

std::string text_field(q7_handle *store, int row, const char *field, int &status) {
    char buffer[260] = {};
    status = q7_get_ascii(store, kRules, row, field, buffer, sizeof buffer);
    if (status != Q7_OK) {
        std::memset(buffer, 0, sizeof buffer);
        status = q7_get_string(store, kRules, row, field, buffer, sizeof buffer);
    }
    buffer[sizeof buffer - 1] = '\0';
    return buffer;
}

std::vector<std::string> devices_of(const std::string &text) {
    std::vector<std::string> devices;
    for (size_t at = 0; at < text.size();) {
        const size_t comma = std::min(text.find(',', at), text.size());
        if (comma > at) devices.push_back(text.substr(at, comma - at));
        at = comma + 1;
    }
    return devices;
}

std::string joined(const std::vector<std::string> &devices) {
    std::string text;
    for (const std::string &mac : devices) text += (text.empty() ? "" : ",") + mac;
    return text;
}

std::string check_version(q7_handle *store) {
    uint32_t version = kFormatVersion;
    const int status = q7_get_uint(store, kInfo, 0, "Version", &version);
    if (status != Q7_OK) return failed("reading the rules' format", status);
    if (version > kFormatVersion)
        return "the store's rules are of format " + std::to_string(version) + ", newer than this program's " +
               std::to_string(kFormatVersion);
    return "";
}

// The row's rule; false for a free row. `problem` is set when a field cannot be read.
bool read_row(q7_handle *store, int row, Rule &rule, std::string &problem) {
    int status = Q7_OK;
    const std::string kind = text_field(store, row, "Kind", status);
    if (status != Q7_OK) {
        problem = failed("reading a rule", status);
        return false;
    }
    if (kind != "window" && kind != "pause") return false;
    rule = Rule{};
    rule.row = row;
    rule.kind = kind == "pause" ? Kind::pause : Kind::window;
    rule.name = text_field(store, row, "Name", status);
    rule.devices = devices_of(text_field(store, row, "Devices", status));
    uint32_t days = kEveryDay, until = 0, bonus = 0;
    q7_get_uint(store, kRules, row, "Days", &days);
    q7_get_uint(store, kRules, row, "Until", &until);
    q7_get_uint(store, kRules, row, "BonusUntil", &bonus);
    rule.days = static_cast<uint8_t>(days & kEveryDay);
    rule.until = until;
    rule.bonus_until = bonus;
    // A window text that does not parse (written by hand) blocks nothing.
    if (rule.kind == Kind::window) (void)parse_windows(text_field(store, row, "Windows", status), rule.windows);
    return true;
}

int free_row(const std::vector<Rule> &rules) {
    for (int row = 0; row < kRuleRows; ++row)
        if (std::none_of(rules.begin(), rules.end(), [row](const Rule &r) { return r.row == row; })) return row;
    return -1;
}

}  // namespace

std::string read_rules(q7_handle *store, std::vector<Rule> &rules) {
    if (std::string problem = check_version(store); !problem.empty()) return problem;
    std::vector<Rule> found;
    for (int row = 0; row < kRuleRows; ++row) {
        Rule rule;
        std::string problem;
        if (read_row(store, row, rule, problem)) found.push_back(std::move(rule));
        if (!problem.empty()) return problem;
    }
    rules = std::move(found);
    return "";
}

const Rule *rule_named(const std::vector<Rule> &rules, std::string_view name) {
    for (const Rule &rule : rules)
        if (rule.name == name) return &rule;
    return nullptr;
}

std::string store_rule(q7_handle *store, Rule &rule) {
    if (std::string problem = check_name(rule.name); !problem.empty()) return problem;
    if (rule.devices.empty()) return "a rule needs at least one device";
    if (rule.devices.size() > kMaxDevices)
        return std::to_string(rule.devices.size()) + " devices given; a rule has at most " +
               std::to_string(kMaxDevices);
    std::vector<Rule> rules;
    if (std::string problem = read_rules(store, rules); !problem.empty()) return problem;
    const Rule *same = rule_named(rules, rule.name);
    if (same && same->row != rule.row) return "a rule named \"" + rule.name + "\" exists already";
    const int row = rule.row >= 0 ? rule.row : free_row(rules);
    if (row < 0) return "no room for another rule (the store keeps " + std::to_string(kRuleRows) + ")";

    const std::string kind = rule.kind == Kind::pause ? "pause" : "window";
    int status = q7_set_enum(store, kRules, row, "Kind", "none");
    if (status == Q7_OK) status = q7_set_uint(store, kInfo, 0, "Version", kFormatVersion);
    if (status == Q7_OK) status = q7_set_string(store, kRules, row, "Name", rule.name.c_str());
    if (status == Q7_OK) status = q7_set_ascii(store, kRules, row, "Devices", joined(rule.devices).c_str());
    if (status == Q7_OK) status = q7_set_uint(store, kRules, row, "Days", rule.days);
    if (status == Q7_OK) status = q7_set_ascii(store, kRules, row, "Windows", format_windows(rule.windows).c_str());
    if (status == Q7_OK) status = q7_set_uint(store, kRules, row, "Until", static_cast<uint32_t>(rule.until));
    if (status == Q7_OK)
        status = q7_set_uint(store, kRules, row, "BonusUntil", static_cast<uint32_t>(rule.bonus_until));
    if (status == Q7_OK) status = q7_set_enum(store, kRules, row, "Kind", kind.c_str());
    if (status != Q7_OK) return failed("writing the rule", status);
    rule.row = row;
    return "";
}

std::string store_pause(q7_handle *store, const std::string &mac, int64_t until, Rule &rule) {
    std::vector<Rule> rules;
    if (std::string problem = read_rules(store, rules); !problem.empty()) return problem;
    Rule pause;
    pause.kind = Kind::pause;
    pause.name = "pause " + mac;
    pause.devices = {mac};
    pause.until = until;
    if (const Rule *old = rule_named(rules, pause.name)) pause.row = old->row;
    if (std::string problem = store_rule(store, pause); !problem.empty()) return problem;
    rule = pause;
    return "";
}

std::string store_bonus(q7_handle *store, std::string_view name, int64_t now, int64_t seconds, Rule &rule) {
    std::vector<Rule> rules;
    if (std::string problem = read_rules(store, rules); !problem.empty()) return problem;
    const Rule *found = rule_named(rules, name);
    if (!found) return "no rule named \"" + std::string(name) + "\"";
    Rule lifted = *found;
    const int64_t end = window_end(lifted, now);
    if (end == 0) return "rule \"" + lifted.name + "\" blocks nothing now: bonus time lifts a window that holds now";
    lifted.bonus_until = seconds > 0 ? std::min(end, now + seconds) : end;
    if (std::string problem = store_rule(store, lifted); !problem.empty()) return problem;
    rule = lifted;
    return "";
}

std::string remove_rule(q7_handle *store, int row) {
    const int status = q7_set_enum(store, kRules, row, "Kind", "none");
    return status == Q7_OK ? "" : failed("removing the rule", status);
}

json to_json(const Rule &rule, int64_t now) {
    const bool window = rule.kind == Kind::window;
    const auto time_or_null = [](int64_t t) { return t > 0 ? json(t) : json(nullptr); };
    return {{"name", rule.name},
            {"kind", window ? "window" : "pause"},
            {"devices", rule.devices},
            {"days", window ? json(format_days(rule.days)) : json(nullptr)},
            {"windows", window ? json(format_windows(rule.windows)) : json(nullptr)},
            {"until", window ? json(nullptr) : time_or_null(rule.until)},
            {"bonus_until", window && rule.bonus_until > now ? json(rule.bonus_until) : json(nullptr)},
            {"blocking", blocks(rule, now)}};
}

bool is_held(q7_handle *store, int32_t slot, const std::string &mac) {
    uint8_t held[6] = {}, wanted[6] = {};
    if (q7_get_mac(store, kHolds, slot, "DeviceMAC", held) != Q7_OK) return false;
    return parse_mac(mac, wanted) && std::memcmp(held, wanted, 6) == 0;
}

int set_hold(q7_handle *store, int32_t slot, const std::string &mac) {
    uint8_t bytes[6] = {};
    if (!parse_mac(mac, bytes)) return Q7_E_CONVERT;
    return q7_set_mac(store, kHolds, slot, "DeviceMAC", bytes);
}

int clear_hold(q7_handle *store, int32_t slot) {
    const uint8_t zero[6] = {};
    return q7_set_mac(store, kHolds, slot, "DeviceMAC", zero);
}

}  // namespace kivtools::schedule
