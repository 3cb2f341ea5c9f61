#include "client_subscribe.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "transport/dblib_lock.h"
#include "vask/client_cycle_sleep.h"
#include "vask/addrtbl.h"
#include "client_arrival.h"
#include "client_attach_hooks.h"
#include "client_recv_lookups.h"
#include "vask/client_contbl.h"
#include "vask/client_renewal.h"
#include "vask/client_wirehdr.h"
#include "vask/clnip.h"
#include "vask/dblib_addr.h"
#include "vask/errlist.h"
#include "vask/iplib_bucket.h"
#include "vask/syslib_dump.h"
#include "vask/syslib_modes.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_paths.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_time.h"
#include "vask/ttycmd.h"
#include "runtime/codes.h"
#include "runtime/formats.h"

namespace transfer = vask::transfer;

std::atomic<unsigned> gRequestsSent{0};

namespace {

using namespace vask::codes;
constexpr int sendMark = 0x3FFF;
constexpr int datagramGroup = 0x209;
constexpr int connectionGroup = 0x554;
constexpr int localTransports = transportLCL | transportLCL2;
namespace fmt = vask::fmt;
constexpr int packetLimit = 1472;
constexpr int ipxPacketLimit = 1466;
constexpr int blockIds = 1000;
constexpr int linksInPacket = packetLimit / subInfoPkt5Size + 1;

// Module state, used under hLinkTblMutex: where the next packet's scan begins (front ends are
// served in turn) and the last block id handed out.
int scanStart = 0;
int blockIdCounter = 0;
// The send marks counted when a whole pass found no link marked to be sent (-1: not known);
// none is due while the count stays there. Read without the mutex.
std::atomic<std::int64_t> unmarkedAt{-1};

int tick() { return gSystemTick > 0 ? gSystemTick : 1; }

// The transfer mutex from the first link written until the packet has left; released on
// every way out, so that other senders are never locked out by a pass that gave up.
class XferLock {
public:
    XferLock() = default;
    XferLock(const XferLock&) = delete;
    XferLock& operator=(const XferLock&) = delete;
    ~XferLock()
    {
        if (held_)
            ReleaseSystemMutex(hXferMutex);
    }
    bool take()
    {
        if (!held_)
            held_ = WaitForMutex(hXferMutex, tick()) == 0;
        return held_;
    }

private:
    bool held_ = false;
};

struct Packet {
    int fecIdx = -1;
    int level = 0;
    int headerSize = 0;
    int subHeaderSize = 0;
    int limit = 0;
    bool local = false;
    int transport = 0;
    int socket = 0;
    int count = 0;
    int end = 0;
    const char* userName = gUserName;
    int firstRequests[linksInPacket] = {};  // the links whose first request the packet carries
    int firstRequestCount = 0;
    FecTblEntry fec{};  // the front end's entry as the packet was opened
    unsigned char bytes[packetLimit] = {};
};

enum class Entries { known, unknown, busy };

// The link's front end and server as the address tables hold them now. The tables are
// appended to and rewritten under their own lock by threads that need no link table (a server
// resolving a name meanwhile), so they are read through copies. The pass waits one tick at
// most for their lock; a link whose entries are busy stays marked for a later pass.
Entries entriesOf(const ConTblEntry* e, FecTblEntry* fec, SrvTblEntry* server)
{
    vask::ScopedSystemMutex tables(hSrvTblMutex, tick());
    if (!tables.held())
        return Entries::busy;
    const bool fecKnown = copyFecEntry(e->fecIdx, fec);
    return copyServerEntry(e->srvIdx, server) && fecKnown ? Entries::known : Entries::unknown;
}

bool isResolved(const FecTblEntry& fec, const SrvTblEntry& server)
{
    return fec.transport != 0 && server.eqpModule[0] != '\0';
}

bool isEligible(const ConTblEntry* e)
{
    return e != nullptr && e->protocolLevel > 4 && parentLinkOf(e) < 0 && e->heartbeat >= sendMark &&
           e->linkStatus != cc_blacklisted;
}

int baseMode(const ConTblEntry* e) { return e->mode & transfer::modeMask; }

// A link whose front end is not known yet is looked up once it has timed out, by the look-up
// thread (a failure black-lists and notifies it there); a link of a front end being looked up
// already waits for that look-up. The cycle never waits in the address files or the network.
void reacquireAddress(const ConTblEntry* e, int id)
{
    if (e->timeouts <= 0 || vask::recv::addressLookupPending(e->fecIdx))
        return;
    vask::recv::queueRequestLookup(id);
}

void openPacket(Packet& p, const ConTblEntry* e, const FecTblEntry& fec)
{
    p.fec = fec;
    p.fecIdx = e->fecIdx;
    p.level = e->protocolLevel;
    p.headerSize = requestHeaderSizeWithWord(p.level);
    p.subHeaderSize = subRequestHeaderSize(p.level);
    p.limit = fec.transport == transportIPX ? ipxPacketLimit : packetLimit;
    p.local = (fec.transport & localTransports) != 0;
    p.end = p.headerSize;
}

// The transport the link travels with in this packet: false when it cannot join it (datagram
// and connection traffic never share a packet; one connection attempt a second).
bool chooseTransport(ConTblEntry* e, const Packet& p, std::uint32_t now, int* transport, int* socket)
{
    const bool ipv6 = gAfInet == AF_INET6;
    if ((e->mode & transfer::connect) && !p.local) {
        if ((p.transport & datagramGroup) || (e->socket == 0 && e->requestTime == now))
            return false;
        *transport = ipv6 ? transportTCP6 : transportTCP;
        *socket = getTcpConTblSocket(e, *transport);
        return true;
    }
    if ((e->mode & transfer::stream) && !p.local) {
        if (p.transport & datagramGroup)
            return false;
        *transport = ipv6 ? transportSTREAM6 : transportSTREAM;
        *socket = getTcpConTblSocket(e, *transport);
        return true;
    }
    if (p.transport & connectionGroup)
        return false;
    *transport = p.fec.transport;
    *socket = 0;
    return true;
}

bool hasInput(const ConTblEntry* e) { return e->sizeIn != 0 && e->dataIn != nullptr; }

// The device-name tail travels in front of the first block; level 5 has no room for it.
int tailBytes(const ConTblEntry* e, int level)
{
    return level > 5 && e->devNameTail != nullptr && e->devNameTailLen > 0 && e->blockOffset == 0 ? e->devNameTailLen
                                                                                                : 0;
}

int blockBytes(const ConTblEntry* e)
{
    if (!hasInput(e) || e->blockOffset >= e->bytesTotal)
        return 0;
    return static_cast<int>(std::min(e->blockSize, e->bytesTotal - e->blockOffset));
}

void logRequest(ConTblEntry* e, const char* fecName)
{
    if (vaskDebug > 1)
        dbglog("prepare to request %.192s (hbt %d, mode %s)", getLinkKey(e), e->heartbeat.load(), GetModeAsString(e->mode));
    if (vaskDebug)
        dbglog("subs %.192s (%d %d %.16s %d %d %.16s %d of %d) [%.16s] (%d ms): %s", getLinkKey(e),
               static_cast<int>(e->sizeOut), e->formatOut, e->strTagOut, static_cast<int>(e->sizeIn), e->formatIn,
               e->strTagIn, e->blkNum, e->numBlks, fecName, e->pollRate,
               GetModeAsString(e->mode));
    if (vaskDebug > 3 && hasInput(e))
        DataDump("data sent: ", static_cast<const unsigned char*>(e->dataIn) + e->blockOffset, blockBytes(e),
                 fmt::byte, 1);
}

// Writes the link's sub-request with its tail and block at the packet's end; module is null
// for a link whose server entry is not known.
void writeLink(Packet& p, ConTblEntry* e, const char* module, int id, int tail, int data, int pad)
{
    logRequest(e, p.fec.fecName);
    // The link's first request: its departure is noted as the packet leaves (a packet holds
    // fewer links than there are places; were there none, the link would judge none).
    if (e->firstAskedAt == firstRequestUnsent) {
        if (p.firstRequestCount < linksInPacket)
            p.firstRequests[p.firstRequestCount++] = id;
        else
            e->firstAskedAt = 0;
    }
    unsigned char* at = p.bytes + p.end;
    prepOutgoingSubRequestHdr(p.level, e, module, data + pad, id, at);
    if (tail > 0)
        std::memcpy(at + p.subHeaderSize, e->devNameTail, static_cast<std::size_t>(tail));
    if (data > 0)
        prepOutgoingData(at + p.subHeaderSize + tail, static_cast<const unsigned char*>(e->dataIn) + e->blockOffset,
                         static_cast<std::size_t>(data), e->formatIn);
    if (pad > 0)
        at[p.subHeaderSize + tail + data] = 0;
    p.userName = checkUserName(p.userName, module);
    ++p.count;
    p.end += p.subHeaderSize + tail + data + pad;
}

// After a block went out: the next block, or, after the last, the heartbeat and renewal state
// of a complete request.
void advanceLink(ConTblEntry* e, const timespec& now)
{
    ReturnToClientCycle = 0;
    if (e->blkNum >= e->numBlks) {
        if (e->transfersPerSecond < 1)
            e->transfersPerSecond = 1;
        const int cutoff = getSubsRenewalCutoff(e);
        e->blkNum = 1;
        e->blockOffset = 0;
        blockIdCounter = (blockIdCounter + 1) % blockIds;
        e->blkId = blockIdCounter;
        e->bytesRemaining = e->bytesTotal;
        e->heartbeat = assignHeartbeat(e);
        const int mode = baseMode(e);
        if (e->counter < cutoff / 2 || e->counter == cutoff || mode == transfer::dataChange || mode == transfer::event)
            e->counter = -1;
        e->requestTime = static_cast<std::uint32_t>(now.tv_sec);
        e->requestTimeMsec = static_cast<std::uint32_t>(now.tv_nsec / 1000000);
        e->renewalSent = 0;
    } else if (hasInput(e)) {
        ReturnToClientCycle = static_cast<unsigned>(e->numBlks - e->blkNum);
        ++e->blkNum;
        e->blockOffset += e->blockSize;
        e->bytesRemaining = e->bytesTotal - std::min(e->blockOffset, e->bytesTotal);
    }
    e->blockSize = inputBlockSize(e);
}

void setLinkError(ConTblEntry* e, int code)
{
    e->isUnchanged = 0;
    e->needsNotification = -1;
    e->heartbeat = 1;
    e->linkStatus = static_cast<std::int16_t>(code);
    std::snprintf(e->statusText, sizeof e->statusText, "%s", cc2str(code));
    std::snprintf(gLastStatusString, sizeof gLastStatusString, "%.32s", cc2str(code));
    lastLnkErr = code;
}

// The links of the front end that travelled with the packet's transport are sent again, or
// fail with the code where their connection could not be had.
void resubmitAfterFailure(const Packet& p, int code)
{
    const bool connection = (p.transport & connectionGroup) != 0;
    const int n = nConnectionTableEntries;
    for (int i = 0; i < n; ++i) {
        ConTblEntry* e = conTblEntry(i);
        if (e == nullptr || e->fecIdx != p.fecIdx || e->transport != p.transport)
            continue;
        if (vaskDebug)
            dbglog("resubmit %.192s due to error <%d>", getLinkKey(e), code);
        const int mode = baseMode(e);
        if (code != cc_not_implemented && !p.local && mode != transfer::cancel && mode != transfer::single)
            e->heartbeat = sendMark;
        if (connection && getTcpClnSck(e->socket, -1, -1) == nullptr)
            e->socket = 0;
        if (mode == transfer::cancel)
            e->mode = 0;
        if (connection && (p.socket == 0 || mode == transfer::cancel))
            setLinkError(e, code);
    }
}

void forgetSentCancels()
{
    const int n = nConnectionTableEntries;
    for (int i = 0; i < n; ++i)
        if (ConTblEntry* e = conTblEntry(i); e != nullptr && baseMode(e) == transfer::cancel)
            e->heartbeat = 0;
}

bool isNetServiceAddress(const FecTblEntry& fec)
{
    return gtNetSrvAddr != nullptr && gtNetSrvAddr[0] != '\0' &&
           strncmp(fec.ipAddr, gtNetSrvAddr, sizeof fec.ipAddr) == 0;
}

// One packet: the front end served, or -1. The caller holds hLinkTblMutex throughout.
int prepareOnePacket(int onlyFirst)
{
    const timespec now = vask::wallNow();
    const std::uint32_t nowSeconds = static_cast<std::uint32_t>(now.tv_sec);
    const unsigned marks = gLinkSendMarks.load();
    const bool wholeTable = scanStart == 0 && !onlyFirst;
    bool marked = false;
    Packet p;
    const int n = nConnectionTableEntries;
    for (int i = scanStart; i < n; ++i) {
        if (onlyFirst && i != 0)
            break;
        ConTblEntry* e = conTblEntry(i);
        if (e != nullptr && e->heartbeat >= sendMark)
            marked = true;
        if (!isEligible(e) || (p.fecIdx >= 0 && e->fecIdx != p.fecIdx))
            continue;
        FecTblEntry fec{};
        SrvTblEntry server{};
        const Entries entries = entriesOf(e, &fec, &server);
        if (entries == Entries::busy)
            break;  // the link stays marked for a later pass
        if (p.fecIdx < 0) {
            if (entries != Entries::known || !isResolved(fec, server)) {
                reacquireAddress(e, i);
                continue;
            }
            scanStart = i + 1;
            openPacket(p, e, fec);
        }
        int transport = 0, socket = 0;
        if (!chooseTransport(e, p, nowSeconds, &transport, &socket))
            continue;
        const int tail = tailBytes(e, p.level);
        const int data = blockBytes(e);
        const int pad = data % 2;
        if (p.end + p.subHeaderSize + tail + data + pad > p.limit)
            break;
        // Held while the link's request is written and its state advanced, never across a
        // connection's opening or the send: the reception waits for it.
        XferLock xfer;
        if (!xfer.take()) {
            if (p.count == 0)
                return -1;
            break;  // the links written so far leave; this one stays marked
        }
        p.transport = transport;
        p.socket = socket;
        writeLink(p, e, entries == Entries::known ? server.eqpModule : nullptr, i, tail, data, pad);
        advanceLink(e, now);
        if (isTraceLink(i)) {
            char text[64];
            std::snprintf(text, sizeof text, "send %.16s subscription request", GetModeAsString(e->mode));
            traceLinkOutput(e, "prepSubRequest", text);
        }
        if (p.end + p.subHeaderSize > p.limit)
            break;
    }
    if (p.fecIdx < 0) {
        scanStart = 0;
        if (wholeTable && !marked)
            unmarkedAt = marks;
        return -1;
    }
    prepOutgoingRequestHdrWithWord(p.level, p.headerSize, p.end, p.count, p.userName, GetUserType(), p.bytes);
    if (p.transport == 0)
        return -1;
    const int socket = isNetServiceAddress(p.fec) ? netServiceSocket : p.socket;
    // Just before it leaves (its answer may be taken in by another thread at once): a datagram
    // that came before is not the answer of a first request.
    if (p.firstRequestCount > 0) {
        const vask::arrival::Departure leaving = vask::arrival::departureNow();
        for (int k = 0; k < p.firstRequestCount; ++k)
            if (ConTblEntry* e = conTblEntry(p.firstRequests[k]); e != nullptr) {
                e->firstAskedOffset = leaving.offset;
                e->firstAskedAt = leaving.wall;
            }
    }
    // What the links hold now is seen by the receive paths that take in the answers.
    gRequestsSent.fetch_add(1, std::memory_order_release);
    const int cc = sendSubRequest(p.fec, socket, p.transport, p.bytes, p.end);
    if (cc != 0) {
        // A datagram that could not be sent did not leave: its first requests leave with the
        // next packet that carries them, and nothing is their answer until then.
        if (p.transport & datagramGroup)
            for (int k = 0; k < p.firstRequestCount; ++k)
                if (ConTblEntry* e = conTblEntry(p.firstRequests[k]); e != nullptr)
                    e->firstAskedAt = firstRequestUnsent;
        resubmitAfterFailure(p, cc);
        return -1;
    }
    if (p.transport & connectionGroup)
        forgetSentCancels();
    return p.fecIdx;
}

} // namespace

int prepSubRequest(int onlyFirst)
{
    return prepareOnePacket(onlyFirst);
}

bool linksMarkedForSending()
{
    return unmarkedAt.load() != gLinkSendMarks.load();
}

void checkSubscriptions(int onlyFirst)
{
    // Most passes of a busy client find nothing to send: the table is walked only after a
    // link was marked since the last pass that found none.
    if (!onlyFirst && unmarkedAt.load() == gLinkSendMarks.load())
        return;
    if (WaitForMutex(hLinkTblMutex, tick()) != 0) {
        if (vaskDebug > 1)
            dbglog("checkSubscriptions: couldn't get link table mutex within %d msec", tick());
        if (!gClientIsClosing) {
            ++ReturnToClientCycle;
            vask::wakeSleepingCycle();
        }
        return;
    }
    while (prepareOnePacket(onlyFirst) >= 0) {
    }
    ReleaseSystemMutex(hLinkTblMutex);
}
