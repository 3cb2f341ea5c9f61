// Time synchronisation on the clock seam: each "SYSTIME" value comes one second after the
// last, a fixed amount ahead of the corrected local clock.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "runtime_fixture.h"
#include "vask/client_time_sync.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_time.h"
#include "vask/ttycmd.h"

namespace {

// Runs the synchronisation callback directly on a fake clock. The offset is a global, so it is
// zeroed before and after each test, and debug output goes to a temporary file that the tests read
// back.
class TimeSync : public RuntimeDir {
protected:
    void SetUp() override
    {
        RuntimeDir::SetUp();
        ASSERT_EQ(InitSystemMutexSet(), 0);
        gIsRunningAsServer = -1;  // the log lines go to "fec.log"
        wall = 1.7e9;
        vasktest::FakeClock::set(wall);
        gDataTimeStampOffset = 0.0;
        dbgfp = std::tmpfile();
        ASSERT_NE(dbgfp, nullptr);
    }
    void TearDown() override
    {
        std::fclose(dbgfp);
        dbgfp = nullptr;
        gDataTimeStampOffset = 0.0;
        RuntimeDir::TearDown();
    }

    // One value, `ahead` seconds ahead of the corrected clock, a second after the last.
    void sample(double ahead)
    {
        wall += 1.0;
        vasktest::FakeClock::set(wall);
        // Stamped after the clock has moved, so even an unchanged `ahead` gives a new value; a
        // repeated one would not count as a sample.
        gSyncTimestamp = makeDataTimeStamp() + ahead;
        cbGlobalSynchronization(0, 0);
    }

    std::string debugText() const
    {
        std::string text;
        // A stream must be repositioned between writing and reading; rewinding also clears
        // end-of-file, so a second call reads the whole text again.
        std::rewind(dbgfp);
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, dbgfp) != nullptr)
            text += buffer;
        return text;
    }

    double wall = 0;
};

TEST_F(TimeSync, FiveValuesNeverMoveTheOffsetTheSixthCorrectsIt)
{
    for (int i = 0; i < 5; ++i) {
        sample(0.3);
        EXPECT_EQ(gDataTimeStampOffset, 0.0) << "after value " << i + 1;
    }
    sample(0.3);
    // Near 1.7e9 a double moves in steps of about 2.4e-7, so 0.3 does not come back exactly.
    EXPECT_NEAR(gDataTimeStampOffset, 0.3, 1e-6);
}

TEST_F(TimeSync, TheSameValueTwiceCountsOnce)
{
    for (int i = 0; i < 5; ++i)
        sample(0.3);
    cbGlobalSynchronization(0, 0);  // the fifth again: no sixth sample
    EXPECT_EQ(gDataTimeStampOffset, 0.0);
}

TEST_F(TimeSync, MoreThanHalfTheToleranceAfterNoCorrectionIsApplied)
{
    for (int i = 0; i < 6; ++i)
        sample(0.07);
    EXPECT_NEAR(gDataTimeStampOffset, 0.07, 1e-6);
}

TEST_F(TimeSync, LessThanHalfTheToleranceIsNot)
{
    // Eight values are two more than a correction needs, so only their size can hold it back.
    for (int i = 0; i < 8; ++i)
        sample(0.04);
    EXPECT_EQ(gDataTimeStampOffset, 0.0);
}

TEST_F(TimeSync, ACorrectionBeyondAMonthIsRefused)
{
    // 40 * 86400 = 3456000, the 3.456e+06 of the message, against a limit of 30 * 86400 = 2592000.
    const double fortyDays = 40 * 86400.0;
    for (int i = 0; i < 6; ++i)
        sample(fortyDays);
    EXPECT_EQ(gDataTimeStampOffset, 0.0);
    EXPECT_NE(debugText().find("time correction 3.456e+06 would exceed 2.592e+06 seconds (1 months) -> ignored !"),
              std::string::npos)
        << debugText();
}

TEST_F(TimeSync, AFailedValueIsLoggedOnceAndTakesNoSample)
{
    for (int i = 0; i < 5; ++i)
        sample(0.3);
    // A new value, so that its status 45 and not a repeated stamp is what keeps it from counting.
    gSyncTimestamp = makeDataTimeStamp() + 5;
    cbGlobalSynchronization(0, 45);
    cbGlobalSynchronization(0, 45);
    EXPECT_EQ(gDataTimeStampOffset, 0.0);
    const std::string log = logText("fec.log");
    std::size_t count = 0;
    for (std::size_t at = log.find("global synchronization : "); at != std::string::npos;
         at = log.find("global synchronization : ", at + 1))
        ++count;
    EXPECT_EQ(count, 2u) << log;  // success once, then the failure once
    // The sixth good value corrects at once: the failures neither counted as samples nor discarded
    // the five before them.
    sample(0.3);
    EXPECT_NEAR(gDataTimeStampOffset, 0.3, 1e-6);
}

} // namespace
