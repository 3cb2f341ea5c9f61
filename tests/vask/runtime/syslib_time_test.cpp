/*
 * Checks how time stamps, held as seconds since 1970 in a double, are turned into text, parsed,
 * built from parts and split into a timeval, and how sleeps and elapsed times are counted. The
 * RuntimeDir tests mostly set FakeClock, so their results are exact; the SystemClock tests compare
 * fixed values or wait in real time and check bounds. gDataTimeStampOffset, the data stamp and the
 * zone settings are shared state, so the tests that change the offset or the stamp set it back to
 * 0.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>

#include "runtime_fixture.h"
#include "vask/syslib_time.h"

namespace {

using vasktest::FakeClock;

constexpr double christmasEve = 1703441109.25;  // 24.12.23 18:05:09.250 UTC

TEST_F(RuntimeDir, StampTextsInBothForms)
{
    EXPECT_STREQ(GetDataTimeString(0, christmasEve), "24.12.23 18:05:09.250 UTC");
    EXPECT_STREQ(GetDataTimeString(1, christmasEve), "Sun Dec 24 18:05:09.250 UTC 2023");
    // Milliseconds as the stamp carries them, not one less from the binary fraction.
    EXPECT_STREQ(GetDataTimeString(0, 1703441109.042), "24.12.23 18:05:09.042 UTC");
    // Rounds to the nearest millisecond with a carry: 9.9999999 s becomes 10.000, not 9.1000 or
    // 9.999.
    EXPECT_STREQ(GetDataTimeString(0, 1703441109.9999999), "24.12.23 18:05:10.000 UTC");
    EXPECT_STREQ(GetDataTimeString(0, 0.5), "01.01.70 00:00:00.500 UTC");
    // A stamp from a peer that names no time.
    EXPECT_STREQ(GetDataTimeString(0, std::nan("")), "invalid time");
    EXPECT_STREQ(GetDataTimeString(1, 1e300), "invalid time");
}

TEST_F(RuntimeDir, ZoneNamesFollowDaylightSaving)
{
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    // Cleared so that the names can come just from the plain pair set below.
    unsetenv("VASK_STD_TIME_STR");
    unsetenv("VASK_DST_TIME_STR");
    setenv("STD_TIME_STR", "MET", 1);
    setenv("DST_TIME_STR", "MES", 1);
    fixLocalTimeSettings();
    EXPECT_STREQ(GetDataTimeString(0, christmasEve), "24.12.23 19:05:09.250 MET");
    // 1688140800 is 16:00 UTC, two hours behind Berlin in summer. With equal names the hour stays
    // 18:00; the zone name and findDaylight are what change.
    EXPECT_STREQ(GetDataTimeString(0, 1688140800.0), "30.06.23 18:00:00.000 MES");  // summer
    EXPECT_EQ(findDaylight(1688140800), 1);
    // Equal names switch daylight saving off.
    setenv("DST_TIME_STR", "MET", 1);
    fixLocalTimeSettings();
    EXPECT_STREQ(GetDataTimeString(0, 1688140800.0), "30.06.23 18:00:00.000 MET");
    EXPECT_EQ(findDaylight(1688140800), 0);
}

TEST_F(RuntimeDir, StampsFromText)
{
    FakeClock::set(christmasEve + 0.5);
    gDataTimeStampOffset = 2.0;
    // The clock stands at 1703441109.75 with an offset of 2. "now" gives 1703441111.75, while
    // unreadable text falls back to the clock's whole seconds without the offset. Blank text gives
    // 0. "1.0.70" lands on 1 December 1970, 334 days of 86400 s.
    const struct {
        const char* text;
        double stamp;
    } cases[] = {
        {"24.12.23_18:05:09.250", christmasEve},
        {" 24.12.23 18:05:09.250 ", christmasEve},
        {"24.12.2023_18:05", 1703441100.0},
        {"24.12", 1703376000.0},            // this year, midnight
        {"1.1.70", 0.0},
        {"1.0.70", 28857600.0},             // month 0 is December
        {"1234", 1703441109.0},             // four characters are no number: now in seconds
        {"nonsense", 1703441109.0},
        {"", 0.0},
        {"   ", 0.0},
        {"now", christmasEve + 0.5 + 2.0},  // with the offset
        {"1700000000.5", 1700000000.5},
        {"12345", 12345.0},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(GetTimeStampFromString(c.text), c.stamp) << '"' << c.text << '"';
    EXPECT_DOUBLE_EQ(GetTimeStampFromString(nullptr), 0.0);
    gDataTimeStampOffset = 0.0;
}

TEST_F(RuntimeDir, StampsFromTheClockAndParts)
{
    FakeClock::set(christmasEve);
    gDataTimeStampOffset = 0.5;
    EXPECT_DOUBLE_EQ(makeDataTimeStamp(), christmasEve + 0.5);
    EXPECT_DOUBLE_EQ(MakeDataTimeStamp(), christmasEve + 0.5);
    gDataTimeStampOffset = 0.0;
    // Seconds, microseconds and offset are added: 100 + 0.25 + 0.5. The variant below takes
    // milliseconds, so 250 is again a quarter of a second.
    EXPECT_DOUBLE_EQ(PutDataTimeStampU(100, 250000, 0.5), 100.75);
    EXPECT_DOUBLE_EQ(PutDataTimeStamp(100, 250, 0), 100.25);

    // Eight characters and the terminator; unlike GetDataTimeString, the date puts the month
    // first.
    char date[9];
    char clock[9];
    EXPECT_STREQ(_strdate(date), "12/24/23");
    EXPECT_STREQ(_strtime(clock), "18:05:09");
}

TEST_F(RuntimeDir, TimevalOfTheDataStampPerThread)
{
    SetDataTimeStamp(1000.4567);
    EXPECT_DOUBLE_EQ(GetDataTimeStamp(), 1000.4567);
    EXPECT_DOUBLE_EQ(gServerDataTimeStamp, 1000.4567);
    const timeval* mine = GetDataTimeStampAsTimeval();
    EXPECT_EQ(mine->tv_sec, 1000);
    // Cut to whole milliseconds, not rounded: 456.7 ms becomes 456000 us.
    EXPECT_EQ(mine->tv_usec, 456000);
    const timeval* theirs = nullptr;
    std::thread other([&] { theirs = GetDataTimeStampAsTimeval(); });
    other.join();
    // Compares addresses alone. The other thread has ended, so its timeval must not be read
    // through theirs.
    EXPECT_NE(mine, theirs);
    SetDataTimeStamp(1e300);
    EXPECT_EQ(GetDataTimeStampAsTimeval()->tv_sec, 0);
    SetDataTimeStamp(0);
}

TEST_F(RuntimeDir, SleepsGoThroughTheClock)
{
    FakeClock::set(christmasEve);
    EXPECT_EQ(millisleep(-5), 0);
    EXPECT_EQ(microsleep(0), 0);
    // Zero and negative sleeps leave the clock where it was. The next two move it by 1500 ms and
    // 700 us, 1.5007 s together.
    EXPECT_EQ(FakeClock::nanoseconds, 1703441109250000000LL);
    EXPECT_EQ(millisleep(1500), 0);
    EXPECT_EQ(microsleep(700), 700);
    EXPECT_DOUBLE_EQ(makeDataTimeStamp(), christmasEve + 1.5007);
    EXPECT_EQ(getClockTickMilliseconds(), 10);
}

TEST(SystemClock, ElapsedMillisecondsCountOnlyWholeMillisecondsPassed)
{
    // Across a second boundary the nanosecond difference is negative: half a millisecond is 0.
    EXPECT_EQ(vask::elapsedMilliseconds({1, 999500000L}, {2, 0}), 0);
    EXPECT_EQ(vask::elapsedMilliseconds({1, 900000000L}, {2, 400000000L}), 500);
    EXPECT_EQ(vask::elapsedMilliseconds({1, 0}, {1, 999999999L}), 999);
}

TEST(SystemClock, BusyWaitsAndTimedWaitsPass)
{
    const timespec start = vask::monotonicNow();
    EXPECT_GE(microsleep(20), 20);
    // The busy wait counts on the time of day: measured on that clock too (the two clocks may
    // run at slightly different rates while the time of day is being adjusted).
    const timespec busyStart = vask::wallNow();
    hardDelay(15);
    EXPECT_GE(vask::elapsedMilliseconds(busyStart, vask::wallNow()), 15);
    const timespec deadline = vask::monotonicDeadline(1500);
    EXPECT_GE(vask::elapsedMilliseconds(start, deadline), 1500);
    // Adding 1500 ms puts 500000000 ns on top of the current fraction, which may pass a full
    // second and must then carry into tv_sec.
    EXPECT_LT(deadline.tv_nsec, 1000000000L);
}

} // namespace
