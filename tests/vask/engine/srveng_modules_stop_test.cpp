// Run through ctest: every test needs a server process of its own (see runtime_fixture.h).
// Stopping and freeing the equipment modules.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "contract_threads.h"
#include "held_mutex.h"
#include "hstlib_module_fixture.h"
#include "platform_clock.h"
#include "srvdbase_test_support.h"
#include "vask/almlib_survey.h"
#include "vask/almlib_watch.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_properties.h"
#include "vask/srvdbase_saverestore.h"
#include "vask/srvdbase_server.h"
#include "vask/srvdbase_removal.h"
#include "vask/srveng_contract.h"
#include "vask/srveng_cycle.h"
#include "vask/srveng_flush.h"
#include "vask/srveng_hooks.h"
#include "vask/srveng_intake.h"
#include "vask/srveng_left_runs.h"
#include "vask/srveng_records.h"
#include "vask/srveng_startup.h"
#include "vask/srveng_tables.h"
#include "vask/syslib_contract_thread.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_system.h"
#include "vask/syslib_tasks.h"
#include "vask/syslib_thread.h"
#include "vask/syslib_time.h"
#include "serverdb/srvdbase_neighbours.h"
#include "runtime/syslib_neighbours.h"


namespace {

std::atomic<int> exits{0};

// Freeing the modules marks the server as stopping (no module registers after it) and a stop
// flushes the contracts, whose refusal window follows: the next test in the process starts
// as a server that runs.
void putBackTheRunningServer()
{
    ServerExitCondition = 0;
    rejectEarlierThan = 0;
}

// The runtime reads the log directory from the environment once per process: a later test in
// the same process logs where it reads its log back.
void logIn(const std::filesystem::path& logs)
{
    SetFecLogPath((logs.string() + "/").c_str());
}

int equipment(const char*, const char*, DTYPE*, DTYPE*, short)
{
    return 0;
}

void exitModule()
{
    ++exits;
}

class ModuleStop : public ServerRegistry {
protected:
    void SetUp() override
    {
        ServerRegistry::SetUp();
        logIn(logs);
        exits = 0;
        for (const char* name : {"STPEQA", "STPEQB"})
            ASSERT_EQ(RegisterEquipmentModule("STPSRV", name, 2, equipment, nullptr, nullptr, 1000, exitModule), 0);
    }
    void TearDown() override
    {
        putBackTheRunningServer();
        ServerRegistry::TearDown();
    }
};

TEST_F(ModuleStop, AModuleThatCannotBeRemovedIsSkippedAfterItsTries)
{
    {
        // Removal waits for the server mutex only a few ticks: held, every removal fails.
        HeldMutex pass(hSystemServerMutex);
        ASSERT_TRUE(pass.isHeld());
        EXPECT_EQ(FreeEQPModules(), 0);
        EXPECT_EQ(exits, 2);
        EXPECT_NE(getExportListItem("STPEQA"), nullptr);
        EXPECT_NE(getExportListItem("STPEQB"), nullptr);
    }
    EXPECT_TRUE(logged("could not free EQM STPEQA"));
    EXPECT_TRUE(logged("could not free EQM STPEQB"));
    EXPECT_EQ(FreeEQPModules(), 0);
    EXPECT_EQ(ExportList, nullptr);
    EXPECT_TRUE(logged("equipment module memory returned to heap"));
}

TEST_F(ModuleStop, StoppingTheEngineStopsTheModulesAndFreesTheTablesAndWorkArea)
{
    ASSERT_EQ(allocServerTables(), 0);
    tmpWorkArea = std::malloc(65536);
    tmpWorkAreaSize = 65536;
    stopServerEngine();
    EXPECT_EQ(exits, 2);
    EXPECT_EQ(ExportList, nullptr);
    EXPECT_EQ(ContractList, nullptr);
    EXPECT_EQ(ClnTbl, nullptr);
    EXPECT_EQ(tmpWorkArea, nullptr);
    EXPECT_EQ(tmpWorkAreaSize, 0);
    EXPECT_EQ(ServerExitCondition, 1);
}

// A module with a history record and an alarm watch entry, both written to their manifests.
class ModuleStopMemory : public hsttest::ModuleFixture<ServerRegistry> {
protected:
    void SetUp() override
    {
        hsttest::ModuleFixture<ServerRegistry>::SetUp();
        logIn(this->logs);
        HistorySpec s = spec();
        ASSERT_EQ(AppendHistoryInformation("HSTEQM", "VOLTS", "DEV0", 1, 512, 101, &s), 0);
        AlarmWatchThresholds t{};
        ASSERT_EQ(AppendAlarmWatchTable("HSTEQM", "VOLTS", "DEV0", 1, 512, 0, 8, 0, &t), 0);
        gHstMfDumped = -1;
        gAlmMfDumped = -1;
    }
    void TearDown() override
    {
        putBackTheRunningServer();
        hsttest::ModuleFixture<ServerRegistry>::TearDown();
    }
};

TEST_F(ModuleStopMemory, FreeingTheModulesFreesTheirHistoryAndAlarmWatchTablesForTheNextStart)
{
    ASSERT_EQ(nHistoryRecords, 1);
    ASSERT_EQ(nAlmWatchList, 1);
    EXPECT_EQ(FreeEQPModules(), 0);
    EXPECT_EQ(ExportList, nullptr);
    EXPECT_EQ(hstTbl, nullptr);
    EXPECT_EQ(nHistoryRecords, 0);
    EXPECT_EQ(almWatchList, nullptr);
    EXPECT_EQ(nAlmWatchList, 0);
    // The next start writes its manifests again.
    EXPECT_EQ(gHstMfDumped, 0);
    EXPECT_EQ(gAlmMfDumped, 0);
    EXPECT_TRUE(logged("freeing local history table (1 records)"));
    EXPECT_TRUE(logged("freeing alarm watch table (1 records)"));
}

TEST_F(ModuleStopMemory, TheSavedValuesGoEvenWithAModuleThatStays)
{
    addSrPrp(getExportListItem("HSTEQM"), GetPropertyListStruct("HSTEQM", "VOLTS", nullptr), 0);
    ASSERT_NE(gSrLst, nullptr);
    {
        HeldMutex pass(hSystemServerMutex);
        ASSERT_TRUE(pass.isHeld());
        EXPECT_EQ(FreeEQPModules(), 0);
    }
    ASSERT_NE(getExportListItem("HSTEQM"), nullptr);
    EXPECT_EQ(gSrLst, nullptr);
    EXPECT_EQ(hstTbl, nullptr);
    EXPECT_EQ(almWatchList, nullptr);
}

// A module call in a thread of its own that stays inside the module until the test lets it go
// (at most 20 s, so that a failed test still ends).
constexpr const char* slowModule = "RUNEQM";

// With lookUp set it looks its own module up by name meanwhile, as a module that writes values
// or asks for a device number does.
// With registerLarge set it registers a property larger than the work area, as a module that
// learns its properties at run time does.
struct SlowCall {
    std::atomic<bool> hold{false}, lookUp{false}, registerLarge{false};
    std::atomic<int> entered{0}, returned{0}, lookups{0};
} slow;

int slowEquipment(const char*, const char*, DTYPE* out, DTYPE*, short)
{
    ++slow.entered;
    if (slow.registerLarge.exchange(false))
        RegisterProperty(slowModule, "LARGE", 100000, ftoi("INT32"), 1, "a large read");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (slow.hold && std::chrono::steady_clock::now() < end) {
        if (slow.lookUp) {
            getExportListItem(slowModule);
            ++slow.lookups;
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    if (out != nullptr && out->data != nullptr && out->elemCount > 0)
        std::memset(out->data, 0x5A, 4);
    ++slow.returned;
    return 0;
}

// Every sleep of the library moves its monotonic clock a second on: the last call's bound of
// two seconds passes within a few milliseconds.
struct LeapingClock {
    static inline std::atomic<long long> aheadNs{0};
    static timespec steady() { return vasktest::timespecOfNs(vasktest::platformSteadyNs() + aheadNs.load()); }
    static int sleep(const timespec& d)
    {
        aheadNs += 1000000000LL;
        return vasktest::platformSleep(d);
    }
};

// The contract threads started while it lives, each joined within a bound.
class JoinedContractThreads : public vasktest::JoinableContractThreads {
public:
    // False when a thread did not end within 20 s: it is left running.
    bool joinAll()
    {
        bool all = true;
        for (std::size_t i = 0; i < count(); ++i) {
            if (!joinWithin(i, 20000)) {
                ADD_FAILURE() << "contract thread " << i << " did not end within 20 s";
                all = false;
            }
        }
        return all;
    }
};

template <class Condition>
bool within20s(Condition condition)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}


void registerSlowModule()
{
    RegisterEquipmentModule("RUNSRV", slowModule, 2, slowEquipment, nullptr, nullptr, 1000, nullptr);
    RegisterProperty(slowModule, "SLOW", 1, ftoi("INT32"), 1, "a slow read");
}

// A subscription of the module's SLOW, served in a thread of its own, whose call is inside the
// module when the server stops or restarts: the stop's last call gives up on it after its bound.
class ModuleStopBesideARun : public ServerRegistry {
protected:
    void SetUp() override
    {
        ServerRegistry::SetUp();
        ASSERT_EQ(SetFecLogPath((logs.string() + "/").c_str()), 0);
        slow.hold = false;
        slow.lookUp = false;
        slow.registerLarge = false;
        slow.entered = 0;
        slow.returned = 0;
        slow.lookups = 0;
        if (getExportListItem(slowModule) == nullptr)
            registerSlowModule();
        module = getExportListItem(slowModule);
        ASSERT_NE(module, nullptr);
        ASSERT_EQ(allocServerTables(), 0);
        auto* c = new Contract{};
        c->index = 0;
        c->state = contractActive;
        c->sigStatus = 129;
        c->separateThread = -1;
        std::memcpy(c->header.property, "SLOW", 4);
        std::memcpy(c->header.device, "DEV0", 4);
        std::memcpy(c->header.eqm, slowModule, 6);
        c->header.outputSize = 1;
        c->header.outputFormat = static_cast<std::uint8_t>(ftoi("INT32") - 512);
        c->header.inputFormat = 255;
        c->header.access = 1;
        c->eqmEntry = module;
        c->prpEntry = firstPropertyEntry(module, "SLOW", false);
        c->outCapacity = 64;
        c->outBuf = c->deliveryBuf = static_cast<unsigned char*>(std::calloc(1, 64));
        c->sizeElements = 1;
        ContractList[0] = c;
        ncontracts = 1;
    }
    void TearDown() override
    {
        slow.hold = false;
        threads.joinAll();
        nDataOutBuffers = 2;
        vask::setClockSeam(nullptr);
        SetPostSystemInitFunction(nullptr);
        gWarmRestartCountdown = 5;
        gNeedToStartSrvCycleThread = 0;
        rejectEarlierThan = 0;
        ServerExitCondition = 0;
        if (ContractList != nullptr)
            flushContractTable();
        rejectEarlierThan = 0;
        freeServerTables();
        for (const char* name : {slowModule, "RUNEQA", "RUNEQB", "RUNEQC"})
            if (getExportListItem(name) != nullptr)
                RemoveEquipmentModule(name);
        ServerRegistry::TearDown();
    }

    // Starts the run and waits until its thread is inside the module; the last call's bound
    // passes at once from then on.
    void startTheRun()
    {
        slow.hold = true;
        ASSERT_EQ(doContract(ContractList[0], -1), 29);
        ASSERT_TRUE(within20s([] { return slow.entered == 1; })) << "the run did not reach the module";
        ASSERT_EQ(threads.count(), 1u);
        static const vask::ClockSeam clock = {vasktest::platformWall, LeapingClock::steady, LeapingClock::sleep};
        vask::setClockSeam(&clock);
    }

    ExportListItem* module = nullptr;
    JoinedContractThreads threads;
};

// AddressSanitizer tells a module freed under its call: the call's end writes into the module's
// entry and reads its property entry.
TEST_F(ModuleStopBesideARun, AStopLeavesTheModuleToItsRunningCallUntilTheCallReturns)
{
    ASSERT_NO_FATAL_FAILURE(startTheRun());
    stopServerEngine();
    EXPECT_TRUE(logged("left to its own thread")) << fecLog();
    EXPECT_TRUE(logged("equipment module RUNEQM left to its running calls")) << fecLog();
    EXPECT_EQ(getExportListItem(slowModule), nullptr);
    EXPECT_EQ(ExportList, nullptr);
    EXPECT_EQ(slow.returned, 0);  // the call is still inside the module
    slow.hold = false;
    ASSERT_TRUE(threads.joinAll());
    EXPECT_EQ(slow.returned, 1);
    // Freed as the run's thread ended: LeakSanitizer tells a module left behind.
    EXPECT_TRUE(logged("RUNEQM freed after its last call")) << fecLog();
}

// A warm restart frees the modules and registers them again at once: the new entry is one of its
// own, which the old call's end does not touch.
TEST_F(ModuleStopBesideARun, AWarmRestartRegistersAFreshModuleBesideTheRunningCallsOldOne)
{
    ASSERT_NO_FATAL_FAILURE(startTheRun());
    const ExportListItem* old = module;
    gWarmRestartCountdown = 0;
    SetPostSystemInitFunction(registerSlowModule);
    _SystemReInit();
    EXPECT_TRUE(logged("left to its own thread")) << fecLog();
    EXPECT_TRUE(logged("equipment module RUNEQM left to its running calls")) << fecLog();
    ExportListItem* fresh = getExportListItem(slowModule);
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, old);
    EXPECT_EQ(slow.returned, 0);
    // The fresh module busy with a call of its own while the old call ends.
    fresh->busy = 255;
    slow.hold = false;
    ASSERT_TRUE(threads.joinAll());
    EXPECT_EQ(slow.returned, 1);
    EXPECT_EQ(fresh->busy, 255);
    fresh->busy = 0;
    EXPECT_TRUE(logged("RUNEQM freed after its last call")) << fecLog();
}

// A record with one output buffer has the module's output go to the cycle's work area. A run in
// a thread of its own writes a block of its own instead: the stop frees the work area while the
// abandoned run is still out (AddressSanitizer tells the run's write into it).
TEST_F(ModuleStopBesideARun, AnAbandonedRunOfARecordWithOneBufferWritesNoAreaTheStopFrees)
{
    nDataOutBuffers = 1;
    Contract* c = ContractList[0];
    if (tmpWorkArea == nullptr) {
        tmpWorkArea = std::calloc(1, 4096);
        tmpWorkAreaSize = 4096;
    }
    c->outBuf = static_cast<unsigned char*>(tmpWorkArea);
    c->outInWorkArea = -1;
    ASSERT_NO_FATAL_FAILURE(startTheRun());
    stopServerEngine();
    EXPECT_TRUE(logged("left to its own thread")) << fecLog();
    EXPECT_EQ(tmpWorkArea, nullptr);
    slow.hold = false;
    ASSERT_TRUE(threads.joinAll());
    EXPECT_EQ(slow.returned, 1);
}

// The cycle uses its work area for other records while the run is out and before the run's end
// is collected: the record still gets the run's output where the scheduler compares it.
TEST_F(ModuleStopBesideARun, TheRunOfARecordWithOneBufferHandsItsOwnOutputOver)
{
    nDataOutBuffers = 1;
    Contract* c = ContractList[0];
    std::vector<unsigned char> area(4096);
    void* const kept = tmpWorkArea;
    const int keptSize = tmpWorkAreaSize;
    tmpWorkArea = area.data();
    tmpWorkAreaSize = static_cast<int>(area.size());
    c->outBuf = area.data();
    slow.hold = true;
    ASSERT_EQ(doContract(c, -1), 29);
    ASSERT_TRUE(within20s([] { return slow.entered == 1; })) << "the run did not reach the module";
    std::memset(area.data(), 0x11, 64);  // another record's call in the cycle
    slow.hold = false;
    ASSERT_TRUE(threads.joinAll());
    std::memset(area.data(), 0x22, 64);  // and another one before the collection
    EXPECT_EQ(doContract(c, -1), 0);
    EXPECT_EQ(c->outBuf, area.data());
    const unsigned char expected[4] = {0x5A, 0x5A, 0x5A, 0x5A};
    EXPECT_EQ(std::memcmp(c->outBuf, expected, sizeof expected), 0)
        << "got " << int(c->outBuf[0]) << " " << int(c->outBuf[1]);
    c->outBuf = c->deliveryBuf;
    tmpWorkArea = kept;
    tmpWorkAreaSize = keptSize;
}

// The work area grows when a property larger than it is registered, from within a module's call
// or outside any (another thread of a module, the exports file). A record with one buffer has
// its output there: no call or collection of it writes into the area the resize replaced
// (AddressSanitizer tells it), and the call under way keeps its area until it returns.
class WorkAreaResize : public ModuleStopBesideARun {
protected:
    void SetUp() override
    {
        ModuleStopBesideARun::SetUp();
        keptMaximum = MaxSystemTransportSize;
        keptAutoAdjust = gAutoAdjustWorkAreaSize;
        gAutoAdjustWorkAreaSize = -1;
        std::free(tmpWorkArea);
        tmpWorkArea = std::calloc(1, 4096);
        tmpWorkAreaSize = 4096;
        MaxSystemTransportSize = 4096;
        nDataOutBuffers = 1;
        Contract* c = ContractList[0];
        c->outBuf = static_cast<unsigned char*>(tmpWorkArea);
        c->outInWorkArea = -1;
    }
    void TearDown() override
    {
        if (ContractList != nullptr && ContractList[0] != nullptr) {
            ContractList[0]->outBuf = ContractList[0]->deliveryBuf;
            ContractList[0]->outInWorkArea = 0;
        }
        MaxSystemTransportSize = keptMaximum;
        gAutoAdjustWorkAreaSize = keptAutoAdjust;
        ModuleStopBesideARun::TearDown();
    }

