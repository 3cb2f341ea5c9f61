#ifndef BENCH_SERVER_TRANSPORT_H
#define BENCH_SERVER_TRANSPORT_H

// The server's transport of a benchmark process: its home in a fresh folder under /tmp, its
// tables, and its sockets on the first port offset whose ports are all free. It starts only
// where loopback is the sole interface: run the benchmark inside scripts/isolate.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "runtime/syslib_neighbours.h"
#include "vask/dblib_addr.h"
#include "vask/srveng_hooks.h"
#include "vask/srveng_records.h"
#include "vask/srvip.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"

namespace bench {

inline bool canBind(int type, int port)
{
    const int s = ::socket(AF_INET, type, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool free = bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(s);
    return free;
}

struct ServerTransport {
    std::string root;
    bool started = false;

    // folderPattern: a mkdtemp pattern, e.g. "/tmp/vask_bench_XXXXXX".
    explicit ServerTransport(const char* folderPattern)
    {
        std::string pattern = folderPattern;
        root = mkdtemp(pattern.data());
        setenv("FEC_HOME", root.c_str(), 1);
        setenv("FEC_LOG", root.c_str(), 1);
        InitSystemMutexSet();
        allocServerTables();
        std::snprintf(gFecName, sizeof gFecName, "BENCH%d", static_cast<int>(getpid()));
        for (int offset = 100 + getpid() % 500; offset < 3000 && !started; offset += 7) {
            if (!canBind(SOCK_STREAM, 8503 + offset) || !canBind(SOCK_STREAM, 10003 + offset) ||
                !canBind(SOCK_STREAM, 10503 + offset) || !canBind(SOCK_DGRAM, 9003 + offset))
                continue;
            gPortOffset = offset;
            started = initIPServer() == 0;
        }
    }

    ~ServerTransport()
    {
        closeIPServer();
        gFecName[0] = '\0';
        CloseIpcPipe(nullptr);
        while (nconsumers > 0)
            removeClientTableEntry(0);
        freeServerTables();
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    ServerTransport(const ServerTransport&) = delete;
    ServerTransport& operator=(const ServerTransport&) = delete;
};

} // namespace bench

#endif
