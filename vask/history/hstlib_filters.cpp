// Archive filters of history records, and the redirection of a property's history to the
// server that keeps it.

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "hstlib_internal.h"
#include "runtime/syslib_neighbours.h"
#include "vask/client_filters.h"
#include "vask/hstlib.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_redirection.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "runtime/codes.h"

namespace {

using namespace vask::codes;

// Filter links are shared by equal texts: one goes only when no record and no alarm watch
// entry points to it any more.
bool isReferenced(const FilterLink* link)
{
    for (int i = 0; hstTbl != nullptr && i < nHistoryRecords; ++i)
        if (hstTbl[i].filter == link)
            return true;
    for (const AlmWatchEntry* e = almWatchList; e != nullptr; e = e->next)
        if (e->filter == link)
            return true;
    return false;
}

// Turns a record's index into its position in hstTbl, which is a different number; -1 means that
// no record carries the index.
int recordOfIndex(int index)
{
    for (int i = 0; hstTbl != nullptr && i < nHistoryRecords; ++i)
        if (hstTbl[i].index == static_cast<std::uint32_t>(index))
            return i;
    return -1;
}

// Zeroes the rest of the field, and leaves no terminator when the text fills it: with width 4,
// "abcdef" becomes "abcd". Whoever reads the field must stop at its width.
void copyField(char* field, std::size_t width, const char* text)
{
    std::memset(field, 0, width);
    std::memcpy(field, text, strnlen(text, width));
}

} // namespace

int ApplyHistoryFilter(int index, const char* filter)
{
    const bool removing = filter == nullptr || filter[0] == '\0';
    FilterLink* link = removing ? nullptr : getFilterLinkFromParsableString(filter);
    if (ServerExitCondition != 0)
        return 90;
    if (!removing && link == nullptr)
        return 70;
    const int position = recordOfIndex(index);
    if (position < 0)
        return 63;
    // Sized for the longest apply text: 13 characters before the name, 256 of name, a space, 2 of
    // comparator, a space and 64 of value make 337, plus the terminator.
    char action[16 + 256 + 4 + 64 + 1];
    if (removing)
        std::snprintf(action, sizeof action, "remove any applied filters");
    else
        std::snprintf(action, sizeof action, "apply filter %.256s %.2s %.64s", link->name,
                      getComparatorString(link->comparator), link->valueText);
    // The cycle reads the filter under the table mutex: the replaced link goes under it too.
    WaitForMutex(hHistoryTableMutex, -1);
    HistoryRecord& r = hstTbl[position];
    // The new link goes in before isReferenced runs, so this record's old pointer no longer
    // counts. If two records share a link, replacing it in the first keeps it; replacing it in the
    // second removes it, unless an alarm watch entry still uses it. Applying the same link again
    // removes nothing.
    FilterLink* replaced = r.filter;
    r.filter = link;
    if (replaced != nullptr && replaced != link && !isReferenced(replaced))
        rmvFilterLink(replaced);
    ReleaseSystemMutex(hHistoryTableMutex);
    feclog("HIST: rec %d (0x%x) (%.6s)/%.64s[%.64s] -> %s", index, index, r.eqm, r.device, r.property, action);
    return 0;
}

// Only detaches the links and frees none. A record without a filter has its new points passed to
// the archive decision unconditionally.
void clearHistoryFilterReferences()
{
    WaitForMutex(hHistoryTableMutex, -1);
    for (int i = 0; hstTbl != nullptr && i < nHistoryRecords; ++i)
        hstTbl[i].filter = nullptr;
    ReleaseSystemMutex(hHistoryTableMutex);
}

int getRemoteHistoryServer(const char* module, const char* property)
{
    if (ServerExitCondition != 0)
        return 90;
    ExportListItem* item = module != nullptr ? getExportListItem(module) : nullptr;
    if (item == nullptr || property == nullptr)
        return 86;
    for (int i = 0; hstTbl != nullptr && i < nHistoryRecords; ++i) {
        const HistoryRecord& r = hstTbl[i];
        if (std::strncmp(r.eqm, module, 6) != 0 || strncasecmp(r.property, property, 64) != 0)
            continue;
        // The first record that matches decides: without a remote server of its own, the search
        // ends and the central HISTORY server is used.
        if (r.remoteServer == nullptr)
            break;
        std::memcpy(item->callInfo, r.remoteServer, sizeof item->callInfo);
        return cc_server_redirection;
    }
    RedirectionInfo central{};
    copyField(central.context, sizeof central.context, hstlib::Name(item->context, 32));
    copyField(central.server, sizeof central.server, "HISTORY");
    const char* owner = item->failoverName[0] != '\0' ? item->failoverName : item->exportName;
    char name[64 + 1];
    // Joins owner and property, so "PUMPS" and "PRESSURE" give "PUMPS.PRESSURE". The cuts at 30
    // and 32 characters keep the name to 63 at most, and properties that differ only after the
    // 32nd character get the same name.
    std::snprintf(name, sizeof name, "%.30s.%.32s", hstlib::Name(owner, 32).text, hstlib::Name(property, 64).text);
    copyField(central.property, sizeof central.property, name);
    std::memcpy(item->callInfo, &central, sizeof item->callInfo);
    return cc_server_redirection;
}
