// The alarm survey: the collapsed summary, termination, removal and heartbeats, the
// resource checks. Survey times are given; the wall clock stands still unless moved. ctest
// runs each test in a process of its own: run the program through ctest, or one test at a
// time with --gtest_filter.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "almlib_watch_fixture.h"
#include "vask/almlib_query.h"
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

    // A survey at t0 + seconds.
    static void surveyAt(double seconds)
    {
        timeval now{};
        now.tv_sec = static_cast<time_t>(t0 + seconds);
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
    EXPECT_EQ(collapsedTerminationPending, -1);

    RemoveAlarm(module, 0, 1000);
    // Terminated, then removed at once while the summary's end is pending.
    surveyAt(5);
    EXPECT_EQ(item()->nAlarms, 101);
    surveyAt(6);
    ASSERT_EQ(item()->nAlarms, 100);
    read = list();
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].almDescriptor, almdesc::terminated);
    EXPECT_EQ(collapsedTerminationPending, 0);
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
    EXPECT_EQ(collapsedTerminationPending, -1);
    // The next survey ends the summary; the reader sees the end, the flag stays.
    surveyAt(7);
    ASSERT_EQ(list().size(), 1u);
    EXPECT_EQ(list()[0].almDescriptor, almdesc::terminated);
    EXPECT_EQ(collapsedTerminationPending, -1);
    // Dangling a heartbeat and 20 s after the end: the next terminated alarm ends the wait.
    for (int i = 0; i < 8; ++i)
        ClearAlarm(module, 1);
    surveyAt(7 + AlarmHeartbeat + 20);
    surveyAt(7 + AlarmHeartbeat + 21);
    EXPECT_EQ(collapsedTerminationPending, 0);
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

// The check compares what is available now, not the machine's memory.
TEST_F(Survey, TheMemoryCheckTakesAvailableMemory)
{
    const std::string meminfo = vasktest::readFile("/proc/meminfo");
    const std::size_t at = meminfo.find("MemAvailable:");
    ASSERT_NE(at, std::string::npos);
    const unsigned long long kb = std::stoull(meminfo.substr(at + 13));
    const unsigned long long expected = std::min(kb * 1024ULL, 0xFFFFFFFFULL);
    const double measured = getAvailableMemoryNow();
    EXPECT_NEAR(measured, static_cast<double>(expected), 0.1 * static_cast<double>(expected));
    SetAvailableMemoryThreshold(0xFFFFFFFFL);
    surveyAt(1);
    EXPECT_NE(alarm(0, 184 | almcode::server), nullptr);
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

} // namespace
