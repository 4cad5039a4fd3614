// The time rules: their text forms and what they block at a given time, in a real zone
// with daylight-saving time (Europe/Berlin: forward at 02:00 on the last Sunday of March,
// back at 03:00 on the last Sunday of October).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "kivtools/schedule.h"

namespace {

using namespace kivtools::schedule;

// Seconds since the epoch of a Berlin wall-clock time; isdst -1 lets the zone decide.
int64_t berlin(int year, int month, int day, int hour, int minute, int isdst = -1) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_isdst = isdst;
    return static_cast<int64_t>(mktime(&tm));
}

class InBerlin : public ::testing::Test {
protected:
    void SetUp() override {
        const char *old = std::getenv("TZ");
        had_tz_ = old != nullptr;
        if (had_tz_) old_tz_ = old;
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
        // Without the zone file the C library falls back to UTC: no DST to test.
        if (berlin(2027, 7, 1, 12, 0) == berlin(2027, 1, 1, 12, 0) + 181 * 86400)
            GTEST_SKIP() << "no Europe/Berlin zone data (tzdata)";
    }
    void TearDown() override {
        if (had_tz_) setenv("TZ", old_tz_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

    static Rule window_rule(const std::string &windows, uint8_t days = kEveryDay) {
        Rule r;
        r.name = "rule";
        r.devices = {"AA:BB:CC:DD:EE:01"};
        r.days = days;
        EXPECT_EQ(parse_windows(windows, r.windows), "");
        return r;
    }

private:
    bool had_tz_ = false;
    std::string old_tz_;
};

// 2027-03-28 is the Sunday the clocks go forward, 2027-10-31 the Sunday they go back.
// 2027-01-08 is a Friday.
struct WindowCase {
    const char *what;
    const char *windows;
    uint8_t days;
    int y, mo, d, h, mi;
    int isdst;  // -1 the zone decides; 0 or 1 picks one of the two 02:30 of the autumn night
    bool blocked;
};

TEST_F(InBerlin, WindowsBlockInsideAndNowhereElse) {
    constexpr uint8_t fri = 1u << 4, sat = 1u << 5;
    const WindowCase cases[] = {
        {"a day window, inside", "12:00-13:00", kEveryDay, 2027, 1, 8, 12, 30, -1, true},
        {"its start is inside", "12:00-13:00", kEveryDay, 2027, 1, 8, 12, 0, -1, true},
        {"its end is outside", "12:00-13:00", kEveryDay, 2027, 1, 8, 13, 0, -1, false},
        {"before midnight in a night window", "22:00-07:00", kEveryDay, 2027, 1, 8, 23, 59, -1, true},
        {"after midnight in a night window", "22:00-07:00", kEveryDay, 2027, 1, 9, 6, 59, -1, true},
        {"a night window's morning end", "22:00-07:00", kEveryDay, 2027, 1, 9, 7, 0, -1, false},
        {"a night window in the afternoon", "22:00-07:00", kEveryDay, 2027, 1, 8, 15, 0, -1, false},
        {"Friday's night runs into Saturday", "22:00-07:00", fri, 2027, 1, 9, 3, 0, -1, true},
        {"Saturday's night is not Friday's", "22:00-07:00", fri, 2027, 1, 9, 23, 0, -1, false},
        {"Friday morning belongs to Thursday's night", "22:00-07:00", fri, 2027, 1, 8, 3, 0, -1, false},
        {"a day window on a day not named", "12:00-13:00", sat, 2027, 1, 8, 12, 30, -1, false},
        {"to 24:00 holds 23:59", "20:00-24:00", kEveryDay, 2027, 1, 8, 23, 59, -1, true},
        {"to 24:00 ends at midnight", "20:00-24:00", kEveryDay, 2027, 1, 9, 0, 0, -1, false},
        {"overlapping windows: the first", "12:00-14:00,13:00-15:00", kEveryDay, 2027, 1, 8, 12, 30, -1, true},
        {"overlapping windows: the second", "12:00-14:00,13:00-15:00", kEveryDay, 2027, 1, 8, 14, 30, -1, true},
        {"overlapping windows: after both", "12:00-14:00,13:00-15:00", kEveryDay, 2027, 1, 8, 15, 0, -1, false},
        {"between two windows", "07:00-08:00,18:00-19:00", kEveryDay, 2027, 1, 8, 12, 0, -1, false},
        // The spring night: 02:00 to 03:00 does not exist.
        {"spring night, before the change", "22:00-07:00", kEveryDay, 2027, 3, 28, 1, 59, -1, true},
        {"spring night, after the change", "22:00-07:00", kEveryDay, 2027, 3, 28, 6, 59, -1, true},
        {"spring night ends at 07:00 summer time", "22:00-07:00", kEveryDay, 2027, 3, 28, 7, 0, -1, false},
        {"a skipped start begins when the clocks land", "02:30-04:00", kEveryDay, 2027, 3, 28, 3, 0, -1, true},
        // The autumn night: 02:00 to 03:00 happens twice.
        {"autumn night, first 02:30", "22:00-07:00", kEveryDay, 2027, 10, 31, 2, 30, 1, true},
        {"autumn night, second 02:30", "22:00-07:00", kEveryDay, 2027, 10, 31, 2, 30, 0, true},
        {"autumn night, 06:59 winter time", "22:00-07:00", kEveryDay, 2027, 10, 31, 6, 59, -1, true},
        {"autumn night ends at 07:00 winter time", "22:00-07:00", kEveryDay, 2027, 10, 31, 7, 0, -1, false},
        {"a window inside the doubled hour holds both", "02:10-02:50", kEveryDay, 2027, 10, 31, 2, 30, 0, true},
    };
    for (const WindowCase &c : cases) {
        SCOPED_TRACE(c.what);
        const Rule rule = window_rule(c.windows, c.days);
        const int64_t at = berlin(c.y, c.mo, c.d, c.h, c.mi, c.isdst);
        EXPECT_EQ(blocks(rule, at), c.blocked);
        EXPECT_EQ(blocked_devices({rule}, at).size(), c.blocked ? 1u : 0u);
    }
}

TEST_F(InBerlin, ANightWindowAcrossEachChangeLastsItsWallClockLength) {
    const Rule night = window_rule("22:00-07:00");
    // Spring: 22:00 to 07:00 is 8 hours of real time; autumn: 10.
    EXPECT_EQ(window_end(night, berlin(2027, 3, 27, 22, 0)) - berlin(2027, 3, 27, 22, 0), 8 * 3600);
    EXPECT_EQ(window_end(night, berlin(2027, 10, 30, 22, 0)) - berlin(2027, 10, 30, 22, 0), 10 * 3600);
    EXPECT_EQ(window_end(night, berlin(2027, 10, 30, 15, 0)), 0) << "no window holds the afternoon";
}

TEST_F(InBerlin, BonusLiftsTheWindowOnceAndItBlocksAgainNextTime) {
    Rule night = window_rule("22:00-07:00");
    const int64_t evening = berlin(2027, 1, 8, 22, 30);
    night.bonus_until = window_end(night, evening);  // lift tonight's window
    EXPECT_EQ(night.bonus_until, berlin(2027, 1, 9, 7, 0));
    EXPECT_FALSE(blocks(night, evening));
    EXPECT_FALSE(blocks(night, berlin(2027, 1, 9, 6, 0)));
    EXPECT_TRUE(blocks(night, berlin(2027, 1, 9, 22, 0))) << "the next night blocks again";

    night.bonus_until = evening + 30 * 60;  // 30 minutes of bonus only
    EXPECT_FALSE(blocks(night, evening + 29 * 60));
    EXPECT_TRUE(blocks(night, evening + 30 * 60));
}

TEST_F(InBerlin, APauseBlocksUntilItsTimeAndLiftsItself) {
    Rule pause;
    pause.kind = Kind::pause;
    pause.devices = {"AA:BB:CC:DD:EE:02"};
    const int64_t now = berlin(2027, 1, 8, 17, 10);
    pause.until = now + 30 * 60;
    EXPECT_TRUE(blocks(pause, now));
    EXPECT_TRUE(blocks(pause, pause.until - 1));
    EXPECT_FALSE(blocks(pause, pause.until));
    EXPECT_FALSE(expired(pause, pause.until - 1));
    EXPECT_TRUE(expired(pause, pause.until));
    // A clock set back before the pause began still lifts it at the same moment.
    EXPECT_TRUE(blocks(pause, now - 3600));
}

TEST_F(InBerlin, UntilAClockTimeIsItsNextOccurrence) {
    struct {
        const char *what;
        int64_t now;
        int minutes;
        int64_t expected;
    } cases[] = {
        {"later today", berlin(2027, 1, 8, 17, 10), 18 * 60, berlin(2027, 1, 8, 18, 0)},
        {"passed today: tomorrow", berlin(2027, 1, 8, 19, 0), 18 * 60, berlin(2027, 1, 9, 18, 0)},
        {"exactly now: tomorrow", berlin(2027, 1, 8, 18, 0), 18 * 60, berlin(2027, 1, 9, 18, 0)},
        {"across the spring change", berlin(2027, 3, 27, 23, 0), 7 * 60, berlin(2027, 3, 27, 23, 0) + 7 * 3600},
        {"across the autumn change", berlin(2027, 10, 30, 23, 0), 7 * 60, berlin(2027, 10, 30, 23, 0) + 9 * 3600},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(next_local_time(c.now, c.minutes), c.expected);
    }
}

TEST_F(InBerlin, RulesForOneDeviceMeanTheirUnion) {
    Rule lunch = window_rule("12:00-13:00");
    Rule night = window_rule("22:00-07:00");
    Rule other = window_rule("12:00-13:00");
    other.devices = {"AA:BB:CC:DD:EE:09"};
    const std::vector<Rule> rules = {lunch, night, other};
    EXPECT_EQ(blocked_devices(rules, berlin(2027, 1, 8, 12, 15)),
              (std::set<std::string>{"AA:BB:CC:DD:EE:01", "AA:BB:CC:DD:EE:09"}));
    EXPECT_EQ(blocked_devices(rules, berlin(2027, 1, 8, 23, 0)), (std::set<std::string>{"AA:BB:CC:DD:EE:01"}));
    EXPECT_TRUE(blocked_devices(rules, berlin(2027, 1, 8, 16, 0)).empty());
}

TEST(ScheduleText, WindowsParseOrSayTheProblem) {
    struct {
        const char *text;
        std::vector<Window> windows;
        const char *problem;
    } cases[] = {
        {"22:00-07:00", {{1320, 420}}, ""},
        {" 07:00 - 08:00 , 12:30-13:15", {{420, 480}, {750, 795}}, ""},
        {"9:05-9:35", {{545, 575}}, ""},
        {"20:00-24:00", {{1200, 1440}}, ""},
        {"", {}, "no window given (e.g. 22:00-07:00)"},
        {"22:00", {}, "window \"22:00\" is not START-END (e.g. 22:00-07:00)"},
        {"22:00-7", {}, "window \"22:00-7\": \"7\" is not a time of day (HH:MM)"},
        {"25:00-07:00", {}, "window \"25:00-07:00\": \"25:00\": hour 25 is past 23"},
        {"22:60-07:00", {}, "window \"22:60-07:00\": \"22:60\": minute 60 is past 59"},
        {"24:00-07:00", {}, "window \"24:00-07:00\": \"24:00\": hour 24 is past 23"},
        {"08:00-08:00", {}, "window \"08:00-08:00\" starts and ends at the same time"},
        {"1:00-2:00,3:00-4:00,5:00-6:00,7:00-8:00,9:00-10:00,11:00-12:00,13:00-14:00,15:00-16:00,17:00-18:00,"
         "19:00-20:00,21:00-22:00",
         {}, "11 windows given; a rule has at most 10"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<Window> windows = {{1, 2}};
        EXPECT_EQ(parse_windows(c.text, windows), c.problem);
        if (*c.problem == '\0') {
            EXPECT_EQ(windows, c.windows);
            std::vector<Window> again;
            EXPECT_EQ(parse_windows(format_windows(windows), again), "") << "the stored form parses back";
            EXPECT_EQ(again, windows);
        } else {
            EXPECT_EQ(windows, (std::vector<Window>{{1, 2}})) << "a refused text changes nothing";
        }
    }
}

TEST(ScheduleText, DaysAndDurations) {
    struct {
        const char *text;
        uint8_t days;
        const char *formatted;
    } days_cases[] = {
        {"daily", kEveryDay, "daily"},     {"mon-fri", 0x1f, "mon-fri"},  {"Weekend", 0x60, "sat,sun"},
        {"mon,wed-fri", 0x1d, "mon,wed-fri"}, {"fri-mon", 0x71, "mon,fri-sun"}, {"sun", 0x40, "sun"},
    };
    for (const auto &c : days_cases) {
        SCOPED_TRACE(c.text);
        uint8_t days = 0;
        EXPECT_EQ(parse_days(c.text, days), "");
        EXPECT_EQ(days, c.days);
        EXPECT_EQ(format_days(days), c.formatted);
    }
    uint8_t days = 3;
    EXPECT_EQ(parse_days("mon,funday", days),
              "days \"funday\": use mon tue wed thu fri sat sun, ranges (mon-fri), daily, weekdays or weekend");
    EXPECT_EQ(days, 3);

    struct {
        const char *text;
        int64_t seconds;
        const char *problem;
    } durations[] = {
        {"30m", 1800, ""},
        {"2h", 7200, ""},
        {"1h30m", 5400, ""},
        {"90s", 90, ""},
        {"45", 2700, ""},
        {"0m", 0, "\"0m\" is no time at all"},
        {"8d", 0, "\"8d\": unknown unit 'd' (use h, m or s)"},
        {"169h", 0, "\"169h\" is longer than 7 days"},
        {"m30", 0, "\"m30\" is not a duration (e.g. 30m, 2h, 1h30m, 90s)"},
        {"30", 1800, ""},
        {"", 0, "no duration given (e.g. 30m, 2h, 1h30m)"},
    };
    for (const auto &c : durations) {
        SCOPED_TRACE(c.text);
        int64_t seconds = -1;
        EXPECT_EQ(parse_duration(c.text, seconds), c.problem);
        EXPECT_EQ(seconds, *c.problem ? -1 : c.seconds);
    }
}

TEST(ScheduleText, NamesAreShortPrintableText) {
    EXPECT_EQ(check_name("bedtime"), "");
    EXPECT_EQ(check_name(""), "a rule needs a name");
    EXPECT_EQ(check_name(std::string(33, 'x')), "the name \"" + std::string(33, 'x') + "\" is longer than 32 bytes");
    EXPECT_EQ(check_name("bed\ttime"), "the name has a character that is not printable ASCII");
    EXPECT_EQ(check_name(" bedtime"), "the name begins or ends with a space");
}

}  // namespace
