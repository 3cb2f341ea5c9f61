// Points read back from long-term files: three days written by the history cycle and its
// writer, the newest stored value, the start a depth reaches back to, calendar days, and pool
// files that do not hold what their points claim.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "hstlib_module_fixture.h"
#include "vask/hstlib_read.h"
#include "vask/srvdbase_properties.h"

namespace {

constexpr int DOUBLE = 512, DBLDBL = 552, HISTORY = 568, STRING = 569;
constexpr double day = 86400;

struct Pair {
    double value;
    double time;
};

class LongTermRead : public hsttest::ModuleFixture<ServerRegistry> {
protected:
    // VOLTS of DEV0 read every minute for three days (13 to 15 December), every point
    // archived; then the clock stands at noon of the 16th.
    int threeDays()
    {
        HistorySpec s = spec(10, 1);
        s.pollingRate = s.archiveRate = 60000;
        s.tolerancePct = 0;
        const int at = record("VOLTS", DOUBLE, 1, 101, s);
        for (double t = hsttest::dec13 + 30; t < hsttest::dec13 + 3 * day; t += 60) {
            setNow(t);
            historyCycle(0);
        }
        lastPass = thisCycleTime;
        setNow(hsttest::dec13 + 3.5 * day);
        return at;
    }

    static std::tm utc(int year, int month, int dayOfMonth)
    {
        std::tm t{};
        t.tm_year = year - 1900;
        t.tm_mon = month - 1;
        t.tm_mday = dayOfMonth;
        return t;
    }

