// The alarm survey: the collapsed summary, termination, removal and heartbeats, the
// resource checks. Survey times are given; the wall clock stands still unless moved. ctest
// runs each test in a process of its own: run the program through ctest, or one test at a
// time with --gtest_filter.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alarms/almlib_internal.h"
#include "almlib_watch_fixture.h"
#include "vask/almlib_query.h"
#include "vask/client_triggers.h"
#include "vask/transport_hooks.h"
#include "vask/syslib_disk_space.h"
#include "vask/syslib_log.h"

namespace {

std::vector<std::string> messages()
{
    std::vector<MsgTblEntry> table(msgTableSize);
    int count = msgTableSize;
    GetMsgTable(table.data(), &count);
    std::vector<std::string> texts;
    for (int i = 0; i < count; ++i)
        texts.emplace_back(table[i].text);
    return texts;
}

bool hasMessage(const std::string& text)
{
    for (const std::string& m : messages())
        if (m == text)
            return true;
    return false;
}

class Survey : public WatchServer {
protected:
    void SetUp() override
    {
        WatchServer::SetUp();
        ClearMsgTable();
    }

    // A survey at t0 + seconds, as much time on the monotonic clock after the fixture began.
    static void surveyAt(double seconds) { surveyAt(seconds, seconds); }

    // A survey whose cycle stands at t0 + wall seconds while the monotonic clock says elapsed.
    static void surveyAt(double wall, double elapsed)
    {
        vasktest::FakeClock::monotonic = std::llround(elapsed * 1e9) + 1000000000000LL;
        timeval now{};
        now.tv_sec = static_cast<time_t>(t0 + wall);
        SurveyAlarms(&now);
    }

    static void setMany(int n, double at)
    {
        for (int i = 0; i < n; ++i)
            ASSERT_EQ(SetAlarmByDeviceNumber(module, i % 8, 1000 + i, nullptr, almdesc::newAlarm, at), 0);
    }

    static std::vector<AlarmMessage> list()
    {
        std::vector<AlarmMessage> out(300);
        const int n = getAlarmsEx(module, out.data(), 300, 0, 0, 0x7FFFFFFF, -1);
        out.resize(n > 0 ? n : 0);
        return out;
    }
};

TEST_F(Survey, ALongListCollapsesIntoOneSummaryUntilItIsShortAgain)
{
    setMany(101, t0);
    surveyAt(1);
    EXPECT_TRUE(hasMessage("collapsed alarms: new collapsed alarm!"));
    std::vector<AlarmMessage> read = list();
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].almCode, 115);
    EXPECT_EQ(read[0].almDescriptor, almdesc::newAlarm);
    EXPECT_STREQ(read[0].server, "WATSRV");
    EXPECT_EQ(item()->collapsedPending, -1);

    RemoveAlarm(module, 0, 1000);
    // Terminated, then removed at once while the summary's end is pending.
    surveyAt(5);
    EXPECT_EQ(item()->nAlarms, 101);
    surveyAt(6);
    ASSERT_EQ(item()->nAlarms, 100);
    read = list();
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].almDescriptor, almdesc::terminated);
    EXPECT_EQ(item()->collapsedPending, 0);
    EXPECT_EQ(list().size(), 100u);
}

// While a central alarm server is attached, only its read ends the summary.
TEST_F(Survey, AnotherReaderLeavesTheSummaryToTheCentralServer)
{
    gRequireReadFromCAS = -1;
    setMany(101, t0);
    surveyAt(1);
    ASSERT_EQ(list().size(), 1u);
    RemoveAlarm(module, 0, 1000);
    surveyAt(5);
    surveyAt(6);
    ASSERT_EQ(item()->nAlarms, 100);
    for (int i = 0; i < 2; ++i) {
        const std::vector<AlarmMessage> read = list();
        ASSERT_EQ(read.size(), 1u);
        EXPECT_EQ(read[0].almDescriptor, almdesc::newAlarm);
    }
    EXPECT_EQ(item()->collapsedPending, -1);
    // The next survey ends the summary; the reader sees the end, the flag stays.
    surveyAt(7);
    ASSERT_EQ(list().size(), 1u);
    EXPECT_EQ(list()[0].almDescriptor, almdesc::terminated);
    EXPECT_EQ(item()->collapsedPending, -1);
    // Dangling a heartbeat and 20 s after the end: the next terminated alarm ends the wait.
    for (int i = 0; i < 8; ++i)
        ClearAlarm(module, 1);
    surveyAt(7 + AlarmHeartbeat + 20);
    surveyAt(7 + AlarmHeartbeat + 21);
    EXPECT_EQ(item()->collapsedPending, 0);
    EXPECT_TRUE(hasMessage("collapsed alarms: clear dangling termination pending"));
}

