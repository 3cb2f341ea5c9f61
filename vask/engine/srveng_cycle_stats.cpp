#include "engine/srveng_cycle_stats.h"

#include <algorithm>

namespace {
constexpr long long windowUs = 1000000;
}

void CyclePassStatistics::begin(long long nowUs)
{
    if (markUs_ < 0)
        markUs_ = nowUs;
}

CycleWindowResult CyclePassStatistics::addPass(long long nowUs, long long idleUs)
{
    begin(nowUs);
    // A clock that went back, or an idle time beyond the pass, adds no time of its own.
    cycleUs_ += std::max(0LL, nowUs - markUs_);
    idleUs_ += std::max(0LL, idleUs);
    markUs_ = nowUs;
    ++passes_;
    if (cycleUs_ < windowUs)
        return {};
    const long long idle = std::min(idleUs_, cycleUs_);
    CycleWindowResult result{true, passes_, static_cast<int>((cycleUs_ - idle) * 100 / cycleUs_)};
    cycleUs_ = idleUs_ = 0;
    passes_ = 0;
    return result;
}