    double lastPass = 0;
};

TEST_F(LongTermRead, ThreeDaysShareTheCapacity)
{
    ASSERT_EQ(threeDays(), 0);
    std::vector<Pair> out(300);
    HistoryQuery q{"HSTEQM", "VOLTS", "DEV0", 0, 0, 0, {}};
    HistoryReadResult last;
    const int n = getLTSData(&q, out.data(), DBLDBL, "", 300,
                             HistoryWindow{double(hsttest::dec13), hsttest::dec13 + 3 * day - 1, 0, 0, 0, 0, 0}, &last);
    ASSERT_GT(n, 270);
    ASSERT_LE(n, 300);
    std::map<int, int> perDay;
    for (int i = 0; i < n; ++i) {
        ++perDay[static_cast<int>((out[i].time - hsttest::dec13) / day)];
        if (i > 0) {
            EXPECT_GT(out[i].time, out[i - 1].time);
        }
    }
    ASSERT_EQ(perDay.size(), 3u);
    for (const auto& [d, count] : perDay) {
        EXPECT_GE(count, 90) << "day " << d;
        EXPECT_LE(count, 110) << "day " << d;
    }
    EXPECT_EQ(last.time, out[n - 1].time);
    EXPECT_EQ(last.bytes, n * 16LL);
}

TEST_F(LongTermRead, AStartOfZeroIsRaisedToTheEarliestTheDepthKeeps)
{
    ASSERT_EQ(threeDays(), 0);
    Pair count{};
    HistoryQuery q{"HSTEQM", "VOLTS", "DEV0", 0, 0, 0, {}};
    const int n = getLTSData(&q, &count, DBLDBL, "", 1, HistoryWindow{0, thisCycleTime - 3600, 0, 0, 0, 0, 0}, nullptr);
    EXPECT_GT(n, 4000);
    EXPECT_EQ(count.value, n);
    // One month of depth: now (less a second) less two months.
    EXPECT_DOUBLE_EQ(q.window.startTime, thisCycleTime - 1 - 2 * 2592000.0);
    // Within the ring's span the ring answers.
    EXPECT_EQ(getLTSData(&q, &count, DBLDBL, "", 1, HistoryWindow{thisCycleTime - 5, thisCycleTime, 0, 0, 0, 0, 0},
                         nullptr),
              0);
}

TEST_F(LongTermRead, TheNewestStoredValueAndItsTime)
{
    ASSERT_EQ(threeDays(), 0);
    double value = 0, time = 0;
    ASSERT_EQ(GetLastStoredDataEx("HSTEQM", "VOLTS", "DEV0", 0, &value, DOUBLE, 1, &time), 0);
    EXPECT_EQ(value, hsttest::ModuleCalls::value);
    EXPECT_EQ(time, lastPass);
    EXPECT_EQ(GetLastStoredData("HSTEQM", "VOLTS", "DEV0", 1, &value, DOUBLE, 1), 37);
    EXPECT_EQ(GetLastStoredData("HSTEQM", "VOLTS", "DEV0", 0, &value, DOUBLE, 0), 25);
    EXPECT_EQ(GetLastStoredData("HSTEQM", "NOSUCH", "DEV0", 0, &value, DOUBLE, 1), -12);
}

TEST_F(LongTermRead, WithoutLongTermDepthThereIsNoLastPoint)
{
    const int at = record("AMPS", DOUBLE, 1, 101, spec(10, 0));
    ASSERT_EQ(at, 0);
    double value = 0;
    EXPECT_EQ(getLastLTSData(at, 0, &value, DOUBLE, 1, nullptr), 103);
    EXPECT_EQ(getLastLTSData(at, 0, &value, DOUBLE, 0, nullptr), 25);
    EXPECT_EQ(getLastLTSData(at + 5, 0, &value, DOUBLE, 1, nullptr), 63);
    // Nothing is stored, and nothing is read.
    EXPECT_EQ(GetLastStoredData("HSTEQM", "AMPS", "DEV0", 0, &value, DOUBLE, 1), 0);
}

TEST_F(LongTermRead, ADepthInPointsFromThePollingRate)
{
    ASSERT_EQ(record("AMPS", DOUBLE, 1, 101, spec(600)), 0);
    const double now = thisCycleTime - 1;
    EXPECT_DOUBLE_EQ(getStartTimeFromDepth("HSTEQM", "AMPS", "DEV0", -600), now - 600);
    EXPECT_DOUBLE_EQ(getStartTimeFromDepth("HSTEQM", "AMPS", "DEV0", -6000), now - 600);  // the ring is shorter
    EXPECT_DOUBLE_EQ(getStartTimeFromDepth("HSTEQM", "NOSUCH", "DEV0", -600), -12);
}

TEST_F(LongTermRead, ASummaryRecordsFileKeepsTheRingsSummaries)
{
    // Read every second, archived every ten: the file keeps the ring's summary of ten seconds.
    HistorySpec s = spec(30, 0);
    s.archiveRate = 10000;
    const int at = record("VOLTS", DOUBLE, 1, 101, s);
    ASSERT_EQ(at, 0);
    ASSERT_EQ(hstTbl[at].isSummary, -1);
    const double t0 = hsttest::dec13 + 3600;
    for (int k = 0; k < 300; ++k) {
        setNow(t0 + k);
        historyCycle(0);
    }
    ASSERT_EQ(hstTbl[at].lastWriteStatus, 0);
    setNow(t0 + 400);
    const std::string file = histFile("ta261213.65");
    ASSERT_GE(file.size(), 25u * (16 + 48));
    ASSERT_EQ(file.size() % (16 + 48), 0u);
    DSUMMARY stored{};
    std::memcpy(&stored, file.data() + file.size() - 48, sizeof stored);
    EXPECT_GT(stored.counts, 5);
    EXPECT_GT(stored.maximum, stored.average);
    EXPECT_GT(stored.average, stored.minimum);
    // .RBMAX.HIST reads the maxima from the file.
    Pair out[100] = {};
    HistoryQuery q{"HSTEQM", "VOLTS", "DEV0", 2, 0, 0, {}};
    const int n = getLTSData(&q, out, DBLDBL, "", 100, HistoryWindow{t0, t0 + 350, 0, 0, 0, 0, 0}, nullptr);
    ASSERT_GE(n, 25);
    EXPECT_EQ(out[n - 1].value, stored.maximum);
    EXPECT_EQ(getLTSData(&q, out, DBLDBL, "", 100, HistoryWindow{t0, t0 + 350, 0, 0, 0, 0, 0}, nullptr), n);
    q.index = 4;
    EXPECT_EQ(getLTSData(&q, out, DBLDBL, "", 100, HistoryWindow{t0, t0 + 350, 0, 0, 0, 0, 0}, nullptr), -37);
}

// A day file written by the cycle, read back whole or made hostile by hand.
class DayFile : public LongTermRead {
protected:
    // The property (VOLTS) of DEV0 read every minute on 13 December, every changed point
    // archived; then the clock stands at noon of the 14th.
    void oneDay(const char* property = "VOLTS")
    {
        HistorySpec s = spec(10, 1);
        s.pollingRate = s.archiveRate = 60000;
        s.tolerancePct = 0;
        ASSERT_EQ(record(property, DOUBLE, 1, 101, s), 0);
        for (double t = hsttest::dec13 + 30; t < hsttest::dec13 + day; t += 60) {
            setNow(t);
            historyCycle(0);
        }
        setNow(hsttest::dec13 + 1.5 * day);
        ASSERT_EQ(histFile(name).size(), 1440u * 24);
    }

