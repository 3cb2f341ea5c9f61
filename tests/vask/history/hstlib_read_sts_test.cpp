// Points of a window read back from a record's short-term ring (rings preloaded by setSTSData
// or filled by the history cycle), in the caller's formats, and ring summaries.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "held_mutex.h"
#include "hstlib_module_fixture.h"
#include "vask/hstlib_read.h"
#include "vask/syslib_mutex.h"

namespace {

constexpr int DOUBLE = 512, FLOAT = 517, FLTINT = 526, DBLDBL = 552, STRING = 569;

struct Pair {
    double value;
    double time;
};
struct FloatPair {
    float value;
    std::int32_t time;
};

// Stamps are t0 plus whole seconds, and a ring filled from empty starts at slot 0, so in these
// tests the point at t0 + k lies in slot k until the ring wraps. The numbers in the expectations
// rest on that.
class RingRead : public hsttest::ModuleFixture<ServerRegistry> {
protected:
    void SetUp() override
    {
        ModuleFixture::SetUp();
        t0 = hsttest::dec13 + 12 * 3600;
    }

    // VOLTS of DEV0 with a ring of depth points preloaded with the values at t0 + k s.
    int preload(const std::vector<double>& values, int depth = 20)
    {
        const int at = record("VOLTS", DOUBLE, 1, 101, spec(depth));
        std::vector<Pair> pairs;
        for (std::size_t k = 0; k < values.size(); ++k)
            pairs.push_back({values[k], t0 + static_cast<double>(k)});
        // An EXPECT and not an ASSERT, because gtest's ASSERT macros return without a value and
        // cannot stand in a function that returns int. After a failed preload the test therefore
        // goes on.
        EXPECT_EQ(setSTSData("HSTEQM", "VOLTS", "DEV0", 0, pairs.data(), DBLDBL, static_cast<int>(pairs.size())),
                  static_cast<int>(pairs.size()));
        return at;
    }

    // The size of out is the capacity handed to the reader, so a test chooses by it between a list
    // of points (50) and a bare count (1). A caller that does not care about the result struct
    // gets a local one.
    int read(double start, double stop, std::vector<Pair>& out, int sample = 0, HistoryReadResult* result = nullptr)
    {
        HistoryQuery q{"HSTEQM", "VOLTS", "DEV0", 0, 0, sample, {}};
        HistoryReadResult own;
        return getSTSData(&q, out.data(), DBLDBL, "", static_cast<int>(out.size()),
                          HistoryWindow{start, stop, 0, 0, 0, 0, 0}, result != nullptr ? result : &own);
    }

