// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
// The machine-cycle trigger and the state trigger against the test front end's cycler and
// globals server ("PROPERTIES" and "GLOBALS" from its table) and the test globals sender.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "globals_fixture.h"
#include "vask/client_triggers.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_exports.h"
#include "vask/srveng_hooks.h"
#include "vask/syslib_system.h"

namespace {

using globalstest::int32Item;
using globalstest::name64Item;
using globalstest::packet;

// What the callbacks below leave for the tests to check, guarded by one lock. The members are
// static and the fixture does not clear them, so the tests tell their entries apart by cycle
// number: 0 for a failed start, 100 to 102 for delivered cycles.
struct Recorded {
    static inline std::mutex lock;
    static inline std::vector<std::pair<int, int>> cycles;  // cycle number, status
    static inline std::vector<std::pair<std::string, std::string>> states;
    static inline std::vector<std::string> scheduled;
};

void onCycle(int cycle, int status, void* reference)
{
    std::lock_guard<std::mutex> held(Recorded::lock);
    // The address given at registration must come back unchanged; it also tells this callback's
    // registration from that of onState.
    EXPECT_EQ(reference, &Recorded::cycles);
    Recorded::cycles.emplace_back(cycle, status);
}

void onState(const char* last, const char* now, void* reference)
{
    std::lock_guard<std::mutex> held(Recorded::lock);
    EXPECT_EQ(reference, &Recorded::states);
    Recorded::states.emplace_back(last, now);
}

// Takes the place of the engine's scheduling hook, so a test sees which property a cycle schedules
// without an engine running.
int recordSchedule(const char* module, const char* property)
{
    std::lock_guard<std::mutex> held(Recorded::lock);
    Recorded::scheduled.push_back(std::string(module) + "/" + property);
    return 0;
}

class Triggers : public globalstest::Globals {
protected:
    void SetUp() override
    {
        Globals::SetUp();
        savedEngine = vask::serverEngineHooks;
        vask::serverEngineHooks.scheduleProperty = recordSchedule;
        std::snprintf(gDeviceContext, sizeof gDeviceContext, "CTX");
    }
    void TearDown() override
    {
        // Tests point the list at an item on their own stack, which is gone by now, so it is reset
        // before the base class cleans up.
        ExportList = nullptr;
        vask::serverEngineHooks = savedEngine;
        Globals::TearDown();
    }

    // Takes the lock itself, and the mutex is not recursive: never call it with the lock held.
    int cyclesSeen(int cycle)
    {
        std::lock_guard<std::mutex> held(Recorded::lock);
        int n = 0;
        for (const auto& [number, status] : Recorded::cycles)
            n += number == cycle;
        return n;
    }

