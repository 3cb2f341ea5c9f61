#include "vask/client_recv.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "client_arrival.h"
#include "client_recv_early.h"
#include "client_recv_lookups.h"
#include "client_recv_internal.h"
#include "runtime/codes.h"
#include "runtime/formats.h"
#include "transport/dblib_lock.h"
#include "vask/clnip.h"
#include "vask/addrtbl.h"
#include "client_attach_hooks.h"
#include "client_cb_lock.h"
#include "vask/client_deliver.h"
#include "client_subscribe.h"
#include "vask/dblib_addr.h"
#include "vask/errlist.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_log.h"
#include "vask/syslib_modes.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_time.h"
#include "vask/ttycmd.h"
#include "runtime/ttycmd_neighbours.h"

std::atomic<unsigned> nArrivals{0};
std::atomic<unsigned> nPartialTransfers{0};
std::atomic<int> needToAcknowledge{0};
IncomingSender gInAdr{};
int SystemLocalDataTimeSynchronization = 0;
int gAutoLinkErrorAlarms = -1;

namespace vask::recv {

int tick()
{
    return gSystemTick > 0 ? gSystemTick : 1;
}

Outcome reject(Delivery& d, const char* reason)
{
    if (vaskDebug || errorDebug)
        dbgbowout(reason, d.linkId, d.link, static_cast<std::uint32_t>(d.hdr.tv_sec));
    return Outcome::rejected;
}

} // namespace vask::recv

using namespace vask::recv;
namespace transfer = vask::transfer;

