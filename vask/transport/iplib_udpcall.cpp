#include "vask/iplib_udpcall.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "transport/dblib_lock.h"
#include "transport/iplib_connection_lock.h"
#include "transport/iplib_udpcall_reply.h"
#include "runtime/word_access.h"
#include "vask/addrtbl.h"
#include "vask/clnip_wirehdr.h"
#include "vask/dblib_addr.h"
#include "vask/errlist.h"
#include "vask/iplib_bucket.h"
#include "vask/iplib_room_wait.h"
#include "vask/srvip.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_time.h"
#include "vask/ttycmd.h"

int ipLoaded = 0;
std::atomic<int> selectErrcnt{0}, selectFailcnt{0}, sendtoErrcnt{0};

namespace vask {

int platformRoomWait(int socket, int ms)
{
    pollfd p{socket, POLLOUT, 0};
    const int n = poll(&p, 1, ms);
    if (n < 0)
        return errno != 0 ? errno : EIO;
    if (n == 0)
        return 0;
    // A socket closed meanwhile takes nothing more of the packet.
    if (p.revents & (POLLHUP | POLLNVAL))
        return EPIPE;
    return -1;
}

} // namespace vask

namespace {

constexpr int udp_transport = 8;
constexpr int udp6_transport = 512;
constexpr int max_reply = 1466;
constexpr int send_attempts = 5;
constexpr int write_waits = 7;

// The code of the last send and how often in a row it came; the send threads share them.
std::atomic<int> lastSendCode{0};
std::atomic<int> sendCodeRepeats{0};
std::atomic<int> mutexMisses{0};

const vask::RoomWaitSeam platformRoomSeam = {vask::platformRoomWait};
std::atomic<const vask::RoomWaitSeam*> roomSeam{&platformRoomSeam};

int waitForWriteResources(ClnTblEntry* peer, int len, const char* transport, const char** step)
{
    int lastError = 0;
    for (int wait = 0; wait < write_waits; ++wait) {
        const int ms = wait == 0 ? (gSystemTick > 0 ? gSystemTick : 1) : 20;
        const int result = roomSeam.load()->wait(peer->socket, ms);
        if (result == -1) {
            selectErrcnt = 0;
            return 0;
        }
        if (result == EPIPE)
            return 102;
        if (result != 0) {
            rprtSckErr("sendIpData", "select", peer->socket, 0, nullptr);
            ++selectErrcnt;
        }
        lastError = result;
    }
    *step = "select";
    msglog(127, "%s socket %d not available for writing! payload: %d, send buffers: %d", transport, peer->socket, len,
           max_srvsndbuf);
    ++selectErrcnt;
    ++selectFailcnt;
    return lastError == 0 || lastError == EINTR ? 127 : 102;
}

socklen_t peerAddressLength(const ClnTblEntry* peer)
{
    return peer->address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// hSndMutex as sendIpData holds it: taken unless the caller sends in mode 2, and let go while
// a send waits for room.
struct SendLock {
    bool wanted;
    bool held = false;

    bool take(int ms)
    {
        held = !wanted || WaitForMutex(hSndMutex, ms) == 0;
        return held;
    }
    void release()
    {
        if (wanted && held)
            ReleaseSystemMutex(hSndMutex);
        held = false;
    }
};

// The open socket a number names: the number of a connection closed by another thread may
// name the next one accepted.
struct SocketIdentity {
    dev_t device = 0;
    ino_t inode = 0;
};

bool identify(int socket, SocketIdentity* identity)
{
    struct stat status {};
    if (fstat(socket, &status) != 0)
        return false;
    identity->device = status.st_dev;
    identity->inode = status.st_ino;
    return true;
}

bool stillNames(int socket, const SocketIdentity& own)
{
    SocketIdentity now;
    return identify(socket, &now) && now.device == own.device && now.inode == own.inode;
}

// Under hSndMutex every piece leaves without blocking, so that the mutex is held only while
// the kernel takes what fits: a connection whose peer stops reading must not hold up the
// process's other senders. Room is waited for (the bounded wait of waitForWriteResources) with
// the mutex let go; the connection's send lock, which the caller holds, keeps other senders'
// bytes from coming between the pieces of the packet meanwhile. A packet cut after part of it
// went out leaves a connection that cannot frame another one: 102, so that the connection is
// closed. A socket closed by another thread while the packet waited (*gone) takes nothing
// more of it, whatever its number names now. A sender without the mutex (a connection's own
// send thread) blocks in the send as it always did.
int sendAll(ClnTblEntry* peer, const unsigned char* data, int len, int* packets, SendLock& lock, const char** step,
            bool* gone)
{
    const socklen_t addressLength = peerAddressLength(peer);
    int sent = 0;
    int failures = 0;
    bool brokenPipe = false;
    SocketIdentity own;
    bool identified = false;
    *packets = 0;
    // A datagram sent without waiting leaves whole or not at all: it needs no look for room
    // first, as no room gives EAGAIN, which waits below as a look that finds none does.
    const bool datagram = peer->inetProtocol == udp_transport || peer->inetProtocol == udp6_transport;
    const bool lookFirst = !(datagram && lock.wanted);
    while (sent < len) {
        // Only a socket that reports room is written to; a look that finds none waits below.
        ssize_t n = -1;
        int error = EAGAIN;
        if (!lookFirst || vask::platformRoomWait(peer->socket, 0) == -1) {
            n = sendto(peer->socket, data + sent, static_cast<std::size_t>(len - sent),
                       MSG_NOSIGNAL | (lock.wanted ? MSG_DONTWAIT : 0), reinterpret_cast<const sockaddr*>(&peer->address),
                       addressLength);
            error = errno;
        }
        if (n >= 0) {
            sent += static_cast<int>(n);
            ++*packets;
            selectErrcnt = 0;
            continue;
        }
        if (error == EINTR)
            continue;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            if (!identified && !(identified = identify(peer->socket, &own))) {
                *gone = true;
                return 102;
            }
            lock.release();
            int cc = waitForWriteResources(peer, len, transportName(peer->inetProtocol), step);
            if (!stillNames(peer->socket, own)) {
                *gone = true;
                return 102;
            }
            if (!lock.take(-1) && cc == 0)
                cc = 85;
            if (cc == 0)
                continue;
            return sent > 0 && cc == 127 ? 102 : cc;
        }
        errno = error;
        rprtSckErr("sendIpData", "sendto", peer->socket, 0, nullptr);
        ++sendtoErrcnt;
        if (error == EPIPE)
            brokenPipe = true;
        if (++failures >= send_attempts || (brokenPipe && failures >= 2))
            return 102;
    }
    return 0;
}

void trackRepeats(int code)
{
    if (code != 0 && code == lastSendCode) {
        ++sendCodeRepeats;
    } else if (sendCodeRepeats > 0) {
        char previous[64];
        std::snprintf(previous, sizeof previous, "%s", cc2str(lastSendCode));
        msglog(code, "last error %.32s changed to %.32s after %d successive failures", previous, cc2str(code),
               sendCodeRepeats.load());
        sendCodeRepeats = 0;
    }
    lastSendCode = code;
}

// A connection collects its failed waits in its bucket: past the limit, or without a bucket,
// it is closed (at once, or by the receive loop through the close flag); a send that only
// found no write resources leaves it open.
int accountConnection(ClnTblEntry* peer, int cc, int stopThreads, int closeNow)
{
    constexpr int maximum_failed_waits = 100;
    const int sck = peer->socket;
    TcpBucket* bucket = findBucket(sck, -1);
    if (cc == 0) {
        if (bucket != nullptr) {
            bucket->errCount = 0;
            ReleaseSystemMutex(hTcpBucketMutex);
        }
        return 0;
    }
    if (bucket != nullptr) {
        bucket->errCount += selectErrcnt;
        if (bucket->errCount > maximum_failed_waits)
            cc = 110;
    } else {
        msglog(cc, "no bucket found for TCP socket %d !", sck);
        cc = 110;
        closeNow = -1;
    }
    if (cc != 127) {
        selectErrcnt = 0;
        msglog(cc, "close connection on socket %d due to error", sck);
        if (closeNow || bucket == nullptr) {
            if (bucket != nullptr)
                ReleaseSystemMutex(hTcpBucketMutex);
            CloseConnectionSocket(sck, peer->inetProtocol, stopThreads);
            return cc;
        }
        bucket->closeFlag = -1;
        bucket->errCount = 0;
    }
    ReleaseSystemMutex(hTcpBucketMutex);
    return cc;
}

} // namespace

