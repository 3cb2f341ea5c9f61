/*
 * Runs registry calls against real threads: first a background task that gets a thread at
 * registration, then two threads that look up properties side by side. In the first test the task
 * leaves its findings in static members, and the test waits for the run count to rise, checks the
 * module's export entry and joins the thread. In the second, one module answers through a query
 * function and the other from registered properties, and both workers add to a shared failure
 * count that is read after the joins.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/syslib_neighbours.h"
#include "link_test_support.h"
#include "srvdbase_test_support.h"
#include "vask/srvdbase_properties.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_tasks.h"
#include "vask/syslib_thread.h"

namespace {

using RegistryThreads = ServerRegistry;

// The background function records the thread it ran on and the reference it got.
struct Background {
    static inline std::atomic<int> runs{0};
    static inline std::atomic<void*> reference{nullptr};
    static inline char threadName[16] = "";
    static void task(void* ref)
    {
        // The first run fills in the name and the reference, and the count goes up last. A reader
        // that has seen runs above 0 therefore finds both written, although threadName is a plain
        // array.
        if (runs.load() == 0) {
            pthread_getname_np(pthread_self(), threadName, sizeof threadName);
            reference = ref;
        }
        ++runs;
    }
};

int eqm(const char*, const char*, DTYPE*, DTYPE*, short, void*)
{
    return 0;
}

TEST_F(RegistryThreads, ABackgroundTaskRunsInAThreadOfItsOwnUntilJoined)
{
    // These switches are set before the registration because the thread is expected to exist once
    // that call returns: nothing else is called before backgroundThread is checked.
    SetUseMultiThreadedBackgroundTasks(-1);
    gInitVaskServicesDone = -1;
    EquipmentModulesInitialized = -1;
    int reference = 0;
    ASSERT_EQ(RegisterEquipmentModuleEx("KLY", "KLYEQM", 1, eqm, nullptr, Background::task, 0, nullptr,
                                        &reference),
              0);
    ExportListItem* item = getExportListItem("KLYEQM");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->backgroundFunction, nullptr);  // the server cycle does not run it too
    EXPECT_EQ(item->backgroundInterval, 1000);
    EXPECT_NE(item->backgroundThread, 0u);
    EXPECT_EQ(item->hasReference, -1);
    ASSERT_TRUE(linktest::waitFor([] { return Background::runs.load() > 0; }, 3000));
    EXPECT_STREQ(Background::threadName, "BkgTask");
    EXPECT_EQ(Background::reference.load(), &reference);
    EXPECT_TRUE(logged("FEC: module KLYEQM is using multi-threaded background tasks"));
    EXPECT_TRUE(logged("      KLYEQM task registration: ---- BCKG ----"));

    // The task was given the address of the local reference, so its thread has to end before this
    // test returns.
    EXPECT_EQ(joinBackgroundTask(item), 0);
    EXPECT_EQ(item->backgroundThread, 0u);
    EXPECT_EQ(item->backgroundTask, nullptr);
    const int runs = Background::runs.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(Background::runs.load(), runs);
    EXPECT_TRUE(logged("FEC: background thread terminating"));
}

struct Answers {
    static int query(const char* device, PrpQueryRow** rows)
    {
        // The caller receives a pointer to this row and reads it after the return; with a row per
        // thread, a query in the other thread cannot overwrite it.
        thread_local PrpQueryRow own[1];
        own[0] = PrpQueryRow{};
        std::snprintf(own[0].property, sizeof own[0].property, "%s", (*rows)->property);
        own[0].sizeOut = device[0] == 'A' ? 10 : 20;
        own[0].formatOut = 3;
        own[0].access = 1;
        *rows = own;
        return 1;
    }
};

// Lookups of a query-function module and of registered properties from two threads at once.
TEST_F(RegistryThreads, ConcurrentLookupsAreSerialised)
{
    ASSERT_EQ(RegisterEquipmentModule("QRY", "QRYEQM", 4, nullptr, nullptr, nullptr, 0, nullptr), 0);
    ASSERT_EQ(RegisterPropertyQueryFunction("QRYEQM", Answers::query, 1), 0);
    ASSERT_EQ(RegisterEquipmentModule("REG", "REGEQM", 4, nullptr, nullptr, nullptr, 0, nullptr), 0);
    ASSERT_GE(RegisterProperty("REGEQM", "AMPL", 4, 517, 1, ""), 0);
    ASSERT_GE(RegisterProperty("REGEQM", "PHASE", 2, 517, 3, ""), 0);
    std::atomic<int> failures{0};
    auto worker = [&failures](const char* device) {
        for (int i = 0; i < 2000; ++i) {
            const PropertyListStruct* regular = GetPropertyListStruct("REGEQM", i % 2 ? "AMPL" : "PHASE", device);
            // Odd rounds ask for AMPL, registered with size 4, and even rounds for PHASE with size
            // 2, so an entry mixed up between the threads shows as a wrong size.
            if (regular == nullptr || regular->sizeOut != (i % 2 ? 4u : 2u))
                ++failures;
            if (GetPrpId("REGEQM", "AMPL") < 0)
                ++failures;
            // The provisional entry is shared: its contents belong to the latest lookup, so
            // only its presence is checked here.
            if (GetPropertyListStruct("QRYEQM", "VOLT", device) == nullptr)
                ++failures;
        }
    };
    std::thread a(worker, "A1");
    std::thread b(worker, "B1");
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
}

} // namespace
