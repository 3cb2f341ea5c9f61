// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
// Run through ctest: every test needs a process of its own (the client starts once per process).
// A module's background task and a call in a thread of its own ask the server about the
// module's contracts (GetNumContracts, GetNumConsumers, GetNumCallers, GetLastContractId,
// GetContractAccessRate) while the server cycle serves the links this process's client made to
// it, a pass holds the kernel mutex for a while, the console flushes the contract table and the
// server stops. A module reads these as counts and rates: every answer is a real one, never
// busy (-97), and while the links stand exactly what the client made.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "held_mutex.h"
#include "link_test_support.h"
#include "module_beside.h"
#include "runtime_fixture.h"
#include "stall_watch.h"
#include "test_fec_home.h"
#include "test_server.h"
#include "vask/client_attach.h"
#include "vask/client_close.h"
#include "vask/client_cycle.h"
#include "vask/client_start.h"
#include "vask/srvdbase_callers.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_properties.h"
#include "vask/srveng_flush.h"
#include "vask/srveng_intake.h"
#include "vask/srveng_startup.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_system.h"

namespace {

constexpr const char* module = "CNTEQM";
constexpr const char* exported = "CNTSRV";
constexpr int readAccess = 1, int32 = 515, timer = 3;
constexpr int busy = -97;
constexpr int stallMs = 30000;
// Five links to VALUE (one a device), served by the cycle, and one to OWN, run in a thread of
// its own: six contracts of the module, one client each, all at one interval.
constexpr int cycleLinks = 5;
constexpr int links = cycleLinks + 1;
constexpr int linkIntervalMs = 50;
constexpr int taskIntervalMs = 30;
constexpr auto taskRun = std::chrono::milliseconds(20);
constexpr auto ownRun = std::chrono::milliseconds(5);
// The module's call in the cycle takes a while: the pass holds the kernel mutex meanwhile.
constexpr auto callTakes = std::chrono::milliseconds(1);

// What the answers must be: the contracts the client holds now, or -1 while they change.
// A sample counts only when the window did not move while it asked.
struct Window {
    std::atomic<long> moves{0};
    std::atomic<int> contracts{-1};
    void set(int expected)
    {
        contracts = -1;
        ++moves;
        contracts = expected;
        ++moves;
    }
} window;

// What one context of the module asked and got.
struct Tally {
    std::atomic<long> samples{0}, checked{0}, busyAnswers{0}, wrong{0};
    std::mutex lock;
    std::string firstWrong;
    void note(const std::string& what)
    {
        const std::lock_guard<std::mutex> hold(lock);
        if (firstWrong.empty())
            firstWrong = what;
    }
};
Tally background, ownThread;

void sample(Tally& tally)
{
    const long moves = window.moves.load();
    const int expected = window.contracts.load();
    struct Answer {
        const char* call;
        int got;
    } answers[] = {{"GetNumContracts(module)", GetNumContracts(module)},
                   {"GetNumConsumers(module)", GetNumConsumers(module)},
                   {"GetNumCallers(module)", GetNumCallers(module)},
                   {"GetNumContracts(\"\")", GetNumContracts("")},
                   {"GetNumConsumers(\"\")", GetNumConsumers("")},
                   {"GetLastContractId()", GetLastContractId()},
                   {"GetContractAccessRate(-1)", GetContractAccessRate(-1)}};
    ++tally.samples;
    bool answeredBusy = false;
    for (const Answer& a : answers)
        if (a.got == busy && !answeredBusy) {
            answeredBusy = true;
            ++tally.busyAnswers;
            tally.note(std::string(a.call) + " answered busy");
        }
    if (expected < 0 || window.moves.load() != moves)
        return;
    ++tally.checked;
    if (answeredBusy)
        return;
    const bool linked = expected > 0;
    const bool right[] = {answers[0].got == expected,
                          answers[1].got == (linked ? 1 : 0),
                          answers[2].got == (linked ? 1 : 0),
                          answers[3].got == expected,
                          answers[4].got >= (linked ? 1 : 0),
                          linked ? answers[5].got >= 0 : answers[5].got == -1,
                          answers[6].got == (linked ? linkIntervalMs : 0)};
    for (std::size_t i = 0; i < std::size(right); ++i)
        if (!right[i]) {
            ++tally.wrong;
            tally.note(std::string(answers[i].call) + " answered " + std::to_string(answers[i].got) + " with " +
                       std::to_string(expected) + " contracts");
            return;
        }
}

int equipment(const char*, const char* property, DTYPE* out, DTYPE*, short)
{
    if (std::strcmp(property, "OWN") == 0) {
        const auto until = std::chrono::steady_clock::now() + ownRun;
        do
            sample(ownThread);
        while (std::chrono::steady_clock::now() < until);
    } else {
        std::this_thread::sleep_for(callTakes);
    }
    if (out != nullptr && out->data != nullptr && out->format == int32 && out->elemCount > 0)
        *static_cast<std::int32_t*>(out->data) = 1;
    return 0;
}

// Asks for 20 ms of every 30, and once more when it sees its module stopping.
void backgroundTask()
{
    const ExportListItem* item = getExportListItem(module);
    const auto until = std::chrono::steady_clock::now() + taskRun;
    for (;;) {
        const bool stopping = item == nullptr || __atomic_load_n(&item->stopping, __ATOMIC_ACQUIRE) != 0;
        sample(background);
        if (stopping || std::chrono::steady_clock::now() >= until)
            return;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

const vasktest::ModuleBeside counted{exported, module, cycleLinks, equipment, backgroundTask, taskIntervalMs};

template <class Done>
void waitFor(const char* what, Done done)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(stallMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until)
            vasktest::reportStall(what, stallMs);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Both contexts check a few more answers against the window in force.
void checkedMore(bool ownRuns)
{
    const long backgroundBefore = background.checked, ownBefore = ownThread.checked;
    waitFor("no answers checked", [&] {
        return background.checked >= backgroundBefore + 10 && (!ownRuns || ownThread.checked >= ownBefore + 3);
    });
}

class ContractCounts : public RuntimeDir {
protected:
    void TearDown() override
    {
        cycle.stop();
        RuntimeDir::TearDown();
    }

    void attachLinks()
    {
        for (int i = 0; i < links; ++i) {
            const std::string device = "/TEST/CNTSRV/DEV" + std::to_string(i % cycleLinks);
            ids[i] = AttachLink(device.c_str(), i < cycleLinks ? "VALUE" : "OWN", &outs[i], nullptr, readAccess,
                                linkIntervalMs, nullptr, timer);
            ASSERT_GE(ids[i], 0);
        }
    }
    void closeLinks()
    {
        for (int& id : ids)
            if (id >= 0) {
                CloseLink(id);
                id = -1;
            }
    }

    // The server holds the client's contracts and has called one: then the answers stand.
    static void settled()
    {
        waitFor("the contracts not made", [] {
            return GetNumContracts(module) == links && GetLastContractId() >= 0 &&
                   GetContractAccessRate(-1) == linkIntervalMs;
        });
    }

    // While the answers stand, the cycle passes as it does, then a pass holds the kernel
    // mutex for a while (as a long one does).
    static void checkWindow(int contracts)
    {
        window.set(contracts);
        checkedMore(contracts > 0);
        {
            const HeldMutex pass(hSystemKernelMutex);
            checkedMore(false);
        }
        checkedMore(contracts > 0);
        window.set(-1);
    }

    vasktest::ClientCycleThread cycle;
    std::int32_t values[links] = {};
    DTYPE outs[links] = {{1, int32, 0, 0, 0, 0, "", &values[0]}, {1, int32, 0, 0, 0, 0, "", &values[1]},
                         {1, int32, 0, 0, 0, 0, "", &values[2]}, {1, int32, 0, 0, 0, 0, "", &values[3]},
                         {1, int32, 0, 0, 0, 0, "", &values[4]}, {1, int32, 0, 0, 0, 0, "", &values[5]}};
    int ids[links] = {-1, -1, -1, -1, -1, -1};
};

void expectRealAnswers(const char* context, Tally& tally)
{
    SCOPED_TRACE(context);
    EXPECT_GT(tally.samples, 0);
    EXPECT_EQ(tally.busyAnswers, 0) << tally.firstWrong;
    EXPECT_EQ(tally.wrong, 0) << tally.firstWrong;
}

TEST_F(ContractCounts, AModulesOtherThreadsGetRealCountsWhileTheCycleServesFlushesAndStops)
{
    setenv("CONTROLUSER", "OPER1", 1);
    testsrv::TestServer server;
    server.registerAlso([] { return vasktest::registerModuleBeside(counted); });
    ASSERT_TRUE(vasktest::startClientOfModuleBeside(root / "client", server, counted));
    ASSERT_TRUE(server.start({{"ECHO", 1, int32, readAccess}}));
    cycle.start();
    ASSERT_NO_FATAL_FAILURE(attachLinks());
    settled();
    checkWindow(links);

    // The console's flush: the intake refuses requests for a while afterwards, so the table
    // stays empty meanwhile. Then the links are made again.
    vasktest::bounded("a console flush", stallMs, [] { EXPECT_EQ(flushContractTable(), 0); });
    checkWindow(0);
    cycle.stop();
    closeLinks();
    if (WaitForMutex(hSystemKernelMutex, -1) == 0) {
        rejectEarlierThan = 0;
        ReleaseSystemMutex(hSystemKernelMutex);
    }
    ASSERT_NO_FATAL_FAILURE(attachLinks());
    cycle.start();
    settled();
    checkWindow(links);

    // The stop, while the background task asks (once more when it sees its module stopping).
    closeLinks();
    cycle.stop();
    vasktest::bounded("the server cycle's end", stallMs, [&server] { server.stop(); });
    vasktest::bounded("the stop", stallMs, [] { stopServerEngine(); });
    expectRealAnswers("background task", background);
    expectRealAnswers("call in a thread of its own", ownThread);

    // After the stop nothing is left to count, whether the tables are had or not.
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "kernel mutex held" : "kernel mutex free");
        HeldMutex pass(hSystemKernelMutex);
        if (!held)
            pass.release();
        EXPECT_EQ(GetNumContracts(module), 0);
        EXPECT_EQ(GetNumContracts(""), 0);
        EXPECT_EQ(GetNumConsumers(module), 0);
        EXPECT_EQ(GetNumCallers(""), 0);
        EXPECT_EQ(GetLastContractId(), -1);
        EXPECT_EQ(GetContractAccessRate(-1), 0);
        EXPECT_EQ(GetContractAccessRate(0), 0);
    }
}

} // namespace
