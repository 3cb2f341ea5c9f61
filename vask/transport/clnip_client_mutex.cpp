#include "clnip_client_mutex.h"

#include <atomic>

#include "vask/clnip.h"
#include "vask/syslib_mutex.h"

namespace {

std::atomic<int> claims{0};

} // namespace

namespace vask {

ClientMutexClaim::ClientMutexClaim(int ms) : held_(false)
{
    // Counted before the wake: the pass that the wake ends finds the claim and polls no more.
    ++claims;
    wakeReceiveLoop();
    held_ = WaitForMutex(hSystemClientMutex, ms) == 0;
}

ClientMutexClaim::~ClientMutexClaim()
{
    if (held_)
        ReleaseSystemMutex(hSystemClientMutex);
    --claims;
}

bool clientMutexClaimed()
{
    return claims.load() > 0;
}

} // namespace vask
