// flags_fixture.h - shared pieces of the policy and maintenance flag tests.
#pragma once

#include <string>

#include "kivtest.h"

namespace flagstest {

inline constexpr const char *kNotInitialised =
    "KIV:UnAuthorized Access..KIV Library not initialised \n";

// A value no slot can have, so "IndexCD" shows whether a notification was written.
inline constexpr uint32_t kSentinelIndex = 4242;

using kivtest::StoreCalls;
using kivtest::store_calls_of;

// True when `text` is `before`, a decimal line number, then `after`.
inline bool matches_with_line(const std::string &text, const std::string &before,
                              const std::string &after) {
    if (text.size() <= before.size() + after.size()) return false;
    if (text.compare(0, before.size(), before) != 0) return false;
    if (text.compare(text.size() - after.size(), after.size(), after) != 0) return false;
    const std::string number = text.substr(before.size(), text.size() - before.size() - after.size());
    return number.find_first_not_of("0123456789") == std::string::npos;
}

// Lines of this level that read `before`, a line number, then `after`.
inline int count_log_with_line(int level, const std::string &before, const std::string &after) {
    int n = 0;
    for (const auto &line : kivtest::logs())
        n += (line.level == level && matches_with_line(line.text, before, after));
    return n;
}

// One call made while the library is stopped, the status it must give and how many lines
// it logs in all (the refusal, and for the pause list its entry line first).
struct StoppedCall {
    const char *name;
    int32_t (*call)();
    int32_t status;
    size_t log_lines;
};

class FlagsTest : public kivtest::KivTest {
protected:
    // Before kiv_init and after kiv_uninit: each call gives its own status, logs the
    // refusal once at level 4 and makes no store call.
    template <size_t N>
    void expect_refused_while_stopped(const StoppedCall (&cases)[N]) {
        for (bool after_uninit : {false, true}) {
            if (after_uninit) {
                start();
                ASSERT_EQ(kiv_uninit(), 0);
            }
            for (const StoppedCall &c : cases) {
                SCOPED_TRACE(std::string(c.name) + (after_uninit ? " after uninit" : " before init"));
                kivtest::clear_logs();
                int32_t status = 0;
                const auto calls = store_calls_of([&] { status = c.call(); });
                EXPECT_EQ(status, c.status);
                EXPECT_EQ(kivtest::count_log(4, kNotInitialised), 1);
                EXPECT_EQ(kivtest::logs().size(), c.log_lines);
                EXPECT_EQ(calls.gets + calls.sets, 0u);
            }
        }
    }

    void set_index_sentinel() {
        set_uint("DALHNotifyCDUPDATE", 0, "IndexCD", kSentinelIndex);
    }
    uint32_t notified_index() { return get_uint("DALHNotifyCDUPDATE", 0, "IndexCD"); }

    std::string pause_value(int slot) { return get_enum("Kivsignature", slot, "AllowOrBlock"); }
    void set_pause_value(int slot, const std::string &value) {
        set_enum("Kivsignature", slot, "AllowOrBlock", value);
    }
};

}  // namespace flagstest
