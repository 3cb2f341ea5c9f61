// A synchronous caller released while the releasing thread holds the link-callback mutex is
// woken only once that thread lets the mutex go: its first step would be to take it. What a
// callback leaves to the end of its thread's callbacks (a client stop's table) waits for the
// outermost hold, also across a synchronous call's wait inside the callback.
#include <gtest/gtest.h>

#include "client/client_cb_lock.h"
#include "vask/syslib_mutex.h"

namespace {

class CallerRelease : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(InitSystemMutexSet(), 0);
        ASSERT_EQ(initNotifierSemaphore(), 0);
        while (WaitForSemaphore(hNotificationSemaphore, 0) == 0) {
        }
    }

    // The wake-ups posted so far, taken.
    static int wakeUps()
    {
        int n = 0;
        while (WaitForSemaphore(hNotificationSemaphore, 0) == 0)
            ++n;
        return n;
    }
};

TEST_F(CallerRelease, WithoutTheMutexTheCallerIsWokenAtOnce)
{
    releaseSyncCaller();
    releaseSyncCaller();
    EXPECT_EQ(wakeUps(), 2);
}

TEST_F(CallerRelease, WakeUpsWaitForTheOutermostHoldToEnd)
{
    {
        const LinkCallbackHold outer(-1);
        ASSERT_TRUE(outer.held());
        {
            const LinkCallbackHold inner(-1);
            releaseSyncCaller();
            releaseSyncCaller();
        }
        EXPECT_EQ(wakeUps(), 0);
    }
    EXPECT_EQ(wakeUps(), 2);
}

TEST_F(CallerRelease, GivingTheMutexUpForAWaitWakesTheCallersFirst)
{
    const LinkCallbackHold hold(-1);
    releaseSyncCaller();
    {
        const LinkCallbackRelease waiting;
        EXPECT_EQ(wakeUps(), 1);
        releaseSyncCaller();
        EXPECT_EQ(wakeUps(), 1);
    }
    releaseSyncCaller();
    EXPECT_EQ(wakeUps(), 0);
}

int actionsRun = 0;
void countAction()
{
    ++actionsRun;
}

TEST_F(CallerRelease, AnActionAfterTheCallbacksWaitsForTheOutermostHoldAlsoAcrossAWait)
{
    actionsRun = 0;
    afterLinkCallbacks(countAction);  // no callback in progress: at once
    EXPECT_EQ(actionsRun, 1);
    {
        const LinkCallbackHold walk(-1);
        {
            const LinkCallbackHold callback(-1);
            afterLinkCallbacks(countAction);
        }
        {
            // A synchronous call inside the callback gives the mutex up while it waits, and
            // a callback of another link runs meanwhile: the walk is still inside.
            const LinkCallbackRelease waiting;
            { const LinkCallbackHold another(-1); }
            EXPECT_EQ(actionsRun, 1);
        }
        EXPECT_EQ(actionsRun, 1);
    }
    EXPECT_EQ(actionsRun, 2);
}

} // namespace
