// Run through ctest: every test needs a server process of its own (see runtime_fixture.h).
// A stop or a warm restart while runs that the flush left to their threads are still out and
// inside what they read: each own-thread stock handler, the history meta properties and a
// module's call. AddressSanitizer tells a read of what the stop freed under the run.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "contract_threads.h"
#include "hstlib_module_fixture.h"
#include "platform_clock.h"
#include "srvdbase_test_support.h"
#include "vask/dblib_ens.h"
#include "vask/hstlib.h"
#include "vask/hstlib_read.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_properties.h"
#include "vask/srvdbase_removal.h"
#include "vask/srveng_contract.h"
#include "vask/srveng_flush.h"
#include "vask/srveng_hooks.h"
#include "vask/srveng_intake.h"
#include "vask/srveng_left_runs.h"
#include "vask/srveng_records.h"
#include "vask/srveng_startup.h"
#include "vask/srveng_tables.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_paths.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_system.h"
#include "vask/syslib_time.h"
#include "vask/ttycmd.h"
#include "runtime/syslib_neighbours.h"
#include "serverdb/srvdbase_neighbours.h"

namespace {

constexpr int DOUBLE = 512, CHAR = 516, DBLDBL = 552;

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

// Where the run is held, and what lets it go: the test, the stop's end, or the stop about to
// wait for a table the run is inside (it waits for the run's read there, which must end).
struct Hold {
    std::atomic<const char*> at{nullptr};
    std::atomic<bool> inside{false}, letGo{false}, stopDone{false}, stopAtTable{false};

