#ifndef FUZZ_SERVER_TRANSPORT_H
#define FUZZ_SERVER_TRANSPORT_H

// The server transport of the engine fuzz targets, started as a server starts it: its
// listeners and datagram sockets open on a free port offset and the transport marked as
// running, so that what a request makes the server send goes out of its datagram socket. The
// server's sockets take every address of the host: the process must run where loopback is the
// only interface (scripts/fuzz and ctest run it in a private network namespace).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_check.h"
#include "loopback_server.h"
#include "vask/dblib_addr.h"
#include "vask/iplib_udpcall.h"
#include "vask/srvdbase_config.h"
#include "vask/srvdbase.h"
#include "vask/srvip.h"
#include "vask/syslib_log.h"
#include "vask/syslib_paths.h"
#include "vask/syslib_settings.h"
#include "vask/tcycler.h"
#include "vask/ttycmd.h"
#include "runtime/syslib_neighbours.h"

namespace fuzz_server_transport {

// Ends the process unless loopback is the only interface.
inline void requireOnlyLoopback(const char* target)
{
    if (loopback_server::onlyLoopback())
        return;
    std::fprintf(stderr, "%s: the server's sockets take every address of the host: run it in a private network "
                         "namespace (scripts/fuzz, ctest in scripts/isolate)\n", target);
    std::exit(2);
}

// A caller's datagram socket on a free loopback port.
inline int boundCaller()
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        std::abort();
    return fd;
}

// Makes the process a stand-alone server without a command log, at home in a new folder
// /tmp/<target>.XXXXXX (returned, with its '/'), named namePrefix and the process id.
inline std::string makeServerHome(const char* target, const char* namePrefix)
{
    std::string pattern = std::string("/tmp/") + target + ".XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        std::abort();
    const std::string home = pattern + "/";
    SetFecHome(home.c_str());
    SetFecLogPath(home.c_str());
    gSystemRunningStandAlone = -1;
    putCommandsInCmdlog = 0;
    std::snprintf(gFecName, sizeof gFecName, "%s%d", namePrefix, static_cast<int>(getpid() % 100000));
    return home;
}

// The first offset from `from` on whose server ports are free and that the library keeps as
// it is (an offset next to the multicast port is moved).
inline int freeOffset(int from)
{
    for (int offset; (offset = loopback_server::freeOffset(from, 9000)) >= 0; from = offset + 7)
        if (validatePortOffset(offset) == offset)
            return offset;
    return -1;
}

// Starts the transport from a place of the process's own: another process of the namespace may
// take an offset between the look and the bind, and the next one is tried.
inline void start()
{
    for (int from = 3100 + static_cast<int>(getpid() % 400) * 7, tries = 0; tries < 20; ++tries) {
        const int offset = freeOffset(from);
        if (offset < 0)
            break;
        gPortOffset = offset;
        gDieAnotherDay = -1;
        if (initIPServer() == 0) {
            FUZZ_CHECK(ipLoaded != 0 && udpSrvSck > 0);
            return;
        }
        from = offset + 7;
    }
    std::fprintf(stderr, "fuzz server: no server port offset free\n");
    std::abort();
}

} // namespace fuzz_server_transport

#endif
