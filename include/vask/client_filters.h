#ifndef VASK_CLIENT_FILTERS_H
#define VASK_CLIENT_FILTERS_H

// Filter links: a TIMER link to some property whose every delivery is compared with a
// threshold; local alarms and history records pass while the filter is valid. Equal texts
// share one filter.

#include <cstdint>

struct FilterLink {
    std::int32_t active;      // -1 once the link is attached
    std::int32_t valid;       // the last comparison held, or the link failed
    std::int32_t comparator;  // 0 "=", 1 "!=", 2 "<", 3 ">"
    std::int32_t linkId;
    std::int32_t severity;  // alternate alarm severity, -1 none
    std::int32_t removed;   // -1 once removed while its close was busy (atomic): its callback closes it
    double threshold;
    unsigned char buffer[128];
    char valueText[64 + 1];
    char name[256 + 1];
    FilterLink* next;
};

extern FilterLink* fltrLnkLst;  // newest first

// "<device path>/<property><cmp><value>[&sev=<n>]" or "<device path>[<property>] <cmp> <value>":
// the filter, or null (empty text, parse error, attach error).
FilterLink* getFilterLinkFromParsableString(const char* text);
FilterLink* getFilterLink(const char* name, const char* valueText, int comparator, int severity);
// Unlinks, closes and frees a listed filter: the close's code; 0 for one not listed. 132: its
// close was busy, the filter is left to its link's next callback, which closes and frees it.
int rmvFilterLink(FilterLink* filter);
// Both return 0 (console commands).
int flushFilterLinks();
int dumpFilterLinks();
int getFilterComparator(const char* text);
const char* getComparatorString(int comparator);
void _cbFltrLnk(int linkId, int code, void* filter);
// -1 for the filters' callback.
int isFilterLinkCallback(void (*callback)(int, int));

namespace vask {
// Clears the filter pointers of local alarm watch entries and history records before the
// filters go.
extern void (*clearServerFilterReferences)();
} // namespace vask

#endif
