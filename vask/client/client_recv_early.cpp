#include "client_recv_early.h"

#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "client_subscribe.h"
#include "runtime/lifelong.h"
#include "vask/client_contbl.h"
#include "vask/syslib_log.h"
#include "vask/syslib_modes.h"

namespace transfer = vask::transfer;

namespace vask::recv {

namespace {

// The answer naming the subscription left the server before its data: it waits in the
// client's socket for the next client cycle, which a busy process may take up seconds later.
// A delivery is kept while a link that may claim it awaits its id, until that link's wait for
// its first data ends (its time-out, after which it asks again); kept longer, it may belong
// to a subscription id the server has since given again.
//
// Room: a delivery replaces the one kept before it from the same sender for the same
// subscription and block (the latest is all a link needs), and the store holds a place for
// each block of every link that may claim a broadcast, beside a few subscriptions of other
// processes on the same group, which a link awaiting its id cannot tell from its own. So the
// links of this process bound it, whatever a peer sends; what finds no room is logged.
constexpr int spareSubscriptions = 16;

// The kept deliveries in the order they came, and an index of them by sender, subscription
// and block (in the store below). A full store holds tens of thousands for a link of a large
// array, and the reception keeps and takes them under the link-callback mutex: no delivery
// walks them all.
using Kept = std::list<EarlyBroadcast>;
int unplaced = 0;                 // kept deliveries whose sender is not placed yet

// Where the walk of a take left off: the deliveries before it are none of the ones it takes,
// so the next take of the same kind goes on from there (each walk ends with a take that finds
// none, which forgets it). A delivery that goes moves the cursor past itself.
struct Cursor {
    bool set = false;
    int fecIdx = -1;
    std::int16_t subId = 0;
    Kept::iterator at{};
};
Cursor idCursor;        // takeEarlyBroadcast's
Cursor unplacedCursor;  // takeUnplacedBroadcast's

// Answers naming a subscription that found the address tables busy, in the order they came:
// the latest of a sender for a link replaces one held before, and there is room for one for
// each link of the table, beside a few more.
constexpr std::size_t spareAnswers = 16;

// Kept deliveries not placed yet and held answers: what a free moment of the tables is for.
std::atomic<int> awaitingTables{0};

// The kept deliveries, their index and the held answers: lifelong, since the process's client
// state is a static object as well, whose end at exit closes the clients and empties the store.
struct Store {
    Kept kept;
    std::map<std::string, Kept::iterator> keptByKey;
    std::map<int, int> placedPerFec;  // kept deliveries of each front end
    std::deque<HeldAnswer> held;
};

Store& store()
{
    return vask::lifelong<Store>();
}

void recount()
{
    awaitingTables.store(static_cast<int>(store().held.size()) + unplaced, std::memory_order_relaxed);
}

std::string keyOf(const EarlyBroadcast& e)
{
    std::string key(sizeof e.subId + sizeof e.block + sizeof e.transport + sizeof e.from, '\0');
    char* at = key.data();
    std::memcpy(at, &e.subId, sizeof e.subId);
    at += sizeof e.subId;
    std::memcpy(at, &e.block, sizeof e.block);
    at += sizeof e.block;
    std::memcpy(at, &e.transport, sizeof e.transport);
    at += sizeof e.transport;
    // The sender as sameSender compares it: family, port and address.
    SckAddr from{};
    from.ss_family = e.from.ss_family;
    if (e.from.ss_family == AF_INET) {
        const auto& x = reinterpret_cast<const sockaddr_in&>(e.from);
        auto& y = reinterpret_cast<sockaddr_in&>(from);
        y.sin_port = x.sin_port;
        y.sin_addr = x.sin_addr;
    } else if (e.from.ss_family == AF_INET6) {
        const auto& x = reinterpret_cast<const sockaddr_in6&>(e.from);
        auto& y = reinterpret_cast<sockaddr_in6&>(from);
        y.sin6_port = x.sin6_port;
        y.sin6_addr = x.sin6_addr;
    } else {
        from = e.from;
    }
    std::memcpy(at, &from, sizeof from);
    return key;
}

void countIn(const EarlyBroadcast& e, int by)
{
    if (e.fecIdx < 0) {
        unplaced += by;
        return;
    }
    if ((store().placedPerFec[e.fecIdx] += by) <= 0)
        store().placedPerFec.erase(e.fecIdx);
}

// Takes the delivery out of the store, its bytes left to the caller.
EarlyBroadcast takeOut(Kept::iterator it)
{
    for (Cursor* c : {&idCursor, &unplacedCursor})
        if (c->set && c->at == it)
            ++c->at;
    countIn(*it, -1);
    store().keptByKey.erase(keyOf(*it));
    EarlyBroadcast e = *it;
    store().kept.erase(it);
    recount();
    return e;
}

void drop(Kept::iterator it)
{
    std::free(takeOut(it).bytes);
}

// What was let go for want of room or memory, logged (the message table, and a server's log)
// once a second at most, with how many.
struct Losses {
    const char* what;
    int count = 0;
    std::chrono::steady_clock::time_point logged{};

