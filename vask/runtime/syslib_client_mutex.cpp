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

ClientMutexClaim::ClientMutexClaim(int ms) : held_(false)
{
    // Counted before the wake: the pass that the wake ends finds the claim and polls no more.
    ++claims;
    ++claimsOfThisThread;
    // Free, it needs no wake: an idle cycle thread's sleep claims it on every pass, and a wake
    // that no pass takes in would end the sleep's own poll at once.
    if (WaitForMutex(hSystemClientMutex, 0) == 0) {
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
