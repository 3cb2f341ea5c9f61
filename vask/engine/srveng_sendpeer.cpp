#include "vask/srveng_send.h"

#include <algorithm>
#include <optional>

#include "vask/clnip.h"
#include "vask/iplib_bucket.h"
#include "vask/srvip.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_tasks.h"
#include "vask/syslib_time.h"
#include "runtime/codes.h"

namespace {

using namespace vask::codes;
constexpr int direct_attempts = 3;
constexpr int streamAttempts = 3;

bool isStream(int transport) { return transport == transportSTREAM || transport == transportSTREAM6; }
bool isTcp(int transport) { return transport == transportTCP || transport == transportTCP6; }
bool isServerDatagram(int transport) { return transport == transportUDP || transport == transportUDP6; }
bool isDatagram(int transport)
{
    return transport == transportUDP || transport == transportUDP6 || transport == transportLCL;
}

// Queues the reply for the connection's send thread and wakes it.
int queueReply(ClnTblEntry* peer, const void* data, int length, int first)
{
    const int cc = putStreamParams(peer, data, length, first);
    if (cc != 0)
        return cc;
    if (TcpBucket* bucket = findBucket(peer->socket, -1)) {
        ReleaseSystemSemaphore(bucket->semaphore);
        ReleaseSystemMutex(hTcpBucketMutex);
    }
    return 0;
}

// A connection's stream sender carries one reply at a time: a reply that finds the one before
// it still in transit waits for it a few milliseconds instead of being lost; any other failure
// ends the send at once.
int sendStreamReply(ClnTblEntry* peer, const void* data, int length)
{
    const int tries = std::max(streamAttempts, gSystemTick);
    bool inTransit = true;
    for (int attempt = 0; attempt < tries && inTransit; ++attempt) {
        if (attempt > 0)
            millisleep(1);
        if (startStreamSend(peer, data, length, &inTransit) != 0)
            return 0;
    }
    return cc_runtime_error;
}

} // namespace

int sendToPeer(ClnTblEntry* peer, const void* data, int length, int kind, int first)
{
    if (peer == nullptr)
        return cc_argument_list_error;
    const int transport = peer->inetProtocol;
    if (!isStream(transport) && !isTcp(transport) && !isDatagram(transport))
        return cc_illegal_protocol;
    if (peer->socket == 0) {
        if (gClientIsClosing)
            return 0;
        return isDatagram(transport) ? cc_udp_socket_error : cc_tcp_connect_error;
    }
    if (isStream(transport) && kind == sendReply)
        return sendStreamReply(peer, data, length);
    // A reply to a datagram client goes out on the server's socket its request came in on,
    // whose number the client's entry keeps from then on: beside a stop, which closes the
    // socket, the number is held for the send, and one the stop took out (closed, perhaps
    // another descriptor's by now) is not sent on.
    std::optional<vask::srvip::ServerSocketsHeld> held;
    if (kind == sendReply && isServerDatagram(transport)) {
        held.emplace();
        if (vask::srvip::wasTakenOutByAStop(peer->socket))
            return cc_udp_socket_error;
    }
    if (isTcp(transport) && kind == sendReply && gRunTransportInSeparateThread)
        return queueReply(peer, data, length, first);
    int cc = 0;
    for (int attempt = 0; attempt < direct_attempts; ++attempt) {
        cc = sendIpData(peer, data, length, sendDirect, transport, -1, -1);
        if (cc != cc_cannot_select)
            break;
    }
    return cc;
}
