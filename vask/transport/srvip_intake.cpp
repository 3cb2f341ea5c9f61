#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "dblib_lock.h"
#include "iplib_read_sockets.h"
#include "srvip_internal.h"
#include "vask/addrtbl.h"
#include "vask/errlist.h"
#include "vask/iplib_nets.h"
#include "vask/srveng_hooks.h"
#include "vask/srvip_reqhdr.h"
#include "vask/srvip.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_tasks.h"
#include "vask/syslib_time.h"
#include "vask/transport_hooks.h"
#include "vask/ttycmd.h"
#include "runtime/codes.h"

int disallowSingleDelivery = 0;

namespace {

constexpr int srv_work_area_size = 65536;
constexpr int request_mtu = 1472;
constexpr int bucket_buffer_bytes = 16384;
constexpr int server_role = 2;
constexpr int select_retries = 2;
constexpr int address_text = 40;

// Codes of the intake.
using namespace vask::codes;

// One request read at a time, in the intake's thread under the kernel mutex.
unsigned char srvWorkArea[srv_work_area_size];
// A packet reassembled across reads, handed on after the bucket mutex is released.
unsigned char handOverArea[bucket_buffer_bytes];

bool isLocalTransport(int transport)
{
    return transport == transportLCL || transport == transportLCL2;
}

bool isDatagramKind(int transport)
{
    return (transport & (transportUDP | transportUDP6)) != 0;
}

bool isRemoteConsoleKind(int transport)
{
    return transport == transportDBGPIPE || transport == transportDBGPIPE6;
}

void setBuffer(int sck, int option, int size, const char* name)
{
    if (setsockopt(sck, SOL_SOCKET, option, &size, sizeof size) != 0)
        rprtSckErr("AssignConnectionSocket", name, sck, 0, nullptr);
    checkSckBufferSpace(sck, size, option, "TCP server");
}

bool peerAddress(int sck, SckAddr* address)
{
    socklen_t length = sizeof *address;
    return getpeername(sck, reinterpret_cast<sockaddr*>(address), &length) == 0;
}

// The table room and bucket of an accepted connection, used the entries the table held: 0, or
// the code that refuses it.
int admitConnection(int sck, int transport, const vask::srvip::TableInForce& table)
{
    if (table.used < 0) {
        msglog(cc_code_failure, "invalid tcp socket table entry %d !", table.used);
        return cc_code_failure;
    }
    if (table.entries == nullptr || table.used >= table.capacity) {
        msglog(cc_resources_exhausted, "tcp bucket table capacity %d exhausted", table.capacity);
        return cc_resources_exhausted;
    }
    if (isRemoteConsoleKind(transport)) {
        SckAddr peer{};
        if (!peerAddress(sck, &peer) || !dbgPipeAllowedAccess(&peer))
            return cc_access_denied;
        char text[address_text + 1] = "";
        inetStrAdr(&peer, text, 0);
        msglog(0, "remote debug access granted to %.40s", text);
        srvlog("commands", "FEC_CONSOLE", "remote access from: %.40s", text);
    }
    TcpBucket* bucket = getBucket(sck, bucket_buffer_bytes, 0, transport, 0, server_role);
    if (bucket == nullptr) {
        msglog(cc_out_of_local_memory, "tcp bucket table cannot allocate bucket");
        return cc_out_of_local_memory;
    }
    bucket->fecIdx = -1;
    return 0;
}

// Polls the socket once without waiting: 0 readable, -1 nothing to read, or 110.
int waitReadable(int sck)
{
    for (int attempt = 0; attempt <= select_retries; ++attempt) {
        pollfd entry{sck, POLLIN, 0};
        const int ready = poll(&entry, 1, 0);
        if (ready >= 0 && !(entry.revents & vask::srvip::failureEvents))
            return ready > 0 && (entry.revents & POLLIN) ? 0 : -1;
        if (vaskDebug >= 1 && errno != EAGAIN)
            rprtSckErr("getConsumerIPAddress", "select", sck, 1, nullptr);
    }
    return cc_tcp_socket_error;
}

// Where an entry's answers and deliveries go.
struct Route {
    std::int32_t socket = 0;
    std::uint16_t transport = 0;
};

// The client entry of the peer for this request, with the socket and transport it came on:
// null when the table has no room. The entry's route before is kept in *former.
ClnTblEntry* clientFor(const SckAddr* peer, int sck, int transport, Route* former)
{
    ClnTblEntry* client = LocateConsumerInList(peer);
    if (client == nullptr)
        return nullptr;
    // A connection closed on another thread looks for its clients under the table's mutex.
    const vask::ScopedSystemMutex table(hClientTableMutex);
    *former = Route{client->socket, client->inetProtocol};
    client->socket = sck;
    client->inetProtocol = static_cast<std::uint16_t>(transport);
    return client;
}

// Whether the connection is still one of the server's: a close takes it out of the table
// before it looks for the clients it served.
bool connectionStillOpen(int sck)
{
    const vask::ScopedSystemMutex buckets(hTcpBucketMutex);
    const vask::srvip::TableInForce table = vask::srvip::tableInForce(vask::srvip::tcpConnections);
    for (int i = 0; table.entries != nullptr && i < table.used; ++i)
        if (table.entries[i].sck == sck)
            return true;
    return false;
}

// A packet the intake refused (answered, if at all, on the socket it came on) changes nothing
// of its sender's entry: the entry gets its route back, and one that holds no contract (made
// for this packet) goes with it. Null when it went. A connection closed meanwhile found the
// entry on this packet's route and left it: given back, the closed connection's clients are
// dropped as its close drops them (looked at after the route went back, so that either this
// look or the close's own finds the entry on it).
ClnTblEntry* afterRefusal(ClnTblEntry* client, const Route& former)
{
    {
        const vask::ScopedSystemMutex table(hClientTableMutex);
        client->socket = former.socket;
        client->inetProtocol = former.transport;
        if (isDisposableClient(client)) {
            for (int i = 0; i < nconsumers; ++i)
                if (ClnTbl[i] == client && removeClientTableEntry(i) == 0)
                    return nullptr;
        }
    }
    if (vask::srvip::isConnectionKind(former.transport) && former.socket > 0 && !connectionStillOpen(former.socket)) {
        vask::transportHooks.dropServerClientSocket(former.socket);
        return nullptr;
    }
    return client;
}

struct Intake {
    int sck;
    int transport;
    SckAddr peer;
    ClnTblEntry* client = nullptr;
};

// Hands one complete request on: 0, or 74 without a client entry.
int handOn(Intake* in, unsigned char* packet, int length, bool more)
{
    Route former;
    in->client = clientFor(&in->peer, in->sck, in->transport, &former);
    if (in->client == nullptr)
        return cc_out_of_server_memory;
    disallowSingleDelivery = more ? -1 : 0;
    requestRefused = false;
    vask::serverEngineHooks.getConsumerRequest(in->client, packet, length, request_mtu);
    disallowSingleDelivery = 0;
    if (requestRefused)
        in->client = afterRefusal(in->client, former);
    requestRefused = false;
    return 0;
}

// The total length stated by the request header that the bucket and the input hold
// together (at least 48 bytes).
long long statedLength(const TcpBucket* bucket, const unsigned char* input, int taken)
{
    unsigned char header[requestHeaderBytes];
    std::memcpy(header, bucket->buf, static_cast<std::size_t>(bucket->pktCount));
    std::memcpy(header + bucket->pktCount, input, static_cast<std::size_t>(taken));
    ReqHdrStruct parsed{};
    prepIncomingRequestHdr(&parsed, header, requestHeaderBytes);
    return parsed.totalSizeBytes;
}

// Reassembles requests out of what one read gave (n bytes at data) in the connection's
// bucket, handing each complete one on: 0 or a code that closes the connection.
int reassembleRequests(Intake* in, const unsigned char* data, int n)
{
    TcpBucket* bucket = findBucket(in->sck, -1);
    if (bucket == nullptr)
        return cc_tcp_socket_error;
    if (bucket->buf == nullptr || bucket->bufSize < requestHeaderBytes) {
        ReleaseSystemMutex(hTcpBucketMutex);
        return cc_out_of_local_memory;
    }
    int used = 0;
    while (used < n) {
        const int available = n - used;
        if (bucket->pktCount < requestHeaderBytes) {
            const int taken = std::min(requestHeaderBytes - bucket->pktCount, available);
            if (bucket->pktCount + taken < requestHeaderBytes) {
                std::memcpy(bucket->buf + bucket->pktCount, data + used, static_cast<std::size_t>(taken));
                bucket->pktCount += taken;
                break;
            }
            const long long length = statedLength(bucket, data + used, taken);
            bucket->pktSize = static_cast<int>(std::min<long long>(length, INT_MAX));
        }
        const long long missing = static_cast<long long>(bucket->pktSize) - bucket->pktCount;
        // The packet must grow past what is collected and fit the bucket's buffer.
        if (missing <= 0 || bucket->pktSize > bucket->bufSize) {
            msglog(cc_illegal_size, "tcp bucket size %d, ptr %d -> %d bytes but nbytes = %d (from %d)!",
                   bucket->pktSize, bucket->pktCount, static_cast<int>(missing), available, n);
            ReleaseSystemMutex(hTcpBucketMutex);
            return cc_illegal_size;
        }
        if (available < missing) {
            std::memcpy(bucket->buf + bucket->pktCount, data + used, static_cast<std::size_t>(available));
            bucket->pktCount += available;
            break;
        }
        // A request that lies whole in the input is handed on from there.
        const int size = bucket->pktSize;
        unsigned char* packet = const_cast<unsigned char*>(data) + used;
        if (bucket->pktCount > 0) {
            std::memcpy(handOverArea, bucket->buf, static_cast<std::size_t>(bucket->pktCount));
            std::memcpy(handOverArea + bucket->pktCount, data + used, static_cast<std::size_t>(missing));
            packet = handOverArea;
        }
        used += static_cast<int>(missing);
        bucket->pktCount = 0;
        bucket->pktSize = 0;
        ReleaseSystemMutex(hTcpBucketMutex);
        if (const int cc = handOn(in, packet, size, used < n))
            return cc;
        if ((bucket = findBucket(in->sck, -1)) == nullptr)
            return 0;
    }
    ReleaseSystemMutex(hTcpBucketMutex);
    return 0;
}

// Reads what the socket holds into the work area: 0 with the byte count in *got, -1 nothing to
// read, or a code. A network socket is read without waiting, and polled only when that read
// fails, to tell an empty socket from a broken one: a request costs one system call, not two.
int receive(Intake* in, int* got)
{
    const bool network = !isLocalTransport(in->transport);
    if (network) {
        socklen_t length = sizeof in->peer;
        const ssize_t n = recvfrom(in->sck, srvWorkArea, sizeof srvWorkArea, MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&in->peer), &length);
        if (n > 0) {
            *got = static_cast<int>(n);
            return 0;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return -1;
        if (n == 0)
            return cc_net_read_error;
    }
    if (const int ready = waitReadable(in->sck); ready != 0)
        return ready;
    if (network)
        return cc_net_read_error;
    const ssize_t n = read(in->sck, srvWorkArea, sizeof srvWorkArea);
    if (n <= 0)
        return cc_net_read_error;
    *got = static_cast<int>(n);
    return 0;
}

// Reads what the socket holds and hands it on: 0, -1 nothing to read, or a code.
int readRequest(Intake* in)
{
    int n = 0;
    if (const int cc = receive(in, &n))
        return cc;
    if (isDatagramKind(in->transport)) {
        ++UDPcount;
    } else {
        ++TCPcount;
        if (!isLocalTransport(in->transport) && !peerAddress(in->sck, &in->peer))
            return cc_tcp_socket_error;
    }
    in->peer.ss_family = static_cast<sa_family_t>(getInetFamily(in->transport));
    if (vaskDebug >= 1) {
        char text[address_text + 1] = "";
        inetStrAdr(&in->peer, text, 0);
        dbglog("%s: [%s] ", transportName(in->transport), text);
    }
    if (vask::srvip::isConnectionKind(in->transport))
        return reassembleRequests(in, srvWorkArea, n);
    return handOn(in, srvWorkArea, n, false);
}

bool isSamePeer(const SckAddr* a, const SckAddr* b)
{
    if (a->ss_family != b->ss_family || inetPort(a) != inetPort(b))
        return false;
    if (a->ss_family == AF_INET6)
        return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr,
                           &reinterpret_cast<const sockaddr_in6*>(b)->sin6_addr, 16) == 0;
    return std::memcmp(&reinterpret_cast<const sockaddr_in*>(a)->sin_addr,
                       &reinterpret_cast<const sockaddr_in*>(b)->sin_addr, 4) == 0;
}

