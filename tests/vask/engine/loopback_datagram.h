#ifndef TESTS_VASK_LOOPBACK_DATAGRAM_H
#define TESTS_VASK_LOOPBACK_DATAGRAM_H

// A datagram socket of a test's own loopback address (127.0.0.x), and the address of a server
// port on 127.0.0.1: what the tests' crafted-request callers send from and to.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace wirepeer {

struct LoopbackDatagram {
    LoopbackDatagram(const char* address, int serverPort)
    {
        socket = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in own{};
        own.sin_family = AF_INET;
        inet_pton(AF_INET, address, &own.sin_addr);
        bound = bind(socket, reinterpret_cast<sockaddr*>(&own), sizeof own) == 0;
        server.sin_family = AF_INET;
        server.sin_port = htons(static_cast<std::uint16_t>(serverPort));
        inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
    }
    ~LoopbackDatagram() { close(socket); }
    LoopbackDatagram(const LoopbackDatagram&) = delete;
    LoopbackDatagram& operator=(const LoopbackDatagram&) = delete;

    int socket = -1;
    bool bound = false;
    sockaddr_in server{};
};

} // namespace wirepeer

#endif