    void note()
    {
        ++count;
        report();
    }
    void report()
    {
        const auto now = std::chrono::steady_clock::now();
        if (count == 0 || (logged != std::chrono::steady_clock::time_point{} && now - logged < std::chrono::seconds(1)))
            return;
        char text[160];
        std::snprintf(text, sizeof text, "%d %s let go: no room or no memory", count, what);
        msglogText(0, text);
        feclog("%s", text);
        count = 0;
        logged = now;
    }
};
Losses lostDeliveries{"deliveries kept for links that await their id or the address tables"};
Losses lostAnswers{"answers held for the address tables"};

bool sameSender(const SckAddr& a, int aTransport, const SckAddr& b, int bTransport)
{
    if (aTransport != bTransport || a.ss_family != b.ss_family)
        return false;
    if (a.ss_family == AF_INET) {
        const auto& x = reinterpret_cast<const sockaddr_in&>(a);
        const auto& y = reinterpret_cast<const sockaddr_in&>(b);
        return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    if (a.ss_family == AF_INET6) {
        const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
        const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
        return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
    }
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// A link whose data the server sends to a group: a NETWORK subscription.
bool takesBroadcasts(const ConTblEntry* e)
{
    return e != nullptr && (e->mode & transfer::network) && (e->mode & transfer::modeMask) > transfer::single &&
           !e->isClosing && parentLinkOf(e) < 0;
}

// A NETWORK link of the front end (of any front end for -1) that has not learnt its id.
bool awaitsId(const ConTblEntry* e, int fecIdx)
{
    return takesBroadcasts(e) && (fecIdx < 0 || e->fecIdx == fecIdx) && e->serverSubId == 0;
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

// The room for kept deliveries, and the most blocks a link that takes broadcasts takes (it
// refuses a transfer of more).
struct Room {
    std::size_t places = 0;
    std::int64_t blocks = 1;
};

Room deliveryRoom()
{
    std::size_t links = 0;
    Room room;
    const int n = nConnectionTableEntries;
    for (int i = 0; i < n; ++i) {
        const ConTblEntry* e = conTblEntry(i);
        if (!takesBroadcasts(e))
            continue;
        ++links;
        if (static_cast<std::int64_t>(e->numBlocks) > room.blocks)
            room.blocks = e->numBlocks;
    }
    room.places = (links + spareSubscriptions) * static_cast<std::size_t>(room.blocks);
    return room;
}

// Whether a link may claim a delivery of the subscription from a sender not placed yet: one
// that knows that id, or one that awaits its own.
bool mayClaim(std::int16_t subId)
{
    const int n = nConnectionTableEntries;
    for (int i = 0; i < n; ++i) {
        const ConTblEntry* e = conTblEntry(i);
        if (takesBroadcasts(e) && (e->serverSubId == 0 || e->serverSubId == subId))
            return true;
    }
    return false;
}

// The deliveries that no link awaiting its id may claim any more go. One not placed yet waits
// for the tables: a link that knows its id may claim it. The links are asked once for each
// front end that has deliveries kept, and the store is walked only when some go.
void dropUnclaimable(int except)
{
    std::vector<int> gone;
    for (const auto& [fecIdx, count] : store().placedPerFec)
        if (count > 0 && !anotherAwaits(fecIdx, except))
            gone.push_back(fecIdx);
    if (gone.empty())
        return;
    for (auto e = store().kept.begin(); e != store().kept.end();) {
        const auto next = std::next(e);
        if (e->fecIdx >= 0 && std::find(gone.begin(), gone.end(), e->fecIdx) != gone.end())
            drop(e);
        e = next;
    }
}

// A delivery kept while the address tables were busy gets its sender's front end; one from
// a sender no link knows goes (its place is then no longer valid). Busy again, it stays as it is.
enum class Placed { yes, gone, busy };

Placed place(Kept::iterator e)
{
    bool busy = false;
    const int fecIdx = getIncomingFecIndex(&e->from, e->transport, &busy);
    if (busy)
        return Placed::busy;
    if (fecIdx < 0) {
        drop(e);
        return Placed::gone;
    }
    countIn(*e, -1);
    e->fecIdx = fecIdx;
    countIn(*e, 1);
    recount();
    return Placed::yes;
}

void freeHeld(HeldAnswer& a)
{
    std::free(a.bytes);
    a = HeldAnswer{};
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
    lostDeliveries.report();
    dropUnclaimable(-1);
    const Room room = deliveryRoom();
    // No link of this process takes it.
    if (what.block < 1 || what.block > room.blocks || (what.fecIdx < 0 && !mayClaim(what.subId)))
        return;
    auto* copy = static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(what.size)));
    if (copy == nullptr) {
        lostDeliveries.note();
        return;
    }
    std::memcpy(copy, bytes, static_cast<std::size_t>(what.size));
    const std::string key = keyOf(what);
    if (const auto before = store().keptByKey.find(key); before != store().keptByKey.end())
        drop(before->second);
    if (!store().kept.empty() && store().kept.size() >= room.places) {
        drop(store().kept.begin());
        lostDeliveries.note();
    }
    store().kept.push_back(what);
    store().kept.back().bytes = copy;
    store().keptByKey[key] = std::prev(store().kept.end());
    countIn(what, 1);
    recount();
}

bool takeEarlyBroadcast(int fecIdx, std::int16_t subId, EarlyBroadcast* out)
{
    Cursor& c = idCursor;
    if (!c.set || c.fecIdx != fecIdx || c.subId != subId)
        c = Cursor{true, fecIdx, subId, store().kept.begin()};
    // Busy tables are waited for a tick once, not once for each delivery.
    bool tablesBusy = false;
    while (c.at != store().kept.end()) {
        const Kept::iterator e = c.at;
        ++c.at;
        if (e->subId != subId)
            continue;
        if (e->fecIdx < 0 && !tablesBusy) {
            const Placed placed = place(e);
            if (placed == Placed::gone)
                continue;
            tablesBusy = placed == Placed::busy;
        }
        if (e->fecIdx != fecIdx)
            continue;
        *out = takeOut(e);
        return true;
    }
    c = Cursor{};
    dropUnclaimable(-1);
    return false;
}

bool takeUnplacedBroadcast(EarlyBroadcast* out)
{
    Cursor& c = unplacedCursor;
    if (!c.set)
        c = Cursor{true, -1, 0, store().kept.begin()};
    while (c.at != store().kept.end()) {
        const Kept::iterator e = c.at;
        ++c.at;
        if (e->fecIdx >= 0)
            continue;
        const Placed placed = place(e);
        if (placed == Placed::gone)
            continue;  // from a sender no link knows
        if (placed == Placed::busy)
            break;  // the tables are still busy
        *out = takeOut(e);
        return true;
    }
    c = Cursor{};
    return false;
}

void holdAnswer(const RspHdrSummary& summary, const unsigned char* bytes, int size, const SckAddr& from,
                int transport)
{
    if (bytes == nullptr || size <= 0)
        return;
    lostAnswers.report();
    auto* copy = static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(size)));
    if (copy == nullptr) {
        lostAnswers.note();
        return;
    }
    std::memcpy(copy, bytes, static_cast<std::size_t>(size));
    // The sender's latest answer for the link is what the link needs.
    for (auto a = store().held.begin(); a != store().held.end();) {
        if (a->summary.linkId == summary.linkId && a->summary.compCode == summary.compCode &&
            sameSender(a->from, a->transport, from, transport)) {
            freeHeld(*a);
            a = store().held.erase(a);
        } else {
            ++a;
        }
    }
    const int links = nConnectionTableEntries;
    const std::size_t room = static_cast<std::size_t>(links > 0 ? links : 0) + spareAnswers;
    if (store().held.size() >= room) {
        freeHeld(store().held.front());
        store().held.pop_front();
        lostAnswers.note();
    }
    store().held.push_back(HeldAnswer{summary, from, transport, copy, size});
    recount();
}

bool takeHeldAnswer(HeldAnswer* out)
{
    if (store().held.empty())
        return false;
    *out = store().held.front();
    store().held.pop_front();
    recount();
    return true;
}

bool answersHeld()
{
    return !store().held.empty();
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
    for (EarlyBroadcast& e : store().kept)
        std::free(e.bytes);
    Kept().swap(store().kept);
    store().keptByKey.clear();
    store().placedPerFec.clear();
    unplaced = 0;
    idCursor = Cursor{};
    unplacedCursor = Cursor{};
    for (HeldAnswer& a : store().held)
        freeHeld(a);
    std::deque<HeldAnswer>().swap(store().held);
    recount();
    lostDeliveries.report();
    lostAnswers.report();
}

} // namespace vask::recv