    void expectTheRunsOutputInTheArea()
    {
        const Contract* c = ContractList[0];
        EXPECT_GT(tmpWorkAreaSize, 4096);
        EXPECT_EQ(c->outBuf, tmpWorkArea);
        const unsigned char expected[4] = {0x5A, 0x5A, 0x5A, 0x5A};
        EXPECT_EQ(std::memcmp(tmpWorkArea, expected, sizeof expected), 0);
    }

    int keptMaximum = 0, keptAutoAdjust = 0;
};

TEST_F(WorkAreaResize, ACallInTheCycleThatRegistersALargePropertyKeepsItsAreaUntilItReturns)
{
    Contract* c = ContractList[0];
    c->separateThread = 0;
    slow.registerLarge = true;
    EXPECT_EQ(doContract(c, -1), 0);
    EXPECT_EQ(tmpWorkAreaSize, 4096) << "the area was replaced under the call";
    EXPECT_EQ(applyDeferredWorkAreaSize(), 0);
    std::memset(tmpWorkArea, 0, 4);
    EXPECT_EQ(doContract(c, -1), 0);
    expectTheRunsOutputInTheArea();
    EXPECT_TRUE(logged("after the running call")) << fecLog();
}

TEST_F(WorkAreaResize, TheNextCallAfterAResizeOutsideACallWritesTheNewArea)
{
    Contract* c = ContractList[0];
    c->separateThread = 0;
    ASSERT_EQ(adjustWorkAreaSize(1 << 20), 0);
    EXPECT_EQ(doContract(c, -1), 0);
    expectTheRunsOutputInTheArea();
}

TEST_F(WorkAreaResize, ARunsOutputCollectedAfterAResizeGoesToTheNewArea)
{
    ASSERT_NO_FATAL_FAILURE(startTheRun());
    vask::setClockSeam(nullptr);
    ASSERT_EQ(adjustWorkAreaSize(1 << 20), 0);
    slow.hold = false;
    ASSERT_TRUE(threads.joinAll());
    EXPECT_EQ(doContract(ContractList[0], -1), 0);
    expectTheRunsOutputInTheArea();
}

TEST_F(WorkAreaResize, AModuleCallInItsOwnThreadLeavesTheResizeToTheCycle)
{
    slow.registerLarge = true;
    ASSERT_NO_FATAL_FAILURE(startTheRun());
    vask::setClockSeam(nullptr);
    slow.hold = false;
    ASSERT_TRUE(threads.joinAll());
    EXPECT_EQ(tmpWorkAreaSize, 4096);
    EXPECT_EQ(applyDeferredWorkAreaSize(), 0);
    EXPECT_EQ(doContract(ContractList[0], -1), 0);
    expectTheRunsOutputInTheArea();
}

// A run looks its module up by name while a stop takes the other modules out of the list and
// frees them: ThreadSanitizer (and AddressSanitizer) tell a lookup that walks over an entry
// being freed.
TEST_F(ModuleStopBesideARun, ALookupInARunningCallMeetsTheStopsRemovalOfOtherModules)
{
    for (const char* name : {"RUNEQA", "RUNEQB", "RUNEQC"})
        ASSERT_EQ(RegisterEquipmentModule("RUNSRV", name, 2, slowEquipment, nullptr, nullptr, 1000, nullptr), 0);
    slow.lookUp = true;
    ASSERT_NO_FATAL_FAILURE(startTheRun());
    ASSERT_TRUE(within20s([] { return slow.lookups > 100; })) << "the module looked nothing up";
    stopServerEngine();
    EXPECT_EQ(ExportList, nullptr);
    const int seen = slow.lookups;
    ASSERT_TRUE(within20s([seen] { return slow.lookups > seen + 100; })) << "the lookups stopped";
    slow.hold = false;
    ASSERT_TRUE(threads.joinAll());
    EXPECT_EQ(slow.returned, 1);
}

// The server cycle held between its read of the exit condition the modules' freeing set and its
// count of the exit pass, while a warm restart clears the condition and registers its module
// again: the restart's clearing stands once the cycle goes on, so that a module registered after
// it is taken (not refused as by a server that stops) and the condition counts nothing up.
struct HeldExitPass {
    std::atomic<bool> reached{false}, letGo{false}, passed{false};
} heldExitPass;

void holdTheExitPass(const char* where)
{
    if (std::strcmp(where, "exit condition read") != 0 || heldExitPass.reached.exchange(true))
        return;
    within20s([] { return heldExitPass.letGo.load(); });
    heldExitPass.passed = true;
}

void registerTheFirstModuleAgain()
{
    RegisterEquipmentModule("STPSRV", "STPEQA", 2, equipment, nullptr, nullptr, 1000, exitModule);
}

TEST_F(ModuleStop, AWarmRestartsClearedExitConditionSurvivesACycleThatReadItBefore)
{
    ASSERT_EQ(allocServerTables(), 0);
    static const RunReachSeam seam{holdTheExitPass};
    setRunReachSeam(&seam);
    ASSERT_EQ(FreeEQPModules(), 0);
    ASSERT_EQ(ServerExitCondition, 1);
    // One pass of the server cycle, as its own thread runs them, held at its read of the 1.
    std::thread cycle([] {
        for (int i = 0; i < 20000 && !heldExitPass.passed; ++i)
            serverCycle();
    });
    const bool held = within20s([] { return heldExitPass.reached.load(); });
    gWarmRestartCountdown = 0;
    SetPostSystemInitFunction(registerTheFirstModuleAgain);
    if (held)
        _SystemReInit();
    SetPostSystemInitFunction(nullptr);
    heldExitPass.letGo = true;
    cycle.join();
    setRunReachSeam(nullptr);
    ASSERT_TRUE(held) << "the cycle did not read the exit condition";
    EXPECT_EQ(ServerExitCondition, 0);
    EXPECT_NE(getExportListItem("STPEQA"), nullptr);
    EXPECT_EQ(RegisterEquipmentModule("STPSRV", "STPEQC", 2, equipment, nullptr, nullptr, 1000, nullptr), 0);
    EXPECT_NE(getExportListItem("STPEQC"), nullptr);
}

} // namespace
