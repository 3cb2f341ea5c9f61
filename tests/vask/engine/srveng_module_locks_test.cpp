// Run through ctest: every test needs a server process of its own (see runtime_fixture.h).
// A module calls the functions of the server's interface from every context it has (its
// equipment function in the server cycle, its background task, a call in a thread of its own,
// a link callback) while the cycle holds the kernel mutex and waits for the module, and while
// the server stops and restarts warm: none of them waits for good. A stall fails the test
// within a few seconds (the stalled threads cannot be joined: the process ends at once).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "held_mutex.h"
#include "module_calls.h"
#include "stall_watch.h"
#include "srvdbase_test_support.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_manifests.h"
#include "vask/srvdbase_properties.h"
#include "vask/srveng_eqm.h"
#include "vask/srveng_flush.h"
#include "vask/srveng_startup.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_system.h"
#include "vask/syslib_tasks.h"
#include "vask/syslib_thread.h"
#include "runtime/syslib_neighbours.h"
#include "serverdb/srvdbase_neighbours.h"

namespace {

constexpr const char* module = "LCKEQM";
constexpr int stallMs = 10000;  // no context may go this long without finishing a round
// The background task runs for 20 ms of every 30, and the other contexts call between short
// pauses, as a module's do: the cycle meets them all the time, but they leave it gaps.
constexpr int taskIntervalMs = 30;
constexpr auto pause = std::chrono::microseconds(200);

// What each context has done: a round is one pass over every module-callable function.
struct Progress {
    std::atomic<long> cycle{0}, equipment{0}, background{0}, ownThread{0}, callback{0}, reader{0};
};
Progress progress;

// With moduleLock set the module guards its data with a lock of its own, held in its equipment
// function and its background task (the usual pattern when data protection is off). With
// syncCall set the equipment function reads another server synchronously, which waits for the
// link callbacks' mutex as the client's synchronous call does.
std::atomic<bool> moduleLock{false}, syncCall{true};
std::mutex moduleData;

// Every function of the server's interface that a module calls (module_calls.h), and the
// schedule of its property.
void everyCall(int turn)
{
    vasktest::everyModuleCall(module, "VALUE", turn);
    _SystemScheduleProperty(module, "VALUE");
}

// The module's context body: under its own lock when it keeps one.
void moduleRound(std::atomic<long>& counter)
{
    std::unique_lock<std::mutex> own(moduleData, std::defer_lock);
    if (moduleLock)
        own.lock();
    everyCall(static_cast<int>(counter.load()));
    ++counter;
}

// Set in the thread of the server cycle's passes: the module's calls there count as the
// equipment function's, the others as calls in a thread of their own.
thread_local bool inCycle = false;

int equipment(const char*, const char*, DTYPE*, DTYPE*, short)
{
    moduleRound(inCycle ? progress.equipment : progress.ownThread);
    if (syncCall && WaitForMutex(hLinkCbMutex, -1) == 0)
        ReleaseSystemMutex(hLinkCbMutex);
    return 0;
}

// A run goes on for a while (so that a stop comes while one is out), and makes one more round
// once it sees its module stopping: a stop that holds a lock a round needs meets it.
void backgroundTask()
{
    const ExportListItem* item = getExportListItem(module);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    for (;;) {
        const bool stopping = item == nullptr || __atomic_load_n(&item->stopping, __ATOMIC_ACQUIRE) != 0;
        moduleRound(progress.background);
        if (stopping || std::chrono::steady_clock::now() >= until)
            return;
    }
}

// Calls fn in a thread until stop is set; the thread is left (detached) when it never ends.
class Loop {
public:
    template <class Fn>
    explicit Loop(Fn fn) : thread_([this, fn] {
          while (!stop_)
              fn();
          done_ = true;
      })
    {
    }
    ~Loop() { end(); }
    // True when the thread ended within the bound.
    bool end()
    {
        stop_ = true;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(stallMs);
        while (!done_ && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!thread_.joinable())
            return done_;
        if (done_)
            thread_.join();
        else
            thread_.detach();
        return done_;
    }

private:
    std::atomic<bool> stop_{false}, done_{false};
    std::thread thread_;
};

// A stall ends the process at once (stall_watch.h).
[[noreturn]] void stalled(const std::string& what)
{
    vasktest::reportStall(what, stallMs);
}

void expectProgress(const std::vector<std::pair<const char*, std::atomic<long>*>>& counters)
{
    vasktest::expectProgress(counters, stallMs);
}

template <class Fn>
void bounded(const char* what, Fn fn)
{
    vasktest::bounded(what, stallMs, fn);
}

class ModuleLocks : public ServerRegistry {
protected:
    void SetUp() override
    {
        ServerRegistry::SetUp();
        SetFecLogPath((logs.string() + "/").c_str());
        gInitVaskServicesDone = -1;
        useMultiThreadedBackgroundTasks = -1;
    }
    void TearDown() override
    {
        gSystemUseDataProtection = savedProtection;
        moduleLock = false;
        ServerExitCondition = 0;
        rejectEarlierThan = 0;
        ServerRegistry::TearDown();
    }

