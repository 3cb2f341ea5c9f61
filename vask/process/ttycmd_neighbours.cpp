/*
 * Looks up a link in the connection table by the first characters of its key, ignoring case, and
 * returns the index of the first match, or -1 when there is none.
 */
#include "runtime/ttycmd_neighbours.h"

#include <strings.h>

#include <algorithm>
#include <cstddef>

#include "vask/client_contbl.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"

int findLinkByKeyPrefix(const char* prefix, int length)
{
    if (prefix == nullptr || length <= 0)
        return -1;
    // A longer length is cut to linkKeySize, so no more than a whole key is compared.
    const std::size_t compared = std::min<std::size_t>(static_cast<std::size_t>(length), linkKeySize);
    // Links are made and closed on other threads while the console walks the table.
    if (WaitForMutex(hLinkTblMutex, -1) != 0)
        return -1;
    int found = -1;
    for (int i = 0; i < nConnectionTableEntries && found < 0; ++i) {
        ConTblEntry* entry = conTblEntry(i);
        if (entry != nullptr && strncasecmp(getLinkKey(entry), prefix, compared) == 0)
            found = i;
    }
    ReleaseSystemMutex(hLinkTblMutex);
    return found;
}
