// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
// Run through ctest: every test needs a process of its own (the client starts once per process).
// A module of the engine test server calls the functions a module may call (on its devices,
// properties, contracts and callers: module_calls.h) from every context it has: its equipment
// function in the real server cycle, its background task, a call in a thread of its own and a
// link callback of this process's client, while a client of this process reads another
// module's property; its subscriptions come and go among console flushes of the contract
// table, then the server restarts warm and stops. A read of a record that a flush, a restart
// or the stop freed fails under AddressSanitizer, a read of a table beside its change under
// ThreadSanitizer. Nothing waits for good: a context without progress, a read not answered or
// a restart or stop that does not return fails within a few seconds, and the process ends at
// once (a stalled thread cannot be joined), so that ctest never hangs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "link_test_support.h"
#include "module_beside.h"
#include "module_calls.h"
#include "runtime_fixture.h"
#include "stall_watch.h"
#include "test_fec_home.h"
#include "test_server.h"
#include "vask/client_attach.h"
#include "vask/client_close.h"
#include "vask/client_cycle.h"
#include "vask/client_start.h"
#include "vask/client_sync.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_listings.h"
#include "vask/srvdbase_properties.h"
#include "vask/srveng_flush.h"
#include "vask/srveng_intake.h"
#include "vask/srveng_startup.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_system.h"

namespace {

constexpr const char* module = "LCKEQM";
constexpr const char* exported = "LCKSRV";
constexpr int readAccess = 1, int32 = 515, timer = 3;
// No context, read, restart or stop may take longer. A lock held for good never ends: the bound
// is wide, so that a machine loaded with builds beside the test (two processors, a CI run) does
// not pass for one.
constexpr int stallMs = 30000;
constexpr int readTimeoutMs = 1000;  // a read of the other module not answered by then is asked again
constexpr int linkIntervalMs = 20;
// The background task runs for 20 ms of every 30: the cycle meets it all the time, but it
// leaves the cycle gaps, as a module's does.
constexpr int taskIntervalMs = 30;
constexpr auto taskRun = std::chrono::milliseconds(20);
constexpr auto ownRun = std::chrono::milliseconds(5);
// Console flushes among subscriptions that come and go, each after the links were served a while.
constexpr int flushRounds = 8;
constexpr int churnDevices = 4;
constexpr auto servedFor = std::chrono::milliseconds(120);

// How each context of the module has got on: a round is one pass over every function.
struct Progress {
    std::atomic<long> equipment{0}, background{0}, ownThread{0}, callback{0}, reads{0};
} progress;

// With ownLock set the module guards its data with a lock of its own, held in every context
// while it calls (the usual pattern when the data protection is off).
std::atomic<bool> ownLock{false};
std::mutex moduleData;

// Set in the threads of the contexts other than the cycle.
thread_local bool inContext = false;

// Every function of the server's interface that a module calls (module_calls.h), and the
// schedules of its property.
void everyCall(long turn)
{
    vasktest::everyModuleCall(module, "VALUE", turn);
    RegisterDeviceDescription(module, turn % 2 ? "DEV1" : "DEV2", "described");
    // In the cycle the property being served is among them.
    _SystemScheduleProperty(module, "VALUE");
    _SystemSchedulePropertyEx(module, "VALUE,OWN", 0x230);
}

void moduleRound(std::atomic<long>& counter)
{
    std::unique_lock<std::mutex> own(moduleData, std::defer_lock);
    if (ownLock)
        own.lock();
    everyCall(counter.load());
    ++counter;
}

// VALUE is called by the server cycle (or by a flush's last call), OWN in a thread of its own.
// A schedule from another context may serve VALUE at once in that context's thread, inside
// its round and under the module's own lock: that call makes no round of its own.
int equipment(const char*, const char* property, DTYPE* out, DTYPE*, short)
{
    if (std::strcmp(property, "OWN") == 0) {
        // A run in its own thread goes on for a while, so that a flush, a warm restart or a stop
        // comes while it asks about its contracts.
        inContext = true;
        const auto until = std::chrono::steady_clock::now() + ownRun;
        do
            moduleRound(progress.ownThread);
        while (std::chrono::steady_clock::now() < until);
    } else if (!inContext) {
        moduleRound(progress.equipment);
    }
    if (out != nullptr && out->data != nullptr && out->format == int32 && out->elemCount > 0)
        *static_cast<std::int32_t*>(out->data) = 1;
    return 0;
}

// A run goes on for a while, and makes one more round once it sees its module stopping: a
// stop that holds a lock a round needs meets it.
void backgroundTask()
{
    const ExportListItem* item = getExportListItem(module);
    const auto until = std::chrono::steady_clock::now() + taskRun;
    inContext = true;
    for (;;) {
        const bool stopping = item == nullptr || __atomic_load_n(&item->stopping, __ATOMIC_ACQUIRE) != 0;
        moduleRound(progress.background);
        if (stopping || std::chrono::steady_clock::now() >= until)
            return;
    }
}

const vasktest::ModuleBeside locked{exported, module, 4, equipment, backgroundTask, taskIntervalMs};

// The link callback of this process's client.
void linkCallback(int, int)
{
    inContext = true;
    moduleRound(progress.callback);
}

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

struct Mode {
    const char* name;
    bool dataProtection;
    bool ownLock;
};

void PrintTo(const Mode& mode, std::ostream* os)
{
    *os << mode.name;
}

class EngineModuleLocks : public RuntimeDir, public ::testing::WithParamInterface<Mode> {
protected:
    void SetUp() override
    {
        RuntimeDir::SetUp();
        setenv("CONTROLUSER", "OPER1", 1);
    }
    void TearDown() override
    {
        stopReads();
        cycle.stop();
        RuntimeDir::TearDown();
    }

