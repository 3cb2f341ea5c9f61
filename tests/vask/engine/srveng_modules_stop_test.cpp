// Run through ctest: every test needs a server process of its own (see runtime_fixture.h).
// Stopping and freeing the equipment modules.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "held_mutex.h"
#include "hstlib_module_fixture.h"
#include "srvdbase_test_support.h"
#include "vask/almlib_survey.h"
#include "vask/almlib_watch.h"
#include "vask/srvdbase_saverestore.h"
#include "vask/srveng_hooks.h"
#include "vask/srveng_intake.h"
#include "vask/srveng_records.h"
#include "vask/srveng_startup.h"
#include "vask/srveng_tables.h"
#include "vask/syslib_log.h"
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

} // namespace
