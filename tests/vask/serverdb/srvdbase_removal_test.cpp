#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "runtime/syslib_neighbours.h"
#include "link_test_support.h"
#include "srvdbase_test_support.h"
#include "vask/srvdbase_access.h"
#include "vask/srvdbase_aliases.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_properties.h"
#include "vask/srvdbase_removal.h"
#include "vask/srvdbase_saverestore.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_thread.h"

namespace {

constexpr int READWRITE = 3, SAVERESTORE = 0x4000;

int eqm(const char*, const char*, DTYPE*, DTYPE*, short)
{
    return 0;
}

// A background function that takes a while; it counts its runs and whether one is under way.
struct SlowBackground {
    static inline std::atomic<int> runs{0};
    static inline std::atomic<bool> inside{false};
    static void task()
    {
        inside = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        ++runs;
        inside = false;
    }
};

// Holds the server mutex in a thread of its own until released.
class MutexHolder {
public:
    MutexHolder()
        : thread_([this] {
              WaitForMutex(hSystemServerMutex, -1);
              held_ = true;
              while (!release_)
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              ReleaseSystemMutex(hSystemServerMutex);
          })
    {
        while (!held_)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~MutexHolder()
    {
        release_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> held_{false};
    std::atomic<bool> release_{false};
    std::thread thread_;
};

using ModuleRemoval = ServerRegistry;

TEST_F(ModuleRemoval, ARemovedModuleIsGoneAndABusyServerRefuses)
{
    ASSERT_EQ(RegisterEquipmentModule("MOD", "MOD", 2, eqm, nullptr, nullptr, 0, nullptr), 0);
    {
        MutexHolder holder;
        EXPECT_EQ(RemoveEquipmentModule("MOD"), 85);
    }
    EXPECT_NE(getExportListItem("MOD"), nullptr);
    EXPECT_EQ(RemoveEquipmentModule("MOD"), 0);
    EXPECT_EQ(getExportListItem("MOD"), nullptr);
    EXPECT_EQ(RemoveEquipmentModule("MOD"), 86);
}

// The lookup keeps its last answer by the module's entry: a module made after a removal at the
// removed entry's address must not be answered with the removed module's (freed) property. The
// allocator of the sanitizer build does not give the address again at once: the test is skipped.
TEST_F(ModuleRemoval, AModuleMadeWhereARemovedOneWasGetsNoneOfItsProperties)
{
    ASSERT_EQ(RegisterEquipmentModule("MOD", "MOD", 2, eqm, nullptr, nullptr, 0, nullptr), 0);
    ASSERT_GE(RegisterProperty("MOD", "AMPL", 1, 512, 1, "a"), 0);
    ASSERT_NE(GetPropertyListStruct("MOD", "AMPL", nullptr), nullptr);
    const auto removed = reinterpret_cast<std::uintptr_t>(getExportListItem("MOD"));
    ASSERT_EQ(RemoveEquipmentModule("MOD"), 0);
    ASSERT_EQ(RegisterEquipmentModule("MOD", "MOD", 2, eqm, nullptr, nullptr, 0, nullptr), 0);
    if (reinterpret_cast<std::uintptr_t>(getExportListItem("MOD")) != removed)
        GTEST_SKIP() << "the new module's entry lies elsewhere";
    EXPECT_EQ(GetPropertyListStruct("MOD", "AMPL", nullptr), nullptr);
    ASSERT_GE(RegisterProperty("MOD", "FREQ", 1, 512, 1, "f"), 0);
    const PropertyListStruct* freq = GetPropertyListStruct("MOD", "FREQ", nullptr);
    ASSERT_NE(freq, nullptr);
    EXPECT_STREQ(freq->name, "FREQ");
}

TEST_F(ModuleRemoval, RemovalWaitsForARunningBackgroundFunctionWhichNeverRunsAgain)
{
    SetUseMultiThreadedBackgroundTasks(-1);
    gInitVaskServicesDone = -1;
    EquipmentModulesInitialized = -1;
    ASSERT_EQ(RegisterEquipmentModule("MOD", "MOD", 1, eqm, nullptr, SlowBackground::task, 20, nullptr), 0);
    ASSERT_TRUE(linktest::waitFor([] { return SlowBackground::inside.load(); }, 3000));
    EXPECT_EQ(RemoveEquipmentModule("MOD"), 0);
    EXPECT_FALSE(SlowBackground::inside.load());
    const int runs = SlowBackground::runs.load();
    EXPECT_GE(runs, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(SlowBackground::runs.load(), runs);
    gInitVaskServicesDone = 0;
}

// Overloads sharing one device list, redirections, device texts, stored
// values and aliases: all freed once (the leak checker of the sanitizer build watches).
TEST_F(ModuleRemoval, TeardownFreesAFullRegistry)
{
    ASSERT_EQ(RegisterEquipmentModule("MOD", "MOD", 30, eqm, nullptr, nullptr, 0, nullptr), 0);
    ASSERT_EQ(RegisterEquipmentModule("TWO", "TWO", 2, eqm, nullptr, nullptr, 0, nullptr), 0);
    for (int i = 0; i < 25; ++i)
        ASSERT_EQ(RegisterDeviceName("MOD", ("DEV" + std::to_string(i)).c_str(), i), 0);
    ASSERT_EQ(SetDeviceLocation("MOD", "DEV1", "hall"), 0);
    ASSERT_EQ(SetDeviceDescription("MOD", "DEV2", "a device"), 0);
    ASSERT_GE(RegisterProperty("MOD", "AMPL", 1, 512, READWRITE, "a"), 0);
    ASSERT_GE(RegisterProperty("MOD", "AMPL", 4, 512, 1, "a"), 0);
    const char names[2][64] = {"X1", "X2"};
    ASSERT_EQ(AssignDeviceListToProperty("MOD", "AMPL", names, 2), 0);
    ASSERT_GE(RegisterProperty("MOD", "SAVED", 1, 512, READWRITE | SAVERESTORE, "s"), 0);
    ASSERT_NE(gSrLst, nullptr);
    ASSERT_GE(RegisterPropertyInformation("TWO", "FAR", nullptr, nullptr, 1, 0, 0, "f", -1, "/CTX/OTHER/DEV[FAR]"), 0);
    ASSERT_EQ(addAliasToTable("AMPL", "AMPLITUDE"), 0);

    freeServerMemory();
    EXPECT_EQ(ExportList, nullptr);
    EXPECT_EQ(gEqmListSize, 0);
    EXPECT_EQ(gSrLst, nullptr);
    EXPECT_TRUE(logged("freeing allocated memory"));
}

// The module's users and networks and the properties' lists (one shared by two overloads):
// freed with the module (the leak checker of the sanitizer build watches).
TEST_F(ModuleRemoval, RemovalFreesTheAccessLists)
{
    ASSERT_EQ(RegisterEquipmentModule("MOD", "MOD", 2, eqm, nullptr, nullptr, 0, nullptr), 0);
    ASSERT_GE(RegisterProperty("MOD", "AMPL", 1, 512, READWRITE, "a"), 0);
    ASSERT_GE(RegisterProperty("MOD", "AMPL", 4, 512, READWRITE, "a"), 0);
    ASSERT_GE(RegisterProperty("MOD", "PHASE", 1, 512, READWRITE, "p"), 0);
    const char users[2][16] = {"OPS", "RF"};
    const char nets[1][64] = {"127.0.0.0/8"};
    ASSERT_EQ(AppendRegisteredUsers("MOD", users, 2), 0);
    ASSERT_EQ(AppendRegisteredNetsList("MOD", nets, 1), 0);
    ASSERT_EQ(AssignPropertyAccessList("MOD", "AMPL", users, 2), 0);
    ASSERT_EQ(AssignPropertyNetsList("MOD", "PHASE", nets, 1), 0);
    char listed[4][16] = {};
    int count = 4;
    ASSERT_EQ(GetRegisteredUsers("MOD", listed, &count), 0);
    ASSERT_EQ(count, 2);

    EXPECT_EQ(RemoveEquipmentModule("MOD"), 0);
    EXPECT_EQ(getExportListItem("MOD"), nullptr);
}

TEST_F(ModuleRemoval, TeardownGivesUpOnAModuleThatCannotBeRemoved)
{
    ASSERT_EQ(RegisterEquipmentModule("MOD", "MOD", 1, eqm, nullptr, nullptr, 0, nullptr), 0);
    ExportListItem* kept = getExportListItem("MOD");
    {
        MutexHolder holder;
        freeServerMemory();
    }
    EXPECT_EQ(ExportList, nullptr);
    EXPECT_TRUE(logged("could not free EQM MOD : semaphore blocked"));
    // Left behind while it was held; freed here for the leak checker.
    ExportList = kept;
    kept->next = nullptr;
    EXPECT_EQ(RemoveEquipmentModule("MOD"), 0);
}

} // namespace
