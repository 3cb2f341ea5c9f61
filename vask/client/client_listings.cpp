// The listings of the connection table.

#include "vask/client_listings.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "runtime/fixed_text.h"
#include "vask/addrtbl.h"
#include "vask/client_close.h"
#include "vask/client_groups.h"
#include "vask/client_recovery.h"
#include "vask/errlist.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_modes.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_time.h"
#include "vask/toolkit.h"
#include "vask/ttycmd.h"
#include "runtime/codes.h"
#include "runtime/formats.h"

namespace {

namespace transfer = vask::transfer;

using namespace vask::codes;
namespace fmt = vask::fmt;
// Turns the connection, group and redirection tables into row copies, text in a caller's buffer or
// terminal output through ttyoutput. The one-line listings first scan for the longest key, then
// pass that width to getLinkOutputStatus, which formats a row and takes its last column from
// linkState. GetConnectionTable and GetConnectionList hold hLinkTblMutex while they walk the
// table. A buffer given to getLinkOutputStatus must hold lineBytes, since the function is not told
// its size.
constexpr int lineBytes = 256;
constexpr int defaultKeyWidth = 40;

bool isCancelled(const ConTblEntry* e)
{
    // Masking drops the bits outside modeMask, so a cancelled link that still carries such a flag
    // is recognised.
    return (e->mode & transfer::modeMask) == transfer::cancel;
}

bool isListedRow(const ConTblEntry* e)
{
    // The whole mode is compared here, without the mask: an extra flag bit makes it differ from
    // these three values, and the row is listed.
    return e->mode != transfer::cancel && e->mode != transfer::registered && e->mode != transfer::single;
}

const char* linkState(const ConTblEntry* e, char* buffer, std::size_t size)
{
    // A parent takes precedence over the other states: a bound link reads BOUND even when it is
    // cancelled or has timeouts.
    if (parentLinkOf(e) >= 0) {
        int n = std::snprintf(buffer, size, "BOUND to link [%d]", parentLinkOf(e));
        // mcaElement counts from 1, with 0 for no element, so 3 prints as element 2. The suffix is
        // added only when the first text fitted whole; otherwise the remaining size could wrap to
        // a huge unsigned value.
        if (e->mcaElement > 0 && n > 0 && static_cast<std::size_t>(n) < size)
            std::snprintf(buffer + n, size - static_cast<std::size_t>(n), " as MCA element %d", e->mcaElement - 1);
        return buffer;
    }
    if (isCancelled(e))
        return "-";
    return e->timeouts != 0 ? "DOWN" : "UP";
}

const char* yesNo(bool value)
{
    return value ? "YES" : "NO";
}

const char* timeText(std::uint32_t seconds)
{
    // The text is kept per thread and overwritten by that thread's next call, so it must be
    // printed before another time is asked for. asctime_r puts a newline after 24 characters,
    // which the callers cut off with %.24s.
    static thread_local char text[32];
    const time_t t = static_cast<time_t>(seconds);
    tm local{};
    if (localtime_r(&t, &local) == nullptr || asctime_r(&local, text) == nullptr)
        text[0] = '\0';
    return text;
}

bool skipped(const ConTblEntry* e)
{
    return e == nullptr || (ttySkipCanceledLinks && isCancelled(e));
}

const char* frontEndName(const ConTblEntry* e)
{
    static thread_local char name[16 + 1];
    name[0] = '\0';
    // Without a table, or with an index outside it, the name stays empty instead of being read
    // past the table's end.
    if (FecTbl != nullptr && e->fecIdx >= 0 && e->fecIdx < FecTblSize)
        std::snprintf(name, sizeof name, "%.16s", FecTbl[e->fecIdx].fecName);
    return name;
}

void outputFlags(const ConTblEntry* e)
{
    constexpr int errorValueOption = 0x1, fixTimeStampOption = 0x2;
    char line[132] = "";
    if (e->linkOptions & fixTimeStampOption)
        std::snprintf(line, sizeof line, "FIXTIMESTAMP");
    if (e->linkOptions & errorValueOption) {
        // Appends to what is already there: with both flags set the prefix is "FIXTIMESTAMP,
        // ERRORVALUE: ", 26 characters, which leaves 106 of the 132 bytes for the value.
        std::size_t n = std::strlen(line);
        std::snprintf(line + n, sizeof line - n, "%s ERRORVALUE: ", n > 0 ? "," : "");
        n = std::strlen(line);
        // One element of the kept value, or the whole text for char data; the value holds 64
        // bytes, so the count never reaches past it.
        const int size = GetFormatSize(e->formatOut);
        std::uint32_t count = e->formatOut == fmt::char_ ? e->sizeOut : 1;
        if (size > 0 && count * static_cast<std::uint32_t>(size) > sizeof e->errorValue)
            count = sizeof e->errorValue / static_cast<std::uint32_t>(size);
        // A temporary descriptor that points straight at the link's kept bytes; the cast is needed
        // because the link is read through a const pointer.
        DTYPE value{count, e->formatOut, 0, 0, 0, 0, "", const_cast<unsigned char*>(e->errorValue)};
        int length = static_cast<int>(sizeof line - n);
        // A failed conversion may have left part of a value behind; ending the line at n keeps
        // just the label.
        if (GetValuesAsString(&value, line + n, &length) != 0)
            line[n] = '\0';
    }
    ttyoutput(" Flags: %s", line[0] != '\0' ? line : "NONE");
}

} // namespace