    double t0 = 0;
};

TEST_F(RingRead, AWindowOlderThanTheRingYieldsTheRing)
{
    preload({1, 2, 3, 4, 5, 6});
    std::vector<Pair> out(50);
    HistoryReadResult last;
    // The window is cut to the ring's 20 s, which hold the six points.
    const int n = read(t0 - 100000, t0 + 10, out, 0, &last);
    ASSERT_EQ(n, 6);
    for (int k = 0; k < n; ++k) {
        EXPECT_EQ(out[k].value, k + 1.0);
        EXPECT_EQ(out[k].time, t0 + k);
    }
    // The result carries the stamp of the last point handed out, t0 + 5, and not the window's end
    // at t0 + 10.
    EXPECT_EQ(last.time, t0 + 5);
}

TEST_F(RingRead, OnePointOverAWindowIsTheNumberOfPoints)
{
    preload({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    // Room for a single pair turns the read into a count. Both ends of the window belong to it, so
    // t0 + 1 to t0 + 10 makes 10, and the count stands in the value and in the time of the pair.
    std::vector<Pair> out(1);
    EXPECT_EQ(read(t0 + 1, t0 + 10, out), 10);
    EXPECT_EQ(out[0].value, 10);
    EXPECT_EQ(out[0].time, 10);
}

TEST_F(RingRead, ARasterOfThreeTakesEveryThirdPointFromThreeAfterTheOldest)
{
    // Each value equals its slot number, so the values read back name the slots taken. The last
    // multiple of three up to head 19 is 18, which makes six points: 3, 6, 9, 12, 15, 18.
    preload({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19});
    std::vector<Pair> out(10);
    // head 19, the oldest slot 0: slots 3, 6, 9, ...
    const int n = read(t0, t0 + 19, out, 3);
    ASSERT_EQ(n, 6);
    for (int k = 0; k < n; ++k)
        EXPECT_EQ(out[k].value, 3.0 * (k + 1));
}

TEST_F(RingRead, ASnapshotGivesEveryElementOfTheFirstPointInTheWindow)
{
    const int at = record("POWER", DOUBLE, 3, 101, spec(10));
    ASSERT_EQ(at, 0);
    // setSTSData fills one element per call. The three calls use the same stamps, so that they
    // make up three points of three values and not nine points.
    for (int element = 0; element < 3; ++element) {
        const std::vector<Pair> pairs = {{10.0 + element, t0}, {20.0 + element, t0 + 1}, {30.0 + element, t0 + 2}};
        ASSERT_EQ(setSTSData("HSTEQM", "POWER", "DEV0", element, pairs.data(), DBLDBL, 3), 3);
    }
    HistoryQuery q{"HSTEQM", "POWER", "DEV0", 2, 0, 0, {}};
    double out[3] = {};
    // Plain DOUBLE asks for values without times, and the three places are filled with the
    // elements of one point. The return value counts points, hence 1 and not 3. The window of 5 ms
    // holds only the point at t0 + 1, whose values are 20, 21 and 22.
    EXPECT_EQ(getSTSData(&q, out, DOUBLE, "", 3, HistoryWindow{t0 + 1, t0 + 1.005, 0, 0, 0, 0, 0}, nullptr), 1);
    EXPECT_EQ(out[0], 20);
    EXPECT_EQ(out[1], 21);
    EXPECT_EQ(out[2], 22);
    // The query went in with a 2 and comes back with index 0, since a snapshot begins at the first
    // element.
    EXPECT_EQ(q.index, 0);
}

TEST_F(RingRead, AFloatRecordAsFltIntGivesValueAndWholeSeconds)
{
    ASSERT_EQ(record("AMPS", FLOAT, 1, 101, spec(10)), 0);
    const FloatPair pairs[] = {{1.5f, static_cast<std::int32_t>(t0)}, {2.5f, static_cast<std::int32_t>(t0) + 1},
                               {3.5f, static_cast<std::int32_t>(t0) + 2}};
    ASSERT_EQ(setSTSData("HSTEQM", "AMPS", "DEV0", 0, pairs, FLTINT, 3), 3);
    // A text pair, a double pair: not what a float record takes.
    const Pair doubles[] = {{1, t0}};
    // The refusal leaves the ring as it was: the read below still finds the three float points,
    // beginning with 1.5.
    EXPECT_EQ(setSTSData("HSTEQM", "AMPS", "DEV0", 0, doubles, DBLDBL, 1), -2);
    // The stamp is changed in the table itself because a FLTINT preload carries whole seconds
    // only. The third point now lies at t0 + 2.75 and must read back as t0 + 2, cut and not
    // rounded.
    hstTbl[0].timeStamps[2] += 0.75;  // a fraction the whole seconds leave out
    FloatPair out[10] = {};
    HistoryQuery q{"HSTEQM", "AMPS", "DEV0", 0, 0, 0, {}};
    ASSERT_EQ(getSTSData(&q, out, FLTINT, "", 10, HistoryWindow{t0, t0 + 5, 0, 0, 0, 0, 0}, nullptr), 3);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(out[k].value, 1.5f + k);
        EXPECT_EQ(out[k].time, static_cast<std::int32_t>(t0) + k);
    }
}

TEST_F(RingRead, ADeviceOfAMultiChannelRecordReadsItsElement)
{
    registerProperty("CHANNELS", DOUBLE, 2);
    const int at = record("CHANNELS", DOUBLE, 2, 101, spec(10), "#0");
    ASSERT_EQ(at, 0);
    for (int element = 0; element < 2; ++element) {
        const std::vector<Pair> pairs = {{100.0 + element, t0}, {200.0 + element, t0 + 1}, {300.0 + element, t0 + 2}};
        ASSERT_EQ(setSTSData("HSTEQM", "CHANNELS", "#0", element, pairs.data(), DBLDBL, 3), 3);
    }
    // The channel map is set by hand. It maps each position to itself, so DEV1 stands for element
    // 1.
    hstTbl[at].mcaDeviceIndex = static_cast<std::int16_t*>(std::calloc(2, sizeof(std::int16_t)));
    hstTbl[at].mcaDeviceIndex[0] = 0;
    hstTbl[at].mcaDeviceIndex[1] = 1;
    Pair out[10] = {};
    // No record bears the name DEV1: the read has to find the one stored under "#0" and pick the
    // element by the map. The query's index goes in as 0 and comes back as 1, and the values are
    // 101, 201 and 301, not 100, 200 and 300.
    HistoryQuery q{"HSTEQM", "CHANNELS", "DEV1", 0, 0, 0, {}};
    ASSERT_EQ(getSTSData(&q, out, DBLDBL, "", 10, HistoryWindow{t0, t0 + 5, 0, 0, 0, 0, 0}, nullptr), 3);
    EXPECT_EQ(q.index, 1);
    EXPECT_EQ(out[0].value, 101);
    EXPECT_EQ(out[2].value, 301);
}

TEST_F(RingRead, TheSummaryOfOneThreeTwo)
{
    // The newest value, 7, and the oldest, 9, must both stay out. Were either counted, the maximum
    // would not be 3.
    const int at = preload({9, 1, 3, 2, 7}, 10);
    // The summary takes the points before the newest of the last three seconds.
    setNow(t0 + 4 + 1);
    DSUMMARY s{};
    ASSERT_EQ(getRBSummary(at, &s, 3), 0);
    EXPECT_EQ(s.counts, 3);
    EXPECT_DOUBLE_EQ(s.average, 2);
    EXPECT_DOUBLE_EQ(s.maximum, 3);
    EXPECT_DOUBLE_EQ(s.minimum, 1);
    EXPECT_DOUBLE_EQ(s.deviation, 1.0 / 3);
    // The mean time is the newest stamp less half of the three seconds, t0 + 2.5, with the
    // fraction cut off by the integer type.
    EXPECT_EQ(s.timeAve, static_cast<std::int32_t>(t0 + 4 - 1.5));
    EXPECT_EQ(getSTSDataSummary("HSTEQM", "VOLTS", "DEV0", &s, 3), 0);
    EXPECT_EQ(getSTSDataSummary("HSTEQM", "NOSUCH", "DEV0", &s, 3), 12);
}

TEST_F(RingRead, APreloadWithATimeThatIsNoNumberIsRefusedWhole)
{
    // A ring of ones shows a stray point at once: a single 1000 among three points would lift the
    // average from 1 to 334.
    const int at = preload({1, 1, 1, 1, 1}, 10);
    const double bad[] = {std::nan(""), std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity()};
    for (const double t : bad) {
        SCOPED_TRACE(t);
        // The bad time sits among good ones: nothing of the preload may reach the ring.
        const Pair pairs[] = {{1000, t0 + 2}, {1000, t}, {1000, t0 + 4}};
        EXPECT_EQ(setSTSData("HSTEQM", "VOLTS", "DEV0", 0, pairs, DBLDBL, 3), -20);
        EXPECT_EQ(hstTbl[at].head, 4);
        setNow(t0 + 4 + 1);
        DSUMMARY s{};
        ASSERT_EQ(getSTSDataSummary("HSTEQM", "VOLTS", "DEV0", &s, 3), 0);
        EXPECT_EQ(s.counts, 3);
        EXPECT_DOUBLE_EQ(s.average, 1);
        EXPECT_DOUBLE_EQ(s.maximum, 1);
    }
}

TEST_F(RingRead, APreloadWaitsForTheTableMutex)
{
    ASSERT_EQ(record("VOLTS", DOUBLE, 1, 101, spec(10)), 0);
    // The start value is neither a count nor a code expected here, so it can only mean that the
    // call has not returned yet.
    std::atomic<int> stored{-100};
    {
        HeldMutex cycle(hHistoryTableMutex);
        ASSERT_TRUE(cycle.isHeld());
        std::thread preload([&] {
            const Pair pairs[] = {{1, t0}, {2, t0 + 1}};
            stored = setSTSData("HSTEQM", "VOLTS", "DEV0", 0, pairs, DBLDBL, 2);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(stored, -100);  // still waiting: the cycle stores under the same mutex
        // The release must come before the join, because the joined thread is itself waiting for
        // this mutex.
        cycle.release();
        preload.join();
    }
    EXPECT_EQ(stored, 2);
    EXPECT_EQ(hstTbl[0].head, 1);
}

TEST_F(RingRead, AStringSnapshotGivesAPointerTableThenTheTexts)
{
    const int at = record("TEXT", STRING, 3, 101, spec(4));
    ASSERT_EQ(at, 0);
    setNow(thisCycleTime + 0.5);
    historyCycle(0);
    // The cycle chose the stamp, so it is read from the head slot. A window that starts and ends
    // on it holds just that point.
    const double t = hstTbl[at].timeStamps[hstTbl[at].head];
    // The fill with 'x' makes a missing terminator show up in the string comparisons below.
    std::vector<char> out(256, 'x');
    HistoryQuery q{"HSTEQM", "TEXT", "DEV0", 0, 0, 0, {}};
    HistoryReadResult result;
    ASSERT_EQ(getSTSData(&q, out.data(), STRING, "", static_cast<int>(out.size()),
                         HistoryWindow{t, t, 0, 0, 0, 0, 0}, &result),
              1);
    const char* texts[3] = {};
    // The pointers are copied out because a char buffer is no array of pointers and need not be
    // aligned for one.
    std::memcpy(texts, out.data(), sizeof texts);
    // The texts start behind the table of three pointers, 3 x 8 = 24 bytes on a 64-bit platform.
    EXPECT_EQ(texts[0], out.data() + 24);
    EXPECT_STREQ(texts[0], "a");
    EXPECT_STREQ(texts[1], "bc");
    EXPECT_STREQ(texts[2], "");
    // 24 bytes of pointers, then the texts with their terminators: 2 for "a", 3 for "bc" and 1 for
    // the empty one.
    EXPECT_EQ(result.bytes, 30);
}

} // namespace
