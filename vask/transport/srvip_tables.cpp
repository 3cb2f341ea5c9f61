// Reads of the server's connection tables. The cycle adds the connections it accepts and any
// thread that closes a connection (a send thread, a stream sender) takes its entry out and
// moves the later ones up, both under the bucket mutex: a reader takes it too, and works on
// what it read once the mutex is let go.
#include "srvip_internal.h"

#include "dblib_lock.h"

namespace vask::srvip {

int usedEntries(const int* used)
{
    const ScopedSystemMutex lock(hTcpBucketMutex);
    return *used;
}

int copyEntries(SrvSckEntry* const* table, const int* used, SrvSckEntry* into, int room)
{
    const ScopedSystemMutex lock(hTcpBucketMutex);
    const SrvSckEntry* entries = *table;
    int n = 0;
    for (; entries != nullptr && n < *used && n < room; ++n)
        into[n] = entries[n];
    return n;
}

} // namespace vask::srvip