    // Reads of the other module's ECHO, one after another, while reading is on: one must be
    // answered at least every stallMs. A single read may miss its time-out on a loaded machine
    // (a sanitizer build beside other runs) without any lock held for good.
    void startReads()
    {
        reading = true;
        reader = std::thread([this] {
            auto answered = std::chrono::steady_clock::now();
            while (reading) {
                std::int32_t value = 0;
                DTYPE out{1, int32, 0, 0, 0, 0, "", &value};
                const int cc = ExecLinkEx("/TEST/TSTSRV/DEV1", "ECHO", &out, nullptr, readAccess, readTimeoutMs);
                const auto now = std::chrono::steady_clock::now();
                if (cc == 0) {
                    ++progress.reads;
                    answered = now;
                } else if (reading && now - answered > std::chrono::milliseconds(stallMs)) {
                    stalled("a read of the other module not answered (" + std::to_string(cc) + ")");
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    void stopReads()
    {
        reading = false;
        if (reader.joinable())
            reader.join();
    }

    // The module's two properties read by timer links of this process's client: the cycle
    // calls VALUE, OWN runs in a thread of its own, and each delivery calls the link callback.
    void attachLinks()
    {
        for (int i = 0; i < 2; ++i) {
            links[i] = AttachLink("/TEST/LCKSRV/DEV1", i == 0 ? "VALUE" : "OWN", &outs[i], nullptr, readAccess,
                                  linkIntervalMs, linkCallback, timer);
            ASSERT_GE(links[i], 0);
        }
    }
    // A close answered busy (a link callback holds the callbacks' mutex) leaves the link open
    // and writing into its buffer, which the link made next uses: it is closed again until it
    // is not busy. (After the warm restart the client's table is made anew: no such link.)
    static void closeLink(int id)
    {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(stallMs);
        int cc = CloseLink(id);
        while (cc == 132 && std::chrono::steady_clock::now() < limit)
            cc = CloseLink(id);
        EXPECT_NE(cc, 132) << "the close of link " << id << " busy for good";
    }
    void closeLinks()
    {
        for (int& id : links)
            if (id >= 0) {
                closeLink(id);
                id = -1;
            }
    }

    // Subscriptions come and go while the console flushes the contract table now and then: the
    // flush deletes every record while the module's contexts ask about them. The links are
    // made again after each (the flush ends them at the server only), while this process's
    // client cycle and its reads go on.
    void churnAndFlush()
    {
        std::vector<int> more;
        auto remake = [&](bool andMore) {
            closeLinks();
            for (const int id : more)
                closeLink(id);
            more.clear();
            attachLinks();
            // More contracts, each with its last call at the flush, make the flush's walk long.
            for (int device = 0; andMore && device < churnDevices; ++device)
                more.push_back(AttachLink(("/TEST/LCKSRV/DEV" + std::to_string(device)).c_str(), "VALUE",
                                          &moreOuts[device], nullptr, readAccess, linkIntervalMs + device, linkCallback,
                                          timer));
        };
        for (int round = 0; round < flushRounds; ++round) {
            remake(true);
            ASSERT_FALSE(HasFatalFailure());
            for (const int id : more)
                ASSERT_GE(id, 0);
            std::this_thread::sleep_for(servedFor);
            // The console's listings of the same tables, from a thread of its own.
            bounded("the console's listings", [] {
                outputContractList();
                outputConsumerList();
            });
            bounded("a console flush", [] { EXPECT_EQ(flushContractTable(), 0); });
            // The console's flush refuses requests for a while: this test's clients ask again at once.
            if (WaitForMutex(hSystemKernelMutex, -1) == 0) {
                rejectEarlierThan = 0;
                ReleaseSystemMutex(hSystemKernelMutex);
            }
        }
        remake(false);
    }

    void expectEveryContext()
    {
        for (int round = 0; round < 2; ++round)
            expectProgress({{"equipment function in the cycle", &progress.equipment},
                            {"background task", &progress.background},
                            {"call in a thread of its own", &progress.ownThread},
                            {"link callback", &progress.callback},
                            {"reads of the other module", &progress.reads}});
    }

    vasktest::ClientCycleThread cycle;
    std::atomic<bool> reading{false};
    std::thread reader;
    std::int32_t values[2] = {};
    DTYPE outs[2] = {{1, int32, 0, 0, 0, 0, "", &values[0]}, {1, int32, 0, 0, 0, 0, "", &values[1]}};
    std::int32_t moreValues[churnDevices] = {};
    DTYPE moreOuts[churnDevices] = {{1, int32, 0, 0, 0, 0, "", &moreValues[0]}, {1, int32, 0, 0, 0, 0, "", &moreValues[1]},
                                    {1, int32, 0, 0, 0, 0, "", &moreValues[2]}, {1, int32, 0, 0, 0, 0, "", &moreValues[3]}};
    int links[2] = {-1, -1};
};

TEST_P(EngineModuleLocks, EveryContextCallsTheModuleFunctionsWhileTheServerServesRestartsAndStops)
{
    const Mode mode = GetParam();
    // Read by the background task's thread: set before the module (and its thread) is.
    gSystemUseDataProtection = mode.dataProtection ? -1 : 0;
    ownLock = mode.ownLock;
    testsrv::TestServer server;
    server.registerAlso([] { return vasktest::registerModuleBeside(locked); });
    ASSERT_TRUE(vasktest::startClientOfModuleBeside(root / "client", server, locked));
    ASSERT_TRUE(server.start({{"ECHO", 1, int32, readAccess}}));
    cycle.start();
    ASSERT_NO_FATAL_FAILURE(attachLinks());
    startReads();
    expectEveryContext();
    ASSERT_NO_FATAL_FAILURE(churnAndFlush());
    expectEveryContext();

    // The warm restart closes this process's links: the reads pause meanwhile, and the links
    // are made again afterwards.
    stopReads();
    bool restarted = false;
    bounded("the warm restart", [&server, &restarted] { restarted = server.restartWarm(); });
    ASSERT_TRUE(restarted);
    closeLinks();
    ASSERT_NO_FATAL_FAILURE(attachLinks());
    startReads();
    expectEveryContext();

    // The stop: the client's cycle ends first (it polls the server's sockets too, which the
    // stop closes), then the server cycle, then the engine stops while the background task
    // and the calls in threads of their own go on.
    stopReads();
    closeLinks();
    cycle.stop();
    bounded("the server cycle's end", [&server] { server.stop(); });
    bounded("the stop", [] { stopServerEngine(); });
}

INSTANTIATE_TEST_SUITE_P(Modes, EngineModuleLocks,
                         ::testing::Values(Mode{"DataProtection", true, false}, Mode{"ModulesOwnLock", false, true},
                                           Mode{"DataProtectionAndModulesOwnLock", true, true}),
                         [](const ::testing::TestParamInfo<Mode>& info) { return std::string(info.param.name); });

} // namespace