TEST_F(Survey, ClearedAlarmsEndOnlyWhenOlderThanTheAlarmWindow)
{
    ASSERT_EQ(SetAlarmByDeviceNumber(module, 1, 34, "x", almdesc::newAlarm, t0), 0);
    for (int i = 0; i < 6; ++i)
        ClearAlarm(module, 1);
    const ActiveAlarm* a = alarms(1)[0];
    surveyAt(2);
    EXPECT_EQ(a->descriptor & almdesc::terminated, 0);
    surveyAt(4);
    EXPECT_EQ(a->descriptor & almdesc::terminated, almdesc::terminated);
    EXPECT_EQ(a->time, static_cast<std::uint32_t>(t0 + 4));
    // Removed a termination window later.
    surveyAt(4 + TerminationWindow + 1);
    EXPECT_TRUE(alarms(1).empty());
}

TEST_F(Survey, AWideOscillationWindowNeedsItsClears)
{
    ASSERT_NE(define(700, "wide", 4, 200), nullptr);
    ASSERT_EQ(SetAlarmByDeviceNumber(module, 0, 700, nullptr, almdesc::newAlarm, t0), 0);
    ActiveAlarm* a = alarms(0)[0];
    a->clearCount = 125;
    surveyAt(10);
    EXPECT_EQ(a->descriptor & almdesc::terminated, 0);
    a->clearCount = 126;
    surveyAt(12);
    EXPECT_EQ(a->descriptor & almdesc::terminated, almdesc::terminated);
}

TEST_F(Survey, ATransientAlarmGoesAfterItsWindowEvenWithALongerTermination)
{
    ASSERT_EQ(SetAlarmTerminationWindow(600), 0);
    ASSERT_EQ(SetAlarmByDeviceNumber(module, 0, 34, "x", almdesc::transient, t0), 0);
    surveyAt(29);
    EXPECT_EQ(alarms(0).size(), 1u);
    surveyAt(31);
    EXPECT_TRUE(alarms(0).empty());
}

// A terminated alarm waits for the central alarm server's read, but not for ever.
TEST_F(Survey, AnUnreadTerminatedAlarmStaysOnlyUntilItsHeartbeat)
{
    gRequireReadFromCAS = -1;
    ASSERT_EQ(SetAlarmByDeviceNumber(module, 0, 34, "x", almdesc::transient, t0), 0);
    ASSERT_EQ(alarms(0)[0]->casMark, 1);
    surveyAt(31);
    EXPECT_EQ(alarms(0).size(), 1u);
    surveyAt(1199);
    EXPECT_EQ(alarms(0).size(), 1u);
    surveyAt(1201);
    EXPECT_TRUE(alarms(0).empty());
}

TEST_F(Survey, ALongStandingAlarmGetsAHeartbeat)
{
    ASSERT_EQ(SetAlarmByDeviceNumber(module, 0, 34, "x", almdesc::newAlarm, t0), 0);
    const ActiveAlarm* a = alarms(0)[0];
    surveyAt(1199);
    EXPECT_EQ(a->descriptor, almdesc::newAlarm);
    surveyAt(1201);
    EXPECT_EQ(a->descriptor, almdesc::heartbeat);
    EXPECT_EQ(a->time, static_cast<std::uint32_t>(t0 + 1201));
}

TEST_F(Survey, EachLowDiskRowRaisesItsOwnCode)
{
    const std::string tmp = root.string();
    const std::uint64_t free = getAvailableDiskSpaceInBlocks(tmp.c_str());
    ASSERT_GT(free, 100u);
    // Low: below the threshold; very low: below a tenth of it.
    ASSERT_EQ(SetFreeBlocksAlarmThreshold(tmp.c_str(), static_cast<long>(free * 2)), 0);
    ASSERT_EQ(SetFreeBlocksAlarmThreshold(home.c_str(), static_cast<long>(free * 2)), 0);
    ASSERT_EQ(SetFreeBlocksAlarmThreshold(logs.c_str(), static_cast<long>(free * 20)), 0);
    surveyAt(1);
    const std::uint32_t codes[] = {0x400000A8u, 0x400100A8u, 0x400200A9u};
    for (std::uint32_t code : codes) {
        const ActiveAlarm* a = alarm(0, code);
        ASSERT_NE(a, nullptr) << std::hex << code;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(a->data)).rfind(tmp, 0), 0u);
    }
    // At most once a minute.
    RemoveAllAlarms(module);
    surveyAt(3);
    EXPECT_TRUE(alarms(0).empty());
}

