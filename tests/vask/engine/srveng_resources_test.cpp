// Run through ctest: every test needs a server process of its own (see runtime_fixture.h).
// The server's start: its environment, its resources and the wait for its name.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "srvdbase_test_support.h"
#include "vask/client_triggers.h"
#include "vask/srvdbase_access.h"
#include "vask/srvdbase_config.h"
#include "vask/srvdbase_globals.h"
#include "vask/srvdbase_server.h"
#include "vask/srveng_gcast.h"
#include "vask/srveng_hooks.h"
#include "engine/srveng_resources.h"
#include "vask/srveng_records.h"
#include "vask/srveng_settings.h"
#include "vask/srveng_startup.h"
#include "vask/srveng_tables.h"
#include "vask/syslib_settings.h"
#include "serverdb/srvdbase_neighbours.h"


namespace {

using ServerResources = ServerRegistry;

TEST_F(ServerResources, ABurstLimitFromTheEnvironmentIsAtLeastTen)
{
    // environment, kept
    const struct {
        const char* text;
        // Below 10 the limit is raised to 10, and so is text that holds no number; 50 is kept as
        // given.
        int limit;
    } cases[] = {{"3", 10}, {"50", 50}, {"junk", 10}};
    for (const auto& c : cases) {
        // Set anew each time, so a result of 10 must come from this start and not from the case
        // before.
        gBurstLimit = 1000;
        setenv("VASK_BURSTLIMIT", c.text, 1);
        ASSERT_EQ(initVaskResources(), 0);
        EXPECT_EQ(gBurstLimit, c.limit) << c.text;
    }
}

TEST_F(ServerResources, TheEnvironmentSetsTriggersAndContractCapacity)
{
    // The switches take words and not just numbers, in capitals or small letters: off and No give
    // 0, yes gives -1.
    setenv("VASK_USE_CYCLE_TRIGGER", "off", 1);
    setenv("VASK_USE_GLOBAL_SYNCHRONIZATION", "No", 1);
    setenv("VASK_NETWORKADDRESS_RESOLUTION", "yes", 1);
    setenv("FEC_MAXIMUM_NUM_CONTRACTS", "20", 1);
    ASSERT_EQ(initVaskResources(), 0);
    EXPECT_EQ(GetUseCycleTrigger(), 0);
    EXPECT_EQ(useGlobalSynchronization, 0);
    EXPECT_EQ(gAnswerAddressResolution, -1);
    // The number is already the capacity of the table made during the start, not just a wish for a
    // later one.
    EXPECT_EQ(ContractListCapacity, 20);
    EXPECT_TRUE(logged("Use Cycle Trigger set to FALSE via environment"));
    EXPECT_TRUE(logged("set global synchronization to FALSE via environment"));
    EXPECT_TRUE(logged("Contract Table: reserved space for 20 entries"));
}

TEST_F(ServerResources, WithoutANameTheServicesWaitForTheFirstPass)
{
    ASSERT_EQ(initVaskResources(), 0);
    EXPECT_NE(ContractList, nullptr);
    EXPECT_NE(ClnTbl, nullptr);
    ASSERT_NE(tmpWorkArea, nullptr);
    EXPECT_EQ(tmpWorkAreaSize, 65536);
    // The configuration was looked for.
    EXPECT_NE(fecXmlDone, 0);
    // -1 marks the services as still to be started. The refused attempt below leaves the mark in
    // place, so a later pass can try again.
    EXPECT_EQ(gInitVaskServicesDelayed, -1);
    EXPECT_TRUE(logged("delaying system initialization"));
    EXPECT_EQ(initVaskServices(), 108);
    EXPECT_TRUE(logged("aborting server initialization : fec name is unknown"));
    EXPECT_EQ(gInitVaskServicesDelayed, -1);
}

TEST_F(ServerResources, TheFirstPassStartsDelayedServices)
{
    ASSERT_EQ(initVaskResources(), 0);
    // Makes sure the refusal has not been logged yet; the line found below then comes from the
    // pass and not from the start itself.
    ASSERT_FALSE(logged("fec name is unknown"));
    EXPECT_EQ(LastMinuteInitialization(), 1);
    // Still without a name: refused, and tried again on a later pass.
    EXPECT_TRUE(logged("aborting server initialization : fec name is unknown"));
    EXPECT_EQ(gInitVaskServicesDelayed, -1);
}

TEST_F(ServerResources, TheStartNamesTheLibraryAndTheHost)
{
    ASSERT_EQ(initVaskResources(), 0);
    for (const char* line : {"UNIX host is little endian", "VERSION : 5.02.0005", "BUILD ID: 5705", "OS      : UNIX",
                             "FEC: is running multi-threaded", "Allowed Log File Scanning : FEC directories"})
        EXPECT_TRUE(logged(line)) << line;
}

TEST_F(ServerResources, ALargerTransportGrowsALargeWorkArea)
{
    const struct {
        int transport;
        // An area grows to the transport size only if it has at least 65536 bytes and is smaller
        // than the transport. So 65536 grows to 200000, 300000 is large enough already, and 65535
        // stays although the transport is larger.
        unsigned area, grown;
    } cases[] = {{65535, 65536, 65536}, {200000, 65536, 200000}, {200000, 300000, 300000}, {200000, 65535, 65535}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.transport);
        MaxSystemTransportSize = c.transport;
        srvWorkAreaSize = c.area;
        std::free(tmpWorkArea);  // as in a new process
        // Cleared along with the free, so the start does not find a pointer to released memory.
        tmpWorkArea = nullptr;
        ASSERT_EQ(initVaskResources(), 0);
        EXPECT_EQ(srvWorkAreaSize, c.grown);
        ASSERT_NE(tmpWorkArea, nullptr);
        // The temporary area gets the size the work area has after growing, not the one set before
        // the start.
        EXPECT_EQ(tmpWorkAreaSize, static_cast<int>(c.grown));
        EXPECT_TRUE(logged("Work Area: " + std::to_string(c.grown)));
        EXPECT_TRUE(logged("Temp Size: " + std::to_string(c.grown)));
    }
}