namespace {

using namespace vask::codes;
constexpr std::uint32_t broadcastStart = 255;
constexpr int addressTransports = 0x75c;  // TCP, UDP, LCL, STREAM and their IPv6 forms
constexpr int reacquireAfter = 30;

// The address tables are appended to and rewritten under their own lock by threads that hold
// no link (a server of this process resolving a name), so the reception reads them through
// copies taken under that lock. Look-ups hold it only while they read or change the tables,
// never across a query or a file read; still the reception never waits on it for long, and
// what finds it busy is kept until it is free.
enum class Tables { known, unknown, busy };

// The link's front end is checked (and a byte-swapping peer noted) without waiting: a delivery
// is never held back for the tables. Busy, the link's index stands, as the tables only grow.
Tables checkFec(int fecIdx, bool swapped)
{
    vask::ScopedSystemMutex tables(hSrvTblMutex, 0);
    if (!tables.held())
        return fecIdx >= 0 ? Tables::busy : Tables::unknown;
    if (FecTbl == nullptr || fecIdx < 0 || fecIdx >= numFecTblEntries)
        return Tables::unknown;
    if (swapped)
        FecTbl[fecIdx].flags |= 0x100;
    return Tables::known;
}

// The link's server and front end as the tables hold them now, waiting one tick at most.
Tables linkEntries(const ConTblEntry* e, SrvTblEntry* server, FecTblEntry* fec)
{
    vask::ScopedSystemMutex tables(hSrvTblMutex, tick());
    if (!tables.held())
        return Tables::busy;
    return copyServerEntry(e->srvIdx, server) && copyFecEntry(e->fecIdx, fec) ? Tables::known : Tables::unknown;
}

void noteSender(const SckAddr* from, int transport)
{
    gInAdr.transport = transport;
    if (from != nullptr && (transport & addressTransports))
        std::memcpy(&gInAdr.address, from, sizeof gInAdr.address);
    else
        std::memset(&gInAdr.address, 0, sizeof gInAdr.address);
}

// The end report of a packet refused before its walk; such packets consume nothing.
int endPacket(int code)
{
    if (vaskDebug) {
        const int row = code % 0x1000;
        if (gLastStatusString[0] == '\0' && row > 0 && row < numErr)
            std::snprintf(gLastStatusString, sizeof gLastStatusString, "%.32s", cc2str(code));
        dbglog("doProcessData <%d> : %.32s", code, gLastStatusString);
    }
    return 0;
}

// The first active link of the front end that holds the server's subscription id.
int broadcastLink(int fecIdx, int serverSubId)
{
    const int n = nConnectionTableEntries;
    for (int i = 0; i < n; ++i) {
        const ConTblEntry* e = conTblEntry(i);
        if (e != nullptr && (e->mode & transfer::modeMask) != 0 && !e->isClosing && e->fecIdx == fecIdx &&
            e->serverSubId == serverSubId)
            return i;
    }
    return -1;
}

std::int64_t elementSizeOf(const ConTblEntry* e)
{
    if (vask::fmt::reduced(e->formatOut) == vask::fmt::mda) {
        char tag[16 + 1];
        std::snprintf(tag, sizeof tag, "%.16s", e->strTagOut);
        return GetFormatSize(ftoi(tag));
    }
    return GetFormatSize(e->formatOut);
}

void logDelivery(const Delivery& d)
{
    const ConTblEntry* e = d.link;
    const bool shown = vaskDebug > 2 || (vaskDebug && (d.mode & transfer::modeMask) == transfer::single && d.hdr.numBlks <= 4);
    if (!shown)
        return;
    char sender[64] = "";
    inetStrAdr(&gInAdr.address, sender, 0);
    dbglog("%s (p%d %d of %d)-> %.32s %.64s [%s] (+%d) %d vals (%d)<%d>", d.label, d.level, d.hdr.blkNum, d.hdr.numBlks,
           e->expName, e->prpName, sender, d.hdr.counter, static_cast<int>(e->sizeOut), e->formatOut,
           d.hdr.compCode & 0xfff);
}

// Code 80: the server's address is resolved again before the next request. A connection's
// receive thread may take this in beside a thread that resolves a name: the entry is cleared
// under the tables' lock, taken within a tick, and looked up by the look-up thread.
void reacquireAddress(Delivery& d)
{
    ConTblEntry* e = d.link;
    e->heartbeat = sendMark;
    AddressLookup lookup;
    {
        // Busy, the front end's address stays as it is: the server says so again next time.
        vask::ScopedSystemMutex tables(hSrvTblMutex, tick());
        if (!tables.held() || FecTbl == nullptr || e->fecIdx < 0 || e->fecIdx >= numFecTblEntries)
            return;
        FecTbl[e->fecIdx].transport = 0;
        if (!copyServerEntry(e->srvIdx, &lookup.server))
            return;
    }
    lookup.fecIdx = e->fecIdx;
    std::snprintf(lookup.name, sizeof lookup.name, "%.32s", lookup.server.exportName);
    std::snprintf(lookup.context, sizeof lookup.context, "%.32s", lookup.server.context);
    std::snprintf(lookup.device, sizeof lookup.device, "%.64s", e->devName);
    queueAddressLookup(lookup);
}

// Code 86: counted as a time-out; a link that reached a wrong server's module is pointed at
// the right one.
void nonexistentElement(Delivery& d)
{
    ConTblEntry* e = d.link;
    if (std::memcmp(e->expName, "ENSEQM", 7) == 0)
        return;
    ++e->timeouts;
    if (e->timeouts > reacquireAfter && vask::clientRecvHooks.mayReacquireAddress(e->fecIdx)) {
        queueReacquisition(d.linkId);
        e->timeouts = 0;
    }
    AddressLookup lookup;
    if (e->timeouts != 1 || linkEntries(e, &lookup.server, &lookup.fec) != Tables::known)
        return;
    char sender[64] = "";
    inetStrAdr(&gInAdr.address, sender, 0);
    feclog("%.32s/%.64s %.64s -> %.32s [%.6s] %.16s [%s]: %.32s", e->expName, e->devName, e->prpName,
           lookup.server.exportName, lookup.server.eqpModule, lookup.fec.fecName, sender,
           cc2str(cc_nonexistent_element));
    if (strncasecmp(e->expName, lookup.server.exportName, 32) == 0)
        return;
    lookup.fecIdx = e->fecIdx;
    lookup.linkId = d.linkId;
    lookup.starttime = e->starttime;
    lookup.kind = LookupKind::correct;
    std::snprintf(lookup.name, sizeof lookup.name, "%.32s", e->expName);
    std::snprintf(lookup.context, sizeof lookup.context, "%.32s", e->context);
    std::snprintf(lookup.device, sizeof lookup.device, "%.64s", e->devName);
    queueAddressLookup(lookup);
}

// Whether the link's connection is closed: its socket is cleared under the table's mutex (by
// a stop, or by a receive thread that lost its connection), and read under it too, without
// waiting. Busy, the server's next delivery asks again.
bool connectionClosed(const ConTblEntry* e)
{
    const vask::ScopedSystemMutex table(hLinkTblMutex, 0);
    return table.held() && e->socket == 0;
}

// The checks of one delivery against its link, then its dispatch on the code.
Outcome processDelivery(Delivery& d, const RspHdrStruct& rsp)
{
    ConTblEntry* e = d.link;
    if ((e->mode & transfer::modeMask) == 0) {
        if (e->counter > 5 && d.hdr.starttime != static_cast<std::int32_t>(broadcastStart) && connectionClosed(e))
            e->heartbeat = sendMark;
        return reject(d, "canceled");
    }
    d.mode = e->mode;
    if (e->linkOptions & 0x2) {
        d.hdr.tv_sec = static_cast<std::int32_t>(d.nowSeconds);
        d.hdr.tv_usec = static_cast<std::int32_t>(d.nowMicroseconds);
    }
    if (static_cast<std::uint32_t>(d.hdr.tv_sec) < e->dtimestamp)
        return reject(d, "stale");
    if (checkFec(e->fecIdx, rsp.endianness == 1) == Tables::unknown)
        return reject(d, "invalid fec cross-reference");
    d.volatileSize = hasVolatileDataSize(e->formatOut, e->strTagOut, e->context, e) != 0;
    if (d.hdr.numBlks < 1 || d.hdr.blkNum < 1)
        return reject(d, "unexpected block");
    if ((vask::clientRecvHooks.isENSCall(e->linkKey) || d.volatileSize) &&
        assertBufferCapacity(e, d.hdr.numBlks, d.hdr.mtu, d.volatileSize ? -1 : 0) != 0)
        return reject(d, "no data buffer capacity");
    d.elementSize = elementSizeOf(e);
    d.expected = static_cast<std::int64_t>(e->sizeOut) * d.elementSize + GetFormatHeaderSize(e->formatOut);
    d.aligned = d.expected + (d.expected & 1);
    if (static_cast<std::uint32_t>(d.hdr.numBlks) > e->numBlocks && !outgrowsDefault(d))
        return reject(d, "unexpectedly large incoming data set");
    logDelivery(d);
    gLastStatusString[0] = '\0';
    if (e->receivedSize == 0)
        e->receivedSize = e->sizeOut;
    if (gIsRunningAsServer && gAutoLinkErrorAlarms)
        vask::clientRecvHooks.clearFecLinkErrorAlarm(d.linkId);

    d.status = d.hdr.compCode;
    d.isStatic = (d.hdr.compCode & 0xfff) == cc_static_information;
    switch (d.hdr.compCode) {
    case 0:
        return dataPath(d);
    case cc_resort_to_stream:
        return reject(d, "use stream transport");
    case cc_reacquire_address:
        reacquireAddress(d);
        return Outcome::skipped;
    case cc_nonexistent_element:
        nonexistentElement(d);
        return statusPath(d);
    case 121:
    case 130:
    case 140:
    case 180:
        // Not consumed by the coercion: a failure that keeps its code, never a success.
        d.redirectionError = true;
        return statusPath(d);
    default:
        return statusPath(d);
    }
}

// The sender of a packet; its front end is looked for at its first broadcast delivery, once:
// every delivery of a packet comes from one sender.
struct Sender {
    const SckAddr* from = nullptr;
    int transport = 0;
    bool asked = false;
    bool tablesBusy = false;  // the address tables' lock was not had within a tick
    int fecIdx = -1;

