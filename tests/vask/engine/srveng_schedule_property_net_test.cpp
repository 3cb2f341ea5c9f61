// Run through ctest: every test needs a server process of its own (see runtime_fixture.h);
// ctest also gives the program a network namespace of its own (see netns-run.sh).
// Properties a module asks to be delivered now, outside their polling rate.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include "held_mutex.h"
#include "stall_watch.h"
#include "intake_fixture.h"
#include "vask/srveng_intake.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_properties.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_system.h"
#include "vask/syslib_time.h"

namespace {

std::multiset<std::string> called;  // "PROPERTY DEVICE" per call
int contractIdSeen = -2;

int moduleCall(const char* device, const char* property, DTYPE*, DTYPE*, short)
{
    called.insert(std::string(property) + " " + device);
    contractIdSeen = GetContractId("TSTEQM");
    return 0;
}

class ScheduleProperty : public Intake {
protected:
    void SetUp() override
    {
        Intake::SetUp();
        called.clear();
        intakeModuleCall = moduleCall;
        // Subscriptions of one second, each called once at its start.
        for (const char* device : {"DEV1", "DEV2"})
            for (const char* property : {"SETTING", "SINE"})
                ASSERT_EQ(send({part(property, device, 1, std::string(property) == "SINE" ? "DOUBLE" : "INT32", 3,
                                     1000)}),
                          0);
        double at = thisCycleTime;
        ASSERT_EQ(doScheduler(&at, 1000, 0, nullptr, nullptr), 0);
        called.clear();
    }
    void TearDown() override
    {
        SetSystemSchedulePropertyLazy(0);
        intakeModuleCall = nullptr;
        Intake::TearDown();
    }
};

TEST_F(ScheduleProperty, TheArgumentsAndTheModulesStateAreChecked)
{
    EXPECT_EQ(_SystemSchedulePropertyEx(nullptr, "SETTING", 0x230), 20);
    EXPECT_EQ(_SystemSchedulePropertyEx("TSTEQM", nullptr, 0x230), 20);
    EXPECT_EQ(_SystemScheduleProperty("NOSUCH", "SETTING"), 86);
    EXPECT_EQ(ResetMultiChannelProperty("NOSUCH", "SETTING"), 86);
    module->idle = 1;
    EXPECT_EQ(_SystemFireEvent("TSTEQM", "SETTING"), 163);
    module->idle = 0;
    module->initialized = 0;
    EXPECT_EQ(_SystemScheduleProperty("TSTEQM", "SETTING"), 152);
    module->initialized = -1;
    EXPECT_TRUE(called.empty());
}

TEST_F(ScheduleProperty, AListCallsEachPropertyAtOnceAndADeviceOnlyForThatDevice)
{
    ASSERT_EQ(_SystemScheduleProperty("TSTEQM", "SINE<DEV2>|SETTING,NOSUCH"), 0);
    EXPECT_EQ(called, (std::multiset<std::string>{"SINE DEV2", "SETTING DEV1", "SETTING DEV2"}));
    called.clear();
    ASSERT_EQ(_SystemFireEvent("TSTEQM", "SINE<*>"), 0);
    EXPECT_EQ(called, (std::multiset<std::string>{"SINE DEV1", "SINE DEV2"}));
}

TEST_F(ScheduleProperty, WithoutTheLazySwitchThePassIsTheSchedulerThreadsKind)
{
    // A module's call comes from outside the server cycle: the cycle's state is not its own.
    gServerCycleState = 5;
    vask::schedulerRecord = {};
    ASSERT_EQ(_SystemScheduleProperty("TSTEQM", "SETTING<DEV1>"), 0);
    EXPECT_EQ(called, (std::multiset<std::string>{"SETTING DEV1"}));
    EXPECT_EQ(vask::schedulerRecord.calls, 1);
    EXPECT_EQ(vask::schedulerRecord.mode, 2);
    EXPECT_EQ(gServerCycleState, 5);
}

TEST_F(ScheduleProperty, TheCalledModuleLearnsItsContractsId)
{
    contractIdSeen = -2;
    ASSERT_EQ(_SystemScheduleProperty("TSTEQM", "SETTING<DEV1>"), 0);
    ASSERT_EQ(called.size(), 1u);
    EXPECT_EQ(contractIdSeen, ContractList[0]->id);
    // Another thread serves no contract of the module.
    int elsewhere = -2;
    std::thread([&elsewhere] { elsewhere = GetContractId("TSTEQM"); }).join();
    EXPECT_EQ(elsewhere, -1);
    EXPECT_EQ(GetContractId("NOSUCH"), -1);
}

TEST_F(ScheduleProperty, LazyModeLeavesTheCallToTheSchedulerWhichDeliversTheCustomStatus)
{
    SetSystemSchedulePropertyLazy(1);
    ASSERT_EQ(_SystemSchedulePropertyEx("TSTEQM", "SETTING<DEV1>", 0x8000 | 171), 0);
    Contract* c = ContractList[0];
    EXPECT_EQ(c->lastReturnCode, 0);
    EXPECT_EQ(c->sigStatus, 171 | 0x1000);
    // Due at once on the next pass, within the same second; the status stands for the call.
    double at = thisCycleTime + 0.05;
    ASSERT_EQ(doScheduler(&at, 1000, 0, nullptr, nullptr), 0);
    EXPECT_EQ(c->lastReturnCode, 171);
    EXPECT_TRUE(called.empty());
    for (int i = 1; i < ncontracts; ++i)
        EXPECT_EQ(ContractList[i]->lastReturnCode, 0) << i;
}

// A module asks from its background task or a thread of its own while a pass holds the
// kernel mutex (and may wait for that very module): the call comes back at once, and the next
// pass marks what it asked for.
TEST_F(ScheduleProperty, WhileAPassHoldsTheKernelMutexTheScheduleWaitsForTheNextPass)
{
    SetSystemSchedulePropertyLazy(1);
    {
        HeldMutex pass(hSystemKernelMutex);
        ASSERT_TRUE(pass.isHeld());
        // A call that waits for the pass would never come back: the process ends at once.
        std::atomic<int> code{-1};
        std::thread module([&code] { code = _SystemSchedulePropertyEx("TSTEQM", "SETTING<DEV1>", 0x8000 | 171); });
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (code == -1) {
            if (std::chrono::steady_clock::now() >= until) {
                std::fprintf(stderr, "STALL: the schedule waited for the pass\n");
                std::_Exit(3);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        module.join();
        EXPECT_EQ(code, 0);
        for (int i = 0; i < ncontracts; ++i)
            EXPECT_EQ(ContractList[i]->sigStatus & 0x1000, 0) << i;
    }
    double at = thisCycleTime + 0.05;
    ASSERT_EQ(doScheduler(&at, 1000, 0, nullptr, nullptr), 0);
    for (int i = 0; i < ncontracts; ++i) {
        const Contract* c = ContractList[i];
        const bool asked = std::string(c->header.property) == "SETTING" && std::string(c->header.device) == "DEV1";
        EXPECT_EQ(c->lastReturnCode, asked ? 171 : 0) << c->header.property << " " << c->header.device;
    }
    EXPECT_TRUE(called.empty());
}

TEST_F(ScheduleProperty, AChannelArrayResetIsLoggedAndDeliveredAtOnce)
{
    const std::int64_t before = vask::wallNow().tv_sec;
    ASSERT_EQ(ResetMultiChannelProperty("TSTEQM", "SINE"), 0);
    // The reset floor is stamped on the property's records, on no other's.
    const PropertyListStruct* sine = GetPropertyListStruct("TSTEQM", "SINE", "*");
    ASSERT_NE(sine, nullptr);
    EXPECT_GE(sine->resetTime, before);
    EXPECT_LE(sine->resetTime, static_cast<std::int64_t>(vask::wallNow().tv_sec));
    EXPECT_EQ(GetPropertyListStruct("TSTEQM", "SETTING", "*")->resetTime, 0);
    for (int i = 0; i < ncontracts; ++i) {
        const bool sine = std::string(ContractList[i]->header.property) == "SINE";
        EXPECT_EQ(ContractList[i]->lastReturnCode, sine ? 171 : 0) << ContractList[i]->header.property;
    }
    EXPECT_NE(logText("fec.log").find("set mca property reset valid floor for TSTEQM SINE"), std::string::npos);
}

// A link callback (its reception holds the link callbacks' mutex) schedules a property of one
// module while another module's background task holds its data protection for its run and reads
// another server synchronously, which waits for that mutex. The schedule's own pass calls the
// module that asked, not the other one: a call of the other module would wait for its
// protection, whose holder waits for the callback's end, and neither would end.
TEST_F(ScheduleProperty, AScheduleFromALinkCallbackWaitsForNoOtherModulesDataProtection)
{
    ASSERT_EQ(RegisterEquipmentModule("OTHSRV", "OTHEQM", 1, moduleCall, nullptr, nullptr, 1000, nullptr), 0);
    ASSERT_EQ(RegisterDeviceName("OTHEQM", "DEV0", 0), 0);
    ASSERT_GE(RegisterProperty("OTHEQM", "VALUE", 1, ftoi("INT32"), 3, "a value"), 0);
    getExportListItem("OTHEQM")->initialized = -1;
    auto value = part("VALUE", "DEV0", 1, "INT32", 3, 1000);
    value.sub.eqm = "OTHEQM";
    ASSERT_EQ(send({value}), 0);
    double at = thisCycleTime;
    ASSERT_EQ(doScheduler(&at, 1000, 0, nullptr, nullptr), 0);
    // The modules' data protection, as their start makes it.
    for (ExportListItem* item : {module, getExportListItem("OTHEQM")}) {
        if (item->dataProtectionMutex == nullptr) {
            ASSERT_EQ(eqmInitMutexSet(item), 0);
        }
    }
    const int savedProtection = gSystemUseDataProtection;
    gSystemUseDataProtection = -1;
    // TSTEQM's subscriptions are due again by the clock the schedule's pass takes.
    thisCycleTime += 5;
    called.clear();

    std::atomic<bool> inCallback{false}, taskHolds{false}, scheduled{false}, taskDone{false};
    std::thread reception([&] {
        ASSERT_EQ(WaitForMutex(hLinkCbMutex, -1), 0);
        inCallback = true;
        while (!taskHolds)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The task waits for the callbacks' mutex by now.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(_SystemScheduleProperty("OTHEQM", "VALUE"), 0);
        scheduled = true;
        ReleaseSystemMutex(hLinkCbMutex);
    });
    std::thread task([&] {
        while (!inCallback)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(WaitForMutex(module->dataProtectionMutex, -1), 0);
        taskHolds = true;
        if (WaitForMutex(hLinkCbMutex, -1) == 0)
            ReleaseSystemMutex(hLinkCbMutex);
        ReleaseSystemMutex(module->dataProtectionMutex);
        taskDone = true;
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(scheduled && taskDone) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!(scheduled && taskDone))
        vasktest::reportStall("the link callback's schedule beside the other module's background task", 10000);
    reception.join();
    task.join();
    gSystemUseDataProtection = savedProtection;
    EXPECT_EQ(called.count("VALUE DEV0"), 1u);
}

} // namespace
