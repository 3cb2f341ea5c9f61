#include "client_sync_callers.h"

#include <pthread.h>

#include <atomic>

#include "client_cb_lock.h"
#include "vask/client_stop.h"
#include "vask/syslib_settings.h"

namespace {

// The calls inside; counted up under hLinkCbMutex (where the stop looks at the count), down
// without it: a call's end never waits for a lock a callback may hold.
std::atomic<int> callsInside{0};
// The stop's free left to the last call out: whoever exchanges it out runs it, once.
std::atomic<void (*)()> freeAfterCalls{nullptr};
// This thread's calls inside (nested: ExecLink's attach waits, the wait takes its answer in).
thread_local int depth = 0;
// The stops ended as this thread's outermost call counted itself in.
thread_local unsigned stopsEndedAtCountIn = 0;
// The depth at which a call notes the stops: 0, or the waiting call's inside a pass its wait runs.
thread_local int noteDepth = 0;

// A forked child has only its forking thread's calls inside: the parent's other callers never
// end there, and the child's stops would leave the table to them for good.
[[maybe_unused]] const int forkHandlerRegistered = pthread_atfork(nullptr, nullptr, [] { callsInside.store(depth); });

// As the attach's tries of the mutex: 50 of 3 ticks.
constexpr int countTicks = 150;

} // namespace

SyncCallInside::SyncCallInside()
{
    // A call inside a call of this thread: the count is not 0, so the table stays anyway.
    if (depth == 0) {
        // Had here already (a callback's call), or within the attach's bound: a module's thread
        // may call while it holds a lock the cycle's callback waits for.
        const LinkCallbackHold count(countTicks * gSystemTick);
        if (!count.held())
            return;
        callsInside.fetch_add(1);
        stopsEndedAtCountIn = clientStopsEnded();
    } else {
        callsInside.fetch_add(1);
        if (depth == noteDepth)
            stopsEndedAtCountIn = clientStopsEnded();
    }
    ++depth;
    counted_ = true;
}

SyncCallInside::~SyncCallInside()
{
    if (!counted_)
        return;
    --depth;
    if (callsInside.fetch_sub(1) != 1)
        return;
    if (void (*action)() = freeAfterCalls.exchange(nullptr))
        afterLinkCallbacks(action);
}

bool syncCallsKeepTable(void (*freeLater)())
{
    if (callsInside.load() == 0)
        return false;
    freeAfterCalls.store(freeLater);
    if (callsInside.load() != 0)
        return true;
    // The last call left meanwhile: the free is this stop's again unless that call took it.
    return freeAfterCalls.exchange(nullptr) == nullptr;
}

void syncCallsForgetTableFree()
{
    freeAfterCalls.store(nullptr);
}

PassInsideACall::PassInsideACall() : outerBase_(noteDepth), outerNote_(stopsEndedAtCountIn)
{
    noteDepth = depth;
}

PassInsideACall::~PassInsideACall()
{
    noteDepth = outerBase_;
    stopsEndedAtCountIn = outerNote_;
}

bool syncCallMetAStop()
{
    return depth > 0 && clientStopsBegun() != stopsEndedAtCountIn;
}