    void reset(const char* where)
    {
        at = where;
        inside = letGo = stopDone = stopAtTable = false;
    }
} hold;

void reached(const char* where)
{
    if (std::strcmp(where, "history table") == 0) {
        hold.stopAtTable = true;
        return;
    }
    const char* awaited = hold.at.load();
    if (awaited == nullptr || std::strcmp(where, awaited) != 0 || hold.inside.exchange(true))
        return;
    // Held inside the history table, the run lets go when the stop is about to wait for it.
    const bool inTable = std::strcmp(awaited, "history ring") == 0;
    within20s([inTable] { return hold.letGo || hold.stopDone || (inTable && hold.stopAtTable); });
}
const RunReachSeam seam{reached};

// The run's thread sleeps for the last call's bound of two seconds: every sleep of the library
// moves its monotonic clock a second on, and the wall clock stands where the test put it.
struct LeapingClock {
    static inline std::atomic<long long> aheadNs{0};
    static timespec steady() { return vasktest::timespecOfNs(vasktest::platformSteadyNs() + aheadNs.load()); }
    static int sleep(const timespec& d)
    {
        aheadNs += 1000000000LL;
        return vasktest::platformSleep(d);
    }
};

// A module whose SLOW is served in a thread of its own: the call looks up the module HSTEQM and
// its property VOLTS, as a module that reads another's devices does, is held, then reads them.
struct OtherModuleReader {
    std::atomic<bool> entered{false}, returned{false};
    std::atomic<int> readBytes{0};
} reader;

int readingModule(const char*, const char*, DTYPE* out, DTYPE*, short)
{
    ExportListItem* other = getExportListItem("HSTEQM");
    const PropertyListStruct* volts = GetPropertyListStruct("HSTEQM", "VOLTS", nullptr);
    reader.entered = true;
    reached("module call");
    int bytes = 0;
    if (other != nullptr && other->deviceTable != nullptr)
        bytes += static_cast<int>(strnlen(other->deviceTable[0].name, 64)) + other->numDevices;
    if (volts != nullptr)
        bytes += static_cast<int>(strnlen(volts->name, 64));
    reader.readBytes = bytes;
    if (out != nullptr && out->data != nullptr && out->elemCount > 0)
        static_cast<std::int32_t*>(out->data)[0] = bytes;
    reader.returned = true;
    return 0;
}

// The modules as a start registers them, for a warm restart's start.
void registerReadingModule()
{
    RegisterEquipmentModule("RUNSRV", "RUNEQM", 1, readingModule, nullptr, nullptr, 0, nullptr);
    RegisterProperty("RUNEQM", "SLOW", 1, ftoi("INT32"), 1, "reads another module");
    SetCallPropertyInSeparateThread("RUNEQM", "SLOW", -1);
}
void registerModulesAgain()
{
    RegisterEquipmentModule("HSTSRV", "HSTEQM", 2, hsttest::historyModule, nullptr, nullptr, 0, nullptr);
    registerReadingModule();
}

// One own-thread read: the module, the property and device asked, the output, the place where
// the run is held and whether it is held inside a table the stop waits for.
struct Case {
    const char* module;
    const char* property;
    const char* device;
    int format;
    int size;
    const char* heldAt;
};

// Names the case in a test's name and output.
void PrintTo(const Case& k, std::ostream* os)
{
    *os << k.property << " held at " << k.heldAt;
}

const Case cases[] = {
    {"HSTEQM", "VOLTS.HIST", "DEV0", DBLDBL, 10, "history ring"},
    {"HSTEQM", "VOLTS.HST", "DEV0", DOUBLE, 10, "history ring"},
    {"HSTEQM", "LOGFILE", "DEV0", CHAR, 8000, "log"},
    {"HSTEQM", "SRVLOGFILE", "fec.log", CHAR, 8000, "log file"},
    {"HSTEQM", "SRVBINFILE", "fec.log", CHAR, 8000, "file"},
    {"HSTEQM", "MANIFEST", "DEV0", CHAR, 8000, "manifest"},
    {"RUNEQM", "SLOW", "DEV0", 515, 1, "module call"},
};

class StopBesideALeftRun : public hsttest::ModuleFixture<ServerRegistry>,
                           public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override
    {
        ModuleFixture::SetUp();
        ASSERT_EQ(SetFecLogPath((logs.string() + "/").c_str()), 0);
        reader.entered = reader.returned = false;
        registerReadingModule();
        // VOLTS of DEV0: a ring of 100 points, the last 20 s of values.
        const double t0 = hsttest::dec13 + 12 * 3600;
        ASSERT_EQ(record("VOLTS", DOUBLE, 1, 101, spec(100)), 0);
        struct Pair {
            double value, time;
        } pairs[20];
        for (int k = 0; k < 20; ++k)
            pairs[k] = {static_cast<double>(k), t0 + k};
        ASSERT_EQ(setSTSData("HSTEQM", "VOLTS", "DEV0", 0, pairs, DBLDBL, 20), 20);
        setNow(t0 + 21);
        // The manifest the stock property reads.
        if (std::FILE* f = std::fopen((std::string(gAddrCacheFilePath) + "fecmf.csv").c_str(), "w")) {
            std::fputs("manifest\n", f);
            std::fclose(f);
        }
        peer.numContracts = 1;
        ASSERT_EQ(allocServerTables(), 0);
        setRunReachSeam(&seam);
    }
    void TearDown() override
    {
        hold.letGo = true;
        threads.joinAll();
        setRunReachSeam(nullptr);
        hold.reset(nullptr);
        SetPostSystemInitFunction(nullptr);
        gWarmRestartCountdown = 5;
        gNeedToStartSrvCycleThread = 0;
        linktest::SteppedWall::install();
        rejectEarlierThan = 0;
        ServerExitCondition = 0;
        if (ContractList != nullptr)
            flushContractTable();
        rejectEarlierThan = 0;
        freeServerTables();
        for (const char* name : {"HSTEQM", "RUNEQM"})
            if (getExportListItem(name) != nullptr)
                RemoveEquipmentModule(name);
        ModuleFixture::TearDown();
    }

