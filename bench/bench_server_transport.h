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
#include "server_ports.h"
#include "vask/dblib_addr.h"
#include "vask/srveng_hooks.h"
#include "vask/srveng_records.h"
#include "vask/srvip.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"

namespace bench {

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
        gPortOffset = srvtest::freePortOffset();
        started = gPortOffset >= 0 && initIPServer() == 0;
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
