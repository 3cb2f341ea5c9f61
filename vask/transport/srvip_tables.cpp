// Reads of the server's connection tables. The cycle adds the connections it accepts and any
// thread that closes a connection (a send thread, a stream sender) takes its entry out and
// moves the later ones up, and a start (in any thread) makes the tables anew, all under the
// bucket mutex: a reader or writer takes it too, finds the table in force under it, and works
// on what it read once the mutex is let go.
#include "srvip_internal.h"

#include "dblib_lock.h"

namespace vask::srvip {

int usedEntries(const int* used)
{
    const ScopedSystemMutex lock(hTcpBucketMutex);
    return *used;
}

const ConnectionTable tcpConnections{&tcpSckTbl, &tcpTableCapacity, &nTCPsck};
const ConnectionTable remoteConsoles{&dbgSckTbl, &dbgTableCapacity, &nDBGsck};

int copyEntries(const ConnectionTable& table, SrvSckEntry* into, int room)
{
    const ScopedSystemMutex lock(hTcpBucketMutex);
    const SrvSckEntry* entries = *table.entries;
    int n = 0;
    for (; entries != nullptr && n < *table.used && n < room; ++n)
        into[n] = entries[n];
    return n;
}

TableInForce tableInForce(const ConnectionTable& table)
{
    const ScopedSystemMutex lock(hTcpBucketMutex);
    return TableInForce{*table.entries, *table.capacity, *table.used};
}

int appendEntry(const ConnectionTable& table, SrvSckEntry entry)
{
    const ScopedSystemMutex lock(hTcpBucketMutex);
    SrvSckEntry* entries = *table.entries;
    const int index = *table.used;
    if (entries == nullptr || index < 0 || index >= *table.capacity)
        return -1;
    entries[index] = entry;
    ++*table.used;
    return index;
}

} // namespace vask::srvip
