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

template <class Take>
void receiveRequests(int socket, const std::atomic<bool>& stop, Take take)
{
    constexpr std::size_t requestHeader = 48, subRequest = 212;
    unsigned char packet[2048];
    while (!stop) {
        pollfd p{socket, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0)
            continue;
        Received r{};
        r.fromLength = sizeof r.from;
        const ssize_t n = recvfrom(socket, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&r.from), &r.fromLength);
        if (n < static_cast<ssize_t>(requestHeader + subRequest))
            continue;
        r.request = readSubRequest(packet + requestHeader);
        r.input = packet + requestHeader + subRequest;
        r.inputLength = static_cast<std::size_t>(n) - requestHeader - subRequest;
        take(r);
    }
}

// The reply to a received request, from socket.
inline void sendReply(int socket, const Received& r, const std::vector<unsigned char>& reply)
{
    sendto(socket, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&r.from), r.fromLength);
}

} // namespace wirepeer

#endif