// New peers turned away for want of a place in the client table, told in the log: the first at
// once, then at most one line a minute with the count meanwhile, so that a flood of new peers
// cannot fill the log. Guarded by the client table's mutex.
struct FullTableNotice {
    bool told = false;
    timespec toldAt{};
    unsigned turnedAway = 0;
} fullTable;
constexpr long long fullTableNoticeMs = 60000;

// The line that tells of this peer turned away, or false when the last line is recent.
bool noteTurnedAway(const SckAddr* address, char (&line)[192])
{
    ++fullTable.turnedAway;
    const timespec now = vask::monotonicNow();
    if (fullTable.told && vask::elapsedMilliseconds(fullTable.toldAt, now) < fullTableNoticeMs)
        return false;
    char text[address_text + 1] = "";
    inetStrAdr(address, text, 1);
    std::snprintf(line, sizeof line,
                  "client table full (%d places): requests of new peers are dropped (%.40s; %u since the last "
                  "notice)",
                  ClientListCapacity, text, fullTable.turnedAway);
    fullTable.told = true;
    fullTable.toldAt = now;
    fullTable.turnedAway = 0;
    return true;
}

ClnTblEntry* appendClient(const SckAddr* address)
{
    if (ClnTbl == nullptr || nconsumers >= ClientListCapacity) {
        if (vaskDebug >= 1 || errorDebug)
            dbglog("cannot add client to list: capacity %d has been reached", ClientListCapacity);
        return nullptr;
    }
    auto* entry = static_cast<ClnTblEntry*>(std::calloc(1, sizeof(ClnTblEntry)));
    if (entry == nullptr) {
        if (vaskDebug >= 1)
            dbglog("cannot add client to list: out of memory");
        return nullptr;
    }
    entry->address = *address;
    ClnTbl[nconsumers++] = entry;
    return entry;
}

} // namespace

