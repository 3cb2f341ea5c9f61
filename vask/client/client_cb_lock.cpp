#include "client_cb_lock.h"

#include "client_closing_wait.h"
#include "vask/clnip.h"
#include "vask/syslib_mutex.h"

namespace {

thread_local int heldDepth = 0;
// Synchronous callers released while this thread held the mutex: they are woken once it is
// free, since the first thing a woken caller does is take it.
thread_local int deferredCallerWakeups = 0;
// Holds given up for a wait (LinkCallbackRelease): the callers around them are still inside.
thread_local int releasedDepth = 0;
thread_local void (*afterHolds)() = nullptr;

// A caller waits on the semaphore, or on the consumer socket that it has taken over.
void wakeCaller()
{
    if (hNotificationSemaphore != nullptr)
        ReleaseSystemSemaphore(hNotificationSemaphore);
    wakeConsumerSocketCaller();
}

void wakeDeferredCallers()
{
    for (; deferredCallerWakeups > 0; --deferredCallerWakeups)
        wakeCaller();
}

void runAfterHolds()
{
    if (heldDepth > 0 || releasedDepth > 0 || afterHolds == nullptr)
        return;
    void (*const action)() = afterHolds;
    afterHolds = nullptr;
    action();
}

} // namespace

bool linkCallbackHeldHere()
{
    return heldDepth > 0;
}

void releaseSyncCaller()
{
    if (heldDepth > 0)
        ++deferredCallerWakeups;
    else
        wakeCaller();
}

void afterLinkCallbacks(void (*action)())
{
    afterHolds = action;
    runAfterHolds();
}

LinkCallbackHold::LinkCallbackHold(int ms) : LinkCallbackHold(Taken{WaitForMutex(hLinkCbMutex, ms) == 0}) {}

LinkCallbackHold LinkCallbackHold::unlessClientCloses()
{
    return LinkCallbackHold(Taken{waitForMutexUnlessClosing(hLinkCbMutex)});
}

LinkCallbackHold::LinkCallbackHold(Taken taken) : held_(taken.held)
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
    if (heldDepth == 0) {
        wakeDeferredCallers();
        runAfterHolds();
    }
}

LinkCallbackRelease::LinkCallbackRelease() : depth_(heldDepth)
{
    for (int i = 0; i < depth_; ++i)
        ReleaseSystemMutex(hLinkCbMutex);
    heldDepth = 0;
    releasedDepth += depth_;
    wakeDeferredCallers();
}

LinkCallbackRelease::~LinkCallbackRelease()
{
    // Taken back without limit: the holds around this scope release it as they end.
    for (int i = 0; i < depth_; ++i)
        WaitForMutex(hLinkCbMutex, -1);
    heldDepth = depth_;
    releasedDepth -= depth_;
}
