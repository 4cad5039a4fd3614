// schedule: the rule model's text forms and its evaluation at a given time.
#include "kivtools/schedule.h"

#include <algorithm>
#include <cctype>
#include <ctime>

namespace kivtools::schedule {
namespace {

constexpr size_t kMaxWindows = 10;
constexpr size_t kMaxNameBytes = 32;
constexpr int64_t kMaxDuration = 7 * 24 * 3600;
constexpr const char *kDayNames[7] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

std::string lower(std::string_view text) {
    std::string out(text);
    for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

// The pieces of `text` between commas.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (size_t at = 0;;) {
        const size_t next = text.find(separator, at);
        parts.push_back(trimmed(text.substr(at, next == std::string_view::npos ? next : next - at)));
        if (next == std::string_view::npos) return parts;
        at = next + 1;
    }
}

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int day_index(std::string_view name) {
    for (int i = 0; i < 7; ++i)
        if (name == kDayNames[i]) return i;
    return -1;
}

struct LocalTime {
    int day = 0;     // 0 Monday ... 6 Sunday
    int minute = 0;  // after local midnight
    std::tm tm{};
};

LocalTime local_time(int64_t now) {
    LocalTime local;
    const time_t t = static_cast<time_t>(now);
    localtime_r(&t, &local.tm);
    local.day = (local.tm.tm_wday + 6) % 7;
    local.minute = local.tm.tm_hour * 60 + local.tm.tm_min;
    return local;
}

bool on_day(uint8_t days, int day) { return (days >> ((day + 7) % 7)) & 1u; }

// The time the local clock shows `minutes` after midnight, `day_offset` days after the
// day of `local`.
int64_t local_clock_time(const LocalTime &local, int day_offset, int minutes) {
    std::tm tm = local.tm;
    tm.tm_mday += day_offset;
    tm.tm_hour = minutes / 60;
    tm.tm_min = minutes % 60;
    tm.tm_sec = 0;
    tm.tm_isdst = -1;  // the zone says whether daylight-saving time holds then
    return static_cast<int64_t>(mktime(&tm));
}

// Days after today on which the window occurrence holding `local` ends; -1 when no
// occurrence holds it.
int end_day_offset(const Rule &rule, const Window &w, const LocalTime &local) {
    if (!w.across_midnight())
        return on_day(rule.days, local.day) && local.minute >= w.start && local.minute < w.end ? 0 : -1;
    if (on_day(rule.days, local.day) && local.minute >= w.start) return 1;   // started today
    if (on_day(rule.days, local.day - 1) && local.minute < w.end) return 0;  // started yesterday
    return -1;
}

}  // namespace

// ------------------------------------------------------------------ text forms

std::string parse_clock(std::string_view text, int &minutes, bool allow_24) {
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon > 2 || text.size() != colon + 3 ||
        !all_digits(text.substr(0, colon)) || !all_digits(text.substr(colon + 1)))
        return quoted(text) + " is not a time of day (HH:MM)";
    const int hour = std::stoi(std::string(text.substr(0, colon)));
    const int minute = std::stoi(std::string(text.substr(colon + 1)));
    if (minute > 59) return quoted(text) + ": minute " + std::to_string(minute) + " is past 59";
    if (hour == 24 && minute == 0 && allow_24) {
        minutes = 1440;
        return "";
    }
    if (hour > 23) return quoted(text) + ": hour " + std::to_string(hour) + " is past 23";
    minutes = hour * 60 + minute;
    return "";
}

std::string parse_windows(std::string_view text, std::vector<Window> &windows) {
    if (trimmed(text).empty()) return "no window given (e.g. 22:00-07:00)";
    std::vector<Window> parsed;
    for (std::string_view part : split(text, ',')) {
        const size_t dash = part.find('-');
        if (dash == std::string_view::npos) return "window " + quoted(part) + " is not START-END (e.g. 22:00-07:00)";
        Window w;
        std::string problem = parse_clock(trimmed(part.substr(0, dash)), w.start);
        if (problem.empty()) problem = parse_clock(trimmed(part.substr(dash + 1)), w.end, true);
        if (!problem.empty()) return "window " + quoted(part) + ": " + problem;
        if (w.start == w.end) return "window " + quoted(part) + " starts and ends at the same time";
        parsed.push_back(w);
    }
    if (parsed.size() > kMaxWindows)
        return std::to_string(parsed.size()) + " windows given; a rule has at most " + std::to_string(kMaxWindows);
    windows = std::move(parsed);
    return "";
}