    // The data protection is read by the background task's thread: it is set before the
    // module (and so the thread) is.
    void registerModule()
    {
        ASSERT_EQ(RegisterEquipmentModule("LCKSRV", module, 4, equipment, nullptr, backgroundTask, taskIntervalMs, nullptr), 0);
        ASSERT_EQ(RegisterProperty(module, "VALUE", 1, ftoi("INT32"), 1, "a value"), 0);
        ExportListItem* item = getExportListItem(module);
        ASSERT_NE(item, nullptr);
        __atomic_store_n(&item->initialized, static_cast<std::int16_t>(-1), __ATOMIC_RELEASE);
    }

    // A call of the module's VALUE as the engine makes it (the data protection taken when on).
    static void callModule()
    {
        ExportListItem* item = getExportListItem(module);
        PropertyListStruct* entry = GetPropertyListStruct(module, "VALUE", nullptr);
        if (item == nullptr || entry == nullptr)
            return;
        std::int32_t value = 0;
        DTYPE out{1, static_cast<std::int16_t>(ftoi("INT32")), 0, 0, 0, 0, "", &value};
        callEqmFor(item, entry, "DEV1", &out, nullptr, 1);
    }

    // The server cycle's pattern: the kernel mutex held for a pass that calls the module.
    static void cyclePass()
    {
        inCycle = true;
        if (WaitForMutex(hSystemKernelMutex, -1) != 0)
            return;
        callModule();
        ReleaseSystemMutex(hSystemKernelMutex);
        ++progress.cycle;
        std::this_thread::sleep_for(pause);
    }

    // A reception that holds the link callbacks' mutex while it calls a link callback, which
    // calls the module's functions.
    static void reception()
    {
        if (WaitForMutex(hLinkCbMutex, -1) != 0)
            return;
        moduleRound(progress.callback);
        ReleaseSystemMutex(hLinkCbMutex);
        std::this_thread::sleep_for(pause);
    }

    // What a client of another module reads meanwhile: the device manifest, as the cycle
    // writes it, and another module's device texts.
    static void unrelatedRead()
    {
        dumpDevicesManifest(module, 0);
        volatile std::size_t n = std::strlen(GetDeviceDescription("OTHEQM", 0));
        (void)n;
        ++progress.reader;
        std::this_thread::sleep_for(pause);
    }