TEST_F(ServerResources, TheDeniedUsersAreReadAtTheStart)
{
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before the start reads it.
    std::ofstream(home / "denyuser.csv") << "USERNAME\nMALLORY\n";
    // The file alone denies nobody; the list takes effect with the start.
    ASSERT_EQ(isDeniedUser("MALLORY"), 0);
    ASSERT_EQ(initVaskResources(), 0);
    // The name matches in small letters although the file has it in capitals.
    EXPECT_EQ(isDeniedUser("mallory"), -1);
    EXPECT_EQ(isDeniedUser("OPER1"), 0);
    EXPECT_TRUE(logged("user MALLORY has DENIED access"));
}

TEST_F(ServerResources, TheStartTakesTheClockTickAndTheNetworkSettings)
{
    // Read once a process: this start is the first reader.
    setenv("VASK_STANDALONE", "true", 1);
    gSystemRunningStandAlone = 0;
    // A value other than the expected 10, so the check shows that the start set it.
    gSystemTick = 50;
    ASSERT_EQ(initVaskResources(), 0);
    EXPECT_EQ(gSystemTick, 10);
    EXPECT_EQ(gSystemRunningStandAlone, -1);
}

TEST_F(ServerResources, AStandAloneServerIgnoresTheCentralServices)
{
    // Without the variable, the value set in the loop decides.
    unsetenv("VASK_STANDALONE");
    for (const int standAlone : {0, -1}) {
        gSystemRunningStandAlone = standAlone;
        // Cleared before each start so that the flag found afterwards is the one this start set.
        gIgnoreCentralServices = 0;
        ASSERT_EQ(initVaskResources(), 0);
        EXPECT_EQ(gIgnoreCentralServices, standAlone) << standAlone;
    }
}