// On entry *count is the capacity of rows, on return the number filled: 10 with three listed links
// comes back as 3. A full array ends the walk without an error, so a result equal to the capacity
// may mean that more rows exist. The error returns leave *count untouched.
int GetConnectionTable(CONTBLr4* rows, int* count)
{
    if (rows == nullptr || count == nullptr)
        return cc_argument_list_error;
    if (WaitForMutex(hLinkTblMutex, -1) != 0)
        return cc_mutex_error;
    int filled = 0;
    for (int i = 0; i < nConnectionTableEntries && filled < *count; ++i) {
        const ConTblEntry* e = conTblEntry(i);
        if (e != nullptr && isListedRow(e))
            copyConTblRow(e, &rows[filled++]);
    }
    ReleaseSystemMutex(hLinkTblMutex);
    *count = filled;
    return 0;
}

int getLinkOutputStatus(int link, char* buffer, int width, int split)
{
    if (link < 0 || link >= nConnectionTableEntries)
        return cc_invalid_index;
    const ConTblEntry* e = conTblEntry(link);
    if (e == nullptr)
        return cc_invalid_link;
    // getMaxLinkKeyStrLen returns 0 when it finds no key, so that width also ends up as the
    // default.
    if (width <= 0)
        width = defaultKeyWidth;
    char format[128];
    // Builds the real format first, because the key width varies: the doubled percent signs
    // survive as single ones, and a width of 12 gives %-12.196s, which pads short keys to 12 and
    // cuts long ones at 196.
    std::snprintf(format, sizeof format,
                  "[%%4d] %%-%d.196s %%s %%6d value(s) @ %%5d msec (%%8s -%%s-) (cbId: %%10d) - %%s", width);
    char state[64];
    const vask::FieldText<linkKeySize> key(e->linkKey);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::snprintf(buffer, lineBytes, format, link, key.c_str(), split ? "\n\t" : " : ", e->sizeOut, e->pollRate,
                  GetModeAsString(e->mode), transportName(e->transport), e->callbackId,
                  linkState(e, state, sizeof state));
#pragma GCC diagnostic pop
    return 0;
}

int getMaxLinkKeyStrLen()
{
    int longest = 0;
    for (int i = 0; i < nConnectionTableEntries; ++i) {
        const ConTblEntry* e = conTblEntry(i);
        if (skipped(e))
            continue;
        // strnlen stops at the end of the field, so a key that fills it without a terminator is
        // still measured correctly.
        const int length = static_cast<int>(strnlen(e->linkKey, sizeof e->linkKey));
        if (length > longest)
            longest = length;
    }
    return longest;
}

int GetConnectionList(char* buffer, int size)
{
    if (buffer == nullptr || size < lineBytes)
        return cc_argument_list_error;
    buffer[0] = '\0';
    // The width is measured before the mutex is taken. It is only a minimum for the column, so a
    // longer key that appears in between shifts its own line and is not cut to the width.
    const int width = getMaxLinkKeyStrLen();
    if (WaitForMutex(hLinkTblMutex, -1) != 0)
        return cc_mutex_error;
    std::size_t used = 0;
    for (int i = 0; i < nConnectionTableEntries; ++i) {
        const ConTblEntry* e = conTblEntry(i);
        if (e == nullptr || isCancelled(e))
            continue;
        // Once fewer than 256 bytes remain the list ends early, and the call still returns 0; the
        // caller gets no sign of the rows left out.
        if (used >= static_cast<std::size_t>(size - (lineBytes - 1)))
            break;
        char line[lineBytes];
        if (getLinkOutputStatus(i, line, width, 0) != 0)
            continue;
        // The line and its newline fit: size - 255 leaves room for a whole line.
        used += static_cast<std::size_t>(std::snprintf(buffer + used, static_cast<std::size_t>(size) - used, "%s\n", line));
    }
    ReleaseSystemMutex(hLinkTblMutex);
    return 0;
}

