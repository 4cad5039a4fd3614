// rates: the moving window and the threshold.
#include "rates.h"

#include <algorithm>

namespace kivguard {

void RateWindow::add(double t, uint64_t bytes) {
    if (!samples_.empty() && bytes < samples_.back().second) samples_.clear();
    samples_.emplace_back(t, bytes);
    // Keep the newest sample at or before the window's start, for the count there.
    while (samples_.size() > 2 && samples_[1].first <= t - window_s_) samples_.pop_front();
}

uint32_t RateWindow::kbit_per_s() const {
    if (samples_.size() < 2) return 0;
    const auto &[now, bytes_now] = samples_.back();
    const double start = now - window_s_;
    // The count at the window's start, between the two samples around it; a window not yet
    // full (kivguard just started, or the counter began again) counts nothing before its
    // first sample, and is averaged over the whole window all the same.
    double bytes_at_start = static_cast<double>(samples_.front().second);
    if (samples_.front().first < start) {
        const auto &[t0, b0] = samples_[0];
        const auto &[t1, b1] = samples_[1];
        bytes_at_start = static_cast<double>(b0) + static_cast<double>(b1 - b0) * (start - t0) / (t1 - t0);
    }
    const double rate = (static_cast<double>(bytes_now) - bytes_at_start) * 8 / 1000 / window_s_;
    return rate >= 99999999 ? 99999999u : static_cast<uint32_t>(std::max(rate, 0.0) + 0.5);
}

bool worth_reporting(uint32_t reported, uint32_t now) {
    const uint32_t change = now > reported ? now - reported : reported - now;
    return change >= 1 && change >= reported / 10;
}

}  // namespace kivguard
