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

class FlagsTest : public kivtest::KivTest {
protected:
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