int dumpConnectionList()
{
    ttyoutput(" Current Connection Table\n");
    const int width = getMaxLinkKeyStrLen();
    for (int i = 0; i < nConnectionTableEntries; ++i) {
        // Cancelled links are hidden here only when ttySkipCanceledLinks is set, whereas
        // GetConnectionList leaves them out regardless.
        if (skipped(conTblEntry(i)))
            continue;
        char line[lineBytes];
        if (getLinkOutputStatus(i, line, width, ttySplitLinesInLists) == 0)
            ttyoutput("%.256s\n", line);
    }
    return 0;
}

int dumpConnectionStats(int link)
{
    // An index out of range becomes null, so it shares the message path with an entry that does
    // not exist.
    const ConTblEntry* e = link >= 0 && link < nConnectionTableEntries ? conTblEntry(link) : nullptr;
    if (e == nullptr) {
        ttyoutput("connection %d is not available", link);
        ttyoutput("available connections are 0 to %d", nConnectionTableEntries - 1);
        return 0;
    }
    const char* mode = GetModeAsString(e->mode);
    // Unlike linkState, this ignores a parent: a bound link shows UP or DOWN here, and its parent
    // is printed further down.
    const char* state = isCancelled(e) ? "-" : e->timeouts != 0 ? "DOWN" : "UP";
    ttyoutput(" Link Mode: %.128s", mode);
    ttyoutput(" Front End: %.16s", frontEndName(e));
    if (FecTbl != nullptr && e->fecIdx >= 0 && e->fecIdx < FecTblSize)
        ttyoutput(" Front End Addr: %.40s (port %d)", FecTbl[e->fecIdx].ipAddr, FecTbl[e->fecIdx].portOffset);
    if (e->mode & transfer::network)
        ttyoutput(" Multicast group: %d.%d.%d.%d", e->mcastGroup[0], e->mcastGroup[1], e->mcastGroup[2],
                  e->mcastGroup[3]);
    ttyoutput(" Protocol: %s", transportName(e->transport));
    ttyoutput(" Protocol Level: %d", e->protocolLevel);
    ttyoutput(" Contract: [%d] %.192s %d msec (%s) - %s", link, vask::FieldText<linkKeySize>(e->linkKey).c_str(),
              e->pollRate, mode, state);
    ttyoutput(" Last Link Status: %d (%.32s)", e->linkStatus.load(), cc2str(e->linkStatus));
    ttyoutput(" Output: %d %s element(s) (tag: %.16s)", e->sizeOut, GetFormatAsString(e->formatOut),
              vask::FieldText<16>(e->strTagOut).c_str());
    // Nonzero bytesAllocated means the payload has storage of its own, the same condition under
    // which ReassignLinkData refuses a new buffer.
    ttyoutput(" Output: client data is %s", e->bytesAllocated != 0 ? "unbound" : "bound");
    if (e->bytesAllocated != 0)
        ttyoutput(" Output: %d bytes allocated for payload", e->bytesAllocated);
    ttyoutput(" Input : %d %s element(s) (tag: %.16s)", e->sizeIn, GetFormatAsString(e->formatIn),
              vask::FieldText<16>(e->strTagIn).c_str());
    ttyoutput(" Link Starttime: %.24s (%d)", timeText(e->starttime), static_cast<int>(e->starttime));
    ttyoutput(" Last Arrived: %.24s (%d)", timeText(e->requestTime), static_cast<int>(e->requestTime));
    ttyoutput(" Last Timestamp: %.24s (%d)", timeText(e->dtimestamp), static_cast<int>(e->dtimestamp));
    ttyoutput(" Last System stamp: %d", static_cast<int>(e->sysStamp));
    ttyoutput(" Last Datastamp: %d", static_cast<int>(e->dataStamp));
    outputFlags(e);
    ttyoutput(" Is Pending: %s", yesNo(e->isPending));
    ttyoutput(" Counter: %d", e->counter.load());
    ttyoutput(" Timeouts: %d", e->timeouts);
    ttyoutput(" Link Heartbeat: %d", e->heartbeat.load());
    ttyoutput(" Num Blocks: %d", e->numBlocks);
    ttyoutput(" Is Grouped: %s", yesNo(e->isGrouped));
    if (e->isGrouped) {
        ttyoutput(" Latency within Group: %d msec", e->groupLatency);
        ttyoutput(" Synchronization offset: %d", e->syncOffset);
    }
    ttyoutput(" Is Parent: %s", yesNo(e->dependents != nullptr));
    const int parent = parentLinkOf(e);
    // Without a parent the number prints as 0, which is also a valid link index, so the YES or NO
    // decides whether it means anything.
    ttyoutput(" Is Dependent: %s (parent = connection %d)", yesNo(parent >= 0), parent >= 0 ? parent : 0);
    ttyoutput(" Is MCA Link: %s", yesNo(e->mcaLink != nullptr));
    ttyoutput(" Is Listening link: %s", yesNo(e->callback == _cbLnkLsn));
    if (e->idleCount > 0)
        ttyoutput(" Listening idle count: %d", e->idleCount);
    ttyoutput(" Queue Length: %d", e->queueLength);
    ttyoutput(" Callback Id: %d", e->callbackId);
    ttyoutput(" Needs Notification: %s", yesNo(e->needsNotification));
    if (GetSuspendCallbacks())
        ttyoutput(" callbacks are currently suspended: YES");
    ttyoutput("%s", "");
    return 0;
}