TEST_F(Survey, TenDiskRowsAtMost)
{
    for (int i = 0; i < minDiskSpaceRows; ++i)
        ASSERT_EQ(SetFreeBlocksAlarmThreshold(("/p" + std::to_string(i)).c_str(), 1), 0);
    EXPECT_EQ(SetFreeBlocksAlarmThreshold("/p3", 7), 0);
    EXPECT_EQ(minDiskSpaceTbl[3].threshold, 7u);
    EXPECT_EQ(SetFreeBlocksAlarmThreshold("/p10", 1), 77);
}

// The check compares what is available now, not the machine's memory, and both the figure
// and the threshold in 64 bits: a threshold of 4 GiB or more is one, and a machine with more
// than 4 GiB available is above a threshold below its figure.
TEST_F(Survey, TheMemoryCheckTakesAvailableMemory)
{
    const std::string meminfo = vasktest::readFile("/proc/meminfo");
    const std::size_t at = meminfo.find("MemAvailable:");
    ASSERT_NE(at, std::string::npos);
    const unsigned long long expected = std::stoull(meminfo.substr(at + 13)) * 1024ULL;
    const double measured = static_cast<double>(getAvailableMemoryNow());
    EXPECT_NEAR(measured, static_cast<double>(expected), 0.1 * static_cast<double>(expected));
    const struct {
        long threshold;
        const char* text;  // the end of the alarm's text, or null for no alarm
    } table[] = {
        {1L << 50, " Kb is less than the 1099511627776 Kb threshold"},
        {0x100000000L * 1024, " Kb is less than the 4294967296 Kb threshold"},
        {static_cast<long>(expected / 2), nullptr},
    };
    double when = 1;
    for (const auto& row : table) {
        RemoveAllAlarms(module);
        resetResourceChecks();
        SetAvailableMemoryThreshold(row.threshold);
        EXPECT_EQ(minAvailMemBytes, static_cast<std::uint64_t>(row.threshold));
        surveyAt(when);
        when += 2;
        const ActiveAlarm* a = alarm(0, 184 | almcode::server);
        if (row.text == nullptr) {
            EXPECT_EQ(a, nullptr) << row.threshold;
            continue;
        }
        ASSERT_NE(a, nullptr) << row.threshold;
        const char* data = reinterpret_cast<const char*>(a->data);
        const std::string text(data, strnlen(data, 64));
        const std::string end(row.text);
        ASSERT_GE(text.size(), end.size()) << text;
        EXPECT_EQ(text.substr(text.size() - end.size()), end);
    }
}

// An interval beyond 65535 ms comes due like a short one.
TEST_F(Survey, ALongSurveyIntervalComesDue)
{
    ASSERT_EQ(SetAlarmSurveyInterval(70000), 0);
    surveyAt(0);
    ASSERT_EQ(SetAlarmByDeviceNumber(module, 0, 34, "x", almdesc::transient, t0), 0);
    surveyAt(69);
    EXPECT_EQ(alarms(0).size(), 1u);
    surveyAt(70);
    EXPECT_TRUE(alarms(0).empty());
}

// A wall clock set back pauses neither the survey nor the resource checks: they count time on
// the monotonic clock. The alarms' stamps stay those of the cycle's wall-clock time.
TEST_F(Survey, AClockSetBackPausesNeitherTheSurveyNorTheResourceChecks)
{
    SetAvailableMemoryThreshold(1L << 50);
    surveyAt(0);
    ASSERT_NE(alarm(0, 184 | almcode::server), nullptr);
    RemoveAllAlarms(module);
    // The alarms re-stamped for the second after t0, as when a summary's end is read.
    thisCycleTime = t0;
    touchActiveAlarms(item());
    ASSERT_EQ(SetAlarmByDeviceNumber(module, 1, 34, "x", almdesc::transient, t0 - 1000), 0);
    ASSERT_EQ(SetAlarmByDeviceNumber(module, 2, 34, "x", almdesc::newAlarm, t0 - 2200), 0);
    // Not in the second the alarms were stamped for; set back by 900 s it does not wait for it.
    surveyAt(1, 2);
    ASSERT_EQ(alarms(1).size(), 1u);
    surveyAt(-900, 3);
    EXPECT_TRUE(alarms(1).empty());
    ASSERT_EQ(alarms(2).size(), 1u);
    EXPECT_EQ(alarms(2)[0]->descriptor, almdesc::heartbeat);
    EXPECT_EQ(alarms(2)[0]->time, static_cast<std::uint32_t>(t0 - 900));
    EXPECT_EQ(alarm(0, 184 | almcode::server), nullptr);  // within the minute
    surveyAt(-840, 61);
    EXPECT_NE(alarm(0, 184 | almcode::server), nullptr);
}

