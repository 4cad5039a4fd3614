// kivguard's traffic rates: the moving window over counter samples and the threshold that
// decides a write. Times in seconds, rates in kbit/s (1 kbit/s = 125 bytes a second).
#include <gtest/gtest.h>

#include <vector>

#include "rates.h"

namespace {

using kivguard::RateWindow;

struct Sample {
    double t;
    uint64_t bytes;
};

struct WindowCase {
    const char *what;
    double window_s;
    std::vector<Sample> samples;
    uint32_t kbit_per_s;
};

TEST(RateWindow, AveragesOverTheWindow) {
    const WindowCase cases[] = {
        {"one sample is no rate", 10, {{0, 5000}}, 0},
        {"a steady 8 kbit/s", 10, {{0, 0}, {5, 5000}, {10, 10000}, {15, 15000}}, 8},
        {"a window not yet full counts over the whole window", 10, {{0, 0}, {1, 125000}}, 100},
        {"a burst inside the window reads as its bytes over the window", 2,
         {{0, 0}, {0.25, 0}, {0.5, 1000000}, {0.75, 1000000}, {2.2, 1000000}}, 4000},
        {"a burst between two samples is spread over the time between them as the window leaves it", 2,
         {{0, 0}, {0.25, 0}, {0.5, 1000000}, {0.75, 1000000}, {2.4, 1000000}}, 1600},
        {"the window's start between two samples is interpolated", 2,
         {{0, 0}, {1, 1000}, {2, 2000}, {2.5, 2500}}, 8},
        {"a burst that left the window is gone", 2, {{0, 0}, {0.5, 1000000}, {3, 1000000}, {3.25, 1000000}}, 0},
        {"a counter that went down starts again", 10, {{0, 900000}, {1, 1000000}, {2, 1250}}, 0},
        {"after a reset the new counts rate", 10, {{0, 900000}, {1, 100}, {2, 125100}}, 100},
        {"rates beyond the field's eight digits are held there", 1, {{0, 0}, {1, 20000000000000ULL}}, 99999999},
    };
    for (const WindowCase &c : cases) {
        SCOPED_TRACE(c.what);
        RateWindow window(c.window_s);
        for (const Sample &s : c.samples) window.add(s.t, s.bytes);
        EXPECT_EQ(window.kbit_per_s(), c.kbit_per_s);
    }
}

TEST(RateWindow, OnlyAMoveOfATenthIsWorthAWrite) {
    const struct {
        uint32_t reported, now;
        bool write;
    } cases[] = {
        {0, 0, false},   {0, 1, true},        {100, 109, false}, {100, 110, true},
        {100, 91, false}, {100, 90, true},    {5, 4, true},      {16777, 16803, false},
        {16777, 0, true}, {99999999, 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.reported) + " -> " + std::to_string(c.now));
        EXPECT_EQ(kivguard::worth_reporting(c.reported, c.now), c.write);
    }
}

}  // namespace
