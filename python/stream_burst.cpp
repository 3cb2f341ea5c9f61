#include "stream_burst.h"

#include <algorithm>

namespace kvmsg {

namespace {

// Messages closer than this on average make a burst. A receiver woken for each costs about
// this much processor time, so looking for the next one instead costs no more.
constexpr double burst_gap_us = 50;
// A longer gap counts as this long: after a quiet spell a burst is recognised within a few
// dozen messages.
constexpr double longest_counted_gap_us = 1000;
// The weight of the newest gap in the running mean.
constexpr double newest_weight = 1.0 / 8;

} // namespace

bool burst_rule::after_message(clock::time_point now)
{
    const double gap = std::chrono::duration<double, std::micro>(now - last_).count();
    const double counted = std::clamp(gap, 0.0, longest_counted_gap_us);
    last_ = now;
    mean_gap_us_ = mean_gap_us_ < 0 ? longest_counted_gap_us
                                    : mean_gap_us_ + newest_weight * (counted - mean_gap_us_);
    return mean_gap_us_ <= burst_gap_us;
}

} // namespace kvmsg
