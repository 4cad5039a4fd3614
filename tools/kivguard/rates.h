// rates: a counter's bytes as a rate over a moving window, and when a rate has moved
// enough to be written. No clock and no I/O: each sample comes with its time.
#pragma once

#include <cstdint>
#include <deque>
#include <utility>

namespace kivguard {

// Bytes of one counter over a moving window of samples.
class RateWindow {
public:
    explicit RateWindow(double window_s) : window_s_(window_s) {}
    // A sample at monotonic time `t` (seconds). A counter that went down (its element
    // expired, the table was made anew) starts the window again.
    void add(double t, uint64_t bytes);
    // kbit/s over the window; 0 with fewer than two samples.
    uint32_t kbit_per_s() const;
    bool ready() const { return samples_.size() >= 2; }

private:
    double window_s_;
    std::deque<std::pair<double, uint64_t>> samples_;
};

// Whether `now` differs enough from `reported` to be written.
bool worth_reporting(uint32_t reported, uint32_t now);

}  // namespace kivguard
