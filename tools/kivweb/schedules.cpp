// The page's time rules: the same rows kivctl schedule writes (kivtools/schedule_store.h),
// which kivguard applies. Each answer is {"ok", "message"} and the rule or the rules.
#include <algorithm>
#include <ctime>

#include "kivtools/device_view.h"
#include "kivtools/producer.h"
#include "kivtools/schedule.h"
#include "kivtools/schedule_store.h"
#include "kivweb.h"
#include "q7lib.h"

namespace kivweb {
namespace {

namespace schedule = kivtools::schedule;

int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

// The rules' own handle on the store; null when it cannot be opened.
q7_handle *rules_store() {
    // Opened at the first call and kept for the life of the process, a null result included.
    // Callers hold library_lock() while they use the handle.
    static q7_handle *store = q7_init_ex(Q7_OPEN_EXISTING);
    return store;
}

Reply refused(int http, const std::string &message) { return {http, {{"ok", false}, {"message", message}}}; }

// The rule is rendered for the present moment. The caller picks the success status: 201 for a new
// rule, 200 for a changed one.
Reply rule_reply(int http, const schedule::Rule &rule) {
    return {http, {{"ok", true}, {"message", "done"}, {"rule", schedule::to_json(rule, now())}}};
}

std::string text_of(const json &body, const char *key) {
    // A missing key and a value of another type both give an empty text, which the caller's own
    // checks then judge. contains must come first, because reading an absent key of a const object
    // is undefined.
    return body.contains(key) && body[key].is_string() ? body[key].get<std::string>() : "";
}

// Devices of the list only: a rule for a MAC the list does not hold would block nothing.
std::string check_devices(const json &body, std::vector<std::string> &devices) {
    // Appends the normalised MACs to `devices` and returns an empty text, or returns the first
    // problem found. After a problem `devices` may be partly filled, so the caller must drop it.
    // Call with the library lock held.
    if (!body.contains("devices") || !body["devices"].is_array()) return "give \"devices\": [MAC, ...]";
    for (const json &item : body["devices"]) {
        if (!item.is_string()) return "each device is a MAC text";
        const std::string mac = kivtools::normal_mac(item.get<std::string>());
        if (mac.empty()) return "\"" + item.get<std::string>() + "\" is not a MAC";
        if (kivtools::slot_of(mac) < 0) return mac + ": no such device (not in the table)";
        // Compared after normalising, so two spellings of one MAC are stored once, in the order
        // first given.
        if (std::find(devices.begin(), devices.end(), mac) == devices.end()) devices.push_back(mac);
    }
    return "";
}

}  // namespace

Reply schedule_list() {
    std::lock_guard lock(library_lock());
    std::vector<schedule::Rule> rules;
    if (!rules_store()) return refused(503, "the store cannot be opened");
    if (const std::string problem = schedule::read_rules(rules_store(), rules); !problem.empty())
        return refused(500, problem);
    json list = json::array();
    // One time for the whole list, so that the rules are all described as of the same moment.
    const int64_t t = now();
    for (const schedule::Rule &rule : rules) {
        json item = schedule::to_json(rule, t);
        json orphans = json::array();
        // A device can leave the table after its rule was stored. The rule still names it, and the
        // page learns of it through this list.
        for (const std::string &mac : rule.devices)
            if (kivtools::slot_of(mac) < 0) orphans.push_back(mac);
        item["not_in_list"] = orphans;
        list.push_back(item);
    }
    return {200, {{"ok", true}, {"rules", list}}};
}

Reply add_schedule(const json &body) {
    schedule::Rule rule;
    rule.name = text_of(body, "name");
    std::string problem = schedule::check_name(rule.name);
    // Each check runs only while no problem is known, so the answer names the first one: name,
    // then windows, then days. Absent days count as "daily".
    if (problem.empty()) problem = schedule::parse_windows(text_of(body, "windows"), rule.windows);
    const std::string days = text_of(body, "days");
    if (problem.empty()) problem = schedule::parse_days(days.empty() ? "daily" : days, rule.days);
    if (!problem.empty()) return refused(400, problem);
    // The text checks above need no store, so a malformed request is refused without waiting for
    // the lock.
    std::lock_guard lock(library_lock());
    if (!rules_store()) return refused(503, "the store cannot be opened");
    // From here the order decides the status: a bad device list is the sender's error (400), while
    // a refusal by store_rule is a conflict with what is stored (409).
    if (problem = check_devices(body, rule.devices); !problem.empty()) return refused(400, problem);
    if (problem = schedule::store_rule(rules_store(), rule); !problem.empty()) return refused(409, problem);
    return rule_reply(201, rule);
}

Reply remove_schedule(const std::string &name) {
    std::lock_guard lock(library_lock());
    std::vector<schedule::Rule> rules;
    if (!rules_store()) return refused(503, "the store cannot be opened");
    if (const std::string problem = schedule::read_rules(rules_store(), rules); !problem.empty())
        return refused(500, problem);
    // `rule` points into `rules`, so the vector must stay unchanged until the row has been
    // removed. The lock is held from reading to removing, so no other request that takes it can
    // come in between.
    const schedule::Rule *rule = schedule::rule_named(rules, name);
    if (!rule) return refused(404, "no rule named \"" + name + "\"");
    if (const std::string problem = schedule::remove_rule(rules_store(), rule->row); !problem.empty())
        return refused(500, problem);
    return {200, {{"ok", true}, {"message", "done"}, {"name", name}}};
}

Reply pause_device(const std::string &mac, const json &body) {
    const int64_t t = now();
    int64_t until = 0;
    // "minutes" wins when both keys are given. A value that is not a whole number, such as 30.5,
    // is passed over as if absent, and "until" is tried next.
    if (body.contains("minutes") && body["minutes"].is_number_integer()) {
        const int64_t minutes = body["minutes"].get<int64_t>();
        // The range, up to seven days, is tested before the multiplication, so the sum stays
        // small: 30 minutes gives t + 1800.
        if (minutes < 1 || minutes > 7 * 24 * 60) return refused(400, "minutes: 1 to 10080");
        until = t + minutes * 60;
    } else if (body.contains("until") && body["until"].is_string()) {
        int minute_of_day = 0;
        if (const std::string problem = schedule::parse_clock(body["until"].get<std::string>(), minute_of_day);
            !problem.empty())
            return refused(400, problem);
        until = schedule::next_local_time(t, minute_of_day);
    } else {
        return refused(400, "give {\"minutes\": 30} or {\"until\": \"18:00\"}");
    }
    std::lock_guard lock(library_lock());
    if (!rules_store()) return refused(503, "the store cannot be opened");
    if (kivtools::slot_of(mac) < 0) return refused(404, mac + ": no such device (not in the table)");
    schedule::Rule rule;
    if (const std::string problem = schedule::store_pause(rules_store(), mac, until, rule); !problem.empty())
        return refused(409, problem);
    return rule_reply(200, rule);
}

Reply give_bonus(const std::string &name, const json &body) {
    int64_t seconds = 0;
    // Without the key, seconds stays 0, which asks for a bonus to the window's end; 15 minutes
    // gives 900. A key that is present but unusable is refused, not treated as absent.
    if (body.contains("minutes")) {
        if (!body["minutes"].is_number_integer() || body["minutes"].get<int64_t>() < 1)
            return refused(400, "minutes: a whole number from 1");
        seconds = body["minutes"].get<int64_t>() * 60;
    }
    std::lock_guard lock(library_lock());
    if (!rules_store()) return refused(503, "the store cannot be opened");
    schedule::Rule rule;
    if (const std::string problem = schedule::store_bonus(rules_store(), name, now(), seconds, rule); !problem.empty())
        return refused(409, problem);
    return rule_reply(200, rule);
}

void release_hold(const std::string &mac) {
    // Takes no lock itself: the caller already holds it, and a std::mutex must not be locked twice
    // by one thread. With no store or no slot for the MAC it does nothing.
    const int32_t slot = kivtools::slot_of(mac);
    if (rules_store() && slot >= 0) schedule::clear_hold(rules_store(), slot);
}

}  // namespace kivweb
