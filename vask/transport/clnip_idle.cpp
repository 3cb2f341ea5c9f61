/*
 * Keeps a doubly linked list of connections marked idle, with one record per pair of fecIdx and
 * transport. Lookups, additions and unlinking walk or change the list under hLinkLstMutex; a
 * record is allocated when added and freed when removed. Sockets are only noted here: removing a
 * record does not close its socket.
 */
#include <cstdlib>

#include "vask/addrtbl.h"
#include "vask/clnip.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"

IdleConnection* tcpIdleConnectionList = nullptr;
// In milliseconds, so 300000 is 300 seconds. Each record copies the value when added; a later
// change leaves existing records as they were.
int gTcpAllowedIdleTime = 300000;

namespace {

constexpr int shortest_idle_seconds = 1;
constexpr int longest_idle_seconds = 86400;

const char* fecNameOf(int fecIdx)
{
    if (FecTbl == nullptr || fecIdx < 0 || fecIdx >= FecTblSize)
        return "???";
    return FecTbl[fecIdx].fecName;
}

// Null means either no match or that the mutex was not had. The mutex is released before the
// return, so the pointer holds only until that record is removed.
template <class Match>
IdleConnection* findIdle(Match matches)
{
    if (WaitForMutex(hLinkLstMutex, -1) != 0)
        return nullptr;
    IdleConnection* found = tcpIdleConnectionList;
    while (found != nullptr && !matches(*found))
        found = found->next;
    ReleaseSystemMutex(hLinkLstMutex);
    return found;
}

} // namespace

IdleConnection* GetIdleConnection(int fecIdx, int transport)
{
    return findIdle([&](const IdleConnection& c) { return c.fecIdx == fecIdx && c.transport == transport; });
}

IdleConnection* GetIdleConnectionBySocket(int sck, int transport)
{
    return findIdle([&](const IdleConnection& c) { return c.sck == sck && c.transport == transport; });
}

// A pair already listed gets its existing record back, which keeps its earlier sck even if another
// is passed. Null means no mutex or no memory.
IdleConnection* AddIdleConnection(int sck, int fecIdx, int transport)
{
    if (WaitForMutex(hLinkLstMutex, -1) != 0)
        return nullptr;
    IdleConnection* record = tcpIdleConnectionList;
    while (record != nullptr && !(record->fecIdx == fecIdx && record->transport == transport))
        record = record->next;
    if (record == nullptr) {
        record = static_cast<IdleConnection*>(std::calloc(1, sizeof(IdleConnection)));
        if (record != nullptr) {
            *record = IdleConnection{fecIdx, sck, transport, gTcpAllowedIdleTime, nullptr, tcpIdleConnectionList};
            if (tcpIdleConnectionList != nullptr)
                tcpIdleConnectionList->prev = record;
            tcpIdleConnectionList = record;
            msglog(0, "mark %s connection to %.16s (sck %d) as idle", transportName(transport), fecNameOf(fecIdx), sck);
        }
    }
    ReleaseSystemMutex(hLinkLstMutex);
    return record;
}

// Returns the successor after a removal, but the record itself, still linked and allocated, when
// the mutex was not had.
IdleConnection* RemoveIdleConnection(IdleConnection* record)
{
    if (record == nullptr || WaitForMutex(hLinkLstMutex, -1) != 0)
        return record;
    IdleConnection* next = record->next;
    // A record without a predecessor is the head, so the head moves on.
    if (record->prev != nullptr)
        record->prev->next = next;
    else
        tcpIdleConnectionList = next;
    if (next != nullptr)
        next->prev = record->prev;
    ReleaseSystemMutex(hLinkLstMutex);
    msglog(0, "%s connection to %s (sck %d) no longer idle", transportName(record->transport),
           fecNameOf(record->fecIdx), record->sck);
    std::free(record);
    return next;
}

void rmvIdleConnections()
{
    while (tcpIdleConnectionList != nullptr)
        if (RemoveIdleConnection(tcpIdleConnectionList) == tcpIdleConnectionList)
            break;  // the mutex was not had: leave the list as it stands
}

int SetIdleConnectionDuration(int seconds)
{
    // Limiting before the multiplication keeps the product within int: 0 becomes 1000 ms, 100000
    // becomes 86400000 ms.
    if (seconds < shortest_idle_seconds)
        seconds = shortest_idle_seconds;
    if (seconds > longest_idle_seconds)
        seconds = longest_idle_seconds;
    gTcpAllowedIdleTime = seconds * 1000;
    feclog("set TCP idle connection duration to %d seconds", seconds);
    return 0;
}
