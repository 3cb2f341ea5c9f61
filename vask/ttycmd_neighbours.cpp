#include "ttycmd_neighbours.h"

#include <strings.h>

#include <algorithm>
#include <cstddef>

#include "vask/client_contbl.h"
#include "vask/syslib_log.h"

int findLinkByKeyPrefix(const char* prefix, int length)
{
    if (prefix == nullptr || length <= 0)
        return -1;
    const std::size_t compared = std::min<std::size_t>(static_cast<std::size_t>(length), linkKeySize);
    const int entries = nConnectionTableEntries;
    for (int i = 0; i < entries; ++i) {
        ConTblEntry* entry = conTblEntry(i);
        if (entry != nullptr && strncasecmp(getLinkKey(entry), prefix, compared) == 0)
            return i;
    }
    return -1;
}

// interim: every definition below stands in for its owner until that is built; tables are
// empty, nothing is found, listings print nothing, actions and setters do nothing.

int quitServer()
{
    return 0;
}

int ExitEQPModules()
{
    return 0;
}

// interim: no contract table yet; the flush is only reported.
int flushContractTable()
{
    feclog("contract table flushed");
    return 0;
}

int dumpHistoryManifest(const char*, int)
{
    return 0;
}
