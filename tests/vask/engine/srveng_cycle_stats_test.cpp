// The server cycle's passes per second and busy share, over passes far shorter than a
// millisecond as a loaded server runs them.
#include <gtest/gtest.h>

#include "engine/srveng_cycle_stats.h"

namespace {

struct SecondOfPasses {
    const char* what;
    long long passUs;
    long long idleUs;
    int passesToClose;
    int busyPercent;
};

// Runs passes of one length from t = 5 s until the first second closes.
CycleWindowResult runUntilClosed(const SecondOfPasses& c, int* passesRun)
{
    CyclePassStatistics stats;
    long long now = 5000000;
    stats.begin(now);
    for (*passesRun = 1; *passesRun <= 10000000; ++*passesRun) {
        now += c.passUs;
        const CycleWindowResult r = stats.addPass(now, c.idleUs);
        if (r.closed)
            return r;
    }
    return {};
}

} // namespace

TEST(CycleStatistics, ASecondOfPassesGivesItsRateAndBusyShare)
{
    const SecondOfPasses cases[] = {
        {"short passes, three quarters waiting", 400, 300, 2500, 25},
        {"short passes, never waiting", 200, 0, 5000, 100},
        {"passes of 1.5 ms, a third waiting", 1500, 500, 667, 66},
        {"one pass longer than a second", 1500000, 500000, 1, 66},
        {"a wait measured longer than its pass", 300, 900, 3334, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int run = 0;
        const CycleWindowResult r = runUntilClosed(c, &run);
        ASSERT_TRUE(r.closed);
        EXPECT_EQ(run, c.passesToClose);
        EXPECT_EQ(r.passes, c.passesToClose);
        EXPECT_EQ(r.busyPercent, c.busyPercent);
    }
}

TEST(CycleStatistics, TheNextSecondStartsAfresh)
{
    CyclePassStatistics stats;
    long long now = 0;
    stats.begin(now);
    for (int k = 0; k < 1000; ++k)
        stats.addPass(now += 1000, 0);  // a busy second
    int passes = 0;
    CycleWindowResult r;
    while (!r.closed) {
        r = stats.addPass(now += 500, 450);
        ++passes;
    }
    EXPECT_EQ(passes, 2000);
    EXPECT_EQ(r.passes, 2000);
    EXPECT_EQ(r.busyPercent, 10);
}

TEST(CycleStatistics, AClockThatStepsBackAddsNoTime)
{
    CyclePassStatistics stats;
    stats.begin(10000000);
    EXPECT_FALSE(stats.addPass(2000000, 0).closed);  // stepped back 8 s
    EXPECT_FALSE(stats.addPass(2999999, 0).closed);
    const CycleWindowResult r = stats.addPass(3000000, 0);
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.passes, 3);
}
