#include "loopback_server.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace loopback_server {

namespace {

bool canBind(int type, int port)
{
    const int s = socket(AF_INET, type, 0);
    if (s < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(s);
    return free;
}

} // namespace

bool onlyLoopback()
{
    struct if_nameindex* names = if_nameindex();
    if (names == nullptr)
        return false;
    bool loopbackOnly = true;
    // The list ends with an entry whose index is 0, not with a null pointer.
    for (const struct if_nameindex* n = names; n->if_index != 0; ++n)
        loopbackOnly = loopbackOnly && std::strcmp(n->if_name, "lo") == 0;
    if_freenameindex(names);
    return loopbackOnly;
}

int freeOffset(int first, int last)
{
    // An offset counts only when all four ports are free: 3000 needs TCP 11503, 13003 and 13503
    // and UDP 12003, otherwise 3007 is next.
    for (int offset = first; offset < last; offset += 7)
        if (canBind(SOCK_STREAM, 8503 + offset) && canBind(SOCK_STREAM, 10003 + offset) &&
            canBind(SOCK_STREAM, 10503 + offset) && canBind(SOCK_DGRAM, 9003 + offset))
            return offset;
    return -1;
}

} // namespace loopback_server
