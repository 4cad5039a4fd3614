// The rules in the store, beside the device list's own tables (the project's own addition):
//   "KivScheduleInfo" row 0  "Version"  the format of the two tables below; this is 1.
//                            A program refuses rules of a newer format than its own.
//   "KivSchedule" rows 0-63  one rule a row; "Kind" "none" marks a free row.
//       "Kind"       enum   none | window | pause
//       "Name"       text   the owner's name, unique, at most 32 bytes
//       "Devices"    text   the devices' MACs, upper case, comma-separated (at most 14)
//       "Days"       uint   window: the days a window starts on, bit 0 Monday ... bit 6 Sunday
//       "Windows"    text   window: "22:00-07:00,12:00-13:00" (local time)
//       "Until"      uint   pause: blocks until this time, seconds since the epoch
//       "BonusUntil" uint   window: bonus time, blocks nothing until this time
//   "KivGuardHold" rows 0-255 (the device's slot)  "DeviceMAC": the device kivguard blocked
//       for a rule (the hold); all zero: none. A hold whose MAC is not the slot's device
//       any more is no hold.
// A rule is written with "Kind" last and removed with "Kind" first, so a reader never
// takes a half-written row for a rule.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kivtools/device_view.h"
#include "kivtools/schedule.h"
#include "q7lib.h"

namespace kivtools::schedule {

inline constexpr int kRuleRows = 64;
inline constexpr uint32_t kFormatVersion = 1;
inline constexpr size_t kMaxDevices = 14;

// Each returns "" when done, else what went wrong (the store's reason included).

// Every rule in the store, by row.
std::string read_rules(q7_handle *store, std::vector<Rule> &rules);
// Writes `rule` into its row, or into the lowest free row when rule.row is -1 (and sets
// rule.row). Refused: a name another rule has, no devices, too many, no free row.
std::string store_rule(q7_handle *store, Rule &rule);
std::string remove_rule(q7_handle *store, int row);
// The device's pause ("pause MAC", one per device): made, or replaced, to block `mac`
// until `until`. `rule` is what was stored.
std::string store_pause(q7_handle *store, const std::string &mac, int64_t until, Rule &rule);
// Bonus time for the rule named `name`: the window that holds `now` is lifted to its end,
// or for `seconds` when that ends sooner (0: to its end). `rule` is what was stored.
std::string store_bonus(q7_handle *store, std::string_view name, int64_t now, int64_t seconds, Rule &rule);
// The rule named `name` (exact), or nullptr.
const Rule *rule_named(const std::vector<Rule> &rules, std::string_view name);

// A rule as kivctl --json and kivweb's API give it, at `now`:
//   {"name", "kind": "window"|"pause", "devices": [MAC...], "days": "mon-fri"|null,
//    "windows": "22:00-07:00"|null, "until": seconds|null, "bonus_until": seconds|null,
//    "blocking": true|false}
json to_json(const Rule &rule, int64_t now);

// The hold of the device in `slot`: true when kivguard blocked `mac` for a rule.
bool is_held(q7_handle *store, int32_t slot, const std::string &mac);
// Q7 status of the write.
int set_hold(q7_handle *store, int32_t slot, const std::string &mac);
int clear_hold(q7_handle *store, int32_t slot);

}  // namespace kivtools::schedule