    // The time of the point at i, overwritten.
    void spoil(int i, double t)
    {
        std::fstream file(hist / name, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(i) * 24);
        file.write(reinterpret_cast<const char*>(&t), sizeof t);
    }

    static double timeOf(int i) { return hsttest::dec13 + 30 + 60.0 * i; }

    int read(double start, std::vector<Pair>& out)
    {
        HistoryQuery q{"HSTEQM", "VOLTS", "DEV0", 0, 0, 0, {}};
        return getLTSData(&q, out.data(), DBLDBL, "", static_cast<int>(out.size()),
                          HistoryWindow{start, hsttest::dec13 + day - 1, 0, 0, 0, 0, 0}, nullptr);
    }

    const std::string name = "ta261213.65";
};

TEST_F(DayFile, StampsThatAreNoNumberAreRefusedAndPassedBy)
{
    ASSERT_NO_FATAL_FAILURE(oneDay());
    const std::vector<int> spoiled = {0, 700, 701, 1000, 1439};
    const double bad[] = {std::nan(""), HUGE_VAL, -HUGE_VAL};
    for (std::size_t k = 0; k < spoiled.size(); ++k)
        spoil(spoiled[k], bad[k % 3]);
    // From the day's start, and from a spoiled point the search lands on: every other point
    // of the window, in order.
    for (const int from : {0, 700, 1000}) {
        std::vector<Pair> out(2000);
        const int n = read(timeOf(from), out);
        std::vector<double> expected;
        for (int i = from; i < 1440; ++i)
            if (std::find(spoiled.begin(), spoiled.end(), i) == spoiled.end())
                expected.push_back(timeOf(i));
        ASSERT_EQ(n, static_cast<int>(expected.size())) << from;
        for (int i = 0; i < n; ++i)
            ASSERT_EQ(out[i].time, expected[i]) << from << " " << i;
    }
    // The newest stored point is the last good one.
    double value = 0, time = 0;
    ASSERT_EQ(GetLastStoredDataEx("HSTEQM", "VOLTS", "DEV0", 0, &value, DOUBLE, 1, &time), 0);
    EXPECT_EQ(time, timeOf(1438));
    // A module's point whose stamp is no number is refused, and the ring keeps its newest.
    const HistoryRecord& r = hstTbl[0];
    const int head = r.head;
    for (const double stamp : bad) {
        double v = 1;
        DTYPE point{};
        point.elemCount = 1;
        point.format = DOUBLE;
        point.timeStamp = stamp;
        point.data = &v;
        EXPECT_EQ(AppendHistoryData("HSTEQM", "VOLTS", "DEV0", &point), 20) << stamp;
    }
    EXPECT_EQ(r.head, head);
    EXPECT_EQ(histFile(name).size(), 1440u * 24);
}

// Stored values that no integer holds, or that are no number, read as integers: the minimum
// of the 64-bit intermediate (its low bits for INT32) or of INT32, as the processor's own
// conversion gives them; the other points as they are.
TEST_F(DayFile, ValuesNoIntegerHoldsReadAsIntegersGiveTheIntermediatesMinimum)
{
    ASSERT_NO_FATAL_FAILURE(oneDay());
    const double bad[] = {std::nan(""), 1e300, -1e300};
    for (int i = 0; i < 3; ++i) {
        std::fstream file(hist / name, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(i) * 24 + 16);
        file.write(reinterpret_cast<const char*>(&bad[i]), sizeof bad[i]);
    }
    constexpr int INT32 = 515, INTINT = 527;
    const HistoryWindow w{timeOf(0), timeOf(3), 0, 0, 0, 0, 0};
    HistoryQuery q{"HSTEQM", "VOLTS", "DEV0", 0, 0, 0, {}};
    std::vector<Pair> exact(4);
    ASSERT_EQ(getLTSData(&q, exact.data(), DBLDBL, "", 4, w, nullptr), 4);
    std::vector<std::int32_t> whole(4);
    ASSERT_EQ(getLTSData(&q, whole.data(), INT32, "", 4, w, nullptr), 4);
    std::vector<std::int32_t> pairs(8);  // value and seconds
    ASSERT_EQ(getLTSData(&q, pairs.data(), INTINT, "", 4, w, nullptr), 4);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(whole[i], 0) << i;
        EXPECT_EQ(pairs[2 * i], INT32_MIN) << i;
        EXPECT_EQ(pairs[2 * i + 1], static_cast<std::int32_t>(timeOf(i))) << i;
    }
    EXPECT_EQ(whole[3], static_cast<std::int32_t>(exact[3].value));
    EXPECT_EQ(pairs[6], static_cast<std::int32_t>(exact[3].value));
}

