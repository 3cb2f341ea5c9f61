#include "syslib_client_mutex.h"

#include <pthread.h>

#include <atomic>

#include "syslib_neighbours.h"
#include "vask/syslib_mutex.h"

namespace {

std::atomic<int> claims{0};
// This thread's claims: all that a forked child has of the count, since the parent's other
// threads, and their claims with them, do not go on in it.
thread_local int claimsOfThisThread = 0;

[[maybe_unused]] const int forkHandlerRegistered =
    pthread_atfork(nullptr, nullptr, [] { claims.store(claimsOfThisThread); });

} // namespace

namespace vask {

ClientMutexClaim::ClientMutexClaim(int ms, WakeReceiveLoop wake) : held_(false)
{
    // Counted before the wake: the pass that the wake ends finds the claim and polls no more.
    ++claims;
    ++claimsOfThisThread;
    // A stop's or start's wake ends the cycle thread's sleep too, which polls the descriptors
    // they close or replace without the mutex. The sleep's own claim wakes only a pass that
    // holds the mutex: an idle cycle's sleep claims it every time, and its wake would end the
    // sleep's own poll at once.
    if (wake == WakeReceiveLoop::whenBusy && WaitForMutex(hSystemClientMutex, 0) == 0) {
        held_ = true;
        return;
    }
    wakeReceiveLoop();
    held_ = WaitForMutex(hSystemClientMutex, ms) == 0;
}

ClientMutexClaim::~ClientMutexClaim()
{
    if (held_)
        ReleaseSystemMutex(hSystemClientMutex);
    --claimsOfThisThread;
    --claims;
}

bool clientMutexClaimed()
{
    return claims.load() > 0;
}

} // namespace vask
