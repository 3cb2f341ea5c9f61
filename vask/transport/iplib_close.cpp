#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "iplib_bucket_internal.h"
#include "dblib_lock.h"
#include "iplib_read_sockets.h"
#include "srvip_internal.h"
#include "vask/addrtbl.h"
#include "vask/client_contbl.h"
#include "vask/clnip.h"
#include "vask/iplib_bucket.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/transport_hooks.h"
#include "vask/ttycmd.h"

namespace {

int indexOf(const SrvSckEntry* table, int used, int sck)
{
    for (int i = 0; table != nullptr && i < used; ++i)
        if (table[i].sck == sck)
            return i;
    return -1;
}

// The used entries stay contiguous from index 0.
void dropEntry(SrvSckEntry* table, int* used, int index)
{
    for (int i = index; i + 1 < *used; ++i)
        table[i] = table[i + 1];
    table[*used - 1] = SrvSckEntry{0, 0};
    if (*used > 0)
        --*used;
}

void peerAddressText(int sck, char* text)
{
    if (sck == 0) {
        std::snprintf(text, 41, "invalid socket");
        return;
    }
    SckAddr address{};
    socklen_t length = sizeof address;
    text[0] = '\0';
    if (getpeername(sck, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        inetStrAdr(&address, text, 0);
}

// Taken out under the bucket mutex, under which another thread's watch (the client cycle)
// copies the table and a start makes it anew.
bool dropRemoteConsole(int sck)
{
    const vask::ScopedSystemMutex table(hTcpBucketMutex);
    const int at = indexOf(dbgSckTbl, nDBGsck, sck);
    if (at < 0)
        return false;
    dropEntry(dbgSckTbl, &nDBGsck, at);
    return true;
}

void closeRemoteConsole(int sck, bool byAStop)
{
    // Out of the table first: its number stays this console's until the close below.
    if (!dropRemoteConsole(sck))
        return;
    char address[40 + 1];
    peerAddressText(sck, address);
    // No console line is written to the number once it may name another connection.
    detachDebugSession(sck);
    if (byAStop)
        vask::srvip::closeOnceUnwatched(sck);
    else
        close(sck);
    srvlog("commands", "FEC_CONSOLE", "remote access closed from: %s", address);
}

void closeClientConnection(int sck, int transport)
{
    const int fecIdx = getTcpClnSckFec(sck);
    if (fecIdx < 0)
        return;
    const char* fecName = FecTbl != nullptr && fecIdx >= 0 && fecIdx < FecTblSize ? FecTbl[fecIdx].fecName : "";
    msglog(0, "closing connection to FEC %.16s on socket %d", fecName, sck);
    closeIPConnectionToFec(fecIdx, sck);
    if (IdleConnection* idle = GetIdleConnectionBySocket(sck, transport))
        RemoveIdleConnection(idle);
}

void forgetLinkSockets(int sck)
{
    // Under the table mutex, as the request pass sets the links' sockets and a receive thread
    // that lost its connection clears them (closeIPConnectionToFec, also on this path): a stop
    // in the application's thread closes the connections beside them.
    const vask::ScopedSystemMutex links(hLinkTblMutex);
    for (int i = 0; i < nConnectionTableEntries; ++i)
        if (ConTblEntry* entry = conTblEntry(i); entry != nullptr && entry->socket == sck)
            entry->socket = 0;
}

} // namespace

namespace vask {

bool dropDaughterSocket(int sck)
{
    // Taken out by whichever thread closes the connection, beside the accepts that add to it.
    const ScopedSystemMutex table(hTcpBucketMutex);
    const int at = indexOf(tcpSckTbl, nTCPsck, sck);
    if (at < 0)
        return false;
    msglog(0, "closing connection to daughter socket %d", sck);
    dropEntry(tcpSckTbl, &nTCPsck, at);
    return true;
}

bool closeDaughterSocket(int sck)
{
    if (!dropDaughterSocket(sck))
        return false;
    closeSharedSocket(sck);
    return true;
}

} // namespace vask

void removeBucketFromList(TcpBucket* bucket)
{
    if (bucket == nullptr || WaitForMutex(hTcpBucketMutex, -1) != 0)
        return;
    if (!vask::unlinkBucket(bucket)) {
        ReleaseSystemMutex(hTcpBucketMutex);
        return;
    }
    const int sck = bucket->sck;
    // A thread ending frees its bucket after this call; only a bucket nobody owns goes now.
    vask::freeUnownedBucket(bucket);
    vask::closeDaughterSocket(sck);
    ReleaseSystemMutex(hTcpBucketMutex);
}

namespace {

void closeConnection(int sck, int transport, int stopThreads, bool byAStop)
{
    freeBucket(sck, stopThreads);
    if (transport == transportDBGPIPE)
        closeRemoteConsole(sck, byAStop);
    const bool daughter = vask::dropDaughterSocket(sck);
    vask::transportHooks.dropServerClientSocket(sck);
    closeClientConnection(sck, transport);
    forgetLinkSockets(sck);
    // Closed last: from then on its number may be a new connection's, which nothing of this
    // one may reach. A transport thread still writing it closes it when it ends.
    if (daughter && byAStop)
        vask::closeSharedSocketOfAStop(sck);
    else if (daughter)
        vask::closeSharedSocket(sck);
}

void closeConnectionsIn(const vask::srvip::ConnectionTable& table, bool remoteConsoles)
{
    const int capacity = vask::srvip::tableInForce(table).capacity;
    std::vector<SrvSckEntry> entries(static_cast<std::size_t>(capacity > 0 ? capacity : 0));
    const int n = vask::srvip::copyEntries(table, entries.data(), capacity);
    for (int i = 0; i < n; ++i)
        closeConnection(entries[i].sck, remoteConsoles ? transportDBGPIPE : entries[i].transport, -1, true);
}

} // namespace

void CloseConnectionSocket(int sck, int transport, int stopThreads)
{
    closeConnection(sck, transport, stopThreads, false);
}

namespace vask::srvip {

void closeConnectionsOfAStop()
{
    closeConnectionsIn(tcpConnections, false);
    closeConnectionsIn(remoteConsoles, true);
}

} // namespace vask::srvip
