// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
// Run through ctest: the services start once per process.
// The start of a named server's services and their scheduler thread: the polling floor and
// cycle dead band, the client's time-out, the address-resolution module and the caller line.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "runtime/syslib_neighbours.h"
#include "srvdbase_test_support.h"
#include "vask/client_start.h"
#include "vask/clnip.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_identity.h"
#include "engine/srveng_resources.h"
#include "vask/srveng_startup.h"
#include "vask/syslib_paths.h"


namespace {

// Threads of this process by the name they gave themselves.
int threadsNamed(const std::string& name)
{
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        count += comm == name;
    }
    return count;
}

class ServerServices : public ServerRegistry {
protected:
    void SetUp() override
    {
        ServerRegistry::SetUp();
        std::snprintf(gFecName, sizeof gFecName, "SRVTST");
        FecNameRegistered = -1;
    }
    void TearDown() override
    {
        CloseServers();
        ServerRegistry::TearDown();
    }
    // Closed and named again, as a warm restart leaves the server.
    void restart()
    {
        CloseServers();
        ServerExitCondition = 0;
        FecNameRegistered = -1;
    }
};

TEST_F(ServerServices, StartOnceWithTheCallerLine)
{
    ASSERT_EQ(initVaskServices(), 0);
    EXPECT_NE(gInitVaskServicesDone, 0);
    EXPECT_TRUE(logged("initializing vask services"));
    EXPECT_TRUE(logged("vask services initialized"));
    const std::string owner = whoami(nullptr);
    EXPECT_TRUE(logged("Caller ID: " + std::string(gUserName) + ", Owner " + owner)) << fecLog();
    const std::string before = fecLog();
    EXPECT_EQ(initVaskServices(), 0);
    EXPECT_EQ(fecLog(), before);
}

TEST_F(ServerServices, ClosingTheServersEndsTheSchedulerThreadTheServicesStarted)
{
    ASSERT_EQ(threadsNamed("SchdTask"), 0);
    ASSERT_EQ(initVaskServices(), 0);
    // The thread names itself once it runs.
    for (int i = 0; i < 200 && threadsNamed("SchdTask") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(threadsNamed("SchdTask"), 1);
    CloseServers();
    EXPECT_EQ(threadsNamed("SchdTask"), 0);
}

TEST_F(ServerServices, ThePollingFloorSetsTheCycleDeadBandUnlessItWasFixed)
{
    const struct {
        int minimum;
        bool fixed;
        int floor, deadband;
    } cases[] = {{5, false, 10, 10}, {50, false, 50, 50}, {50, true, 50, 30}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.minimum);
        restart();
        gSystemCycleDeadband = 30;
        gCycleDeadbandFixed = c.fixed ? -1 : 0;
        MinPollingRate = c.minimum;
        ASSERT_EQ(initVaskServices(), 0);
        EXPECT_EQ(MinPollingRate, c.floor);
        EXPECT_EQ(gSystemCycleDeadband, c.deadband);
    }
}

TEST_F(ServerServices, AnInlineCycleTakesTheClientTimeOutToZero)
{
    // A client started before the services, as a process with links has.
    ASSERT_EQ(initClient(), 0);
    ASSERT_EQ(clientTimeout * 1000 + clientTimeoutMsec, 10);
    gRunServerCycleInSeparateThread = -1;
    ASSERT_EQ(initVaskServices(), 0);
    EXPECT_EQ(clientTimeout * 1000 + clientTimeoutMsec, 10);
    restart();
    gRunServerCycleInSeparateThread = 0;
    ASSERT_EQ(initVaskServices(), 0);
    EXPECT_EQ(clientTimeout, 0);
    EXPECT_EQ(clientTimeoutMsec, 0);
}

TEST_F(ServerServices, AddressResolutionRegistersTheServiceModuleApartFromTheNameServer)
{
    ASSERT_EQ(initVaskServices(), 0);
    EXPECT_EQ(getExportListItem("_SRV__"), nullptr);
    restart();
    gAnswerAddressResolution = -1;
    ASSERT_EQ(initVaskServices(), 0);
    const ExportListItem* item = getExportListItem("_SRV__");
    ASSERT_NE(item, nullptr);
    EXPECT_STREQ(item->exportName, "NETWORK");
    EXPECT_EQ(item->nameServerFlags, 7);
    EXPECT_EQ(RegisterLocalServiceModule(), 0);  // again: the same module
}

} // namespace
