#ifndef TESTS_VASK_PLANTED_FILTERS_H
#define TESTS_VASK_PLANTED_FILTERS_H

// Filter links listed by hand, with no client link behind them: a filter text equal to one
// finds it instead of attaching a link of its own.

#include <cstdio>

#include "vask/client_filters.h"

namespace vasktest {

inline FilterLink* plantFilter(const char* name, int comparator, const char* value)
{
    auto* f = new FilterLink{};
    std::snprintf(f->name, sizeof f->name, "%s", name);
    std::snprintf(f->valueText, sizeof f->valueText, "%s", value);
    f->comparator = comparator;
    f->linkId = 999999;  // no link of the table: closing it changes nothing
    f->active = f->valid = -1;
    f->next = fltrLnkLst;
    fltrLnkLst = f;
    return f;
}

inline bool isListed(const FilterLink* filter)
{
    for (const FilterLink* f = fltrLnkLst; f != nullptr; f = f->next)
        if (f == filter)
            return true;
    return false;
}

} // namespace vasktest

#endif
