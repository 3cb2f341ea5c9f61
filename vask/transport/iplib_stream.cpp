#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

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

// 0 writable, 102 hang-up, 127 not writable after the allowed waits.
int waitForStreamWrite(int sck, int len)
{
    long long ms = (static_cast<long long>(len) / 8192 + 1) * gSystemTick;
    if (ms > longest_wait)
        ms = longest_wait;
    if (ms < 0)
        ms = 1;
    for (int failed = 0; failed < write_waits;) {
        pollfd p{sck, POLLOUT, 0};
        const int n = poll(&p, 1, static_cast<int>(ms));
        if (n > 0 && (p.revents & POLLHUP))
            return 102;
        if (n > 0 && (p.revents & POLLOUT))
            return 0;
        rprtSckErr("sendStreamData", "select", sck, 0, nullptr);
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
int sendPieces(int sck, const unsigned char* data, int len, const char* transport, bool* closeIt)
{
    int piece = gMaxTcpMsgSize;
    int sent = 0;
    while (sent < len) {
        if (WaitForMutex(hSndMutex, -1) != 0)
            return 85;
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
            const int cc = waitForStreamWrite(sck, len - sent);
            if (cc == 0)
                continue;
            // Part of the message may be out already: the stream cannot carry another one.
            *closeIt = true;
            return cc;
        }
        if (n < 0 && error == ENOBUFS) {
            if (sent == 0)
                piece /= 2;
            if (piece <= smallest_piece)
                return 102;
            millisleep(gSystemTick);
            continue;
        }
        ++sendtoErrcnt;
        *closeIt = true;
        return 102;
    }
    return 0;
}

} // namespace

int sendStreamData(ClnTblEntry* peer, const void* data, int len)
{
    if (!ipLoaded)
        return 106;
    if (peer == nullptr || peer->socket < 1) {
        feclogEx(2, "sendStreamData: trying to send on unassigned socket!");
        return 110;
    }
    const int sck = peer->socket;
    const char* transport = transportName(peer->inetProtocol);
    bool closeIt = false;
    int cc = waitForStreamWrite(sck, len);
    if (cc == 0) {
        if (vaskDebug >= 3) {
            char address[40 + 1] = "";
            inetStrAdr(&peer->address, address, 0);
            dbglog("%s: %d bytes to %.16s [%.30s]", transport, len, peer->username, address);
        }
        cc = sendPieces(sck, static_cast<const unsigned char*>(data), len, transport, &closeIt);
    }
    if (cc != 0) {
        rprtSckErr("sendStreamData", "send", sck, 0, nullptr);
        if (closeIt)
            CloseConnectionSocket(sck, gAfInet == AF_INET6 ? transportSTREAM6 : transportSTREAM, -1);
    }
    return cc;
}
