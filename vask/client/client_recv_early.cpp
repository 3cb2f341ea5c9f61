#include "client_recv_early.h"

#include <cstdlib>
#include <cstring>

#include "vask/client_contbl.h"
#include "vask/syslib_modes.h"
#include "vask/syslib_time.h"

namespace transfer = vask::transfer;

namespace vask::recv {

namespace {

// The answer naming the subscription left the server before its data: it waits in the
// client's socket for the next client cycle. A few deliveries kept for a few seconds cover
// that; anything older may belong to a subscription id the server has since given again.
constexpr int earlyCapacity = 16;
constexpr long long earlyLifetimeMs = 2000;

EarlyBroadcast kept[earlyCapacity];  // empty where bytes is null
unsigned long long nextOrder = 0;

void drop(EarlyBroadcast& e)
{
    std::free(e.bytes);
    e = EarlyBroadcast{};
}

bool expired(const EarlyBroadcast& e, const timespec& now)
{
    return elapsedMilliseconds(e.keptAt, now) > earlyLifetimeMs;
}

} // namespace

bool linkAwaitsSubscriptionId(int fecIdx)
{
    const int n = nConnectionTableEntries;
    for (int i = 0; i < n; ++i) {
        const ConTblEntry* e = conTblEntry(i);
        if (e != nullptr && e->fecIdx == fecIdx && (e->mode & transfer::network) &&
            (e->mode & transfer::modeMask) > transfer::single && !e->isClosing && e->parentLink <= 0 &&
            e->serverSubId == 0)
            return true;
    }
    return false;
}

void keepEarlyBroadcast(const EarlyBroadcast& what, const unsigned char* bytes)
{
    if (bytes == nullptr || what.size <= 0)
        return;
    const timespec now = monotonicNow();
    for (EarlyBroadcast& e : kept)
        if (e.bytes != nullptr && (expired(e, now) || !linkAwaitsSubscriptionId(e.fecIdx)))
            drop(e);
    // A free place, else the place of the oldest.
    EarlyBroadcast* slot = &kept[0];
    for (EarlyBroadcast& e : kept) {
        if (e.bytes == nullptr) {
            slot = &e;
            break;
        }
        if (e.order < slot->order)
            slot = &e;
    }
    auto* copy = static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(what.size)));
    if (copy == nullptr)
        return;
    std::memcpy(copy, bytes, static_cast<std::size_t>(what.size));
    drop(*slot);
    *slot = what;
    slot->bytes = copy;
    slot->keptAt = now;
    slot->order = nextOrder++;
}

bool takeEarlyBroadcast(int fecIdx, std::int16_t subId, EarlyBroadcast* out)
{
    const timespec now = monotonicNow();
    EarlyBroadcast* oldest = nullptr;
    for (EarlyBroadcast& e : kept) {
        if (e.bytes == nullptr || e.fecIdx != fecIdx || e.subId != subId)
            continue;
        if (expired(e, now))
            drop(e);
        else if (oldest == nullptr || e.order < oldest->order)
            oldest = &e;
    }
    if (oldest == nullptr)
        return false;
    *out = *oldest;
    *oldest = EarlyBroadcast{};
    return true;
}

void dropEarlyBroadcasts()
{
    for (EarlyBroadcast& e : kept)
        if (e.bytes != nullptr)
            drop(e);
}

} // namespace vask::recv