    vask::ServerEngineHooks savedEngine{};
};

TEST_F(Triggers, KeysNeedThreePartsAndAServerOtherThanThisProcess)
{
    // Only two parts, context and server, so the key is refused with 57 before any export is set
    // up.
    EXPECT_EQ(assertTriggerKeyExists("machine cycler", "/CTX/CYC"), 57);
    // The braces zero the item, since the copies below bring no terminator with them.
    ExportListItem cycler{};
    std::memcpy(cycler.context, "CTX", 3);
    std::memcpy(cycler.exportName, "CYCLER", 6);
    ExportList = &cycler;
    EXPECT_EQ(assertTriggerKeyExists("machine cycler", "/CTX/CYCLER/CycleNumber"), 49);
    EXPECT_NE(logText("fec.log").find("this server is the machine cycler for context CTX : do not listen !"),
              std::string::npos);
}

TEST_F(Triggers, ACyclerWithoutTheKeyIsNoCycler)
{
    // The property query now answers with no names and status 86, which both calls below turn into
    // 8.
    fec.set(globalstest::names("PROPERTIES", {}, 86));
    start(false);
    ASSERT_EQ(RegisterCycleTriggerFunction(onCycle, nullptr, nullptr, &Recorded::cycles), 0);
    EXPECT_EQ(assertTriggerKeyExists("machine cycler", "/CTX/CYCLER/CycleNumber"), 8);
    EXPECT_EQ(SystemStartCycleTrigger(), 8);
    EXPECT_NE(logText("fec.log").find("no machine cycler exists for context CTX"), std::string::npos);
    // Cycle number 0 stands for the failed start. The count is 1 after both calls, so the two
    // failures together ran the function once.
    EXPECT_EQ(cyclesSeen(0), 1);  // the trigger functions hear of the failure
    EXPECT_EQ(nglobals, 0);
}

TEST_F(Triggers, EachCycleNumberRunsTheTriggersOnceAndStampsAfterTheDelay)
{
    start(false);
    ASSERT_EQ(RegisterCycleTriggerFunction(onCycle, "TSTEQM", "PROP", &Recorded::cycles), 0);
    // The same function and reference are already registered; leaving out the module and property
    // does not make it a new registration.
    EXPECT_EQ(RegisterCycleTriggerFunction(onCycle, nullptr, nullptr, &Recorded::cycles), 135);
    SetSystemStampOffset(1000);
    SetSystemStampDelay(50);
    const std::uint32_t t = now();
    pump(packet({int32Item("/CTX/CycleNumber", {100}, t)}));
    ASSERT_EQ(SystemStartCycleTrigger(), 0);
    ASSERT_TRUE(linktest::waitFor([&] { return cyclesSeen(100) > 0; }));
    // From here only the packets delivered by hand arrive, so the counts and the stamp can be
    // checked step by step.
    stopPump();
    EXPECT_EQ(cyclesSeen(100), 1);  // sent over and over, run once

    deliver(packet({int32Item("/CTX/CycleNumber", {101}, t + 1)}));
    // A newer time stamp with the same number: the cycle number decides whether the triggers run.
    deliver(packet({int32Item("/CTX/CycleNumber", {101}, t + 2)}));
    EXPECT_EQ(cyclesSeen(101), 1);
    // Cycle 101 plus the offset of 1000. This value is set at once, while gSystemDataStamp follows
    // only when applied after the 50 ms delay.
    EXPECT_EQ(gSystemDataStampRb, 1101);
    applyDelayedSystemDataStamp();
    EXPECT_NE(gSystemDataStamp.load(), 1101);  // within the delay
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    applyDelayedSystemDataStamp();
    EXPECT_EQ(gSystemDataStamp.load(), 1101);
    {
        // The inner block releases the lock before the next delivery, whose callback would need
        // it.
        std::lock_guard<std::mutex> held(Recorded::lock);
        ASSERT_FALSE(Recorded::scheduled.empty());
        EXPECT_EQ(Recorded::scheduled.back(), "TSTEQM/PROP");
    }

    // Another sender's cycle numbers are not the cycler's.
    deliver(packet({int32Item("/CTX/CycleNumber", {102}, t + 3)}), "127.0.0.2");
    EXPECT_EQ(cyclesSeen(102), 0);
    // Function and reference together identify the registration; the second call finds none left
    // and gives 12.
    EXPECT_EQ(UnregisterCycleTriggerFunction(onCycle, &Recorded::cycles), 0);
    EXPECT_EQ(UnregisterCycleTriggerFunction(onCycle, &Recorded::cycles), 12);
}

TEST_F(Triggers, SixFailedStatesInARowMakeTheStateUnavailable)
{
    start(false);
    ExportListItem module{};
    std::memcpy(module.context, "CTX", 3);
    // The callback is registered by this local name, and the item's context leads to the key
    // "/CTX/DeclaredState"; an unlisted name gives 86.
    std::memcpy(module.localName, "STAEQM", 6);
    ExportList = &module;
    const std::uint32_t t = now();
    pump(packet({name64Item("/CTX/DeclaredState", "", t)}));
    ASSERT_EQ(RegisterStateChangeCallback(onState, "STAEQM", nullptr, &Recorded::states), 0);
    // Stopped so that no pumped value can come between the failures, which must follow one
    // another.
    stopPump();
    EXPECT_EQ(RegisterStateChangeCallback(onState, "NOSUCH", nullptr, nullptr), 86);

    for (std::uint32_t i = 1; i <= 6; ++i) {
        globalstest::Item failed = name64Item("/CTX/DeclaredState", "", t + i);
        failed.status = 45;
        deliver(packet({failed}));
        // Held only to the end of this pass, so the next delivery can record. The first five
        // failures leave the list empty; the sixth adds one entry.
        std::lock_guard<std::mutex> held(Recorded::lock);
        EXPECT_EQ(Recorded::states.size(), i < 6 ? 0u : 1u) << "after failure " << i;
    }
    std::lock_guard<std::mutex> held(Recorded::lock);
    ASSERT_EQ(Recorded::states.size(), 1u);
    EXPECT_EQ(Recorded::states[0].first, "");
    EXPECT_EQ(Recorded::states[0].second, "unavailable");
    // The last state is the empty string, hence the two spaces after "from".
    EXPECT_NE(logText("fec.log").find("detected state change from  to unavailable"), std::string::npos);
}

} // namespace
