// History reads at once, as own-thread contracts run them, beside a module appending points:
// each read answers its own range with the stamp of its own last point. And a read that asks the
// module about its device beside another thread of that module that reads history.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "hstlib_module_fixture.h"
#include "stall_watch.h"
#include "vask/hstlib_read.h"
#include "vask/srvquery_histmeta.h"
#include "vask/toolkit_prpquery_rows.h"

namespace {

constexpr int DOUBLE = 512, INT32 = 515, DBLDBL = 552;

struct Pair {
    double value;
    double time;
};

class ConcurrentHistoryReads : public hsttest::ModuleFixture<ServerRegistry> {};

TEST_F(ConcurrentHistoryReads, EachReadKeepsItsOwnStamps)
{
    const double t0 = hsttest::dec13 + 12 * 3600;
    HistorySpec s = spec(400);
    s.tolerancePct = 0;
    ASSERT_EQ(record("VOLTS", DOUBLE, 1, 101, s), 0);
    std::vector<Pair> pairs;
    for (int k = 0; k < 200; ++k)
        pairs.push_back({static_cast<double>(k), t0 + k});
    ASSERT_EQ(setSTSData("HSTEQM", "VOLTS", "DEV0", 0, pairs.data(), DBLDBL, 200), 200);
    setNow(t0 + 400);
    std::atomic<int> wrong{0}, good{0};
    auto reader = [&](int first, int last) {
        for (int i = 0; i < 200; ++i) {
            Pair out[100] = {};
            DTYPE o{100, static_cast<std::int16_t>(DBLDBL), 0, 0, 0, 0, "", out};
            std::int32_t range[2] = {static_cast<std::int32_t>(t0) + first, static_cast<std::int32_t>(t0) + last};
            DTYPE in{2, static_cast<std::int16_t>(INT32), 0, 0, 0, 0, "", range};
            const int cc = GetLocalHistoryData("HSTEQM", "VOLTS.HIST", "DEV0", &o, &in);
            // The ring's lock may stay busy for a read's three tries while a point is written:
            // such a read finds nothing; any read that found points found its own.
            if (cc != 0 || (o.elemCount != 0 && (o.elemCount != static_cast<std::uint32_t>(last - first + 1) ||
                                                 o.timeStamp != t0 + last || out[0].value != first)))
                ++wrong;
            else if (o.elemCount != 0)
                ++good;
        }
    };
    std::thread appends([&] {
        for (int i = 0; i < 100; ++i) {
            double value = 1000 + i;
            DTYPE point{1, static_cast<std::int16_t>(DOUBLE), 0, 0, 0, t0 + 200 + i, "", &value};
            while (AppendHistoryData("HSTEQM", "VOLTS", "DEV0", &point) == 85)
                std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::thread a(reader, 10, 20);
    std::thread b(reader, 100, 150);
    a.join();
    b.join();
    appends.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(good, 200);
    EXPECT_EQ(hstTbl[0].timeStamps[hstTbl[0].head], t0 + 299);
}

// A module whose property query function waits for a lock of the module's own.
struct GuardedQuery {
    static inline std::mutex moduleLock;
    static inline std::atomic<bool> asked{false};
    static int query(const char*, PrpQueryRow** rows)
    {
        asked = true;
        const std::lock_guard<std::mutex> hold(moduleLock);
        thread_local PrpQueryRow row;
        row = PrpQueryRow{};
        std::snprintf(row.property, sizeof row.property, "%.63s", (*rows)->property);
        row.formatOut = DOUBLE % 256;
        row.sizeOut = 1;
        row.access = 1;
        *rows = &row;
        return 1;
    }
};

// A read of a device without a record of its own looks the property up, and a look-up waits for
// the look-ups' lock, which another look-up holds while the module's query function runs; the
// query waits for the module's lock, which another thread of the module holds while it reads
// history. That read must not wait for the first one.
TEST_F(ConcurrentHistoryReads, AReadThatLooksThePropertyUpLeavesTheTableToTheModulesOtherThreads)
{
    ASSERT_EQ(record("VOLTS", DOUBLE, 1, 101, spec(10)), 0);
    ASSERT_EQ(RegisterPropertyQueryFunction("HSTEQM", GuardedQuery::query, 1), 0);
    GuardedQuery::asked = false;
    std::thread lookUp, reader;
    std::atomic<int> askingRead{1}, otherRead{1};
    vasktest::bounded("a history read of the module's other thread", 10000, [&] {
        const std::lock_guard<std::mutex> hold(GuardedQuery::moduleLock);
        lookUp = std::thread([] { GetPropertyListStruct("HSTEQM", "VOLTS", "DEV5"); });
        while (!GuardedQuery::asked)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        reader = std::thread([&askingRead] {
            double value = 0;
            askingRead = GetLastStoredData("HSTEQM", "VOLTS", "DEV1", 0, &value, DOUBLE, 1);
        });
        // The reader gets as far as it can: until it holds the table, or for 200 ms.
        for (int ms = 0; ms < 200; ++ms) {
            if (WaitForMutex(hHistoryTableMutex, 0) != 0)
                break;
            ReleaseSystemMutex(hHistoryTableMutex);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        double value = 0;
        otherRead = GetLastStoredData("HSTEQM", "VOLTS", "DEV0", 0, &value, DOUBLE, 1);
    });
    lookUp.join();
    reader.join();
    EXPECT_EQ(otherRead.load(), 21);  // read through: the record has no long-term file yet
    // A module with a query function names no property for every device at once.
    EXPECT_EQ(askingRead.load(), -36);
}

} // namespace
