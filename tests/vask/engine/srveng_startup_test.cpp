// Run through ctest: every test needs a server process of its own (see runtime_fixture.h).
// The end of the server's start-up on its first pass: the modules' start, the running mark
// and whether the system cycle has server work.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "srvdbase_test_support.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_identity.h"
#include "vask/srvdbase_properties.h"
#include "engine/srveng_resources.h"
#include "vask/srveng_startup.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_system.h"

namespace {

using ServerStartup = ServerRegistry;

// These tests look at registration and start-up alone, so the module's call touches no data and
// returns 0.
int eqm(const char*, const char*, DTYPE*, DTYPE*, short)
{
    return 0;
}

// The start functions are lambdas without captures, so they can count only in variables that
// outlive the test body, such as these.
int firstStarts = 0, lateStarts = 0;

TEST_F(ServerStartup, AModuleRegisteredAfterTheStartUpStartsAtOnce)
{
    ASSERT_EQ(RegisterEquipmentModule("FIRST", "FSTEQM", 1, eqm, [] { ++firstStarts; }, nullptr, 0, nullptr), 0);
    // Registration before the start-up only notes the start function; LastMinuteInitialization is
    // what runs it.
    EXPECT_EQ(firstStarts, 0);
    EXPECT_EQ(LastMinuteInitialization(), 1);
    EXPECT_EQ(firstStarts, 1);
    ASSERT_EQ(RegisterEquipmentModule("LATE", "LATEQM", 1, eqm, [] { ++lateStarts; }, nullptr, 0, nullptr), 0);
    EXPECT_EQ(lateStarts, 1);
    // The late module counts as initialized although no second start-up pass ran after its
    // registration.
    EXPECT_EQ(ServerIsInitialized("LATEQM"), -1);
    EXPECT_TRUE(logged("LATEQM : late equipment module registration"));
}

TEST_F(ServerStartup, EachModuleTakesUpItsStoredValuesAndDeviceAttributes)
{
    ASSERT_EQ(RegisterEquipmentModule("MOD", "MOD", 2, eqm, nullptr, nullptr, 0, nullptr), 0);
    ASSERT_EQ(RegisterDeviceName("MOD", "A", 0), 0);
    ASSERT_EQ(RegisterDeviceName("MOD", "B", 1), 0);
    constexpr int readWriteSaved = 3 | 0x4000;
    DTYPE one{};
    one.elemCount = 1;
    one.format = 512;  // DOUBLE
    ASSERT_GE(RegisterPropertyInformation("MOD", "PROP", &one, &one, readWriteSaved, 0, 0, "p", -1, nullptr), 0);
    // The settings file has to be in place before LastMinuteInitialization, which takes it up. Its
    // one row names device B, registered as number 1, so the position is asked for number 1. The
    // value 12.5 has an exact float form, which lets the test compare for equality.
    std::filesystem::create_directories(home / "MOD");
    std::ofstream(home / "MOD" / "ZPOSITION-settings.csv") << "DEVICES, VALUES\nB, 12.5\n";
    EXPECT_EQ(LastMinuteInitialization(), 1);
    EXPECT_EQ(GetDeviceZPosition("MOD", 1), 12.5f);
    // Without a settings file the module's values become the restore point.
    EXPECT_TRUE(logged("acquire restore point (MOD)/B[PROP] : success")) << fecLog();
    EXPECT_EQ(RestoreStockValues("NOSUCH"), 86);
}

TEST_F(ServerStartup, TheServerRunsFromTheStartUpsEndUntilItsServersClose)
{
    EXPECT_EQ(IsServerRunning(), 0);
    EXPECT_EQ(LastMinuteInitialization(), 1);
    EXPECT_EQ(IsServerRunning(), -1);
    EXPECT_TRUE(logged("FEC: system marked as running"));
    CloseServers();
    EXPECT_EQ(IsServerRunning(), 0);
}

TEST_F(ServerStartup, TheSystemCycleHasServerWorkWithModulesANameOrADelayedStart)
{
    // Each condition is set alone and cleared before the next, so each is shown to be enough by
    // itself. The module comes last because its registration is not undone within the test.
    EXPECT_EQ(hasServerWork(), 0);
    FecNameRegistered = -1;
    EXPECT_EQ(hasServerWork(), -1);
    FecNameRegistered = 0;
    gInitVaskServicesDelayed = -1;
    EXPECT_EQ(hasServerWork(), -1);
    gInitVaskServicesDelayed = 0;
    ASSERT_EQ(RegisterEquipmentModule("WORK", "WRKEQM", 1, eqm, nullptr, nullptr, 0, nullptr), 0);
    EXPECT_EQ(hasServerWork(), -1);
}

} // namespace
