// The demo's vask server: a program of this library with one module (demo_module.h), started
// and served by the library's own start-up and system cycle.
//   vask_demo_server
// FEC_HOME names its home, where it writes its configuration (demo_home.h) before the start-up
// reads it; the history files go beside it. It prints "offset N" once it serves (or "error
// WHAT" and ends with 1) and serves until SIGTERM or SIGINT. The server's sockets take every
// address of the host: it starts only where loopback is the sole interface (scripts/demo runs
// it in a private network namespace).
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <iostream>

#include "demo_home.h"
#include "demo_module.h"
#include "vask/syslib_system.h"

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void requestStop(int)
{
    stopRequested = 1;
}

bool onlyLoopback()
{
    struct if_nameindex* names = if_nameindex();
    if (names == nullptr)
        return false;
    bool loopbackOnly = true;
    for (const struct if_nameindex* n = names; n->if_index != 0; ++n)
        loopbackOnly = loopbackOnly && std::strcmp(n->if_name, "lo") == 0;
    if_freenameindex(names);
    return loopbackOnly;
}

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

// An offset whose server ports are free: other servers may share the namespace (the tests').
int freeOffset()
{
    constexpr int tcpBase = 8503, udpBase = 9003, streamBases[] = {10003, 10503};
    for (int offset = 3000 + getpid() % 500; offset < 5000; offset += 7)
        if (canBind(SOCK_STREAM, tcpBase + offset) && canBind(SOCK_DGRAM, udpBase + offset) &&
            canBind(SOCK_STREAM, streamBases[0] + offset) && canBind(SOCK_STREAM, streamBases[1] + offset))
            return offset;
    return -1;
}

int fail(const char* what)
{
    std::cout << "error " << what << std::endl;
    return 1;
}

} // namespace

int main()
{
    if (!onlyLoopback())
        return fail("not-isolated");
    const std::string home = demo::serverHome();
    const int offset = freeOffset();
    if (home.empty() || offset < 0 || !demo::writeHome(home, offset))
        return fail("home");
    if (demo::registerModule() != 0)
        return fail("register");
    std::signal(SIGTERM, requestStop);
    std::signal(SIGINT, requestStop);
    if (_SystemInit(0) != 0)
        return fail("start");
    bool announced = false;
    while (!stopRequested) {
        _SystemCycle(0);
        if (!announced && IsServerRunning()) {
            std::cout << "offset " << offset << std::endl;
            announced = true;
        }
    }
    _SystemStop(0);
    return gSystemExitCode;
}
