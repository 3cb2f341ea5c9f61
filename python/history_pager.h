#ifndef PYKAVRO_HISTORY_PAGER_H
#define PYKAVRO_HISTORY_PAGER_H

#include <cmath>
#include <cstdint>
#include <deque>
#include <vector>

#include "kavro/eq_types.h"

namespace pykavro {

// One element of a time-stamped array: seconds with milliseconds, value and status.
template <class Value>
struct ts_element {
    double time;
    Value value;
    std::uint16_t status;
};

// The most pages one history read asks for: a server that keeps answering with ever earlier
// pages short of the start time must not hold the caller forever.
constexpr int history_page_limit = 10000;

// Reads a history backwards, page by page: fetch(request, page) asks the server for the
// elements up to request.time2 (in ascending order) and returns false on a failed call. Each
// page goes in front of history; the next request ends at the earliest time gathered. The
// loop ends on an empty page, on a page that reaches no earlier than what is gathered (a
// server answering the moved end with the same or a later page), once the start time is
// reached, or after page_limit pages. Returns false when a fetch failed.
template <class Element, class Fetch>
bool gather_history(TTII request, Fetch fetch, std::deque<Element>& history, int page_limit = history_page_limit)
{
    std::vector<Element> page;
    for (int pages = 0; pages < page_limit; ++pages) {
        page.clear();
        if (!fetch(request, page))
            return false;
        if (page.empty())
            break;
        if (!history.empty() && !(page.front().time < history.front().time))
            break;
        history.insert(history.begin(), page.begin(), page.end());
        const double first = history.front().time;
        if (static_cast<double>(request.time1) >= std::floor(first))
            break;
        request.time2 = static_cast<std::int64_t>(first);
    }
    return true;
}

} // namespace pykavro

#endif