void vask::setRoomWaitSeam(const RoomWaitSeam* seam)
{
    roomSeam.store(seam != nullptr ? seam : &platformRoomSeam);
}

int sendIpData(ClnTblEntry* peer, const void* data, int len, int mode, int kind, int stopThreads, int closeNow)
{
    if (!vask::loadWord(ipLoaded))
        return 106;
    if (kind == udp_transport && len > gPacketMtu)
        return 22;
    if (peer == nullptr || peer->socket <= 0) {
        feclogEx(2, "sendIPData: trying to send on unassigned socket!");
        return 110;
    }
    SendLock lock{mode != 2};
    // The connection's lock before hSndMutex (the order: iplib_connection_lock.h).
    const bool connection = (peer->inetProtocol & connectionTransports) != 0;
    vask::ConnectionSendLock connectionLock{peer->socket, connection};
    if (!connectionLock.take(100) || !lock.take(100)) {
        if (mutexMisses++ == 0)
            feclogEx(1, "sendIpData: could not get mutex <%d> (waited 100 msec)!", 85);
        msglog(85, "sendIpData: could not get mutex : count = %d", mutexMisses.load());
        return 85;
    }
    mutexMisses = 0;
    const char* transport = transportName(peer->inetProtocol);
    const char* step = "sendto";
    int packets = 0;
    bool gone = false;
    int cc = sendAll(peer, static_cast<const unsigned char*>(data), len, &packets, lock, &step, &gone);
    connectionLock.release();
    if (cc == 0 && vaskDebug >= 3) {
        char address[40 + 1] = "";
        inetStrAdr(&peer->address, address, 0);
        dbglog("%s: %d bytes (%d packets) to %.16s [%.40s]", transport, len, packets, peer->username, address);
    }
    if (cc == 127)
        feclog("in sendIpData %.64s (socket %d) : unable to get write resources", step, peer->socket);
    else if (cc != 0 && sendCodeRepeats == 0)
        feclog("sendIpData: %.32s", cc2str(cc));
    // A socket closed under the send was the close path's to account for; what its number
    // names now is none of this send's business.
    if (gone)
        msglog(cc, "socket %d was closed while a packet waited for room on it", peer->socket);
    else if (connection)
        cc = accountConnection(peer, cc, stopThreads, closeNow);
    trackRepeats(cc);
    lock.release();
    return cc;
}

