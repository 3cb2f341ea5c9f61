/*
 * Checks how globals are registered, updated and refused. The first accepted call for a name adds
 * an entry to gcastTbl and returns its index; a later call for that name updates the entry and
 * runs a broadcast pass at once. Refusals are negative codes and leave the table alone.
 * ServerInitialized and canSendGlobals are process-wide switches that the tests set before the
 * calls they affect. The last test registers from one thread while another keeps changing the
 * system stamp.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "srvdbase_test_support.h"
#include "vask/clnip.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_globals.h"
#include "vask/srveng_gcast.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_system.h"

namespace {

void noteSent(int, int) {}

// The result points into the vector, which must outlive it and must not reallocate while it is in
// use.
DTYPE doubles(std::vector<double>& values)
{
    return DTYPE{static_cast<std::uint32_t>(values.size()), 512, 0, 0, 0, 0, "", values.data()};
}

// One process per test: the table of globals lives for the process.
class GlobalsRegistration : public ServerRegistry {
protected:
    void SetUp() override
    {
        ServerRegistry::SetUp();
        // This context completes a bare keyword, so "KEY" is registered as "/CTX/KEY".
        std::strcpy(gDeviceContext, "CTX");
        MaxPollingRate = 1000;
        gSystemCycleDeadband = 10;
    }
};

TEST_F(GlobalsRegistration, RegistrationWaitsForTheEngineAndUpdatesSendAtOnce)
{
    std::vector<double> values(10, 1.5);
    DTYPE data = doubles(values);
    ServerInitialized = 0;
    EXPECT_EQ(sendNetGlobalEx(nullptr, "KEY", &data, noteSent, 5, 20, 0), -29);
    ServerInitialized = -1;
    EXPECT_EQ(sendNetGlobalEx(nullptr, nullptr, &data, noteSent, 5, 20, 0), -20);
    canSendGlobals = 0;
    EXPECT_EQ(sendNetGlobalEx(nullptr, "KEY", &data, noteSent, 5, 20, 0), -12);
    EXPECT_TRUE(logged("sending globals not enabled !"));
    canSendGlobals = -1;
    EXPECT_EQ(ngcasts, 0);

    // Counts broadcast passes: registering must not add one, while the update further down adds
    // exactly one.
    const int passes = gcastPasses.load();
    const int index = sendNetGlobalEx(nullptr, "KEY", &data, noteSent, 5, 20, 0);
    ASSERT_EQ(index, 0);
    ASSERT_EQ(ngcasts, 1);
    const GCastTableEntry* g = gcastTbl[0];
    EXPECT_STREQ(g->name, "/CTX/KEY");
    // The intervals 5 and 20 are read as seconds and stored in milliseconds.
    EXPECT_EQ(g->minimumInterval, 5000);
    EXPECT_EQ(g->maximumInterval, 20000);
    EXPECT_EQ(g->registeredCount, 10);
    // The entry keeps the caller's pointer, so the values have to stay alive as long as the global
    // does.
    EXPECT_EQ(g->data, values.data());
    EXPECT_TRUE(logged("GLOBAL /CTX/KEY (80 bytes) : registered"));
    EXPECT_EQ(gcastPasses.load(), passes);

    // An update may send fewer elements than were registered, here 4 of 10.
    data.elemCount = 4;
    data.dataStamp = 7;
    EXPECT_EQ(sendNetGlobal("/CTX/KEY", &data, noteSent, 5, 20, 0), 0);
    EXPECT_EQ(gcastPasses.load(), passes + 1);
    EXPECT_EQ(g->count, 4);
    EXPECT_EQ(g->dataStamp, 7);
    EXPECT_GT(g->lastSendTime, 0);  // the broadcast pass sent it

    // Eleven elements exceed the ten registered, and floats differ from the registered doubles.
    // Both updates are refused without a pass and leave the count at 4.
    std::vector<double> more(11, 0.0);
    DTYPE tooMany = doubles(more);
    EXPECT_EQ(sendNetGlobal("/CTX/KEY", &tooMany, noteSent, 5, 20, 0), -23);
    float single[10] = {};
    DTYPE floats{10, 517, 0, 0, 0, 0, "", single};
    EXPECT_EQ(sendNetGlobal("/CTX/KEY", &floats, noteSent, 5, 20, 0), -2);
    EXPECT_EQ(gcastPasses.load(), passes + 1);
    EXPECT_EQ(g->count, 4);

    EXPECT_EQ(AssignDataStampsToGlobal("/CTX/KEY", 3, 4), 0);
    EXPECT_EQ(g->systemStamp, 4);
    // Names are compared with regard to case, so "key" is not found.
    EXPECT_EQ(AssignDataStampsToGlobal("/CTX/key", 3, 4), 57);
}

TEST_F(GlobalsRegistration, GlobalsOf65536BytesOrMoreAreRefused)
{
    ServerInitialized = -1;
    std::vector<double> values(8192, 0.0);  // 65536 bytes
    DTYPE data = doubles(values);
    EXPECT_EQ(sendNetGlobal("/CTX/BIG", &data, nullptr, 100, 1000, 0), -23);
    EXPECT_EQ(ngcasts, 0);
    // One element less gives 65528 bytes, just below the limit.
    data.elemCount = 8191;
    EXPECT_EQ(sendNetGlobal("/CTX/BIG", &data, nullptr, 100, 1000, 0), 0);
}

TEST_F(GlobalsRegistration, AShortMinimumIntervalSpeedsUpPollingAndTheCycle)
{
    ServerInitialized = -1;
    std::vector<double> values(1, 0.0);
    DTYPE data = doubles(values);
    // A minimum of 500 is taken as milliseconds and lowers the polling rate from 1000 to 500; the
    // deadband of 10 is already short enough to stay.
    ASSERT_EQ(sendNetGlobal("/CTX/FAST", &data, nullptr, 500, 1000, 0), 0);
    EXPECT_EQ(MaxPollingRate, 500);
    EXPECT_EQ(gSystemCycleDeadband, 10);
    EXPECT_TRUE(logged("adjust maximum polling interval to 500 msec"));
    // 5 is taken as seconds: no change.
    ASSERT_EQ(sendNetGlobal("/CTX/SLOW", &data, nullptr, 5, 10, 0), 1);
    EXPECT_EQ(MaxPollingRate, 500);
}

// A module's thread registers globals while the server cycle sets the system stamp in force:
// each global takes one of the stamps set.
TEST_F(GlobalsRegistration, AGlobalTakesTheSystemStampInForceWhileTheCycleSetsIt)
{
    constexpr int globals = 20, stamps = 2000;
    std::vector<double> values(1, 2.5);
    DTYPE data = doubles(values);
    ServerInitialized = -1;
    canSendGlobals = -1;
    std::atomic<bool> started{false};
    std::thread cycle([&] {
        for (int stamp = 1; stamp <= stamps; ++stamp) {
            SetSystemDataStamp(stamp);
            started = true;
        }
    });
    // Waiting for the first stamp makes 1 a firm lower bound for the checks below.
    while (!started)
        std::this_thread::yield();
    for (int i = 0; i < globals; ++i)
        EXPECT_EQ(sendNetGlobalEx(nullptr, ("KEY" + std::to_string(i)).c_str(), &data, noteSent, 5, 20, 0), i);
    cycle.join();
    ASSERT_EQ(ngcasts, globals);
    for (int i = 0; i < globals; ++i) {
        // Which stamp a global gets depends on timing, so only the range can be checked.
        EXPECT_GE(gcastTbl[i]->systemStamp, 1) << i;
        EXPECT_LE(gcastTbl[i]->systemStamp, stamps) << i;
    }
}

} // namespace
