// The filter links of the alarm server are shared: one text gives one link, whichever
// definitions and watch entries name it (a watch file's entry and the definitions of its codes
// always do). A link goes only once none of them holds it.

#include "vask/almlib.h"
#include "vask/almlib_watch.h"
#include "vask/client_filters.h"
#include "vask/srvdbase_exports.h"

namespace {

bool isHeld(const FilterLink* filter)
{
    for (const ExportListItem* item = ExportList; item != nullptr; item = item->next)
        for (const AlarmDefinition* d = item->alarmDefinitions; d != nullptr; d = d->next)
            if (d->filter == filter)
                return true;
    for (const AlarmWatchEntry* e = almWatchList; e != nullptr; e = e->next)
        if (e->filter == filter)
            return true;
    return false;
}

} // namespace

int releaseAlarmFilter(FilterLink* filter)
{
    if (filter == nullptr || isHeld(filter))
        return 0;
    return rmvFilterLink(filter);
}