    // Every context runs at once for a while, each making progress throughout.
    void serveEveryContext()
    {
        Loop cycle(cyclePass);
        Loop own([] {
            callModule();
            std::this_thread::sleep_for(pause);
        });
        Loop callbacks(reception);
        Loop reader(unrelatedRead);
        for (int round = 0; round < 3; ++round)
            expectProgress({{"server cycle", &progress.cycle},
                            {"equipment function", &progress.equipment},
                            {"background task", &progress.background},
                            {"own-thread call", &progress.ownThread},
                            {"link callback", &progress.callback},
                            {"unrelated read", &progress.reader}});
        for (Loop* l : {&cycle, &own, &callbacks, &reader})
            if (!l->end())
                stalled("a context's last round");
    }

    int savedProtection = gSystemUseDataProtection;
};

TEST_F(ModuleLocks, EveryContextWithDataProtection)
{
    ASSERT_EQ(RegisterEquipmentModule("OTHSRV", "OTHEQM", 1, equipment, nullptr, nullptr, 1000, nullptr), 0);
    gSystemUseDataProtection = -1;
    registerModule();
    serveEveryContext();
    bounded("the stop", [] { EXPECT_EQ(FreeEQPModules(), 0); });
}

TEST_F(ModuleLocks, EveryContextWithTheModulesOwnLock)
{
    ASSERT_EQ(RegisterEquipmentModule("OTHSRV", "OTHEQM", 1, equipment, nullptr, nullptr, 1000, nullptr), 0);
    gSystemUseDataProtection = 0;
    moduleLock = true;
    registerModule();
    serveEveryContext();
    bounded("the stop", [] { EXPECT_EQ(FreeEQPModules(), 0); });
}

// A module changes its property's buffer from a thread of its own while a pass holds the
// kernel mutex (and may wait for that module): it is told busy instead of waiting.
TEST_F(ModuleLocks, ABufferChangeDuringAPassIsRefusedAsBusy)
{
    registerModule();
    int buffer[1] = {};
    {
        HeldMutex pass(hSystemKernelMutex);
        ASSERT_TRUE(pass.isHeld());
        bounded("the buffer change", [&buffer] { EXPECT_EQ(SetPropertyBuffer(module, "VALUE", buffer), 97); });
    }
    EXPECT_EQ(SetPropertyBuffer(module, "VALUE", nullptr), 0);
    bounded("the stop", [] { EXPECT_EQ(FreeEQPModules(), 0); });
}

// The stop joins the background task, which calls the module's functions throughout; the warm
// restart runs in the cycle's thread between its passes, as the server cycle runs it, beside
// the background task of the module registered again; and the module registered once more is
// served in every context, the unrelated read answered.
TEST_F(ModuleLocks, AStopAndAWarmRestartBesideTheBackgroundTask)
{
    for (const int protection : {-1, 0}) {
        SCOPED_TRACE(protection);
        gSystemUseDataProtection = protection;
        moduleLock = protection == 0;
        registerModule();
        expectProgress({{"background task", &progress.background}});
        bounded("the stop", [] { EXPECT_EQ(FreeEQPModules(), 0); });
        EXPECT_EQ(getExportListItem(module), nullptr);
        ServerExitCondition = 0;

        registerModule();
        std::atomic<bool> restart{false}, restarted{false};
        {
            Loop cycle([&] {
                if (!restart.exchange(false)) {
                    cyclePass();
                    return;
                }
                gWarmRestartCountdown = 0;
                _SystemReInit();
                restarted = true;
            });
            expectProgress({{"server cycle", &progress.cycle},
                            {"equipment function", &progress.equipment},
                            {"background task", &progress.background}});
            restart = true;
            bounded("the warm restart", [&] {
                while (!restarted)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            });
            if (!cycle.end())
                stalled("the cycle after the warm restart");
        }
        EXPECT_EQ(getExportListItem(module), nullptr);
        ServerExitCondition = 0;
        rejectEarlierThan = 0;
        gInitVaskServicesDone = -1;

        registerModule();
        serveEveryContext();
        bounded("the last stop", [] { EXPECT_EQ(FreeEQPModules(), 0); });
        ServerExitCondition = 0;
    }
}

} // namespace
