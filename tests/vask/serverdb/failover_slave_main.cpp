// A failover slave server for the two-process failover test:
//   vask_failover_slave [--interval MS] [--threshold N]
// Its module comes from "exports.csv" in FEC_HOME (MASTER and SLAVE_MASTER set); the name
// server from VASK_ENS. The cycle timer "tcycler" runs the system cycle; its server part
// stands in for the server engine: it starts the failover monitor as the engine's last
// start-up step does, runs the registration pass while exports are unregistered, and answers
// the test's command lines on standard input, one reply line each:
//   state            -> "state FAILOVERSTATE NAMESERVERFLAGS EXPORTSREGISTERED IDLE"
//   advance SECONDS  -> "ok" (the wall clock moves on)
//   quit             -> "ok", and the program ends
// It prints "ready" once it runs. Every thread of the library's state is tcycler; the main
// thread only waits for the end.
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "vask/srvdbase.h"
#include "vask/srvdbase_config.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_failover.h"
#include "vask/srvdbase_identity.h"
#include "vask/srvdbase_registration.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_paths.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_time.h"
#include "vask/tcycler.h"
#include "vask/transport_hooks.h"
#include "vask/ttycmd.h"

namespace {

constexpr int slaveRole = 2;
constexpr int cycleSleepMs = 10;

// The wall clock runs on from where the test has moved it; elapsed times stay real.
std::atomic<long long> wallOffsetSeconds{0};

timespec wall()
{
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    t.tv_sec += static_cast<time_t>(wallOffsetSeconds.load());
    return t;
}

timespec steady()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

int sleepFor(const timespec& d)
{
    return nanosleep(&d, nullptr) == 0 ? 0 : errno;
}

std::atomic<bool> quitting{false};
bool started = false;
std::string pending;

void reply(const std::string& line)
{
    const std::string text = line + "\n";
    if (write(1, text.data(), text.size()) < 0)
        quitting = true;
}

void runCommand(const std::string& line)
{
    if (line == "state") {
        const ExportListItem* item = ExportList;
        char text[128];
        std::snprintf(text, sizeof text, "state %d %d %d %d", item != nullptr ? item->failoverState : -1,
                      item != nullptr ? item->nameServerFlags : -1, ExportsRegistered ? 1 : 0,
                      gServerCycleIdle ? 1 : 0);
        reply(text);
    } else if (line.compare(0, 8, "advance ") == 0) {
        wallOffsetSeconds += std::atoll(line.c_str() + 8);
        reply("ok");
    } else if (line == "quit") {
        reply("ok");
        quitting = true;
    } else {
        reply("error unknown command");
    }
}

// Commands waiting on standard input, without blocking the cycle.
void serveCommands()
{
    pollfd p{0, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0)
        return;
    char buffer[512];
    const ssize_t n = read(0, buffer, sizeof buffer);
    if (n <= 0) {
        quitting = true;
        return;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        runCommand(pending.substr(0, end));
        pending.erase(0, end + 1);
    }
}

// The server engine's part of the system cycle, as far as failover needs it.
void serverCycle()
{
    thisCycleTime = MakeDataTimeStamp();
    if (!started) {
        for (ExportListItem* item = ExportList; item != nullptr; item = item->next)
            if (item->failoverRole == slaveRole)
                startFailoverMonitor(item->localName);
        started = true;
        reply("ready");
    }
    if (!ExportsRegistered) {
        timeval cycle{static_cast<time_t>(thisCycleTime), 0};
        sndRegisteredExports(&cycle);
    }
    serveCommands();
    millisleep(cycleSleepMs);
}

} // namespace

int main(int argc, char** argv)
{
    int interval = 1000;
    int threshold = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--interval") == 0)
            interval = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--threshold") == 0)
            threshold = std::atoi(argv[i + 1]);
    }
    static const vask::ClockSeam seam = {wall, steady, sleepFor};
    vask::setClockSeam(&seam);
    if (InitSystemMutexSet() != 0)
        return 2;
    SetRunAsServer();
    fixFecRepository();
    if (RegisterFecInformation("SLVFEC", "VAC", "CTX", "failover slave", "test", "test", "test", 7) != 0)
        return 3;
    if (getRegisteredExports("exports.csv", nullptr) != 0)
        return 4;
    SetFailoverPollingInterval(interval);
    SetFailoverThreshold(threshold);
    vask::transportHooks.serverCycle = serverCycle;
    SystemStartCycleTimer();
    while (!quitting)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    SystemKillCycleTimer();
    SystemWaitCycleTimer();
    return 0;
}
