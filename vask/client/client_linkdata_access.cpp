// The link-data lock: the receive paths write callers' output buffers under it, and
// applications bracket their reads of those buffers with it.

#include <cstring>

#include "vask/client_contbl.h"
#include "vask/client_deliver.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "runtime/codes.h"

namespace {

using namespace vask::codes;

} // namespace

// Guards the client's output buffers with hLinkDataMutex. The copy takes and frees the mutex
// itself, while the lock and unlock calls leave it with the caller, who must pair them. A failed
// wait makes the copy return cc_mutex_error, but a null pointer or non-positive length copies
// nothing and still returns 0.
int LinkDataMemcpy(void* destination, const void* source, int length)
{
    if (WaitForMutex(hLinkDataMutex, -1) != 0)
        return cc_mutex_error;
    if (destination != nullptr && source != nullptr && length > 0)
        std::memcpy(destination, source, static_cast<std::size_t>(length));
    ReleaseSystemMutex(hLinkDataMutex);
    return 0;
}

int LockLinkData()
{
    return WaitForMutex(hLinkDataMutex, -1);
}

int UnlockLinkData()
{
    return ReleaseSystemMutex(hLinkDataMutex);
}

int ReassignLinkData(int linkId, void* buffer, int size)
{
    if (linkId < 1 || linkId >= nConnectionTableEntries)
        return cc_invalid_index;
    ConTblEntry* e = conTblEntry(linkId);
    if (e == nullptr)
        return cc_link_error;
    if (WaitForMutex(hLinkDataMutex, -1) != 0)
        return cc_mutex_error;
    int cc = 0;
    // A link with its own payload allocation is refused. Otherwise a null buffer may replace only
    // null, and size must cover outputBytes: for 80, 79 fails and 80 passes.
    if (e->bytesAllocated != 0)
        cc = cc_already_assigned;
    else if ((e->dataOut == nullptr) != (buffer == nullptr))
        cc = cc_data_size_mismatch;
    else if (size < 0 || static_cast<std::uint32_t>(size) < e->outputBytes)
        cc = cc_buffer_too_small;
    if (cc == 0)
        e->dataOut = buffer;
    ReleaseSystemMutex(hLinkDataMutex);
    if (cc == 0)
        feclog("reassigned link data buffer for link %d : %.196s", linkId, getLinkKey(e));
    return cc;
}