    // The contract of the case, served in a thread of its own for one caller's single call; its
    // run is started and held where the case says, and the last call's bound passes at once.
    void startTheRun(const Case& k)
    {
        hold.reset(k.heldAt);
        auto* c = new Contract{};
        c->index = 0;
        c->state = contractActive;
        c->sigStatus = 129;
        c->separateThread = -1;
        std::memcpy(c->header.eqm, k.module, 6);
        std::strncpy(c->header.property, k.property, sizeof c->header.property);
        std::strncpy(c->header.device, k.device, sizeof c->header.device);
        c->header.outputSize = k.size;
        c->header.outputFormat = static_cast<std::uint8_t>(k.format - 512);
        c->header.inputFormat = 255;
        c->header.access = 1;
        c->eqmEntry = getExportListItem(k.module);
        ASSERT_NE(c->eqmEntry, nullptr);
        c->prpEntry = firstPropertyEntry(c->eqmEntry, k.property, false);
        c->outCapacity = 64 * 1024;
        c->deliveryBuf = static_cast<unsigned char*>(std::calloc(2, 64 * 1024));
        c->outBuf = c->deliveryBuf + 64 * 1024;
        c->sizeElements = static_cast<std::uint32_t>(k.size);
        auto* caller = new ContractClient{};
        caller->client = &peer;
        caller->mode = 1;  // a single call
        c->clients = caller;
        c->nClients = 1;
        ContractList[0] = c;
        ncontracts = 1;
        ASSERT_EQ(doContract(c, -1), 29);
        ASSERT_TRUE(within20s([] { return hold.inside.load(); })) << "the run did not reach " << k.heldAt;
        ASSERT_EQ(threads.count(), 1u);
        static const vask::ClockSeam clock = {linktest::SteppedWall::wall, LeapingClock::steady, LeapingClock::sleep};
        vask::setClockSeam(&clock);
    }

    // The stop (or warm restart) in a thread of its own: a run held inside a table lets go when
    // the stop is about to wait for that table, or when the stop is done.
    template <class Stop>
    void stopBesideTheRun(Stop stop)
    {
        std::thread stopping([&] {
            stop();
            hold.stopDone = true;
        });
        stopping.join();
        EXPECT_TRUE(logged("left to its own thread")) << fecLog();
        hold.letGo = true;
        ASSERT_TRUE(threads.joinAll());
    }

    void expectKeptUntilTheRunEnded(const Case& k)
    {
        EXPECT_TRUE(logged("kept until the last of 1 runs left to their threads ends")) << fecLog();
        EXPECT_TRUE(logged("the last run left to its thread ended")) << fecLog();
        EXPECT_EQ(leftRunsOut(), 0);
        if (std::strcmp(k.heldAt, "module call") == 0) {
            EXPECT_TRUE(reader.returned);
            EXPECT_GT(reader.readBytes, 0);
        }
    }

    class Threads : public vasktest::JoinableContractThreads {
    public:
        bool joinAll()
        {
            bool all = true;
            for (std::size_t i = 0; i < count(); ++i)
                if (!joinWithin(i, 20000)) {
                    ADD_FAILURE() << "contract thread " << i << " did not end within 20 s";
                    all = false;
                }
            return all;
        }
    } threads;
    ClnTblEntry peer{};
};

TEST_P(StopBesideALeftRun, AStopFreesNothingTheRunReachesUntilItEnds)
{
    const Case& k = GetParam();
    ASSERT_NO_FATAL_FAILURE(startTheRun(k));
    ExportListItem* old = getExportListItem("HSTEQM");
    stopBesideTheRun([] { stopServerEngine(); });
    EXPECT_EQ(ExportList, nullptr);
    EXPECT_EQ(hstTbl, nullptr);
    expectKeptUntilTheRunEnded(k);
    EXPECT_NE(old, nullptr);
}

