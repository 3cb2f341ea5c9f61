// Run through ctest: every test needs a server process of its own (see runtime_fixture.h).
// Stopping the server: the exit condition, the scheduler thread and what a later start
// finds again.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "srvdbase_test_support.h"
#include "vask/dbtools_xml.h"
#include "vask/iplib.h"
#include "vask/srvdbase_config.h"
#include "vask/srvdbase_identity.h"
#include "vask/srveng_left_runs.h"
#include "vask/srveng_startup.h"
#include "vask/srveng_tables.h"
#include "vask/srvip.h"
#include "vask/syslib_tasks.h"
#include "vask/syslib_system.h"
#include "vask/syslib_thread.h"
#include "vask/srvdbase_exports.h"
#include "vask/srveng_cycle.h"
#include "vask/transport_hooks.h"
#include "runtime/syslib_neighbours.h"
#include "serverdb/srvdbase_neighbours.h"

namespace {

class ServerStop : public ServerRegistry {
protected:
    void SetUp() override
    {
        ServerRegistry::SetUp();
        ServerExitCondition = 0;
        hSchedulerSemaphore = CreateSystemSemaphore("sched");
        ASSERT_NE(hSchedulerSemaphore, nullptr);
    }
    // A scheduler thread still waiting ends before its semaphore goes: the next test in the
    // process makes its own.
    void TearDown() override
    {
        if (done.valid())
            ends();
        FreeSystemSemaphore(hSchedulerSemaphore);
        hSchedulerSemaphore = nullptr;
        ServerExitCondition = 0;
        ServerRegistry::TearDown();
    }