TEST_F(DayFile, ASingleElementCountsThePointsOfTheWindow)
{
    ASSERT_NO_FATAL_FAILURE(oneDay());
    const struct {
        double start, stop;
        int points;
    } windows[] = {
        {double(hsttest::dec13), hsttest::dec13 + day - 1, 1440},
        {timeOf(100), timeOf(199), 100},
        {timeOf(100) - 1, timeOf(199) + 1, 100},
        {timeOf(100) + 1, timeOf(199) - 1, 98},
        {timeOf(7) - 1, timeOf(7) + 1, 1},
        {timeOf(5) + 1, timeOf(6) - 1, 0},
        {timeOf(1439), hsttest::dec13 + day - 1, 1},
    };
    for (const auto& w : windows) {
        Pair count{};
        HistoryQuery q{"HSTEQM", "VOLTS", "DEV0", 0, 0, 0, {}};
        EXPECT_EQ(getLTSData(&q, &count, DBLDBL, "", 1, HistoryWindow{w.start, w.stop, 0, 0, 0, 0, 0}, nullptr),
                  w.points)
            << w.start - hsttest::dec13 << " " << w.stop - hsttest::dec13;
        EXPECT_EQ(count.value, w.points);
    }
}

TEST_F(LongTermRead, ASingleElementCountsThePointsOfEveryFile)
{
    ASSERT_EQ(threeDays(), 0);
    Pair count{};
    HistoryQuery q{"HSTEQM", "VOLTS", "DEV0", 0, 0, 0, {}};
    EXPECT_EQ(getLTSData(&q, &count, DBLDBL, "", 1,
                         HistoryWindow{double(hsttest::dec13), hsttest::dec13 + 3 * day - 1, 0, 0, 0, 0, 0}, nullptr),
              3 * 1440);
}

// A day of minutes whose value climbs by 1 a minute, with jumps of 500 for one minute: each
// jump and its fall are points of interest. The raster of a day read with 300 places steps
// over them; the points of interest between its steps are read besides.
class PointsOfInterest : public DayFile {
protected:
    static bool jumps(long long minute)
    {
        for (const long long m : {61, 122, 183, 241, 302, 363, 421, 482, 543, 601, 603})
            if (minute == m)
                return true;
        return false;
    }

    static double signal(double stamp)
    {
        const long long minute = std::llround((stamp - hsttest::dec13 - 30) / 60);
        return static_cast<double>(minute) + (jumps(minute) ? 500 : 0);
    }

    void SetUp() override
    {
        DayFile::SetUp();
        PropertyRange range{};
        range.maximum = 1000;
        DTYPE out{};
        out.elemCount = 1;
        out.format = DOUBLE;
        DTYPE in{};
        in.format = 767;
        ASSERT_GE(RegisterPropertyInformationEx("HSTEQM", "SIGNAL", &out, &in, 1, 0, 0, "signal", &range, nullptr, -1,
                                                nullptr),
                  0);
        hsttest::ModuleCalls::signal = signal;
    }
};

TEST_F(PointsOfInterest, TheRasterOfALargeWindowKeepsThePointsOfInterestBetweenItsSteps)
{
    ASSERT_NO_FATAL_FAILURE(oneDay("SIGNAL"));
    ASSERT_EQ(hstTbl[0].poiMode, 1);
    ASSERT_EQ(histFile("pi261213.65").size(), 22u * 24);  // every jump and every fall

    std::vector<Pair> out(300);
    HistoryQuery q{"HSTEQM", "SIGNAL", "DEV0", 0, 0, 0, {}};
    const int n = getLTSData(&q, out.data(), DBLDBL, "", 300,
                             HistoryWindow{double(hsttest::dec13), hsttest::dec13 + day - 1, 0, 0, 0, 0, 0}, nullptr);
    // One point in 6 (1440 / (300 - 14 expected hints) + 1), and the 18 points of interest
    // of the gaps that hold no more than 2 of them.
    ASSERT_EQ(n, 240 + 18);
    std::map<long long, double> taken;
    for (int i = 0; i < n; ++i) {
        const long long minute = std::llround((out[i].time - hsttest::dec13 - 30) / 60);
        if (i > 0) {
            EXPECT_GT(out[i].time, out[i - 1].time) << i;
        }
        EXPECT_EQ(out[i].value, signal(out[i].time)) << minute;
        taken[minute] = out[i].value;
    }
    for (long long minute = 0; minute < 1440; minute += 6)
        EXPECT_EQ(taken.count(minute), 1u) << minute;
    for (const long long jump : {61, 122, 183, 241, 302, 363, 421, 482, 543}) {
        EXPECT_EQ(taken.count(jump), 1u) << jump;
        EXPECT_EQ(taken.count(jump + 1), 1u) << jump + 1;
    }
    // The gap from minute 600 to 606 holds 4: too many to be hints, none is read.
    for (const long long minute : {601, 602, 603, 604})
        EXPECT_EQ(taken.count(minute), 0u) << minute;
}

