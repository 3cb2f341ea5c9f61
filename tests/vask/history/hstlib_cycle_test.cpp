// The history cycle against a module in the test process: due records are read as
// "LOCAL_HISTORY", points reach the ring and the long-term file, errors de-activate or
// unthrottle, scheduled properties are read at once, and the change of day at midnight.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "history/hstlib_internal.h"
#include "hstlib_module_fixture.h"
#include "vask/syslib_system.h"
#include "vask/syslib_settings.h"
#include "runtime/syslib_neighbours.h"


namespace {

using hsttest::ModuleCalls;

class HistoryCycle : public hsttest::ModuleFixture<ServerRegistry> {
protected:
    void SetUp() override
    {
        ModuleFixture::SetUp();
        setNow(hsttest::dec13 + 12 * 3600 + 0.5);
    }

    // Passes one second apart from now.
    void passes(int n)
    {
        for (int i = 0; i < n; ++i) {
            setNow(thisCycleTime + 1);
            historyCycle(0);
        }
    }

    std::uint32_t usedLength(const std::string& name) const
    {
        StdFileHeader header{};
        const std::string bytes = histFile(name);
        if (bytes.size() >= sizeof header)
            std::memcpy(&header, bytes.data(), sizeof header);
        return header.usedLength;
    }
};

TEST_F(HistoryCycle, ANewRecordIsReadAtOnceAsTheLocalHistoryCaller)
{
    const int at = record("VOLTS", 512, 1, 101, spec());
    ASSERT_EQ(at, 0);
    historyCycle(0);
    EXPECT_EQ(ModuleCalls::calls, 1);
    EXPECT_EQ(ModuleCalls::caller, "LOCAL_HISTORY");
    EXPECT_EQ(ModuleCalls::access, 0x21);
    const HistoryRecord& r = hstTbl[at];
    EXPECT_EQ(r.head, 1);
    EXPECT_DOUBLE_EQ(r.timeStamps[1], thisCycleTime);
    EXPECT_DOUBLE_EQ(*reinterpret_cast<const double*>(static_cast<const char*>(r.data) + 8), 1.0);
    EXPECT_EQ(gHstIsCycling, -1);
    passes(2);
    EXPECT_EQ(r.head, 3);
    // Each changed value went to the day's file: three points of 24 bytes.
    EXPECT_EQ(histFile("ta261213.65").size(), 3u * 24);
}

TEST_F(HistoryCycle, AStampThatIsNoNumberTakesTheServersTime)
{
    ASSERT_EQ(record("VOLTS", 512, 1, 101, spec()), 0);
    const HistoryRecord& r = hstTbl[0];
    ModuleCalls::stamps = true;
    const double bad[] = {std::nan(""), HUGE_VAL, -HUGE_VAL};
    std::vector<double> passTimes;
    for (const double stamp : bad) {
        ModuleCalls::stamp = stamp;
        passes(1);
        passTimes.push_back(thisCycleTime);
        EXPECT_DOUBLE_EQ(r.timeStamps[r.head], thisCycleTime) << stamp;
        EXPECT_DOUBLE_EQ(r.lastArchived, thisCycleTime) << stamp;
    }
    // Every pass's changed value reached the day's file, stamped with the pass's time.
    const std::string file = histFile("ta261213.65");
    ASSERT_EQ(file.size(), passTimes.size() * 24);
    for (std::size_t i = 0; i < passTimes.size(); ++i) {
        double t = 0;
        std::memcpy(&t, file.data() + i * 24, sizeof t);
        EXPECT_DOUBLE_EQ(t, passTimes[i]);
    }
}

TEST_F(HistoryCycle, APassWithinThePollingRateIsThrottled)
{
    ASSERT_EQ(record("VOLTS", 512, 1, 101, spec()), 0);
    historyCycle(0);
    setNow(thisCycleTime + 0.5);
    historyCycle(0);
    EXPECT_EQ(ModuleCalls::calls, 1);
    historyCycle(1);  // a scheduled pass is not throttled, but the record is not due yet
    EXPECT_EQ(ModuleCalls::calls, 1);
}

TEST_F(HistoryCycle, AnErrorDeactivatesTheRecordWhenConfigured)
{
    ASSERT_EQ(record("VOLTS", 512, 1, 101, spec()), 0);
    SetHistoryDeactivateOnError(-1);
    ModuleCalls::answer = 36;
    historyCycle(0);
    EXPECT_EQ(hstTbl[0].depthShort, -1);
    EXPECT_EQ(hstTbl[0].lastCallStatus, 36);
    EXPECT_TRUE(logged("HIST: de-activating record (0) DEV0 VOLTS due to error <36> : "));
    passes(2);
    EXPECT_EQ(ModuleCalls::calls, 1);  // skipped from then on
}

TEST_F(HistoryCycle, ABusyModuleMakesTheNextPassUnthrottled)
{
    ASSERT_EQ(record("VOLTS", 512, 1, 101, spec()), 0);
    SetHistoryDeactivateOnError(-1);
    ModuleCalls::answer = 97;
    historyCycle(0);
    EXPECT_EQ(hstTbl[0].depthShort, 10);
    ModuleCalls::answer = 0;
    historyCycle(0);  // the same moment
    EXPECT_EQ(ModuleCalls::calls, 2);
    EXPECT_EQ(hstTbl[0].head, 1);
}

TEST_F(HistoryCycle, AScheduledPropertyIsReadAtOnce)
{
    ASSERT_EQ(record("VOLTS", 512, 1, 101, spec()), 0);
    historyCycle(0);
    setNow(thisCycleTime + 0.1);
    gSchedulePropertyLazy = 0;
    ASSERT_EQ(_SystemSchedulePropertyEx("HSTEQM", "VOLTS", 0x230), 0);
    EXPECT_EQ(ModuleCalls::calls, 2);
    EXPECT_EQ(hstTbl[0].head, 2);
    EXPECT_EQ(hstTbl[0].appended, 0);
}

TEST_F(HistoryCycle, AStringPointKeepsOffsetsOfItsTexts)
{
    const int at = record("TEXT", 569, 3, 101, spec(4));
    ASSERT_EQ(at, 0);
    historyCycle(0);
    const HistoryRecord& r = hstTbl[at];
    const DataPoolEntry& entry = static_cast<const DataPoolEntry*>(r.data)[r.head];
    ASSERT_EQ(entry.size, 30);  // 3 slots of 8 bytes, "a", "bc", ""
    const char* bytes = static_cast<const char*>(entry.buffer);
    std::uint64_t offsets[3];
    std::memcpy(offsets, bytes, sizeof offsets);
    EXPECT_EQ(offsets[0], 24u);
    EXPECT_EQ(offsets[1], 26u);
    EXPECT_EQ(offsets[2], 29u);
    EXPECT_EQ(std::string(bytes + 24, 6), std::string("a\0bc\0\0", 6));
    // The pool file holds the same 30 bytes, the point their place.
    EXPECT_EQ(histFile("td261213.65"), std::string(bytes, 30));
}

TEST_F(HistoryCycle, AtMidnightEveryFileChangesOnceAndTheChangeCompletes)
{
    setNow(hsttest::dec13 + 18 * 86400 + 12 * 3600);  // 31 December
    _stdFileSetProbe_ = -1;
    SetUseStandardHistoryFiles(-1);
    HistorySpec everyChange = spec();
    everyChange.tolerancePct = 0;
    ASSERT_EQ(record("VOLTS", 512, 1, 101, everyChange), 0);
    ASSERT_EQ(record("AMPS", 512, 1, 102, everyChange), 1);
    gLclHstLateAdditionWindow = 0;
    ASSERT_EQ(record("POWER", 512, 1, 103, everyChange), 2);
    ASSERT_EQ(hstTbl[2].useStdFiles, 0);
    std::ofstream(hist / "ta261115.67") << "old";
    std::ofstream(hist / "ta261131.67") << "old";
    setNow(hsttest::dec13 + 19 * 86400 - 0.5);
    historyCycle(0);
    ASSERT_TRUE(exists("ts261131.65"));
    passes(1);  // 1 January 2027, 00:00:00.5
    EXPECT_STREQ(hstTbl[0].fileName, "ts270101.65");
    EXPECT_STREQ(hstTbl[1].fileName, "ts270101.66");
    EXPECT_STREQ(hstTbl[2].fileName, "ta270101.67");
    EXPECT_FALSE(exists("ts261131.65"));  // renamed into the new day's file
    EXPECT_FALSE(exists("ts261131.66"));
    passes(150);
    EXPECT_FALSE(exists("ta261115.67"));
    EXPECT_FALSE(exists("ta261131.67"));
    // Not rotated again: the new day's file kept every point since midnight.
    EXPECT_GE(usedLength("ts270101.65"), 100u * 24);
    EXPECT_GE(usedLength("ts270101.66"), 100u * 24);
}

TEST_F(HistoryCycle, AModulesAppendsRunBesideTheCycle)
{
    ASSERT_EQ(RegisterEquipmentModule("APPSRV", "APPEQM", 1, hsttest::historyModule, nullptr, nullptr, 0, nullptr), 0);
    DTYPE out{};
    out.elemCount = 1;
    out.format = 512;
    DTYPE in{};
    in.format = 767;
    ASSERT_GE(RegisterPropertyInformation("APPEQM", "LEVEL", &out, &in, 1, 0, 0, "level", -1, nullptr), 0);
    getExportListItem("APPEQM")->idle = 1;  // its points come by appends only
    ASSERT_EQ(record("VOLTS", 512, 1, 101, spec()), 0);
    HistorySpec s = spec();
    ASSERT_EQ(AppendHistoryInformation("APPEQM", "LEVEL", "#0", 1, 512, 102, &s), 0);
    const double start = thisCycleTime;
    std::thread appends([start] {
        for (int i = 0; i < 200; ++i) {
            double value = i;
            DTYPE point{};
            point.elemCount = 1;
            point.format = 512;
            point.timeStamp = start + i;
            point.data = &value;
            while (AppendHistoryData("APPEQM", "LEVEL", nullptr, &point) == 85)
                std::this_thread::yield();
        }
    });
    passes(100);
    appends.join();
    const HistoryRecord& level = hstTbl[getHstTblEntryFromRecordIndex(102)];
    EXPECT_DOUBLE_EQ(level.timeStamps[level.head], start + 199);
    // The cycle kept calling: a pass waits a tick at most for the table, so one that meets an
    // append holding it gives way to the next pass, as it would to any other holder.
    EXPECT_LE(ModuleCalls::calls, 100);
    EXPECT_GE(ModuleCalls::calls, 90);
}

} // namespace