    // A scheduler thread waiting for its next run; ends(...) says whether it ended within the
    // time. A thread still waiting is woken so that the test can end.
    void startScheduler()
    {
        done = std::async(std::launch::async, [] { schThreadTask(nullptr); });
        // Long enough for the thread to be waiting on the semaphore.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    bool ends()
    {
        const bool ended = done.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
        if (!ended) {
            ServerExitCondition = 1;
            ReleaseSystemSemaphore(hSchedulerSemaphore);
            done.wait();
        }
        return ended;
    }

    std::future<void> done;
};

std::atomic<long> serverPasses{0};
void countedServerPass()
{
    ++serverPasses;
    serverCycle();
}

// Tables a module sized below 1 take no client. The server cycle's thread, with a module
// registered (so it does not pause between passes of its own), neither spins on them nor
// outlasts a stop: it went round without pause and never counted the stop's exit stages.
TEST_F(ServerStop, TheServerThreadNeitherSpinsNorOutlastsAStopOnTablesThatTakeNobody)
{
    const int clients = MaxNumClients, modules = gEqmListSize, restartFlag = gNeedToStartSrvCycleThread.load();
    const auto hook = vask::transportHooks.serverCycle;
    MaxNumClients = 0;
    ASSERT_EQ(allocServerTables(), 0);
    ASSERT_EQ(ClientListCapacity, 0);
    gEqmListSize = 1;
    serverPasses = 0;
    vask::transportHooks.serverCycle = countedServerPass;
    std::future<void> thread = std::async(std::launch::async, [] { srvThreadTask(nullptr); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long idlePasses = serverPasses.load();
    ServerExitCondition = 4;  // the stage a stop sets
    const bool ended = thread.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    if (!ended) {
        ServerExitCondition = 5;
        thread.wait();
    }
    vask::transportHooks.serverCycle = hook;
    gEqmListSize = modules;
    gNeedToStartSrvCycleThread = restartFlag;
    MaxNumClients = clients;
    freeServerTables();
    EXPECT_TRUE(ended);
    // About one pass a system tick (10 ms) at most.
    EXPECT_LE(idlePasses, 200 / gSystemTick * 3) << "passes in 200 ms";
}

TEST_F(ServerStop, AnExitConditionAboveZeroEndsTheWaitingSchedulerThread)
{
    startScheduler();
    SetServerExitCondition(2);
    EXPECT_EQ(ServerExitCondition, 2);
    EXPECT_TRUE(ends());
}

TEST_F(ServerStop, ANegativeOrZeroConditionLeavesTheSchedulerWaiting)
{
    SetServerExitCondition(3);
    SetServerExitCondition(-1);
    EXPECT_EQ(ServerExitCondition, 3);
    SetServerExitCondition(0);
    EXPECT_EQ(ServerExitCondition, 0);
    startScheduler();
    SetServerExitCondition(0);
    // Still waiting: a zero condition posts nothing.
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    ServerExitCondition = 1;
    ReleaseSystemSemaphore(hSchedulerSemaphore);
    EXPECT_TRUE(ends());
}

TEST_F(ServerStop, ClosingTheServersEndsTheSchedulerAndForgetsTheStart)
{
    gFecInfoList = XMLListCreate();
    ASSERT_NE(gFecInfoList, nullptr);
    fecXmlDone = isUsingXMLFecDatabase = -1;
    gInitVaskServicesDone = gInitIPServicesDone = gInitIPClientDone = FecNameRegistered = -1;
    gLastMinuteInitializationDone = ServerInitialized = -1;
    startScheduler();
    CloseServers();
    EXPECT_TRUE(ends());
    EXPECT_EQ(ServerExitCondition, 1);
    // The records of "fec.xml" are freed (a leak shows under the address sanitizer).
    EXPECT_EQ(gFecInfoList, nullptr);
    EXPECT_EQ(fecXmlDone, 0);
    EXPECT_EQ(isUsingXMLFecDatabase, 0);
    for (int flag : {gInitVaskServicesDone, gInitIPServicesDone, gInitIPClientDone, FecNameRegistered,
                     gLastMinuteInitializationDone.load(), ServerInitialized})
        EXPECT_EQ(flag, 0);
}

TEST_F(ServerStop, ClosingTheServersKeepsAnExitConditionAlreadySet)
{
    ServerExitCondition = 4;
    CloseServers();
    EXPECT_EQ(ServerExitCondition, 4);
}

// What a start asked for from another thread (a module's, say) finds and leaves, once the stop
// closed the servers and took the start back (ServerInitialized 0) and before it frees.
struct StartInTheStop {
    bool asked = false;
    int code = -1;
    int initialized = -1;
    Contract** contracts = nullptr;
    void* workArea = nullptr;
    Contract* firstOfTheStopsTable = nullptr;
};
StartInTheStop inTheStop;
Contract** theStopsContracts = nullptr;

void startInTheStop(const char* where)
{
    if (std::strcmp(where, "servers closed") != 0)
        return;
    std::thread([] {
        inTheStop.asked = true;
        inTheStop.code = _SystemInit(0);
        inTheStop.initialized = ServerInitialized;
        inTheStop.contracts = ContractList;
        inTheStop.workArea = tmpWorkArea;
        // The table the stop is about to flush and free: a start that replaced it freed it
        // (the address sanitizer reports the read).
        inTheStop.firstOfTheStopsTable = theStopsContracts[0];
    }).join();
}

std::size_t occurrences(const std::string& text, const std::string& of)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(of); at != std::string::npos; at = text.find(of, at + 1))
        ++n;
    return n;
}

// Such a start would make its tables and take the stop's work area while the stop goes on to
// free them, and leave a start marked that has nothing: it is refused (81, no server started,
// not a success) until the stop ended, and a start after that makes a server afresh.
TEST_F(ServerStop, AStartAskedForDuringTheStopIsRefusedUntilTheStopEnded)
{
    ASSERT_EQ(_SystemInit(0), 0);
    ASSERT_NE(ServerInitialized, 0);
    theStopsContracts = ContractList;
    void* const theStopsWorkArea = tmpWorkArea;
    ASSERT_NE(theStopsContracts, nullptr);
    ASSERT_NE(theStopsWorkArea, nullptr);
    inTheStop = StartInTheStop{};
    static const RunReachSeam seam{startInTheStop};
    setRunReachSeam(&seam);
    stopServerEngine();
    setRunReachSeam(nullptr);

    ASSERT_TRUE(inTheStop.asked);
    EXPECT_EQ(inTheStop.code, 81);
    EXPECT_EQ(inTheStop.initialized, 0);
    EXPECT_EQ(inTheStop.contracts, theStopsContracts);
    EXPECT_EQ(inTheStop.workArea, theStopsWorkArea);
    EXPECT_EQ(occurrences(fecLog(), "SystemInit: a stop of the server is under way => cannot initialize"), 1u);
    // The stop freed what it had and nothing stands started.
    EXPECT_EQ(ServerInitialized, 0);
    EXPECT_EQ(ContractList, nullptr);
    EXPECT_EQ(tmpWorkArea, nullptr);

    ServerExitCondition = 0;
    EXPECT_EQ(_SystemInit(0), 0);
    EXPECT_NE(ServerInitialized, 0);
    EXPECT_NE(ContractList, nullptr);
    EXPECT_NE(tmpWorkArea, nullptr);
    EXPECT_EQ(occurrences(fecLog(), "SystemInit: a stop of the server is under way => cannot initialize"), 1u);
    stopServerEngine();
}

} // namespace
