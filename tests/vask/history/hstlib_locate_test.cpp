#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "history/hstlib_internal.h"
#include "hstlib_fixture.h"

namespace {

constexpr double t0 = 1781308800.0;

class Locating : public HistoryServer {
protected:
    void SetUp() override
    {
        HistoryServer::SetUp();
        record = &addRecord("EQM", "AMPL", "DEV0", 512, 1);
    }

    // Points of 24 bytes at the given times, after a standard header when used is given.
    void writePoints(const std::string& name, const std::vector<double>& times, long long used = -1)
    {
        std::string bytes;
        if (used >= 0) {
            const StdFileHeader header{static_cast<std::uint32_t>(used), 0, 24, 0};
            bytes.append(reinterpret_cast<const char*>(&header), sizeof header);
        }
        for (const double t : times) {
            const LtsRecordHeader point{t, 0, 0};
            bytes.append(reinterpret_cast<const char*>(&point), sizeof point);
            bytes.append(reinterpret_cast<const char*>(&t), sizeof t);
        }
        std::ofstream(hist / name, std::ios::binary) << bytes;
    }

    long long locate(const std::string& name, double t)
    {
        std::string path = (hist / name).string();
        const int prefix = static_cast<int>(path.size() - name.size());
        return locateRecordFromLTS(path.data(), prefix, record, t);
    }

    static std::vector<double> everyTenSeconds(int n)
    {
        std::vector<double> times;
        for (int i = 0; i < n; ++i)
            times.push_back(t0 + 10 * i);
        return times;
    }

    HistoryRecord* record = nullptr;
};

TEST_F(Locating, TheSearchEndsAtThePointOfTheTime)
{
    writePoints("ta261213.1b", everyTenSeconds(10));
    EXPECT_EQ(locate("ta261213.1b", t0 - 5), 0);
    EXPECT_EQ(locate("ta261213.1b", t0 + 500), 9 * 24);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(locate("ta261213.1b", t0 + 10 * i), i * 24) << i;
    EXPECT_EQ(locate("ta261214.1b", t0), -42);
}

TEST_F(Locating, AStandardFileIsSearchedBehindItsHeaderOrInItsPlainTwin)
{
    record->useStdFiles = -1;
    writePoints("ts261213.1b", everyTenSeconds(4), 4 * 24);
    EXPECT_EQ(locate("ts261213.1b", t0 - 5), 16);
    EXPECT_EQ(locate("ts261213.1b", t0 + 99), 16 + 3 * 24);
    writePoints("ta261214.1b", everyTenSeconds(4));
    EXPECT_EQ(locate("ts261214.1b", t0 + 99), 3 * 24);
}

// A point whose time is no number is passed by; only a file without any time that is a
// number cannot be searched.
TEST_F(Locating, ATimeThatIsNoNumberIsPassedBy)
{
    std::vector<double> times = everyTenSeconds(10);
    for (const int i : {0, 4, 5, 9})
        times[i] = i == 5 ? HUGE_VAL : std::numeric_limits<double>::quiet_NaN();
    writePoints("ta261213.1b", times);
    // The search ends at the first good point of the time or after it, or a few points before.
    for (double t = t0 - 5; t < t0 + 100; t += 2.5) {
        int first = 9;  // after the last good point: the last point
        for (int i = 0; i < 10; ++i)
            if (std::isfinite(times[i]) && times[i] >= t) {
                first = i;
                break;
            }
        const long long found = locate("ta261213.1b", t);
        EXPECT_LE(found, first * 24) << t - t0;
        EXPECT_GE(found, (first - 3) * 24) << t - t0;
        EXPECT_EQ(found % 24, 0) << t - t0;
    }
    writePoints("ta261214.1b", std::vector<double>(5, std::numeric_limits<double>::quiet_NaN()));
    EXPECT_EQ(locate("ta261214.1b", t0 + 35), -21);
    EXPECT_TRUE(logged("HIST: error reading file " + (hist / "ta261214.1b").string()));
}

// A header that claims more points than the file holds: the search stays within the file.
TEST_F(Locating, TheHeadersCountIsTakenOnlyAsFarAsTheFileHoldsPoints)
{
    record->useStdFiles = -1;
    writePoints("ts261213.1b", everyTenSeconds(3), 1000 * 24);
    EXPECT_EQ(locate("ts261213.1b", t0 + 500), 16 + 2 * 24);
    EXPECT_EQ(locate("ts261213.1b", t0 + 10), 16 + 24);
}

// Times out of order cannot lead the search out of the file or on for ever.
TEST_F(Locating, ShuffledTimesStillEndWithinTheFile)
{
    std::vector<double> times;
    for (int i = 0; i < 50; ++i)
        times.push_back(t0 + ((i * 37) % 50) * 10.0);
    times[0] = t0 - 1;
    times[49] = t0 + 1000;
    writePoints("ta261213.1b", times);
    for (double t = t0; t < t0 + 500; t += 7) {
        const long long found = locate("ta261213.1b", t);
        EXPECT_GE(found, 0) << t;
        EXPECT_LT(found, 50 * 24) << t;
        EXPECT_EQ(found % 24, 0) << t;
    }
    EXPECT_EQ(locate("ta261213.1b", std::numeric_limits<double>::quiet_NaN()), 0);
}

// A search while the record's writer appends: every answer is a whole point of the file.
TEST_F(Locating, SearchesGoOnWhileTheWriterAppends)
{
    writePoints("ta261213.1b", everyTenSeconds(1));
    record->timeStamps[0] = t0;
    record->lastArchived = t0;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 1; i < 300; ++i) {
            push<double>(*record, t0 + 10 * i, {1.0 * i});
            WriteRecordToLTS(record, 0, 0);
        }
        done = true;
    });
    int wrong = 0;
    while (!done)
        for (const double t : {t0 - 1.0, t0 + 1234.0, t0 + 5000.0}) {
            const long long found = locate("ta261213.1b", t);
            wrong += found < 0 || found % 24 != 0;
        }
    writer.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(locate("ta261213.1b", t0 + 1230), 123 * 24);
}

} // namespace
