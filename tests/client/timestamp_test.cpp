/*
 * Checks that a timestamp behaves as a signed count of nanoseconds and that conversions to coarser
 * units drop the remainder towards zero. Values are built from seconds, raw nanoseconds or the
 * clock and read back as seconds, split parts or text. The tests share no state and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "kavro/EventId.h"
#include "kavro/Timestamp.h"

using kavro::Timestamp;

namespace {

TEST(Timestamp, SecondsConstructorAndTruncation)
{
    EXPECT_EQ(Timestamp(1).nanoseconds_since_epoch(), 1000000000);
    EXPECT_EQ(Timestamp(-3).nanoseconds_since_epoch(), -3000000000);

    // Negative values tell truncation from flooring: -1999999999 ns must give -1, where flooring
    // would give -2, and -999999999 gives 0.
    const struct { int64_t ns; std::time_t seconds; } cases[] = {
        {1999999999, 1}, {-1999999999, -1}, {0, 0}, {999999999, 0}, {-999999999, 0},
        {2000000000, 2}, {-2000000000, -2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Timestamp::from_nanoseconds(c.ns).to_time_t(), c.seconds) << c.ns;
}

TEST(Timestamp, SplitsIntoSecondsAndMicroseconds)
{
    // Both parts carry the sign: -2000001999 ns is -2 s and -1 us, and the last 999 ns are
    // dropped.
    const struct { int64_t ns; int64_t s; int32_t us; } cases[] = {
        {1500000, 0, 1500},
        {-1500000, 0, -1500},
        {2000001999, 2, 1},
        {-2000001999, -2, -1},
        {999, 0, 0},
        {-999, 0, 0},
        {1700000000123456789, 1700000000, 123456},
    };
    for (const auto& c : cases) {
        auto [s, us] = Timestamp::from_nanoseconds(c.ns).get_seconds_and_microseconds_since_epoch();
        EXPECT_EQ(s, c.s) << c.ns;
        EXPECT_EQ(us, c.us) << c.ns;
    }
}

TEST(Timestamp, StreamsNanosecondsOnly)
{
    std::ostringstream os;
    os << Timestamp(2);
    EXPECT_EQ(os.str(), "2000000000");
    os.str("");
    os << Timestamp::from_nanoseconds(-5);
    EXPECT_EQ(os.str(), "-5");
}

TEST(Timestamp, ArithmeticAndOrder)
{
    Timestamp a(10);
    Timestamp b = a + 1500;
    EXPECT_EQ(b - a, 1500);
    EXPECT_LT(a, b);
    EXPECT_EQ(b - 1500, a);
    EXPECT_NE(a, b);
}

TEST(Timestamp, NowIsNearTheSystemClock)
{
    // std::time may read a coarse clock that lags the precise one by a tick, so the bounds
    // come from the same clock as now().
    std::time_t before = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::time_t now = Timestamp::now().to_time_t();
    std::time_t after = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    // Truncation to seconds keeps the order of the three readings, so equality must be allowed:
    // they mostly fall within one second.
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
}

TEST(EventId, PrintsSigned)
{
    std::ostringstream os;
    os << kavro::EventId(-7) << ' ' << kavro::EventId(INT64_MAX);
    EXPECT_EQ(os.str(), "-7 9223372036854775807");
    EXPECT_EQ(sizeof(kavro::EventId), 8u);
}

} // namespace