bool isDisposableClient(const ClnTblEntry* entry)
{
    return entry->numContracts == 0 && nBusyContractProgress == 0 && entry->inetProtocol != transportLCL;
}

int AssignConnectionSocket(int listener, int transport, int* count, SrvSckEntry* const* table, const int* capacity)
{
    if (listener <= 0) {
        dbglog("attempt to assign a connection socket with no parent socket!");
        return -1;
    }
    const int sck = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (sck < 0)
        return -1;
    if (vaskDebug >= 1)
        dbglog("accepted %s daughter socket %d on parent %d", transportName(transport), sck, listener);
    setBuffer(sck, SO_SNDBUF, max_srvsndbuf, "SO_SNDBUF");
    setBuffer(sck, SO_RCVBUF, max_srvrcvbuf, "SO_RCVBUF");
    int dummy = -1;
    if (count == nullptr)
        count = &dummy;
    const int noCapacity = 0;
    SrvSckEntry* const noTable = nullptr;
    // Named by address: a start in another thread may make the table anew meanwhile, and the
    // entry goes into the one in force when it is written.
    const vask::srvip::ConnectionTable connections{table != nullptr ? table : &noTable,
                                                   capacity != nullptr ? capacity : &noCapacity, count};
    // Threads that close connections take their entries out meanwhile and only this pass adds
    // any, so the room seen here is there still when the entry goes in, unless a start made the
    // table anew meanwhile with less room or could not make it: the connection is closed then.
    if (const int cc = admitConnection(sck, transport, vask::srvip::tableInForce(connections))) {
        msglog(cc, "closing daughter socket %d : %.32s", sck, cc2str(cc));
        close(sck);
        return -1;
    }
    // The console's output reaches a remote console from here on, until its close detaches it.
    if (isRemoteConsoleKind(transport))
        attachDebugSession(sck);
    const int index = vask::srvip::appendEntry(connections, SrvSckEntry{sck, transport});
    if (index < 0) {
        msglog(cc_resources_exhausted, "closing daughter socket %d : no connection table", sck);
        freeBucket(sck, -1);
        if (isRemoteConsoleKind(transport))
            detachDebugSession(sck);
        vask::closeSharedSocket(sck);
        return -1;
    }
    if (vaskDebug >= 1)
        dbglog("assigned tcp bucket %d to persistent connection", index);
    return index;
}

