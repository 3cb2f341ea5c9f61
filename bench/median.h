#ifndef KAVRO_BENCH_MEDIAN_H
#define KAVRO_BENCH_MEDIAN_H

#include <algorithm>
#include <vector>

// The median of the samples (the upper one of an even count), 0 for none.
inline double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    const auto at = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + static_cast<long>(at), v.end());
    return v[at];
}

#endif