TEST_F(LongTermRead, CalendarDaysOfAWindow)
{
    EXPECT_EQ(nDaysInTimeSpan(utc(2024, 2, 28), utc(2024, 3, 1)), 3);
    EXPECT_EQ(nDaysInTimeSpan(utc(2023, 2, 28), utc(2023, 3, 1)), 2);
    EXPECT_EQ(nDaysInTimeSpan(utc(2026, 12, 31), utc(2027, 1, 1)), 2);
    EXPECT_EQ(nDaysInTimeSpan(utc(2026, 12, 13), utc(2026, 12, 13)), 1);
}

// A STRING record's day file and pool file made by hand: three points whose pool values are
// given as {offset, size}.
class HostilePool : public LongTermRead {
protected:
    void write(const std::vector<std::pair<std::int64_t, std::int64_t>>& values, const std::string& pool)
    {
        std::string points;
        double t = hsttest::dec13 + 3600;
        for (const auto& [offset, size] : values) {
            const LtsRecordHeader h{t, 1, 2};
            points.append(reinterpret_cast<const char*>(&h), sizeof h);
            const std::int64_t location[2] = {offset, size};
            points.append(reinterpret_cast<const char*>(location), sizeof location);
            t += 60;
        }
        std::ofstream(hist / "ta261213.65", std::ios::binary) << points;
        std::ofstream(hist / "td261213.65", std::ios::binary) << pool;
    }

    // A table of one text: its offset, then the text.
    static std::string table(const std::string& text)
    {
        std::string bytes(8, '\0');
        const std::uint64_t offset = 8;
        std::memcpy(&bytes[0], &offset, sizeof offset);
        return bytes + text + std::string(1, '\0');
    }

    int read(std::vector<char>& out)
    {
        HistoryQuery q{"HSTEQM", "TEXT", "DEV0", 0, 0, 0, {}};
        return getLTSData(&q, out.data(), HISTORY, "STRING", static_cast<int>(out.size()),
                          HistoryWindow{double(hsttest::dec13), hsttest::dec13 + day - 1, 0, 0, 0, 0, 0}, nullptr);
    }
};

TEST_F(HostilePool, AValueOutsideItsPoolFileEndsTheFileWithThePointsBefore)
{
    ASSERT_EQ(record("TEXT", STRING, 3, 101, spec(4)), 0);
    setNow(hsttest::dec13 + 3.5 * day);
    const std::string pool = table("first") + table("third");
    const std::int64_t second = static_cast<std::int64_t>(table("first").size());
    const struct {
        std::int64_t offset, size;
    } bad[] = {
        {static_cast<std::int64_t>(pool.size()) + 100, 14},  // beyond the file's end
        {0, 1LL << 40},                                     // beyond the work area
        {-8, 14},                                           // before the file
        {second, static_cast<std::int64_t>(pool.size())},   // runs past the file's end
    };
    for (const auto& b : bad) {
        write({{0, second}, {b.offset, b.size}, {second, static_cast<std::int64_t>(pool.size()) - second}}, pool);
        std::vector<char> out(1000, 'x');
        EXPECT_EQ(read(out), 1) << b.offset << " " << b.size;
        EXPECT_STREQ(out.data() + 16, "first");
    }
    // All three whole: all three read.
    write({{0, second}, {second, static_cast<std::int64_t>(pool.size()) - second}, {0, second}}, pool);
    std::vector<char> out(1000, 'x');
    EXPECT_EQ(read(out), 3);
}

} // namespace
