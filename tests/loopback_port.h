#ifndef KAVRO_TESTS_LOOPBACK_PORT_H
#define KAVRO_TESTS_LOOPBACK_PORT_H

// A TCP socket bound to a free port on 127.0.0.1, listening when asked. Bound but not
// listening, it refuses connections for as long as it lives: a closed port that no other test
// of the namespace can take over meanwhile, as it could once the port is freed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace kavro_test {

struct LoopbackPort {
    explicit LoopbackPort(bool listening, int backlog = 8)
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            return;
        socklen_t length = sizeof address;
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        if (listening && listen(fd, backlog) != 0)
            port = 0;
    }
    ~LoopbackPort()
    {
        if (fd >= 0)
            close(fd);
    }
    LoopbackPort(const LoopbackPort&) = delete;
    LoopbackPort& operator=(const LoopbackPort&) = delete;

    int fd = -1;
    uint16_t port = 0;  // 0: the socket could not be set up
};

} // namespace kavro_test

#endif