ClnTblEntry* getConsumerIPAddress(int sck, int transport)
{
    if (WaitForMutex(hSystemKernelMutex, 3 * gSystemTick) != 0)
        return nullptr;
    Intake in{sck, transport, SckAddr{}};
    const int cc = readRequest(&in);
    const int error = errno;
    publishContractChanges();
    ReleaseSystemMutex(hSystemKernelMutex);
    if (cc > 0 && vask::srvip::isConnectionKind(transport) && !(gIsCyclePollingMode && error == EAGAIN)) {
        msglog(cc, "closing connection socket %d due to error", sck);
        CloseConnectionSocket(sck, transport, -1);
    }
    if (cc > 0 && vaskDebug >= 1) {
        char what[128];
        std::snprintf(what, sizeof what, "%s ERR: %.32s <errno: %d>", transportName(transport), cc2str(cc), error);
        rprtSckErr("getConsumerIPAddress", what, sck, 1, nullptr);
    }
    return cc == 0 ? in.client : nullptr;
}

ClnTblEntry* LocateConsumerInList(const SckAddr* address)
{
    if (address == nullptr || WaitForMutex(hClientTableMutex, -1) != 0)
        return nullptr;
    ClnTblEntry* found = nullptr;
    for (int i = 0; i < nconsumers;) {
        ClnTblEntry* entry = ClnTbl[i];
        if (entry == nullptr || isDisposableClient(entry)) {
            removeClientTableEntry(i);
            continue;
        }
        if (found == nullptr && isSamePeer(&entry->address, address))
            found = entry;
        ++i;
    }
    if (found == nullptr)
        found = appendClient(address);
    char line[192];
    const bool tell = found == nullptr && ClnTbl != nullptr && nconsumers >= ClientListCapacity &&
                      noteTurnedAway(address, line);
    ReleaseSystemMutex(hClientTableMutex);
    // Written once the table's lock is let go: a flood of new peers keeps no other user of the
    // table waiting for the log's file.
    if (tell)
        feclogEx(1, "%s", line);
    return found;
}

ClnTblEntry* getNetworkClientFromList()
{
    if (WaitForMutex(hClientTableMutex, -1) != 0)
        return nullptr;
    ClnTblEntry* found = nullptr;
    for (int i = 0; i < nconsumers && found == nullptr; ++i)
        if (ClnTbl[i] != nullptr && std::strncmp(ClnTbl[i]->username, "NETWORK", sizeof ClnTbl[i]->username) == 0 &&
            inetPort(&ClnTbl[i]->address) == gtMCastPort)
            found = ClnTbl[i];
    ReleaseSystemMutex(hClientTableMutex);
    return found;
}