int dumpConnectionGroups()
{
    ttyoutput(" Current Group Table\n");
    int number = 0;
    // The printed number is the group's position in the list, so it can change when groups come or
    // go.
    for (CallbackGroup* g = grpTbl.load(); g != nullptr; g = g->next, ++number) {
        ttyoutput(" Group %d Members :\n", number);
        for (const GrpMemberItem* m = GetGroupMemberList(g); m != nullptr; m = m->next) {
            // A member with a negative linkId has no table entry to look up; it is still listed,
            // with an offset of 0.
            const ConTblEntry* e = m->linkId >= 0 ? conTblEntry(m->linkId) : nullptr;
            const int offset = e != nullptr ? e->syncOffset : 0;
            ttyoutput("   %.192s + %d cnts %s\n", m->name, offset, m->linkId == g->headLink ? " (*head*)" : "");
        }
        // Levels outside 0 to 5 fall back to 0 so that they cannot index past the names: both -1
        // and 6 print the first one.
        const int level = g->syncLevel >= 0 && g->syncLevel < 6 ? g->syncLevel : 0;
        ttyoutput(" number in group : %d\n", g->numInGroup);
        ttyoutput(" number pending : %d\n", g->numPending);
        ttyoutput(" current group cycle stamp : %d\n", g->cycleStamp);
        ttyoutput(" last group cycle stamp : %d\n", g->lastCycleStamp);
        ttyoutput(" current group cycle dispersion : %d counts\n", g->cycleDispersion);
        ttyoutput(" current group time dispersion : %d msec\n", g->timeDispersion);
        ttyoutput(" current group synchronization : %s\n", grpSyncLevelStr[level]);
        ttyoutput(" effective group update interval : %d msec\n", g->updateInterval);
        ttyoutput(" group updating monotonically : %s\n", g->monotonic ? "TRUE" : "FALSE");
        // Seconds and microseconds are joined into one fractional time: 10 and 250000 become
        // 10.25.
        ttyoutput(" most recent update : %s\n",
                  GetDataTimeString(0, static_cast<double>(g->lastUpdateSec) + g->lastUpdateUsec / 1e6));
        ttyoutput(" current group status code : %d\n", g->groupStatus);
    }
    return 0;
}

int dumpRedirectionList()
{
    ttyoutput(" Current Redirection Table\n");
    forEachRedirection([](const RedirectionItem& r) {
        ttyoutput("/%.32s/%.32s/%.64s[%.64s] -> /%.32s/%.32s/%.64s[%.64s]\n", r.context, r.server, r.device, r.property,
                  r.newContext, r.newServer, r.newDevice, r.newProperty);
    });
    return 0;
}
