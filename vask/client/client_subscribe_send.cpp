/*
 * Gets a subscription packet to its front end and, the other way round, tells from a packet's
 * source address which front end sent it. sendSubRequest turns a front-end entry and a transport
 * into a peer and hands the packet to sendToPeer. For TCP and STREAM the caller supplies the
 * socket, which getTcpConTblSocket finds by joining a known connection or opening one with its own
 * bucket. The connection list is read under hLinkLstMutex, a bucket's front end is written under
 * hTcpBucketMutex, and the search for a sender runs under hSrvTblMutex.
 */
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "client_recv_internal.h"
#include "transport/dblib_lock.h"
#include "runtime/fixed_text.h"
#include "runtime/word_access.h"
#include "vask/addrtbl.h"
#include "client_attach_hooks.h"
#include "vask/client_contbl.h"
#include "client_subscribe.h"
#include "vask/clnip.h"
#include "vask/dblib_addr.h"
#include "vask/errlist.h"
#include "vask/iplib_bucket.h"
#include "vask/srveng_send.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_tasks.h"
#include "vask/ttycmd.h"
#include "runtime/codes.h"

namespace {

using namespace vask::codes;
constexpr int clientRole = 1;
constexpr int collectorBytes = 16384;

bool isStream(int transport) { return transport == transportSTREAM || transport == transportSTREAM6; }

// The address and port a packet of the transport goes to: 0, or the code that stops the send.
int peerAddress(const FecTblEntry& fec, int socket, int transport, ClnTblEntry* peer)
{
    const unsigned char* address = fec.inAddr;
    int port = 0;
    switch (transport) {
    case transportUDP:
    case transportUDP6:
        if (!vask::loadWord(ipLoaded))
            return cc_tcp_not_supported;
        // The offset tells front ends on one host apart: with an offset of 3 the packet goes to
        // gtUDPPort + 3. cameFrom checks the source port with the same sum, so the two must change
        // together.
        port = gtUDPPort + fec.portOffset;
        // The marker replaces both address and port, so the front end's offset has no part in it;
        // the packet still leaves through udpClnSck.
        if (socket == netServiceSocket) {
            address = tNetSrvAddr;
            port = gtNetSrvPort;
        }
        peer->socket = udpClnSck;
        break;
    case transportTCP:
    case transportTCP6:
    case transportSTREAM:
    case transportSTREAM6:
        if (!vask::loadWord(ipLoaded))
            return cc_tcp_not_supported;
        port = (isStream(transport) ? gtStrmPort : gtTCPPort) + fec.portOffset;
        peer->socket = socket;
        break;
    case transportIPX: return cc_ipx_not_supported;
    default:
        if (vaskDebug > 1)
            dbglog("FEC %.16s: acquire protocol", fec.fecName);
        return cc_invalid_transport;
    }
    return sckadr_in(&peer->address, address, port, getInetFamily(transport)) == 0 ? 0 : cc_address_unknown;
}

// A client connection to the front end over the transport, or 0.
int knownConnection(int fecIdx, int transport)
{
    // A failed wait reads as no known connection, so getTcpConTblSocket goes on to open a new one.
    if (WaitForMutex(hLinkLstMutex, -1) != 0)
        return 0;
    int sck = 0;
    for (const TcpClnSck* record = tcpClnSckTbl; record != nullptr && sck == 0; record = record->next)
        if (record->fecIdx == fecIdx && record->transport == transport)
            sck = record->sck;
    ReleaseSystemMutex(hLinkLstMutex);
    return sck;
}

// With no known connection the link's socket stays 0, which is what makes getTcpConTblSocket open
// one.
void joinConnection(ConTblEntry* e, int transport)
{
    if (const int sck = knownConnection(e->fecIdx, transport); sck != 0) {
        e->socket = sck;
        e->transport = transport;
        feclog("joining %s connection to %.256s", transportName(transport), getLinkKey(e));
    }
    // A connection kept idle for this front end is in use again: it must not be closed.
    if (IdleConnection* idle = GetIdleConnection(e->fecIdx, transport))
        RemoveIdleConnection(idle);
}

// The new connection's bucket, with the front end recorded in it; false without one.
bool makeBucket(ConTblEntry* e, int transport)
{
    // Room for the link's whole output plus the collector: 100 elements of a 4-byte format give
    // 100 * 4 + 16384 = 16784 bytes.
    const int bytes = static_cast<int>(e->sizeOut) * GetFormatSize(e->formatOut) + collectorBytes;
    if (getBucket(e->socket, bytes, collectorBytes, transport, e->protocolLevel, clientRole) == nullptr)
        return false;
    // The bucket's receive thread reads it under the bucket mutex.
    if (TcpBucket* bucket = findBucket(e->socket, -1)) {
        bucket->fecIdx = e->fecIdx;
        // findBucket returns a found bucket with the mutex held, so the release belongs inside
        // this branch.
        ReleaseSystemMutex(hTcpBucketMutex);
    }
    return true;
}

// The order counts: the bucket must exist and the socket be blocking before a STREAM receive
// thread starts on it.
void openConnection(ConTblEntry* e, int transport)
{
    if (connectTCP(e, isStream(transport) ? gtStrmPort : gtTCPPort, transport) != 0)
        return;
    feclog("new %s connection to %.256s", transportName(transport), getLinkKey(e));
    if (!makeBucket(e, transport)) {
        feclog("could not get TCP bucket for %.256s", getLinkKey(e));
        // Without a bucket the connection is given up whole: its record goes too, so that no other
        // link joins it, and the zeroed socket lets a later call try again.
        close(e->socket);
        rmvTcpClnSck(e->socket);
        e->socket = 0;
        return;
    }
    e->transport = transport;
    // Only the O_NONBLOCK bit is cleared, the other flags are written back as read. A failure is
    // logged and the connection kept.
    const int flags = fcntl(e->socket, F_GETFL);
    if (flags < 0 || fcntl(e->socket, F_SETFL, flags & ~O_NONBLOCK) != 0)
        feclog("could not reset %s socket to blocking mode", transportName(transport));
    if (isStream(transport))
        recvStreamCreateThread(e->socket, 0);
}

bool sameBytes(const unsigned char* a, const unsigned char* b, std::size_t n) { return std::memcmp(a, b, n) == 0; }

// Whether the packet's source is the front end the link is bound to.
bool cameFrom(const SckAddr& source, const FecTblEntry& fec, int transport)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(&source);
    const bool v6 = transport == transportTCP6 || transport == transportUDP6;
    // The STREAM transports end here as well, so a STREAM source is not matched to a front end by
    // address.
    if (transport != transportTCP && transport != transportUDP && !v6)
        return false;  // no IPX layer: nothing arrives over IPX
    if (source.ss_family != (v6 ? AF_INET6 : AF_INET))
        return false;
    // Only UDP compares the port. Over TCP the address alone decides, so of two front ends at one
    // address the one whose link comes first in the table is returned.
    if ((transport == transportUDP || transport == transportUDP6) &&
        inetPort(&source) != gtUDPPort + fec.portOffset)
        return false;
    // Family and port take the first 4 bytes, where the IPv4 address follows; IPv6 has 4 bytes of
    // flow information in between, so its address starts at 8.
    return v6 ? sameBytes(bytes + 8, fec.inAddr, 16) : sameBytes(bytes + 4, fec.inAddr, 4);
}

} // namespace