namespace {

// The IPv4 address (mapped IPv6 counts as IPv4) or the IPv6 address, and the port.
struct PeerKey {
    int family;
    unsigned char bytes[16];
    int port;
};

PeerKey peerKey(const SckAddr& address)
{
    PeerKey key{address.ss_family, {}, 0};
    if (address.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        std::memcpy(key.bytes, &in.sin_addr, 4);
        key.port = ntohs(in.sin_port);
        return key;
    }
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    key.port = ntohs(in6.sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
        key.family = AF_INET;
        std::memcpy(key.bytes, in6.sin6_addr.s6_addr + 12, 4);
    } else {
        std::memcpy(key.bytes, in6.sin6_addr.s6_addr, 16);
    }
    return key;
}

bool samePeer(const SckAddr& a, const SckAddr& b)
{
    const PeerKey x = peerKey(a), y = peerKey(b);
    return x.family == y.family && x.port == y.port && std::memcmp(x.bytes, y.bytes, 16) == 0;
}

void drainStaleReplies(int socket)
{
    unsigned char scrap[max_reply];
    pollfd p{socket, POLLIN, 0};
    for (int i = 0; i < 1000 && poll(&p, 1, 0) == 1 && (p.revents & POLLIN) && !(p.revents & (POLLERR | POLLHUP)); ++i)
        if (recv(socket, scrap, sizeof scrap, MSG_DONTWAIT) < 0)
            break;
}

// Calls of several module threads at once read and set it.
std::atomic<int> lastAcceptedLinkId{-1};

// Waits for the peer's reply until the deadline: 0 with its length, 45, 131 or 25.
int receiveReply(const ClnTblEntry& peer, unsigned char* buffer, int capacity, const timespec& deadline, int* length)
{
    for (;;) {
        const timespec now = vask::monotonicNow();
        long long left = (deadline.tv_sec - now.tv_sec) * 1000LL + (deadline.tv_nsec - now.tv_nsec) / 1000000;
        if (left <= 0)
            return 45;
        pollfd p{peer.socket, POLLIN, 0};
        const int n = poll(&p, 1, static_cast<int>(left));
        if (n == 0)
            return 45;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) {
            rprtSckErr("tUDPCall", "select", peer.socket, 1, nullptr);
            return 131;
        }
        SckAddr from{};
        socklen_t fromLength = sizeof from;
        const ssize_t got = recvfrom(peer.socket, buffer, static_cast<std::size_t>(capacity), MSG_TRUNC,
                                     reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (got < 0)
            continue;
        // Only the asked peer answers this call; anything else is dropped.
        if (!samePeer(from, peer.address))
            continue;
        if (got > capacity)
            return 25;
        *length = static_cast<int>(got);
        return 0;
    }
}

} // namespace