    int frontEnd()
    {
        if (!asked) {
            asked = true;
            fecIdx = getIncomingFecIndex(from, transport, &tablesBusy);
        }
        return fecIdx;
    }
};

// Whether the delivery is not its link's answer because it came before the link's first
// request left (ANSWERS.md): refused while that request has not left, and after, when the
// kernel's stamp shows it reached the socket before the departure. Without a stamp (a
// connection, a pipe, a datagram the kernel did not stamp) it is taken once the request left.
bool cameBeforeFirstRequest(const Delivery& d)
{
    const std::int64_t asked = d.link->firstAskedAt;
    if (asked == firstRequestUnsent)
        return true;
    if (asked == 0 || (d.stamp.tv_sec == 0 && d.stamp.tv_nsec == 0))
        return false;
    const std::int64_t stamp = static_cast<std::int64_t>(d.stamp.tv_sec) * 1000000000 + d.stamp.tv_nsec;
    return vask::arrival::stampedBefore(stamp, {asked, d.link->firstAskedOffset});
}

// Finds the delivery's link: false when the delivery is passed over (a broadcast without its
// link, or one whose sender could not be placed while the tables were busy: *unclaimed) or
// rejected.
bool findLink(Delivery& d, Sender& sender, bool* stopWalk, bool* unclaimed)
{
    if (static_cast<std::uint32_t>(d.hdr.starttime) == broadcastStart) {
        const int fecIdx = sender.frontEnd();
        if (fecIdx < 0) {
            if (sender.tablesBusy)
                *unclaimed = true;
            else
                *stopWalk = true;
            return false;
        }
        const int id = broadcastLink(fecIdx, d.hdr.subId);
        if (id < 0) {
            *unclaimed = true;
            return false;
        }
        d.hdr.subId = static_cast<std::int16_t>(id);
        d.hdr.starttime = static_cast<std::int32_t>(conTblEntry(id)->starttime);
    }
    d.linkId = d.hdr.subId;
    if (d.linkId < 0 || d.linkId >= nConnectionTableEntries) {
        d.badPacket = true;
        reject(d, "invalid id");
        return false;
    }
    d.link = conTblEntry(d.linkId);
    if (d.link == nullptr) {
        reject(d, "link id not valid");
        return false;
    }
    if (d.link->starttime != static_cast<std::uint32_t>(d.hdr.starttime)) {
        d.badPacket = true;
        reject(d, "invalid starttime");
        return false;
    }
    if (cameBeforeFirstRequest(d)) {
        reject(d, "not asked for yet");
        return false;
    }
    return true;
}

struct Packet {
    RspHdrStruct rsp{};
    int level = 0;
    const unsigned char* deliveries = nullptr;
    std::int64_t size = 0;  // bytes of all deliveries
    timespec stamp{};       // the kernel's receive time, {0, 0} when not known
};

// What the coercion reads of one delivery, as the packet's summary gives it of the first.
RspHdrSummary summaryOf(int level, const SubRspHdr& h)
{
    RspHdrSummary s{};
    s.level = static_cast<std::int16_t>(level);
    s.linkId = h.subId;
    s.compCode = h.compCode;
    s.dataFormat = h.dataFormat;
    s.statusSize = h.statusSize;
    s.starttime = static_cast<std::uint32_t>(h.starttime);
    s.sysStamp = static_cast<std::uint32_t>(h.sysStamp);
    s.userStamp = static_cast<std::uint32_t>(h.userStamp);
    return s;
}

// Whether the server asks something of the delivery's link, which the coercion then did: the
// first delivery's answer comes from doProcessData, every later one is asked here, so that
// each link of a packet gets what the server asks of it in the same pass. -1 ends the walk:
// the front end does not speak the packet's level.
int coercedDelivery(const Delivery& d, std::int64_t index, bool firstCoerced, const unsigned char* position,
                    std::int64_t available, const SckAddr* from, int transport)
{
    if (index == 0)
        return firstCoerced ? 1 : 0;
    const RspHdrSummary s = summaryOf(d.level, d.hdr);
    if (vask::clientRecvHooks.requestIsCoerced(&s, position, from, transport, static_cast<int>(available)) == 0)
        return 0;
    return s.compCode == cc_illegal_protocol ? -1 : 1;
}

// A delivery found, checked and taken in.
void takeDelivery(Delivery& d, const RspHdrStruct& rsp)
{
    const Outcome outcome = processDelivery(d, rsp);
    if (outcome == Outcome::complete)
        completeDelivery(d);
    if (outcome == Outcome::complete || outcome == Outcome::queued)
        setRenewalMarks(d);
}

// A broadcast delivery that no link claims is kept while a link of its front end awaits the
// id that would claim it; one whose sender could not be placed (the tables were busy) is kept
// until they are free.
void keepUnclaimed(int level, const RspHdrStruct& rsp, const Delivery& d, const Sender& sender,
                   const unsigned char* bytes, std::int64_t size, const timespec& arrival)
{
    if (sender.from == nullptr || (!sender.tablesBusy && !vask::recv::linkAwaitsSubscriptionId(sender.fecIdx)))
        return;
    vask::recv::EarlyBroadcast early;
    early.fecIdx = sender.tablesBusy ? -1 : sender.fecIdx;
    early.subId = d.hdr.subId;
    early.block = d.hdr.blkNum;
    early.blocks = d.hdr.numBlks;
    early.blockSize = d.hdr.mtu;
    early.payload = size - d.headerSize;
    early.level = level;
    early.rsp = rsp;
    early.from = *sender.from;
    early.transport = sender.transport;
    std::snprintf(early.label, sizeof early.label, "%s", d.label);
    early.arrival = arrival;
    early.stamp = d.stamp;
    early.size = size;
    vask::recv::keepEarlyBroadcast(early, bytes);
    if (vaskDebug > 1)
        dbglog("%s: keep subscription %d until %s", d.label, d.hdr.subId,
               sender.tablesBusy ? "the address tables are free" : "its link knows it");
}

// Reads the header of the delivery at position, with `available` bytes of its packet left:
// false when they do not hold one.
bool readDelivery(Delivery& d, int level, int endianness, const char* label, const timespec& now,
                  const unsigned char* position, std::int64_t available)
{
    d.level = level;
    d.label = label;
    d.endianness = endianness;
    d.headerSize = deliveryHeaderSize(level);
    d.nowSeconds = static_cast<std::uint32_t>(now.tv_sec);
    d.nowMicroseconds = static_cast<std::uint32_t>(now.tv_nsec / 1000);
    return prepIncomingSubResponseHdr(level, &d.hdr, position, static_cast<std::size_t>(available)) == 0;
}

// The bytes of the first delivery, or of all when its size is not plausible.
int walk(const Packet& p, int length, const SckAddr* from, int transport, const char* label, const timespec& now,
         bool firstCoerced)
{
    std::int64_t at = 0;
    const int headerSize = deliveryHeaderSize(p.level);
    Sender sender;
    sender.from = from;
    sender.transport = transport;
    for (std::int64_t index = 0; at < p.size; ++index) {
        Delivery d;
        const unsigned char* position = p.deliveries + at;
        if (!readDelivery(d, p.level, p.rsp.endianness, label, now, position, p.size - at))
            break;
        const std::int64_t size = length != 0 ? p.size : static_cast<std::uint32_t>(d.hdr.msgSize);
        // A delivery must hold its header and lie within the packet's bytes.
        if (size == 0 || size < headerSize || size > p.size - at) {
            if (vaskDebug)
                dbglog("corrupt contract entry discarded");
            break;
        }
        d.payload = position + headerSize;
        d.payloadLength = size - headerSize;
        d.stamp = p.stamp;
        const int coerced = coercedDelivery(d, index, firstCoerced, position, p.size - at, from, transport);
        if (coerced < 0)
            break;
        bool stopWalk = false;
        bool unclaimed = false;
        if (coerced == 0 && findLink(d, sender, &stopWalk, &unclaimed))
            takeDelivery(d, p.rsp);
        else if (unclaimed)
            keepUnclaimed(p.level, p.rsp, d, sender, position, size, now);
        if (stopWalk)
            break;
        if (d.badPacket)
            ++gBadPacketCnts;
        at += size;
    }
    return static_cast<int>(at);
}

// A delivery kept earlier taken in now, from its sender as it came: to the link that knows its
// id, or, when keepWhenUnclaimed is set and no link claims it yet, kept again for a link that
// awaits its id. The kept bytes go here.
void takeInKept(vask::recv::EarlyBroadcast& early, Sender& sender, bool keepWhenUnclaimed)
{
    noteSender(&early.from, early.transport);
    Delivery d;
    if (readDelivery(d, early.level, early.rsp.endianness, early.label, early.arrival, early.bytes, early.size)) {
        d.payload = early.bytes + d.headerSize;
        d.payloadLength = early.size - d.headerSize;
        d.stamp = early.stamp;
        sender.from = &early.from;
        sender.transport = early.transport;
        bool stopWalk = false;
        bool unclaimed = false;
        if (findLink(d, sender, &stopWalk, &unclaimed))
            takeDelivery(d, early.rsp);
        else if (unclaimed && keepWhenUnclaimed)
            keepUnclaimed(early.level, early.rsp, d, sender, early.bytes, early.size, early.arrival);
        if (d.badPacket)
            ++gBadPacketCnts;
    }
    std::free(early.bytes);
}

// The deliveries kept for the id, taken in as they came. Each comes from the front end (the
// store placed it): the tables are not asked again, since busy they would cost the delivery,
// which is not kept again.
void takeInEarlyBroadcasts(int fecIdx, int serverSubId)
{
    const LinkCallbackHold notification(-1);
    const IncomingSender answering = gInAdr;  // the sender of the packet in hand
    vask::recv::EarlyBroadcast early;
    while (vask::recv::takeEarlyBroadcast(fecIdx, static_cast<std::int16_t>(serverSubId), &early)) {
        Sender sender;
        sender.asked = true;
        sender.fecIdx = early.fecIdx;
        takeInKept(early, sender, false);
    }
    gInAdr = answering;
}

// Deliveries kept while the tables were busy, now placed, taken in as they came: to the link
// that knows their id, or kept for a link that awaits it.
void takeInUnplacedBroadcasts()
{
    vask::recv::EarlyBroadcast early;
    while (vask::recv::takeUnplacedBroadcast(&early)) {
        Sender sender;
        sender.asked = true;
        sender.fecIdx = early.fecIdx;
        takeInKept(early, sender, true);
    }
}

// What came while the address tables were busy, once they are free: the answers naming
// subscriptions first (each takes in what was kept for its id), then the deliveries. Under
// the link-callback mutex, before the next packet, so that a link takes its values in the
// order they came.
void takeInHeld()
{
    if (!vask::recv::waitingForTables())
        return;
    {
        // Busy still, nothing is placed: each answer would wait a tick for them.
        vask::ScopedSystemMutex tables(hSrvTblMutex, tick());
        if (!tables.held())
            return;
    }
    const IncomingSender answering = gInAdr;
    std::vector<vask::recv::HeldAnswer> answers;
    vask::recv::HeldAnswer answer;
    while (vask::recv::takeHeldAnswer(&answer))
        answers.push_back(answer);
    bool busyAgain = false;
    for (vask::recv::HeldAnswer& a : answers) {
        // Busy again, the answer is held again, and so are the ones after it, without a wait
        // of a tick each for the tables.
        if (busyAgain) {
            vask::recv::holdAnswer(a.summary, a.bytes, a.size, a.from, a.transport);
        } else {
            noteSender(&a.from, a.transport);
            vask::clientRecvHooks.requestIsCoerced(&a.summary, a.bytes, &a.from, a.transport, a.size);
            busyAgain = vask::recv::answersHeld();
        }
        vask::recv::keepFirstHeldTime(a.summary, a.heldAt);
        std::free(a.bytes);
    }
    takeInUnplacedBroadcasts();
    gInAdr = answering;
}

} // namespace

