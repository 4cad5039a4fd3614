// Time rules per device: the rule model and its evaluation, with no store and no clock of
// its own (every answer is for the `now` it is given), so that kivguard, kivctl and the
// page agree on what a rule means.
//
// A rule names one device or several (a group, such as the children's devices) and is one
// of two kinds:
//   window  blocks its devices inside any of its windows, on the days it names. A window
//           is two times of the gateway's local day, "22:00-07:00"; an end at or before
//           its start runs across midnight into the next day, and the days name the day
//           a window starts on (a Friday 22:00-07:00 window blocks until Saturday 07:00).
//           Times are wall-clock times of the local zone (TZ), so a window is right across
//           a daylight-saving change: 22:00-07:00 ends at 07:00 local time on the night
//           the clocks go back, an hour later in real time. A start that the clocks skip
//           (02:30 on the night they go forward) starts the window when they land (03:00).
//           Bonus time lifts a window early, once: until `bonus_until` the rule blocks
//           nothing; after it the windows block again.
//   pause   blocks its devices until `until` ("for 30 minutes", "until 18:00") and then
//           lifts itself: past `until` it blocks nothing and may be removed.
// Overlapping windows, and several rules for one device, mean the union: a device is to be
// blocked when any rule blocks it.
//
// How a rule and a block by hand combine (kivguard applies it through the pause list):
//   - A rule that starts blocking blocks an allowed device and records that it did so
//     (the hold). When no rule blocks the device any more, the hold is lifted: the device
//     is allowed again, and only then.
//   - A block set by hand is never lifted by a rule: a device that was blocked when the
//     rule started carries no hold. Blocking by hand (kivctl block, the page) a device a
//     rule holds turns the hold into a block by hand: it stays when the window ends.
//   - Inside a window a rule keeps its devices blocked: allowing one by hand there lasts
//     until the next check. To let a device on inside a window, give bonus time.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kivtools::schedule {

// Days of the week as bits: bit 0 Monday ... bit 6 Sunday.
inline constexpr uint8_t kEveryDay = 0x7f;

// Minutes after local midnight: start 0 to 1439, end 0 to 1440 ("24:00").
struct Window {
    int start = 0;
    int end = 0;
    bool across_midnight() const { return end <= start; }
    bool operator==(const Window &) const = default;
};

enum class Kind { window, pause };

struct Rule {
    int row = -1;  // where the store keeps it; -1 not stored
    Kind kind = Kind::window;
    std::string name;                  // the owner's name for it, unique
    std::vector<std::string> devices;  // MAC texts, upper case
    uint8_t days = kEveryDay;          // window: the days a window starts on
    std::vector<Window> windows;       // window
    int64_t until = 0;                 // pause: blocks until this time (seconds since the epoch)
    int64_t bonus_until = 0;           // window: blocks nothing until this time
};

// ------------------------------------------------------------------ text forms
// Each parser returns "" and sets its result, or returns the exact problem and leaves the
// result as it was.

// "22:00-07:00" or several, comma-separated: "07:00-08:00,12:30-13:15". At most 10.
std::string parse_windows(std::string_view text, std::vector<Window> &windows);
// "mon-fri", "sat,sun", "mon,wed-fri", "daily", "weekdays", "weekend" (any letter case).
std::string parse_days(std::string_view text, uint8_t &days);
// "30m", "2h", "90s", "1h30m", a bare number of minutes; more than 0, at most 7 days.
std::string parse_duration(std::string_view text, int64_t &seconds);
// "HH:MM", 00:00 to 23:59 (and 24:00 when allow_24 is set), in minutes after midnight.
std::string parse_clock(std::string_view text, int &minutes, bool allow_24 = false);
// A rule's name: 1 to 32 bytes of printable ASCII, no leading or trailing space.
std::string check_name(std::string_view name);

std::string format_windows(const std::vector<Window> &windows);
// "mon-fri", "daily", "sat,sun", "mon,wed-fri".
std::string format_days(uint8_t days);
std::string format_clock(int minutes);

// ------------------------------------------------------------------ evaluation

// True when one of the rule's windows holds `now` (bonus time not looked at).
bool in_window(const Rule &rule, int64_t now);
// The end of the window occurrence that holds `now`: the time bonus time lifts the rule
// to. 0 when no window holds `now`. With overlapping windows, the latest end of those
// that hold `now`.
int64_t window_end(const Rule &rule, int64_t now);
// Whether the rule blocks its devices at `now`.
bool blocks(const Rule &rule, int64_t now);
// The devices any rule blocks at `now`.
std::set<std::string> blocked_devices(const std::vector<Rule> &rules, int64_t now);
// A pause that has lifted itself: nothing to keep.
bool expired(const Rule &rule, int64_t now);

// The first time after `now` at which the local clock shows `minutes` after midnight
// ("until 18:00"): today, or tomorrow when that time has passed. A time the clocks skip
// that day (02:30 when they go forward at 02:00) is read in the zone's standard time, as
// the C library's mktime does: an hour after the skipped time.
int64_t next_local_time(int64_t now, int minutes);

}  // namespace kivtools::schedule