int copyUdpCallPeer(int fecIndex, UdpCallPeer* out)
{
    vask::ScopedSystemMutex tables(hSrvTblMutex);
    if (!tables.held())
        return 81;
    if (FecTbl == nullptr || fecIndex < 0 || fecIndex >= FecTblSize)
        return 55;
    out->fecIndex = fecIndex;
    out->address = fecIndex == 0 && NameServer != nullptr ? NameServer[curNameServer] : FecTbl[fecIndex];
    out->protocolLevel = FecTbl[fecIndex].protocolLevel;
    out->transport = FecTbl[fecIndex].transport;
    return 0;
}

void enterUdpCallLevel(const UdpCallPeer& peer, int levelCopied)
{
    if (peer.protocolLevel == levelCopied)
        return;
    vask::ScopedSystemMutex tables(hSrvTblMutex);
    if (tables.held() && FecTbl != nullptr && peer.fecIndex >= 0 && peer.fecIndex < FecTblSize &&
        FecTbl[peer.fecIndex].protocolLevel != peer.protocolLevel)
        FecTbl[peer.fecIndex].protocolLevel = peer.protocolLevel;
}

int tUDPCall(int fecIndex, unsigned char* buffer, int length, int capacity, int timeout)
{
    UdpCallPeer peer;
    if (buffer == nullptr)
        return 55;
    if (const int cc = copyUdpCallPeer(fecIndex, &peer); cc != 0)
        return cc;
    return tUDPCallTo(peer, buffer, length, capacity, timeout);
}

int tUDPCallTo(const UdpCallPeer& to, unsigned char* buffer, int length, int capacity, int timeout)
{
    if (buffer == nullptr || to.fecIndex < 0)
        return 55;
    const FecTblEntry& fec = to.address;
    const int family = gAfInet;
    const int transport = family == AF_INET6 ? udp6_transport : udp_transport;
    // A module's call beside a stop, which closes the socket: its number is held for the call.
    const vask::srvip::ServerSocketsHeld held;
    if (openSyncSocket() != 0) {
        rprtSckErr("tUDPCall", "setupUdpSocket", 0, 0, nullptr);
        return 131;
    }
    const int sck = vask::loadWord(udpSyncSck);
    if (sck <= 0)
        return 131;  // taken out by a stop since it was made
    drainStaleReplies(sck);
    static const unsigned char none[16] = {};
    if (std::memcmp(fec.inAddr, none, sizeof none) == 0)
        return 55;
    ClnTblEntry peer{};
    std::memcpy(peer.username, fec.fecName, sizeof peer.username);
    sckadr_in(&peer.address, fec.inAddr, gtUDPPort + fec.portOffset, family);
    peer.socket = sck;
    peer.inetProtocol = static_cast<std::uint16_t>(transport);
    const int cc = sendIpData(&peer, buffer, length, 1, transport, -1, -1);
    if (cc != 0)
        return cc;
    const timespec deadline = vask::monotonicDeadline(timeout);
    for (;;) {
        int got = 0;
        const int received = receiveReply(peer, buffer, capacity, deadline, &got);
        if (received != 0)
            return received;
        int linkId = 0;
        const int verdict = udpCallReplyVerdict(buffer, got, lastAcceptedLinkId, &linkId);
        // A late duplicate of the previous call's reply is dropped; the call waits on within
        // its own time-out (waited afresh, a peer that repeats it would hold the call, and the
        // transmission lock every other call waits for, for as long as it goes on).
        if (verdict == udpCallReplyRepeated)
            continue;
        if (verdict != 0)
            return verdict;
        lastAcceptedLinkId = linkId;
        return 0;
    }
}