int sendSubRequest(const FecTblEntry& fec, int socket, int transport, const unsigned char* packet, int length)
{
    ClnTblEntry peer{};
    vask::copyToField(peer.username, sizeof peer.username, vask::FieldText<16>(fec.fecName).c_str());
    peer.inetProtocol = static_cast<std::uint16_t>(transport);
    // An unusable transport or address returns here, before anything is sent and without the
    // failure line below.
    if (const int cc = peerAddress(fec, socket, transport, &peer); cc != 0)
        return cc;
    if (isStream(transport))
        feclog("Sending STREAM Subscription to %.16s", fec.fecName);
    const int cc = sendToPeer(&peer, packet, length, sendDirect, 0);
    if (cc == 0) {
        if (vaskDebug > 1)
            dbglog("FEC %.16s: sent subscription request", fec.fecName);
        return 0;
    }
    char address[64];
    feclog("Send Subscription to %s (%s) : %.32s", getPeerAddrStr(address, &peer), transportName(transport),
           cc2str(cc));
    return cc;
}

int getTcpConTblSocket(ConTblEntry* e, int transport)
{
    // While the client closes, nothing is joined or opened: the link keeps the socket it has,
    // which may be 0.
    if (gClientIsClosing)
        return e->socket;
    if (e->socket == 0)
        joinConnection(e, transport);
    if (e->socket == 0)
        openConnection(e, transport);
    return e->socket;
}

const char* checkUserName(const char* current, const char* eqmName)
{
    // Only the first six characters are compared, case included, so a longer name beginning with
    // them matches too.
    if (eqmName == nullptr || strncmp(eqmName, "KVREQM", 6) != 0)
        return current;
    const char* kavroUser = vask::clientAttachHooks.kavroUserName();
    return kavroUser != nullptr && kavroUser[0] != '\0' ? kavroUser : current;
}

char* getPeerAddrStr(char* buffer, const ClnTblEntry* peer)
{
    switch (peer->inetProtocol) {
    case transportTCP:
    case transportUDP:
    case transportSTREAM:
    case transportTCP6:
    case transportUDP6:
    case transportSTREAM6: inetStrAdr(&peer->address, buffer, 0); break;
    case transportIPX: std::snprintf(buffer, 41, "ipx addr illegal"); break;
    case transportLCL: std::snprintf(buffer, 41, "pipe addr illegal"); break;
    case transportLCL2: std::snprintf(buffer, 41, "mmf addr illegal"); break;
    default: std::snprintf(buffer, 41, "address unknown");
    }
    return buffer;
}

int getIncomingFecIndex(const SckAddr* source, int transport)
{
    return getIncomingFecIndex(source, transport, nullptr);
}

int getIncomingFecIndex(const SckAddr* source, int transport, bool* tablesBusy)
{
    // Cleared first, so that a -1 for a null source or an unknown sender does not read as busy.
    if (tablesBusy != nullptr)
        *tablesBusy = false;
    if (source == nullptr)
        return -1;
    // The reception asks while a resolving thread may append to the front-end table: the lock
    // is waited for one tick at most (a caller that finds it busy keeps what it takes in) and
    // the entries are read through copies.
    vask::ScopedSystemMutex tables(hSrvTblMutex, vask::recv::tick());
    if (!tables.held()) {
        if (tablesBusy != nullptr)
            *tablesBusy = true;
        return -1;
    }
    const int n = nConnectionTableEntries;
    for (int i = 0; i < n; ++i) {
        const ConTblEntry* e = conTblEntry(i);
        FecTblEntry fec{};
        // A front end is found only through a link bound to it on this transport. The transport is
        // compared first, which spares the other links the copy of their entry.
        if (e != nullptr && e->transport == transport && copyFecEntry(e->fecIdx, &fec) &&
            cameFrom(*source, fec, transport))
            return e->fecIdx;
    }
    return -1;
}
