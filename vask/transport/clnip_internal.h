#ifndef VASK_CLNIP_INTERNAL_H
#define VASK_CLNIP_INTERNAL_H

// Shared by the client transport's sources and the receive threads.

#include "vask/client_contbl.h"

namespace clnip {

// Calls visit(entry) for every used connection-table entry, without a lock (the table's slots
// are never freed while the client runs).
template <class Visit>
void forEachLink(Visit visit)
{
    const int n = nConnectionTableEntries;
    for (int i = 0; i < n; ++i)
        if (ConTblEntry* entry = conTblEntry(i))
            visit(*entry);
}

// Shuts a connection down in both directions and closes it.
void closeConnection(int sck);

// In a forked child letting the client it came with go: the client's connection list and its
// idle connections, as another thread of the parent may have left them in the middle of a
// change, are dropped without a walk (what they hold stays allocated in the child, once).
void abandonConnectionLists();

} // namespace clnip

#endif
