#include "client_sync_callers.h"

#include "client_cb_lock.h"

namespace {

// Both under hLinkCbMutex.
int callsInside = 0;
void (*freeAfterCalls)() = nullptr;

} // namespace

SyncCallInside::SyncCallInside()
{
    // Without a bound, as the call's own holds of the mutex (recursive inside a callback).
    const LinkCallbackHold count(-1);
    ++callsInside;
}

SyncCallInside::~SyncCallInside()
{
    void (*action)() = nullptr;
    {
        const LinkCallbackHold count(-1);
        if (--callsInside == 0) {
            action = freeAfterCalls;
            freeAfterCalls = nullptr;
        }
    }
    if (action != nullptr)
        afterLinkCallbacks(action);
}

bool syncCallsKeepTable(void (*freeLater)())
{
    if (callsInside == 0)
        return false;
    freeAfterCalls = freeLater;
    return true;
}
