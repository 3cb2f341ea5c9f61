#include "vask/client_cb_lock.h"

#include "vask/syslib_mutex.h"

namespace {

thread_local int heldDepth = 0;

} // namespace

LinkCallbackHold::LinkCallbackHold(int ms) : held_(WaitForMutex(hLinkCbMutex, ms) == 0)
{
    if (held_)
        ++heldDepth;
}

LinkCallbackHold::~LinkCallbackHold()
{
    if (!held_)
        return;
    --heldDepth;
    ReleaseSystemMutex(hLinkCbMutex);
}

LinkCallbackRelease::LinkCallbackRelease() : depth_(heldDepth)
{
    for (int i = 0; i < depth_; ++i)
        ReleaseSystemMutex(hLinkCbMutex);
    heldDepth = 0;
}

LinkCallbackRelease::~LinkCallbackRelease()
{
    // Taken back without limit: the holds around this scope release it as they end.
    for (int i = 0; i < depth_; ++i)
        WaitForMutex(hLinkCbMutex, -1);
    heldDepth = depth_;
}