// A run left to its thread by a flush names its contract in its debug texts (here the dump of
// its output, once the module returned): the record's slot it came from holds another contract
// by then, or the record freed. Those texts came from the table at the run's index, outside the
// table's hold, in one buffer that the cycle's texts used at the same time.
TEST_F(StopBesideALeftRun, ALeftRunsDebugTextsNameItsOwnContract)
{
    const Case* slow = nullptr;
    for (const Case& k : cases)
        if (std::strcmp(k.heldAt, "module call") == 0)
            slow = &k;
    ASSERT_NE(slow, nullptr);
    const int tty = foregroundTTY.exchange(1);
    testing::internal::CaptureStdout();
    vaskDebug = 4;
    ASSERT_NO_FATAL_FAILURE(startTheRun(*slow));
    ASSERT_EQ(flushContractTable(), 0);
    // The intake's next contract takes the first slot again.
    auto* next = new Contract{};
    next->index = 0;
    next->state = contractAvailable;
    std::memcpy(next->header.eqm, "OTHEQM", 6);
    std::strncpy(next->header.property, "OTHER", sizeof next->header.property);
    std::strncpy(next->header.device, "DEV9", sizeof next->header.device);
    ContractList[0] = next;
    ncontracts = 1;
    hold.letGo = true;
    const bool joined = threads.joinAll();
    vaskDebug = 0;
    const std::string out = testing::internal::GetCapturedStdout();
    foregroundTTY = tty;
    ContractList[0] = nullptr;
    ncontracts = 0;
    delete next;
    ASSERT_TRUE(joined);
    EXPECT_TRUE(logged("left to its own thread")) << fecLog();
    EXPECT_NE(out.find("(RUNEQM)/DEV0[SLOW] 1 entries returned"), std::string::npos) << out;
    EXPECT_EQ(out.find("OTHEQM"), std::string::npos) << out;
}

// The test's own hold of a module, as a run in a thread of its own takes it: the module stays in
// memory until the hold ends, also once a stop took it out of the list.
class HeldModule {
public:
    explicit HeldModule(ExportListItem* item) : item_(item) { holdModuleForRun(item_); }
    ~HeldModule() { releaseModuleOfRun(item_); }
    HeldModule(const HeldModule&) = delete;
    HeldModule& operator=(const HeldModule&) = delete;

private:
    ExportListItem* item_;
};

// Whether the history table carries the mark the test wrote into its last slot, which no record
// uses and a table is made without.
constexpr char oldTableMark[] = "the old table";
bool carriesTheMark(const HistoryRecord* table)
{
    return table != nullptr && std::strcmp(table[maxHistoryRecords - 1].property, oldTableMark) == 0;
}

// A run held inside the history table lets go before the restart registers the modules again:
// the old module and table may be freed by then, and the allocator may give the fresh ones their
// place. The old module is therefore held by the test until it has been compared, and the old
// table is told by a mark rather than by where it lies.
TEST_P(StopBesideALeftRun, AWarmRestartMakesFreshTablesBesideTheRunsOldOnes)
{
    const Case& k = GetParam();
    ASSERT_NO_FATAL_FAILURE(startTheRun(k));
    ExportListItem* oldModule = getExportListItem(k.module);
    ASSERT_NE(oldModule, nullptr);
    ASSERT_NE(hstTbl, nullptr);
    std::strcpy(hstTbl[maxHistoryRecords - 1].property, oldTableMark);
    const HeldModule held(oldModule);
    gWarmRestartCountdown = 0;
    SetPostSystemInitFunction(registerModulesAgain);
    stopBesideTheRun([] { _SystemReInit(); });
    const ExportListItem* fresh = getExportListItem(k.module);
    EXPECT_NE(fresh, nullptr);
    EXPECT_NE(fresh, oldModule);
    EXPECT_FALSE(carriesTheMark(hstTbl));
    expectKeptUntilTheRunEnded(k);
}

