#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "runtime/word_access.h"
#include "vask/addrtbl.h"
#include "vask/iplib_bucket.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_time.h"
#include "vask/ttycmd.h"

namespace {

constexpr int write_waits = 5;
constexpr int longest_wait = 500;
constexpr int smallest_piece = 16383;
constexpr int reason_length = 128;

// Why a stream message did not go out whole. A poll that times out or reports a hang-up sets
// no errno: the reason is taken where the failure is seen, not from errno afterwards.
struct Failure {
    char reason[reason_length] = "";

    void set(const char* format, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list args;
        va_start(args, format);
        std::vsnprintf(reason, sizeof reason, format, args);
        va_end(args);
    }
};

// The error the socket holds (a reset, a refused or timed-out connection), or 0.
int pendingSocketError(int sck)
{
    int error = 0;
    socklen_t length = sizeof error;
    return getsockopt(sck, SOL_SOCKET, SO_ERROR, &error, &length) == 0 ? error : 0;
}

void setHangUp(int sck, Failure* failure)
{
    const int error = pendingSocketError(sck);
    if (error != 0)
        failure->set("peer hung up (%s)", std::strerror(error));
    else
        failure->set("peer hung up");
}

// 0 writable, 102 hang-up, 127 not writable after the allowed waits.
int waitForStreamWrite(int sck, int len, Failure* failure)
{
    long long ms = (static_cast<long long>(len) / 8192 + 1) * gSystemTick;
    if (ms > longest_wait)
        ms = longest_wait;
    if (ms < 0)
        ms = 1;
    for (int failed = 0; failed < write_waits;) {
        pollfd p{sck, POLLOUT, 0};
        const int n = poll(&p, 1, static_cast<int>(ms));
        const int error = errno;
        if (n > 0 && (p.revents & POLLHUP)) {
            setHangUp(sck, failure);
            return 102;
        }
        if (n > 0 && (p.revents & POLLOUT))
            return 0;
        if (n == 0)
            failure->set("no room to write in %d waits of %lld ms", write_waits, ms);
        else if (n < 0)
            failure->set("poll: %s", std::strerror(error));
        else if (p.revents & POLLNVAL)
            failure->set("socket not open");
        else
            failure->set("socket error (%s)", std::strerror(pendingSocketError(sck)));
        ++selectErrcnt;
        ++selectFailcnt;
        ++failed;
    }
    return 127;
}

// 0, 85, 102 or 127 (failed send; *closeIt when the connection is to be closed). Each piece
// goes out without blocking, so that hSndMutex is held only while the kernel takes what fits:
// a peer that stops reading must not hold up the process's other senders. Room is waited for
// with the mutex released.
int sendPieces(int sck, const unsigned char* data, int len, const char* transport, bool* closeIt, Failure* failure)
{
    int piece = gMaxTcpMsgSize;
    int sent = 0;
    while (sent < len) {
        if (WaitForMutex(hSndMutex, -1) != 0) {
            failure->set("send lock not taken");
            return 85;
        }
        const int size = len - sent < piece ? len - sent : piece;
        const ssize_t n = send(sck, data + sent, static_cast<std::size_t>(size), MSG_NOSIGNAL | MSG_DONTWAIT);
        const int error = errno;
        ReleaseSystemMutex(hSndMutex);
        if (n > 0) {
            sent += static_cast<int>(n);
            if (sent < len && vaskDebug)
                dbglog("%s : sent %d of %d bytes", transport, sent, len);
            continue;
        }
        if (n < 0 && error == EINTR)
            continue;
        if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
            const int cc = waitForStreamWrite(sck, len - sent, failure);
            if (cc == 0)
                continue;
            // Part of the message may be out already: the stream cannot carry another one.
            *closeIt = true;
            return cc;
        }
        if (n < 0 && error == ENOBUFS) {
            if (sent == 0)
                piece /= 2;
            if (piece <= smallest_piece) {
                failure->set("%s", std::strerror(error));
                return 102;
            }
            millisleep(gSystemTick);
            continue;
        }
        ++sendtoErrcnt;
        *closeIt = true;
        if (n < 0)
            failure->set("%s", std::strerror(error));
        else
            failure->set("nothing sent of %d bytes", len - sent);
        return 102;
    }
    return 0;
}

// Whether a failure on the connection of the socket is its first: a peer that hangs up or stops
// reading fails every message sent to it until the connection is closed, and one line tells
// it. The socket is the sender's while it sends, so its bucket is the connection's; a socket
// without one is reported each time.
bool firstFailureOf(int sck)
{
    TcpBucket* bucket = findBucket(sck, -1);
    if (bucket == nullptr)
        return true;
    const bool first = !bucket->streamFailureReported;
    bucket->streamFailureReported = -1;
    ReleaseSystemMutex(hTcpBucketMutex);
    return first;
}

} // namespace

int sendStreamData(ClnTblEntry* peer, const void* data, int len)
{
    if (!vask::loadWord(ipLoaded))
        return 106;
    if (peer == nullptr || peer->socket < 1) {
        feclogEx(2, "sendStreamData: trying to send on unassigned socket!");
        return 110;
    }
    const int sck = peer->socket;
    const char* transport = transportName(peer->inetProtocol);
    bool closeIt = false;
    Failure failure;
    int cc = waitForStreamWrite(sck, len, &failure);
    if (cc == 0) {
        if (vaskDebug >= 3) {
            char address[40 + 1] = "";
            inetStrAdr(&peer->address, address, 0);
            dbglog("%s: %d bytes to %.16s [%.30s]", transport, len, peer->username, address);
        }
        cc = sendPieces(sck, static_cast<const unsigned char*>(data), len, transport, &closeIt, &failure);
    }
    if (cc != 0) {
        if (firstFailureOf(sck))
            feclogEx(2, "sendStreamData (socket %d) to %.16s: %s", sck, peer->username, failure.reason);
        if (closeIt)
            CloseConnectionSocket(sck, gAfInet == AF_INET6 ? transportSTREAM6 : transportSTREAM, -1);
    }
    return cc;
}