GCastTableEntry* registerGlobal(const char* name)
{
    // Static, so the address handed over stays valid after this function returns.
    static float value = 1.5F;
    DTYPE data{};
    data.elemCount = 1;
    data.format = 517;  // FLOAT
    data.data = &value;
    const int index = sendNetGlobal(name, &data, nullptr, 1000, 1000, 0);
    // A negative index means the global was refused, for instance by a full table; callers see
    // that as null.
    return index >= 0 ? gcastTbl[index] : nullptr;
}

TEST_F(ServerResources, TheGlobalsTableIsReservedAtTheStartWithTheCapacityAskedFor)
{
    ServerInitialized = -1;
    SetGCastTableCapacity(2);
    ASSERT_EQ(initVaskResources(), 0);
    ASSERT_NE(gcastTbl, nullptr);
    EXPECT_EQ(GetGCastTableCapacity(), 2);
    EXPECT_NE(registerGlobal("/CTX/FIRST"), nullptr);
    EXPECT_NE(registerGlobal("/CTX/SECOND"), nullptr);
    // The third finds both places taken, so the capacity is a firm limit and the table does not
    // grow.
    EXPECT_EQ(registerGlobal("/CTX/THIRD"), nullptr);
}

TEST_F(ServerResources, AGlobalRegisteredBeforeTheStartKeepsItsTable)
{
    ServerInitialized = -1;
    SetGCastTableCapacity(3);
    GCastTableEntry* early = registerGlobal("/CTX/EARLY");
    ASSERT_NE(early, nullptr);
    // A smaller wish after the table is in use must not shrink it: the capacity stays 3 and the
    // early entry keeps its address.
    SetGCastTableCapacity(1);
    ASSERT_EQ(initVaskResources(), 0);
    EXPECT_EQ(GetGCastTableCapacity(), 3);
    ASSERT_EQ(ngcasts, 1);
    EXPECT_EQ(gcastTbl[0], early);
    // A second global fits, which a capacity of 1 would not have allowed.
    EXPECT_NE(registerGlobal("/CTX/LATE"), nullptr);
}

TEST_F(ServerResources, AServerThatMayNotSendGlobalsReservesNoGlobalsTable)
{
    canSendGlobals = 0;
    ASSERT_EQ(initVaskResources(), 0);
    EXPECT_EQ(gcastTbl, nullptr);
}

TEST_F(ServerResources, AClientOnlyProcessKeepsNoServerTables)
{
    // The size is the process's: the later tests of a run of the whole program make their
    // client tables at the size they found.
    const int clients = MaxNumClients;
    MaxNumClients = 0;
    const int started = initVaskResources();
    // Put back before the assertion, because a failing ASSERT leaves the test at once and would
    // skip it.
    MaxNumClients = clients;
    ASSERT_EQ(started, 0);
    EXPECT_EQ(ContractList, nullptr);
    EXPECT_EQ(ClnTbl, nullptr);
    // With no server tables there are no services to put off either.
    EXPECT_FALSE(logged("delaying system initialization"));
}

// Sizes a module set below 1 make tables whose capacities say so: the intake and the cycle go
// by the capacities, so a capacity kept from an earlier table would let them write past these.
TEST_F(ServerResources, TablesOfSizesBelowOneHaveCapacitiesThatTakeNobody)
{
    const int clients = MaxNumClients, contracts = MaxNumContracts;
    for (const int size : {0, -5}) {
        MaxNumClients = MaxNumContracts = size;
        // A size below one is not an error: the call succeeds and the table pointers are set, but
        // both capacities are 0, for -5 as well.
        ASSERT_EQ(allocServerTables(), 0) << size;
        EXPECT_EQ(ClientListCapacity, 0) << size;
        EXPECT_EQ(ContractListCapacity, 0) << size;
        EXPECT_NE(ClnTbl, nullptr) << size;
        EXPECT_NE(ContractList, nullptr) << size;
    }
    MaxNumClients = clients;
    MaxNumContracts = contracts;
    // Made once more at the saved sizes, which shows that a capacity of 0 does not stick, and then
    // freed.
    ASSERT_EQ(allocServerTables(), 0);
    EXPECT_EQ(ClientListCapacity, clients);
    freeServerTables();
}

} // namespace