INSTANTIATE_TEST_SUITE_P(EachOwnThreadRead, StopBesideALeftRun, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string name = std::string(info.param.property) + "_" + info.param.heldAt;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

// A look-up of a property by its module's name reads the module's entry after it found it; a
// stop that removes the module meanwhile leaves the entry to the look-up, which frees it.
class LookUpBesideAStop : public ServerRegistry {
protected:
    void SetUp() override
    {
        ServerRegistry::SetUp();
        ASSERT_EQ(SetFecLogPath((logs.string() + "/").c_str()), 0);
        ASSERT_EQ(RegisterEquipmentModule("LKPSRV", "LKPEQM", 1, readingModule, nullptr, nullptr, 0, nullptr), 0);
        ASSERT_EQ(RegisterProperty("LKPEQM", "VALUE", 1, ftoi("INT32"), 1, "a value"), 0);
    }
};

TEST_F(LookUpBesideAStop, TheModuleFoundIsFreedOnlyAfterTheLookUpReadIt)
{
    ExportListItem* item = getExportListItem("LKPEQM");
    ASSERT_NE(item, nullptr);
    std::atomic<bool> done{false};
    // The look-up finds the module, then waits for the property lookups' mutex, held here. The
    // removal below runs in this thread, where that mutex is taken again (it is recursive).
    ASSERT_EQ(WaitForMutex(hMfMutex, -1), 0);
    std::thread lookUp([&] {
        GetPropertyListStructEx("LKPEQM", "VALUE", nullptr, 0);
        done = true;
    });
    // It holds the entry while it waits (a look-up without that hold is waiting by then too).
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (__atomic_load_n(&item->runHolds, __ATOMIC_ACQUIRE) == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The entry leaves the list; the look-up still reads it once the mutex is free.
    EXPECT_EQ(RemoveEquipmentModule("LKPEQM"), 0);
    EXPECT_EQ(getExportListItem("LKPEQM"), nullptr);
    EXPECT_FALSE(done);
    ReleaseSystemMutex(hMfMutex);
    lookUp.join();
    EXPECT_TRUE(done);
    EXPECT_TRUE(logged("equipment module LKPEQM left to its running calls")) << fecLog();
    EXPECT_TRUE(logged("LKPEQM freed after its last call")) << fecLog();
}

// What a stop keeps is what the runs then out may reach: a run left to its thread later (after
// the next start, or by a later stop) reaches the tables made since, so what the first stop kept
// goes as soon as the runs out at that stop have ended, whatever runs are out by then. A keeper
// that waited for no run at all to be out would keep every stop's tables for good while left
// runs overlap.
TEST(LeftRunsKeeper, WhatAStopKeptGoesOnceTheRunsOutAtThatStopHaveEnded)
{
    ASSERT_EQ(leftRunsOut(), 0);
    int firstFreed = 0, secondFreed = 0;
    const LeftRun first = noteRunLeftToItsThread();  // a run the first stop leaves out
    releaseOrKeepForLeftRuns("the first stop's tables", [&] { ++firstFreed; });
    const LeftRun second = noteRunLeftToItsThread();  // a run of the next start, left out by the second stop
    releaseOrKeepForLeftRuns("the second stop's tables", [&] { ++secondFreed; });
    EXPECT_EQ(firstFreed + secondFreed, 0);
    noteLeftRunEnded(first);
    EXPECT_EQ(firstFreed, 1);
    EXPECT_EQ(secondFreed, 0);
    noteLeftRunEnded(second);
    EXPECT_EQ(firstFreed, 1);
    EXPECT_EQ(secondFreed, 1);
    EXPECT_EQ(leftRunsOut(), 0);
}

// The other way round: a later run that ends first frees nothing an earlier run may still read.
TEST(LeftRunsKeeper, ALaterRunEndingFirstFreesNothingAnEarlierRunReaches)
{
    ASSERT_EQ(leftRunsOut(), 0);
    int firstFreed = 0, secondFreed = 0;
    const LeftRun first = noteRunLeftToItsThread();
    releaseOrKeepForLeftRuns("the first stop's tables", [&] { ++firstFreed; });
    const LeftRun second = noteRunLeftToItsThread();
    releaseOrKeepForLeftRuns("the second stop's tables", [&] { ++secondFreed; });
    noteLeftRunEnded(second);
    EXPECT_EQ(firstFreed + secondFreed, 0);
    EXPECT_EQ(leftRunsOut(), 1);
    noteLeftRunEnded(first);
    EXPECT_EQ(firstFreed, 1);
    EXPECT_EQ(secondFreed, 1);
    EXPECT_EQ(leftRunsOut(), 0);
}

} // namespace