void takeEarlyBroadcasts(int fecIdx, int serverSubId)
{
    takeInEarlyBroadcasts(fecIdx, serverSubId);
}

void takeInHeldDeliveries()
{
    if (!vask::recv::waitingForTables())
        return;
    // A look-up that an answer kept here asks for is queued to the look-up thread.
    const LinkCallbackHold notification(tick());
    if (notification.held())
        takeInHeld();
}

void dbgbowout(const char* reason, int linkId, const ConTblEntry* link, std::uint32_t timeSeconds)
{
    char line[512];
    int n = std::snprintf(line, sizeof line, "discard subscription %d %u", linkId, timeSeconds);
    if (link != nullptr && n > 0 && n < static_cast<int>(sizeof line))
        n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), "(%.32s %.64s %.64s %u)",
                           link->expName, link->devName, link->prpName, link->dtimestamp);
    if (n > 0 && n < static_cast<int>(sizeof line))
        std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), ": %s", reason);
    dbglog("%s", line);
}

namespace {

int takeInPacket(int length, unsigned char* data, SckAddr* fromAddress, int transport, const char* label,
                 int received)
{
    // The reception changes the links that the notification walk reads and notifies links
    // itself; both hold the link-callback mutex, so one link is never notified twice at once.
    // The mutex is recursive: a callback run here may take it again (a synchronous call). The
    // last sender is written under it too: packets are taken in by more than one thread. A
    // client stop called from a callback holds it while it waits for the receivers to end:
    // once the client closes, the packet is given up instead.
    const LinkCallbackHold notification = LinkCallbackHold::unlessClientCloses();
    if (!notification.held())
        return endPacket(cc_not_initialized);
    gRequestsSent.load(std::memory_order_acquire);  // the links as their requests left
    takeInHeld();
    const timespec now = vask::wallNow();
    noteSender(fromAddress, transport);
    ++nArrivals;
    if (data == nullptr || received <= 0)
        return endPacket(cc_data_lost);

    Packet p;
    RspHdrSummary summary{};
    p.level = prepIncomingResponseHdr(&p.rsp, &summary, data, static_cast<std::size_t>(received),
                                      static_cast<std::size_t>(length > 0 ? length : 0));
    if (p.level < 5 || p.level > 7)
        return endPacket(p.level == cc_data_lost ? cc_data_lost : cc_illegal_protocol);
    // The header's sizes must describe bytes that arrived.
    const std::uint32_t total = p.rsp.totalSizeBytes, header = p.rsp.headerSizeBytes;
    if (header > total || total > static_cast<std::uint32_t>(received))
        return endPacket(cc_data_lost);
    p.deliveries = data + header;
    p.size = total - header;
    p.stamp = datagramArrival();
    if (label == nullptr)
        label = transportName(transport);

    // What the server asks of the first delivery's link; the walk asks it of every other one.
    const bool firstCoerced =
        vask::clientRecvHooks.requestIsCoerced(&summary, p.deliveries, fromAddress, transport, p.size) != 0;
    if (firstCoerced && (summary.compCode == cc_illegal_protocol || length != 0))
        return 0;

    gLastStatusString[0] = '\0';
    if (!firstCoerced && summary.starttime != broadcastStart) {
        if (summary.linkId < 0 || summary.linkId >= nConnectionTableEntries) {
            if (vaskDebug)
                dbglog("link id %d not in connection table!", summary.linkId);
            return endPacket(cc_not_allocated);
        }
        if (conTblEntry(summary.linkId) == nullptr)
            return endPacket(cc_invalid_link);
    }
    const int walked = walk(p, length, fromAddress, transport, label, now, firstCoerced);
    return firstCoerced ? 0 : walked;  // a packet whose first delivery was consumed counts none
}

} // namespace

int doProcessData(int length, unsigned char* data, SckAddr* fromAddress, int transport, const char* label,
                  int received)
{
    if (gClnCommunicationLockout)
        return 0;
    return takeInPacket(length, data, fromAddress, transport, label, received);
}
