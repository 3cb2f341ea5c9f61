#ifndef VASK_TEST_SERVER_PORTS_H
#define VASK_TEST_SERVER_PORTS_H

// Free ports for a server transport started by a test or a benchmark (no test framework here).

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace srvtest {

inline bool canBind(int type, int port)
{
    const int s = socket(AF_INET, type, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool free = bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(s);
    return free;
}

// An offset that leaves the TCP, STREAM, remote-console and UDP request ports free.
inline int freePortOffset()
{
    for (int offset = 100 + getpid() % 500; offset < 3000; offset += 7)
        if (canBind(SOCK_STREAM, 8503 + offset) && canBind(SOCK_STREAM, 10003 + offset) &&
            canBind(SOCK_STREAM, 10503 + offset) && canBind(SOCK_DGRAM, 9003 + offset))
            return offset;
    return -1;
}

} // namespace srvtest

#endif
