#ifndef TESTS_VASK_UDP_REQUEST_LOOP_H
#define TESTS_VASK_UDP_REQUEST_LOOP_H

// The receive loop of the tests' UDP peers (name servers, network services): requests of at
// least one sub-request are handed over with their sender; the loop looks at its stop flag
// every 20 ms.

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <vector>

#include "wire_peer.h"

namespace wirepeer {

struct Received {
    SubRequest request;            // the first sub-request
    const unsigned char* input;    // its input, inputLength bytes
    std::size_t inputLength;
    sockaddr_storage from;
    socklen_t fromLength;
};

// Every datagram as it came, with its sender, until stop is set.
template <class Take>
void receivePackets(int socket, const std::atomic<bool>& stop, Take take)
{
    unsigned char packet[2048];
    while (!stop) {
        pollfd p{socket, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0)
            continue;
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = recvfrom(socket, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n >= 0)
            take(packet, static_cast<std::size_t>(n), from, fromLength);
    }
}

// The first sub-request of a level-7 request packet; false for a packet too short to hold one.
inline bool firstRequest(const unsigned char* packet, std::size_t n, Received& r)
{
    constexpr std::size_t requestHeader = 48, subRequest = 212;
    if (n < requestHeader + subRequest)
        return false;
    r.request = readSubRequest(packet + requestHeader);
    r.input = packet + requestHeader + subRequest;
    r.inputLength = n - requestHeader - subRequest;
    return true;
}

template <class Take>
void receiveRequests(int socket, const std::atomic<bool>& stop, Take take)
{
    receivePackets(socket, stop, [&](const unsigned char* packet, std::size_t n, const sockaddr_storage& from,
                                     socklen_t fromLength) {
        Received r{};
        r.from = from;
        r.fromLength = fromLength;
        if (firstRequest(packet, n, r))
            take(r);
    });
}

// The reply to a received request, from socket.
inline void sendReply(int socket, const Received& r, const std::vector<unsigned char>& reply)
{
    sendto(socket, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&r.from), r.fromLength);
}

} // namespace wirepeer

#endif