std::string parse_days(std::string_view text, uint8_t &days) {
    const std::string words = lower(trimmed(text));
    if (words == "daily" || words == "every day" || words == "all") {
        days = kEveryDay;
        return "";
    }
    if (words == "weekdays") {
        days = 0x1f;
        return "";
    }
    if (words == "weekend") {
        days = 0x60;
        return "";
    }
    uint8_t parsed = 0;
    for (std::string_view part : split(words, ',')) {
        const size_t dash = part.find('-');
        const int first = day_index(trimmed(part.substr(0, dash)));
        const int last = dash == std::string_view::npos ? first : day_index(trimmed(part.substr(dash + 1)));
        if (first < 0 || last < 0)
            return "days " + quoted(part) + ": use mon tue wed thu fri sat sun, ranges (mon-fri), daily, weekdays "
                   "or weekend";
        for (int d = first;; d = (d + 1) % 7) {  // a range may wrap: fri-mon
            parsed |= static_cast<uint8_t>(1u << d);
            if (d == last) break;
        }
    }
    days = parsed;
    return "";
}

std::string parse_duration(std::string_view text, int64_t &seconds) {
    const std::string t = lower(trimmed(text));
    if (t.empty()) return "no duration given (e.g. 30m, 2h, 1h30m)";
    int64_t total = 0;
    if (all_digits(t)) {
        if (t.size() > 6) return quoted(text) + " is too long a duration";
        total = std::stoll(t) * 60;
    } else {
        size_t at = 0;
        while (at < t.size()) {
            size_t digits = at;
            while (digits < t.size() && std::isdigit(static_cast<unsigned char>(t[digits]))) ++digits;
            if (digits == at || digits == t.size() || digits - at > 6)
                return quoted(text) + " is not a duration (e.g. 30m, 2h, 1h30m, 90s)";
            const int64_t n = std::stoll(t.substr(at, digits - at));
            const char unit = t[digits];
            if (unit == 'h') total += n * 3600;
            else if (unit == 'm') total += n * 60;
            else if (unit == 's') total += n;
            else return quoted(text) + ": unknown unit '" + std::string(1, unit) + "' (use h, m or s)";
            at = digits + 1;
        }
    }
    if (total <= 0) return quoted(text) + " is no time at all";
    if (total > kMaxDuration) return quoted(text) + " is longer than 7 days";
    seconds = total;
    return "";
}

std::string check_name(std::string_view name) {
    if (name.empty()) return "a rule needs a name";
    if (name.size() > kMaxNameBytes)
        return "the name " + quoted(name) + " is longer than " + std::to_string(kMaxNameBytes) + " bytes";
    for (const char c : name)
        if (c < 0x20 || c > 0x7e) return "the name has a character that is not printable ASCII";
    if (name.front() == ' ' || name.back() == ' ') return "the name begins or ends with a space";
    if (name.find(',') != std::string_view::npos) return "the name has a comma";
    return "";
}

std::string format_clock(int minutes) {
    const unsigned m = static_cast<unsigned>(std::clamp(minutes, 0, 1440));
    const char text[] = {static_cast<char>('0' + m / 600), static_cast<char>('0' + m / 60 % 10), ':',
                         static_cast<char>('0' + m % 60 / 10), static_cast<char>('0' + m % 10), '\0'};
    return text;
}

std::string format_windows(const std::vector<Window> &windows) {
    std::string text;
    for (const Window &w : windows) {
        if (!text.empty()) text += ',';
        text += format_clock(w.start) + "-" + format_clock(w.end);
    }
    return text;
}

std::string format_days(uint8_t days) {
    days &= kEveryDay;
    if (days == kEveryDay) return "daily";
    std::string text;
    for (int d = 0; d < 7;) {
        if (!on_day(days, d)) {
            ++d;
            continue;
        }
        int last = d;
        while (last + 1 < 7 && on_day(days, last + 1)) ++last;
        if (!text.empty()) text += ',';
        text += kDayNames[d];
        if (last > d + 1) text += std::string("-") + kDayNames[last];
        else if (last == d + 1) text += std::string(",") + kDayNames[last];
        d = last + 1;
    }
    return text.empty() ? "never" : text;
}

// ------------------------------------------------------------------ evaluation

bool in_window(const Rule &rule, int64_t now) { return window_end(rule, now) != 0; }

int64_t window_end(const Rule &rule, int64_t now) {
    if (rule.kind != Kind::window) return 0;
    const LocalTime local = local_time(now);
    int64_t latest = 0;
    for (const Window &w : rule.windows) {
        const int offset = end_day_offset(rule, w, local);
        if (offset >= 0) latest = std::max(latest, local_clock_time(local, offset, w.end));
    }
    return latest;
}

bool blocks(const Rule &rule, int64_t now) {
    if (rule.kind == Kind::pause) return now < rule.until;
    return now >= rule.bonus_until && in_window(rule, now);
}

bool expired(const Rule &rule, int64_t now) { return rule.kind == Kind::pause && now >= rule.until; }

std::set<std::string> blocked_devices(const std::vector<Rule> &rules, int64_t now) {
    std::set<std::string> devices;
    for (const Rule &rule : rules)
        if (blocks(rule, now)) devices.insert(rule.devices.begin(), rule.devices.end());
    return devices;
}

int64_t next_local_time(int64_t now, int minutes) {
    const LocalTime local = local_time(now);
    const int64_t today = local_clock_time(local, 0, minutes);
    return today > now ? today : local_clock_time(local, 1, minutes);
}

}  // namespace kivtools::schedule