// Each module keeps its own summary: another module's list read while the first one's summary
// is out is that module's own list, and the first summary stays pending.
TEST_F(Survey, EachModuleKeepsItsOwnPendingSummary)
{
    gIgnoreCentralServices = -1;
    ASSERT_EQ(RegisterEquipmentModule("OTHSRV", "OTHEQM", 2, eqm, nullptr, nullptr, 0, nullptr), 0);
    ASSERT_EQ(RegisterDeviceName("OTHEQM", "ODEV0", 0), 0);
    ASSERT_EQ(SetAlarmByDeviceNumber("OTHEQM", 0, 34, "x", almdesc::newAlarm, t0), 0);
    setMany(101, t0);
    surveyAt(1);
    ASSERT_EQ(list().size(), 1u);
    ASSERT_EQ(item()->collapsedPending, -1);
    std::vector<AlarmMessage> other(10);
    ASSERT_EQ(getAlarmsEx("OTHEQM", other.data(), 10, 0, 0, 0x7FFFFFFF, -1), 1);
    EXPECT_EQ(other[0].almCode, 34);
    EXPECT_EQ(other[0].almTime, static_cast<std::int32_t>(t0));
    EXPECT_EQ(getExportListItem("OTHEQM")->collapsedPending, 0);
    EXPECT_EQ(item()->collapsedPending, -1);
    EXPECT_FALSE(hasMessage("collapsed alarms: clear collapsed pending"));
    const std::vector<AlarmMessage> again = list();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].almCode, 115);
    EXPECT_EQ(again[0].almDescriptor, almdesc::newAlarm);
}

TEST_F(Survey, NoSurveyWithinTheInterval)
{
    ASSERT_EQ(SetAlarmByDeviceNumber(module, 0, 34, "x", almdesc::transient, t0), 0);
    vasktest::FakeClock::set(t0 + 40);
    surveyAt(40);  // the wall clock: last survey at t0 + 40
    EXPECT_TRUE(alarms(0).empty());
    ASSERT_EQ(SetAlarmByDeviceNumber(module, 0, 34, "x", almdesc::transient, t0), 0);
    surveyAt(40.5);
    EXPECT_EQ(alarms(0).size(), 1u);
}

// A module counts its records in 16 bits: a table size beyond that is cut, so the count does
// not wrap and the lists and the survey still see the module's alarms.
class LargeTable : public Survey {
protected:
    void SetUp() override
    {
        setUpWith(devices);
        ClearMsgTable();
    }
    static constexpr int devices = 1024;
};

TEST_F(LargeTable, TheTableSizeStaysWithinTheModulesCount)
{
    ASSERT_EQ(SetAlarmCollapseWindow(0), 0);
    EXPECT_EQ(SetAlarmTableMaximumSize(40000), 0);
    EXPECT_EQ(GetAlarmTableMaximumSize(), 32767);
    EXPECT_TRUE(logged("ALM: max. table size 40000 cut to 32767 alarms"));
    for (int i = 0; i < 32767; ++i)
        ASSERT_EQ(SetAlarmByDeviceNumber(module, i % devices, 1000 + i / devices, nullptr, almdesc::newAlarm, t0), 0)
            << i;
    EXPECT_EQ(SetAlarmByDeviceNumber(module, 5, 999, nullptr, almdesc::newAlarm, t0), 115);
    EXPECT_EQ(numAlarms(module, nullptr, nullptr), 32767);
    std::vector<AlarmMessage> some(4);
    EXPECT_EQ(getAlarmsEx(module, some.data(), 4, 0, 0, 0x7FFFFFFF, -1), 4);
    surveyAt(AlarmHeartbeat + 1);
    EXPECT_EQ(alarms(devices - 1)[0]->descriptor, almdesc::heartbeat);
}

} // namespace
