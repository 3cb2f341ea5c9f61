// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
// Run through ctest: every test needs a process of its own (the client starts once per process).
// What threads beside the running server cycle read of it: the cycle's time, which every pass
// sets (a connection's reception checks a request's deadband against it), its statistics, and
// the server's sockets, which this process's client cycle watches while a stop closes them.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "runtime_fixture.h"
#include "test_fec_home.h"
#include "test_server.h"
#include "vask/client_attach.h"
#include "vask/client_start.h"
#include "vask/srvdbase_deadband.h"
#include "vask/srvdbase_listings.h"
#include "vask/srveng_tables.h"
#include "vask/srvip.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/tcycler.h"
#include "vask/transport_hooks.h"

namespace {

constexpr int writeAccess = 2;

class BesideTheCycle : public RuntimeDir {};

TEST_F(BesideTheCycle, ADeadbandIsCheckedAgainstTheTimeThePassesSet)
{
    testsrv::TestServer server;
    ASSERT_TRUE(server.start({{"SETTING", 1, 515, 3}}));
    ASSERT_EQ(RegisterPropertyAccessDeadband("TSTEQM", "SETTING", writeAccess, 60000), 0);
    PrpDbaItem* item = getPrpDbaItem("TSTEQM", "SETTING");
    ASSERT_NE(item, nullptr);
    while (vask::cycleTime() == 0)  // the first pass sets it
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The last write was now: every check within the minute finds the deadband.
    item->lastAccessSeconds = static_cast<std::int64_t>(vask::cycleTime());
    const double first = vask::cycleTime();
    int held = 0, checks = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < until || vask::cycleTime() == first) {
        held += isPastDeadband("TSTEQM", "SETTING", writeAccess, nullptr) == 97 ? 1 : 0;
        ++checks;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    server.stop();
    EXPECT_EQ(held, checks);
}

// The cycle keeps its statistics (passes a second, the busy share) while the console's listing,
// which a module may call too, reads them.
TEST_F(BesideTheCycle, TheStatisticsAreListedWhileTheCycleKeepsThem)
{
    testsrv::TestServer server;
    ASSERT_TRUE(server.start({{"SETTING", 1, 515, 3}}));
    // The cycle sets them once a second, as it closes its window of passes.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1300);
    int listings = 0;
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_EQ(dumpServerStats(), 0);
        ++listings;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    server.stop();
    EXPECT_GT(listings, 10);
    EXPECT_GT(static_cast<int>(gCycleCounts), 0);
    EXPECT_GE(static_cast<int>(gMaxCycleCounts), static_cast<int>(gCycleCounts));
}

// The client cycle of a process that serves too watches the server's sockets while it waits
// (a request ends its wait), when no server pass runs; a stop closes them beside it. The client
// goes on with its own links, and no poll of its finds a socket closed under it.
TEST_F(BesideTheCycle, TheClientCycleLetsTheServersSocketsGoAsAStopClosesThem)
{
    const testsrv::TestServer ports;  // a free offset
    ASSERT_TRUE(testfec::useFecHome(root / "client", "TSTFEC", ports.offset(), {{"TSTSRV", "TEST", "TSTEQM"}}));
    SetRunAsServer();
    gPortOffset = ports.offset();
    // The server's sockets as its start opens them; no server pass runs, which the client
    // cycle would wait for.
    ASSERT_EQ(initIPServer(), 0);
    ASSERT_GT(udpSrvSck, 0);
    // A link keeps the client cycle passing (nobody answers it).
    std::int32_t value = 0;
    DTYPE out{1, 515, 0, 0, 0, 0, "", &value};
    ASSERT_GE(AttachLink("/TEST/TSTSRV/DEV0", "SETTING", &out, nullptr, 1, 50, nullptr, 3), 0);
    // The system cycle runs the server's part and the client's in one thread.
    SystemStartCycleTimer();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // As a stop closes them: under the kernel mutex, beside the client cycle.
    ASSERT_EQ(WaitForMutex(hSystemKernelMutex, -1), 0);
    closeIPServer();
    ReleaseSystemMutex(hSystemKernelMutex);
    EXPECT_LE(udpSrvSck, 0);
    EXPECT_LE(tcpSrvSck, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    SystemKillCycleTimer();
    EXPECT_EQ(logText("fec.log").find("doIPConsumer"), std::string::npos) << logText("fec.log");
}

} // namespace
