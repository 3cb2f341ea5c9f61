#include "client_recv_early.h"

#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <limits>
#include <list>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "client_subscribe.h"
#include "runtime/lifelong.h"
#include "vask/client_contbl.h"
#include "vask/client_linkdata.h"
#include "vask/client_wirehdr.h"
#include "vask/iplib_bucket.h"
#include "vask/syslib_log.h"
#include "vask/syslib_modes.h"
#include "vask/syslib_time.h"

namespace transfer = vask::transfer;

namespace vask::recv {

namespace {

// The answer naming the subscription left the server before its data: it waits in the
// client's socket for the next client cycle, which a busy process may take up seconds later.
// A delivery is kept only when it fits a block of a link that may claim it, and only while
// the wait for its first data of some link that awaited its id when it came goes on: once
// each such wait has ended (the link's time-out, after which it asks again, or its id), it
// goes. Kept longer, it may belong to a subscription id the server has since given again; and
// two links that time out in turn would otherwise each keep what the other may claim, for
// as long as their front end stays silent.
//
// Room, in bytes: a delivery replaces the one kept before it from the same sender for the same
// subscription and block (the latest is all a link needs), and the store holds about the data
// of the links that may claim what it keeps, each block with its header and bookkeeping,
// beside a small fixed spare for subscriptions of other processes on the same group, which a
// link awaiting its id cannot tell from its own. So the links of this process bound it,
// whatever a peer sends; beyond it a delivery goes, and what goes is logged.
//
// Which one goes: any sender on the group (another process's front end, junk from anyone while
// the tables are busy) may fill the room, and the oldest kept then are the first data of links
// that await their ids. So the room is shared out by sender (address, port and transport): the
// oldest delivery of the sender that holds the most bytes goes first, and a flooder pushes out
// its own. Deliveries of a placed front end (one a link of this process awaits an id from) go
// only once none is left that met busy tables: those may come from any sender, a placed front
// end's cannot.
constexpr std::int64_t spareBytes = 256 * 1024;

// The kept deliveries in the order they came, and an index of them by sender, subscription
// and block (in the store below). A full store holds tens of thousands for a link of a large
// array, and the reception keeps and takes them under the link-callback mutex: no delivery
// walks them all.
using Kept = std::list<EarlyBroadcast>;
int unplaced = 0;                 // kept deliveries whose sender is not placed yet

// Where a link's present wait for its id began: kept deliveries before it are none of its own.
struct Wait {
    std::uint32_t starttime = 0;  // the link's, so that a new link in the slot is not taken for it
    std::uint64_t from = 0;       // the first delivery's mark (keptAs) that came in it
};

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

// What a kept delivery costs beside its bytes: its record, its place in the list and in the
// indexes (by key, by front end and by sender), and its key (a few dozen bytes).
constexpr std::int64_t entryOverhead = static_cast<std::int64_t>(sizeof(EarlyBroadcast)) + 160;

// The kept deliveries and their bytes with that cost, for a reader without the mutex.
std::atomic<std::int64_t> keptCount{0};
std::atomic<std::int64_t> keptBytes{0};

// What a sender's record costs (its key, its shares and their places among the largest) while
// it has a delivery kept: counted with the kept bytes, so that a flood from many senders, a
// delivery each, stays within the room too.
constexpr std::int64_t senderOverhead = 256;

std::int64_t costOf(const EarlyBroadcast& e)
{
    return e.size + entryOverhead;
}

void countBytes(const EarlyBroadcast& e, int by)
{
    keptCount.fetch_add(by, std::memory_order_relaxed);
    keptBytes.fetch_add(by * costOf(e), std::memory_order_relaxed);
}

// A sender's kept deliveries of one kind (placed, or met busy tables), in the order they came
// (by their marks), and their bytes with their cost.
struct Share {
    std::int64_t bytes = 0;
    std::map<std::uint64_t, Kept::iterator> byMark;
};
enum Kind { placedKind = 0, unplacedKind = 1, kinds = 2 };
using Shares = std::array<Share, kinds>;
// The shares of each kind by their bytes, the largest last; a share's latest mark tells two of
// equal bytes apart (the one that came last goes first) and is unique among shares of a kind.
using Largest = std::map<std::pair<std::int64_t, std::uint64_t>, Share*>;

// The kept deliveries, their indexes and the held answers: lifelong, since the process's
// client state is a static object as well, whose end at exit closes the clients and empties
// the store.
struct Store {
    Kept kept;
    std::map<std::string, Kept::iterator> keptByKey;
    std::map<std::string, Shares> bySender;  // by senderKeyOf; a sender goes with its last delivery
    std::array<Largest, kinds> largest;
    // The kept deliveries of each front end, in the order they came (by their marks).
    std::map<int, std::map<std::uint64_t, Kept::iterator>> placedByFec;
    std::map<int, Wait> waits;  // of the links whose wait has ended once, by link id
    std::uint64_t marks = 0;    // the last mark given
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

// The sender as sameSender compares it: transport, family, port and address (the whole
// address for another family).
std::string senderKeyOf(const EarlyBroadcast& e)
{
    std::string key(reinterpret_cast<const char*>(&e.transport), sizeof e.transport);
    const auto add = [&key](const void* p, std::size_t n) { key.append(static_cast<const char*>(p), n); };
    add(&e.from.ss_family, sizeof e.from.ss_family);
    if (e.from.ss_family == AF_INET) {
        const auto& x = reinterpret_cast<const sockaddr_in&>(e.from);
        add(&x.sin_port, sizeof x.sin_port);
        add(&x.sin_addr, sizeof x.sin_addr);
    } else if (e.from.ss_family == AF_INET6) {
        const auto& x = reinterpret_cast<const sockaddr_in6&>(e.from);
        add(&x.sin6_port, sizeof x.sin6_port);
        add(&x.sin6_addr, sizeof x.sin6_addr);
    } else {
        add(&e.from, sizeof e.from);
    }
    return key;
}

// The sender, subscription and block: a later delivery of the same replaces the one kept.
std::string keyOf(const EarlyBroadcast& e)
{
    std::string key(reinterpret_cast<const char*>(&e.subId), sizeof e.subId);
    key.append(reinterpret_cast<const char*>(&e.block), sizeof e.block);
    key += senderKeyOf(e);
    return key;
}

Kind kindOf(const EarlyBroadcast& e)
{
    return e.fecIdx < 0 ? unplacedKind : placedKind;
}

std::pair<std::int64_t, std::uint64_t> rankOf(const Share& s)
{
    return {s.bytes, s.byMark.rbegin()->first};
}

// The delivery counted in its sender's share of its kind, and the share placed among the
// largest again.
void addToShare(Kept::iterator it)
{
    const auto [sender, made] = store().bySender.try_emplace(senderKeyOf(*it));
    if (made)
        keptBytes.fetch_add(senderOverhead, std::memory_order_relaxed);
    const Kind kind = kindOf(*it);
    Share& share = sender->second[kind];
    Largest& largest = store().largest[kind];
    if (!share.byMark.empty())
        largest.erase(rankOf(share));
    share.bytes += costOf(*it);
    share.byMark.emplace(it->keptAs, it);
    largest.emplace(rankOf(share), &share);
}

void takeFromShare(Kept::iterator it)
{
    const auto sender = store().bySender.find(senderKeyOf(*it));
    if (sender == store().bySender.end())
        return;
    const Kind kind = kindOf(*it);
    Share& share = sender->second[kind];
    Largest& largest = store().largest[kind];
    const auto kept = share.byMark.find(it->keptAs);
    if (kept == share.byMark.end())
        return;
    largest.erase(rankOf(share));
    share.byMark.erase(kept);
    share.bytes -= costOf(*it);
    if (!share.byMark.empty())
        largest.emplace(rankOf(share), &share);
    if (sender->second[placedKind].byMark.empty() && sender->second[unplacedKind].byMark.empty()) {
        store().bySender.erase(sender);
        keptBytes.fetch_sub(senderOverhead, std::memory_order_relaxed);
    }
}

// The delivery that goes when the room is short: the oldest of the sender that holds the most
// bytes, among the deliveries that met busy tables while any is kept.
Kept::iterator nextToGo()
{
    const Largest& largest = store().largest[store().largest[unplacedKind].empty() ? placedKind : unplacedKind];
    return largest.rbegin()->second->byMark.begin()->second;
}

void index(Kept::iterator it)
{
    addToShare(it);
    if (it->fecIdx < 0)
        ++unplaced;
    else
        store().placedByFec[it->fecIdx][it->keptAs] = it;
}

void unindex(Kept::iterator it)
{
    takeFromShare(it);
    if (it->fecIdx < 0) {
        --unplaced;
        return;
    }
    const auto fec = store().placedByFec.find(it->fecIdx);
    if (fec == store().placedByFec.end())
        return;
    fec->second.erase(it->keptAs);
    if (fec->second.empty())
        store().placedByFec.erase(fec);
}

// Takes the delivery out of the store, its bytes left to the caller.
EarlyBroadcast takeOut(Kept::iterator it)
{
    for (Cursor* c : {&idCursor, &unplacedCursor})
        if (c->set && c->at == it)
            ++c->at;
    unindex(it);
    countBytes(*it, -1);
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

bool anyAwaits(int fecIdx)
{
    const int n = nConnectionTableEntries;
    for (int i = 0; i < n; ++i)
        if (awaitsId(conTblEntry(i), fecIdx))
            return true;
    return false;
}

// The most bytes a transfer to the link may bring: its output, or the buffer it has grown to
// for data of a variable size.
std::int64_t transferRoom(const ConTblEntry* e)
{
    return std::max<std::int64_t>(static_cast<std::int64_t>(e->outputBytes) + blockAssemblyExtra,
                                  e->blockBufferBytes);
}

// Whether the delivery fits one block of the link's transfer, as the link places it: no more
// bytes than the link's buffer holds, its block within its transfer's count, a transfer of no
// more blocks than the link takes, and each block but a lone one cut at the block size and
// lying within the buffer.
bool fitsBlock(const ConTblEntry* e, const EarlyBroadcast& d)
{
    const std::int64_t room = transferRoom(e);
    if (d.payload < 0 || d.payload > room || d.block < 1 || d.block > d.blocks ||
        d.blocks > static_cast<std::int64_t>(e->numBlocks))
        return false;
    if (d.blocks == 1)
        return true;
    return d.blockSize > 0 && d.payload <= d.blockSize && d.blockSize * (d.block - 1) + d.payload <= room;
}

// Whether the link may claim the delivery: a link of its front end that awaits its id, or,
// for one whose sender is not placed yet, any link of the group that awaits its id or knows
// the delivery's.
bool mayClaim(const ConTblEntry* e, const EarlyBroadcast& d)
{
    if (d.fecIdx >= 0)
        return awaitsId(e, d.fecIdx);
    return takesBroadcasts(e) && (e->serverSubId == 0 || e->serverSubId == d.subId);
}

// The largest header a delivery carries, at any protocol level.
std::int64_t largestDeliveryHeader()
{
    return std::max({deliveryHeaderSize(5), deliveryHeaderSize(6), deliveryHeaderSize(7)});
}

// Whether a link of this process may take the delivery, and the room in bytes for kept
// deliveries of its kind: each link that may claim them (the ones awaiting their ids, or, for
// deliveries whose sender is not placed yet, every link of the group) gets its transfer's
// bytes and, for each block of it cut at a datagram's payload, a header and the bookkeeping;
// beside them the spare. One walk of the links, which the reception makes for each delivery
// it keeps.
struct Claim {
    bool taken = false;
    std::int64_t room = spareBytes;
};

Claim claimOf(const EarlyBroadcast& d)
{
    const std::int64_t block = packetPayload(transportUDP);
    const std::int64_t perBlock = largestDeliveryHeader() + entryOverhead;
    Claim claim;
    const int n = nConnectionTableEntries;
    for (int i = 0; i < n; ++i) {
        const ConTblEntry* e = conTblEntry(i);
        if (!takesBroadcasts(e) || (d.fecIdx >= 0 && e->serverSubId != 0))
            continue;
        const std::int64_t bytes = transferRoom(e);
        claim.room += bytes + (bytes + block - 1) / block * perBlock;
        if (!claim.taken && mayClaim(e, d) && fitsBlock(e, d))
            claim.taken = true;
    }
    return claim;
}

// The mark of the first delivery that came in the link's present wait for its id: 0 (any)
// while it is in its first.
std::uint64_t waitBegan(int linkId, const ConTblEntry* e)
{
    const auto w = store().waits.find(linkId);
    return w != store().waits.end() && w->second.starttime == e->starttime ? w->second.from : 0;
}

// The mark of the first delivery of the front end that a link awaiting its id may still
// claim, as one that came in its present wait; none (the largest) when no link awaits one.
std::uint64_t firstClaimable(int fecIdx)
{
    std::uint64_t first = std::numeric_limits<std::uint64_t>::max();
    const int n = nConnectionTableEntries;
    for (int i = 0; i < n; ++i) {
        const ConTblEntry* e = conTblEntry(i);
        if (awaitsId(e, fecIdx))
            first = std::min(first, waitBegan(i, e));
    }
    return first;
}

// The deliveries that came in no wait of a link awaiting its id that still goes on go. One
// not placed yet waits for the tables: a link that knows its id may claim it. The links are
// asked once for each front end that has deliveries kept, and only the deliveries that go are
// visited (each front end's come in order).
void dropUnclaimable()
{
    std::vector<std::pair<int, std::uint64_t>> stale;
    for (const auto& [fecIdx, byMark] : store().placedByFec) {
        const std::uint64_t first = firstClaimable(fecIdx);
        if (!byMark.empty() && byMark.begin()->first < first)
            stale.emplace_back(fecIdx, first);
    }
    for (const auto& [fecIdx, first] : stale) {
        for (;;) {
            const auto fec = store().placedByFec.find(fecIdx);
            if (fec == store().placedByFec.end() || fec->second.begin()->first >= first)
                break;
            drop(fec->second.begin()->second);
        }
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
    unindex(e);
    e->fecIdx = fecIdx;
    index(e);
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
    return anyAwaits(fecIdx);
}

void keepEarlyBroadcast(const EarlyBroadcast& what, const unsigned char* bytes)
{
    if (bytes == nullptr || what.size <= 0)
        return;
    lostDeliveries.report();
    dropUnclaimable();
    const Claim claim = claimOf(what);
    // No link of this process could take it.
    if (!claim.taken)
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
    store().kept.push_back(what);
    const Kept::iterator it = std::prev(store().kept.end());
    it->bytes = copy;
    it->keptAs = ++store().marks;
    store().keptByKey[key] = it;
    index(it);
    countBytes(what, 1);
    // Counted first, so that a sender that holds the most with it pushes out its own (this one,
    // when it holds nothing else).
    while (!store().kept.empty() && keptBytes.load(std::memory_order_relaxed) > claim.room) {
        drop(nextToGo());
        lostDeliveries.note();
    }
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
    dropUnclaimable();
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
    // The sender's latest answer for the link is what the link needs; it has waited since the
    // first was held.
    timespec heldAt = vask::wallNow();
    for (auto a = store().held.begin(); a != store().held.end();) {
        if (a->summary.linkId == summary.linkId && a->summary.compCode == summary.compCode &&
            sameSender(a->from, a->transport, from, transport)) {
            if (a->summary.starttime == summary.starttime)
                heldAt = a->heldAt;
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
    store().held.push_back(HeldAnswer{summary, from, transport, copy, size, heldAt});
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

std::optional<timespec> answerHeldSince(int linkId, std::uint32_t starttime)
{
    std::optional<timespec> first;
    for (const HeldAnswer& a : store().held)
        if (a.summary.linkId == linkId && a.summary.starttime == starttime &&
            (!first || vask::elapsedMilliseconds(a.heldAt, *first) > 0))
            first = a.heldAt;
    return first;
}

void keepFirstHeldTime(const RspHdrSummary& summary, const timespec& heldAt)
{
    for (HeldAnswer& a : store().held)
        if (a.summary.linkId == summary.linkId && a.summary.starttime == summary.starttime &&
            vask::elapsedMilliseconds(heldAt, a.heldAt) > 0)
            a.heldAt = heldAt;
}

bool waitingForTables()
{
    return awaitingTables.load(std::memory_order_relaxed) > 0;
}

KeptEarly keptEarlyBroadcasts()
{
    return KeptEarly{keptCount.load(std::memory_order_relaxed), keptBytes.load(std::memory_order_relaxed)};
}

void endIdWait(int linkId)
{
    const ConTblEntry* e = conTblEntry(linkId);
    if (!awaitsId(e, -1))
        return;
    // What comes from now on may be its own; nothing before.
    store().waits[linkId] = Wait{e->starttime, store().marks + 1};
    dropUnclaimable();
}

void abandonEarlyBroadcasts()
{
    new (&store()) Store();
    unplaced = 0;
    keptCount.store(0, std::memory_order_relaxed);
    keptBytes.store(0, std::memory_order_relaxed);
    idCursor = Cursor{};
    unplacedCursor = Cursor{};
    recount();
}

void dropEarlyBroadcasts()
{
    for (EarlyBroadcast& e : store().kept)
        std::free(e.bytes);
    Kept().swap(store().kept);
    store().keptByKey.clear();
    store().placedByFec.clear();
    store().bySender.clear();
    for (Largest& largest : store().largest)
        largest.clear();
    store().waits.clear();
    unplaced = 0;
    keptCount.store(0, std::memory_order_relaxed);
    keptBytes.store(0, std::memory_order_relaxed);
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
