#include "client_recv_early.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "client_subscribe.h"
#include "vask/client_contbl.h"
#include "vask/syslib_modes.h"

namespace transfer = vask::transfer;

namespace vask::recv {

namespace {

// The answer naming the subscription left the server before its data: it waits in the
// client's socket for the next client cycle, which a busy process may take up seconds later.
// A delivery is kept while a link that may claim it awaits its id, until that link's wait for
// its first data ends (its time-out, after which it asks again); kept longer, it may belong
// to a subscription id the server has since given again.
constexpr int earlyCapacity = 16;

EarlyBroadcast kept[earlyCapacity];  // empty where bytes is null
unsigned long long nextOrder = 0;

// Answers naming a subscription that found the address tables busy; oldest first.
constexpr int heldCapacity = 16;
HeldAnswer held[heldCapacity];  // empty where bytes is null
unsigned long long heldOrder[heldCapacity] = {};

// Kept deliveries not placed yet and held answers: what a free moment of the tables is for.
std::atomic<int> awaitingTables{0};

void drop(EarlyBroadcast& e)
{
    if (e.bytes != nullptr && e.fecIdx < 0)
        --awaitingTables;
    std::free(e.bytes);
    e = EarlyBroadcast{};
}

// A NETWORK link of the front end (of any front end for -1) that has not learnt its id.
bool awaitsId(const ConTblEntry* e, int fecIdx)
{
    return e != nullptr && (fecIdx < 0 || e->fecIdx == fecIdx) && (e->mode & transfer::network) &&
           (e->mode & transfer::modeMask) > transfer::single && !e->isClosing && parentLinkOf(e) < 0 &&
           e->serverSubId == 0;
}

// Whether a link other than `except` awaits an id that a delivery of the front end (of any
// front end for -1) may carry.
bool anotherAwaits(int fecIdx, int except)
{
    const int n = nConnectionTableEntries;
    for (int i = 0; i < n; ++i)
        if (i != except && awaitsId(conTblEntry(i), fecIdx))
            return true;
    return false;
}

// The deliveries that no link awaiting its id may claim any more go. One not placed yet waits
// for the tables: a link that knows its id may claim it.
void dropUnclaimable(int except)
{
    for (EarlyBroadcast& e : kept)
        if (e.bytes != nullptr && e.fecIdx >= 0 && !anotherAwaits(e.fecIdx, except))
            drop(e);
}

// A delivery kept while the address tables were busy gets its sender's front end; one from
// a sender no link knows goes. Busy again, it stays as it is.
void place(EarlyBroadcast& e)
{
    bool busy = false;
    const int fecIdx = getIncomingFecIndex(&e.from, e.transport, &busy);
    if (busy)
        return;
    if (fecIdx < 0) {
        drop(e);
    } else {
        e.fecIdx = fecIdx;
        --awaitingTables;
    }
}

} // namespace

bool linkAwaitsSubscriptionId(int fecIdx)
{
    return anotherAwaits(fecIdx, -1);
}

void keepEarlyBroadcast(const EarlyBroadcast& what, const unsigned char* bytes)
{
    if (bytes == nullptr || what.size <= 0)
        return;
    dropUnclaimable(-1);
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
    slot->order = nextOrder++;
    if (slot->fecIdx < 0)
        ++awaitingTables;
}

bool takeEarlyBroadcast(int fecIdx, std::int16_t subId, EarlyBroadcast* out)
{
    EarlyBroadcast* oldest = nullptr;
    for (EarlyBroadcast& e : kept) {
        if (e.bytes == nullptr || e.subId != subId)
            continue;
        if (e.fecIdx < 0)
            place(e);
        if (e.bytes != nullptr && e.fecIdx == fecIdx && (oldest == nullptr || e.order < oldest->order))
            oldest = &e;
    }
    if (oldest == nullptr) {
        dropUnclaimable(-1);
        return false;
    }
    *out = *oldest;
    *oldest = EarlyBroadcast{};
    return true;
}

bool takeUnplacedBroadcast(EarlyBroadcast* out)
{
    for (;;) {
        EarlyBroadcast* oldest = nullptr;
        for (EarlyBroadcast& e : kept)
            if (e.bytes != nullptr && e.fecIdx < 0 && (oldest == nullptr || e.order < oldest->order))
                oldest = &e;
        if (oldest == nullptr)
            return false;
        place(*oldest);
        if (oldest->bytes == nullptr)
            continue;  // from a sender no link knows
        if (oldest->fecIdx < 0)
            return false;  // the tables are still busy
        *out = *oldest;
        *oldest = EarlyBroadcast{};
        return true;
    }
}

void holdAnswer(const RspHdrSummary& summary, const unsigned char* bytes, int size, const SckAddr& from,
                int transport)
{
    if (bytes == nullptr || size <= 0)
        return;
    // A free place, else the place of the oldest.
    int slot = 0;
    for (int i = 0; i < heldCapacity; ++i) {
        if (held[i].bytes == nullptr) {
            slot = i;
            break;
        }
        if (heldOrder[i] < heldOrder[slot])
            slot = i;
    }
    auto* copy = static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(size)));
    if (copy == nullptr)
        return;
    std::memcpy(copy, bytes, static_cast<std::size_t>(size));
    if (held[slot].bytes != nullptr) {
        std::free(held[slot].bytes);
        --awaitingTables;
    }
    held[slot] = HeldAnswer{summary, from, transport, copy, size};
    heldOrder[slot] = nextOrder++;
    ++awaitingTables;
}

bool takeHeldAnswer(HeldAnswer* out)
{
    int oldest = -1;
    for (int i = 0; i < heldCapacity; ++i)
        if (held[i].bytes != nullptr && (oldest < 0 || heldOrder[i] < heldOrder[oldest]))
            oldest = i;
    if (oldest < 0)
        return false;
    *out = held[oldest];
    held[oldest] = HeldAnswer{};
    --awaitingTables;
    return true;
}

bool waitingForTables()
{
    return awaitingTables.load(std::memory_order_relaxed) > 0;
}

void endIdWait(int linkId)
{
    if (awaitsId(conTblEntry(linkId), -1))
        dropUnclaimable(linkId);
}

void dropEarlyBroadcasts()
{
    for (EarlyBroadcast& e : kept)
        if (e.bytes != nullptr)
            drop(e);
    for (HeldAnswer& a : held) {
        if (a.bytes == nullptr)
            continue;
        std::free(a.bytes);
        a = HeldAnswer{};
        --awaitingTables;
    }
}

} // namespace vask::recv
