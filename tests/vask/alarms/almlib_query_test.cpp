// Alarm lists, counts and the wire converters of the local alarm server. ctest runs each test
// in a process of its own: run the program through ctest, or one test at a time with
// --gtest_filter.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "almlib_watch_fixture.h"
#include "vask/almlib_query.h"
#include "vask/syslib_mutex.h"

namespace {

// Sets alarms on a module's devices and reads them back as lists, counts, a single most severe
// alarm, and records converted for the wire. Alarm times are given relative to t0, so order,
// ranges and newest times can be checked exactly. Output buffers are often filled with a pattern
// beforehand, which shows what a call wrote and what it left alone. One test holds the alarm table
// mutex itself to prove that counting waits for it.
class AlarmQueries : public WatchServer {
protected:
    // Lists with minimum severity 0 and the widest time range, so only the selector narrows the
    // result. A negative return gives an empty list, which the callers' size checks then catch.
    static std::vector<AlarmMessage> list(int selector = -1)
    {
        std::vector<AlarmMessage> out(50);
        const int n = getAlarmsEx(module, out.data(), 50, 0, 0, 0x7FFFFFFF, selector);
        out.resize(n > 0 ? n : 0);
        return out;
    }

    // Fixed-size texts may lack a terminator, so the read stops at the field's size.
    static std::string field(const char* text, std::size_t size) { return std::string(text, strnlen(text, size)); }
};

TEST_F(AlarmQueries, ALinkAlarmNamesTheServerOfItsLink)
{
    // The low 16 bits are 0x41, the link error 65, with 5 placed above them. The listed tag takes
    // REMOTE from the data "/CTX/REMOTE/DEV1", and the device field names this server although
    // device 1 was given.
    const std::uint32_t code = 0x20000041u | (5u << 16);
    ASSERT_EQ(SetAlarmByDeviceNumber(module, 1, code, "/CTX/REMOTE/DEV1", almdesc::newAlarm, t0), 0);
    const std::vector<AlarmMessage> read = list();
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(field(read[0].almTag, 32), "Link error: REMOTE");
    EXPECT_EQ(field(read[0].device, 64), "WATSRV");
    EXPECT_EQ(read[0].almCode, static_cast<std::int32_t>(code));
    EXPECT_EQ(read[0].almSystem, 5000);
}

TEST_F(AlarmQueries, OnlyALegacyCodeMovesItsAlarmSystem)
{
    ASSERT_EQ(SetAlarmByDeviceNumber(module, 0, 0x08000000u + 34, "a", almdesc::newAlarm, t0), 0);
    ASSERT_EQ(SetAlarmByDeviceNumber(module, 1, 34, "b", almdesc::newAlarm, t0), 0);
    const std::vector<AlarmMessage> read = list();
    ASSERT_EQ(read.size(), 2u);
    // The flag 0x08000000 is gone from the listed code, leaving 34, and shows in the alarm system
    // instead: 5001 + 0x4000 = 21385.
    EXPECT_EQ(read[0].almSystem, 5001 + 0x4000);
    EXPECT_EQ(read[0].almCode, 34);
    EXPECT_EQ(read[1].almSystem, 5001);
    EXPECT_EQ(field(read[1].device, 64), "DEV1");
}

// A full context and export name do not fit the device field beside "/": the text is cut at
// the field's end, the tag after it stays.
TEST_F(AlarmQueries, AServerAlarmsDeviceTextStaysInItsField)
{
    std::memset(item()->context, 'C', sizeof item()->context);
    ASSERT_EQ(SetAlarmByDeviceNumber(module, 0, almcode::server | 34, "x", almdesc::newAlarm, t0), 0);
    // The export name is overwritten only after the alarm is set. The full text would take 32 + 1
    // + 32 = 65 bytes, one more than the field, so the last 'E' is lost.
    std::memset(item()->exportName, 'E', sizeof item()->exportName);
    const std::vector<AlarmMessage> read = list();
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(std::string(read[0].device, 64), std::string(32, 'C') + "/" + std::string(31, 'E'));
    EXPECT_EQ(field(read[0].almTag, 32), "Hardware error");
}

// Nothing of what the output held before survives in a listed record.
TEST_F(AlarmQueries, ListedRecordsStartEmpty)
{
    // Code 5000 has no definition here, so no text or format can come from one. Apart from the
    // oscillation window of 8, the definition fields must read as empty despite the 0xFF filling.
    ASSERT_EQ(SetAlarmByDeviceNumber(module, 0, 5000, nullptr, almdesc::newAlarm, t0), 0);
    std::vector<AlarmMessage> out(2);
    std::memset(out.data(), 0xFF, sizeof(AlarmMessage) * out.size());
    ASSERT_EQ(getAlarmsEx(module, out.data(), 2, 0, 0, 0x7FFFFFFF, -1), 1);
    EXPECT_EQ(field(out[0].almTag, 32), "");
    EXPECT_EQ(out[0].almDataFormat, 0);
    EXPECT_EQ(out[0].almDataLen, 0);
    EXPECT_EQ(out[0].almSystem, 0);
    EXPECT_EQ(out[0].almOscWindow, 8);
    EXPECT_EQ(out[0].almCode, 5000);
}

TEST_F(AlarmQueries, SelectorsPickDevicesAndSkipMatches)
{
    for (int device = 0; device < 5; ++device)
        ASSERT_EQ(SetAlarmByDeviceNumber(module, device, 34, "x", almdesc::newAlarm, t0 + device), 0);
    EXPECT_EQ(list(-1).size(), 5u);
    // A selector of 0 or more picks that device and -1 lists everything, while -3 skips the first
    // three matches. Of the five alarms, those of DEV3 and DEV4 remain.
    const std::vector<AlarmMessage> skipped = list(-3);
    ASSERT_EQ(skipped.size(), 2u);
    EXPECT_EQ(field(skipped[0].device, 64), "DEV3");
    const std::vector<AlarmMessage> one = list(2);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(field(one[0].device, 64), "DEV2");
    // Times outside the range and severities below the minimum are not listed.
    std::vector<AlarmMessage> out(10);
    // Both ends of the range count, so the alarms at t0 + 1 and t0 + 2 are listed.
    EXPECT_EQ(getAlarmsEx(module, out.data(), 10, 0, static_cast<std::uint32_t>(t0 + 1),
                          static_cast<std::uint32_t>(t0 + 2), -1), 2);
    EXPECT_EQ(getAlarmsEx(module, out.data(), 10, 9, 0, 0x7FFFFFFF, -1), 0);
}

TEST_F(AlarmQueries, CountsOfTheModuleAndOfADevice)
{
    ASSERT_EQ(SetAlarmByDeviceNumber(module, 1, 34, "x", almdesc::newAlarm, t0), 0);
    ASSERT_EQ(SetAlarmByDeviceNumber(module, 1, 15, nullptr, almdesc::newAlarm, t0 + 5), 0);
    std::uint32_t time = 0;
    int severity = 0, atTime = 0, atSeverity = 0;
    // Both alarms have severity 8, so two share the highest severity, but only the second was set
    // at the newest time, t0 + 5.
    EXPECT_EQ(numAlarmsEx(module, 1, &time, &severity, &atTime, &atSeverity), 2);
    EXPECT_EQ(time, static_cast<std::uint32_t>(t0 + 5));
    EXPECT_EQ(atTime, 1);
    EXPECT_EQ(severity, 8);
    EXPECT_EQ(atSeverity, 2);
    EXPECT_EQ(numAlarmsEx(module, 0, &time, nullptr, nullptr, nullptr), 0);
    // An unknown device or module simply counts as 0 alarms, whereas numAlarmDefs reports an
    // unknown module as a negative error code.
    EXPECT_EQ(numAlarmsEx(module, 99, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(numAlarmsEx(module, -1, nullptr, &severity, nullptr, nullptr), 2);
    EXPECT_EQ(numAlarmsEx("NOSUCH", -1, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(numAlarmDefs("NOSUCH"), -86);
}

// The survey and the modules' threads remove and free records under the alarm table mutex:
// a count waits for it rather than walk records that may be freed under it.
TEST_F(AlarmQueries, ACountWaitsForTheAlarmTable)
{
    // Counting for one device and for the whole module (-1) are both tried, as each must wait.
    for (const int device : {1, -1}) {
        ASSERT_EQ(SetAlarmByDeviceNumber(module, 1, 34, "x", almdesc::newAlarm, t0), 0);
        ASSERT_EQ(SetAlarmByDeviceNumber(module, 1, 15, nullptr, almdesc::newAlarm, t0), 0);
        ASSERT_EQ(WaitForMutex(hAlmTblMutex, -1), 0);
        std::atomic<int> counted{-1};
        std::thread counter([&] { counted = numAlarmsEx(module, device, nullptr, nullptr, nullptr, nullptr); });
        // Gives the counter up to 200 ms to get past the mutex and stops early if it does, which
        // the next check would report.
        for (int i = 0; i < 20 && counted.load() < 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(counted.load(), -1) << device;
        // The alarms are removed while the mutex is still held, so a count that waited properly
        // can only find 0.
        const int removed = RemoveAllAlarms(module);
        ReleaseSystemMutex(hAlmTblMutex);
        counter.join();
        // Checked only after the join: a fatal assertion that left the test earlier would destroy
        // a running thread object, which ends the program.
        EXPECT_EQ(removed, 0);
        EXPECT_EQ(counted.load(), 0) << device;
    }
}

TEST_F(AlarmQueries, TheMostSevereAlarmOfADevice)
{
    AlarmMessage out{};
    EXPECT_EQ(GetAlarm("NOSUCH", "DEV0", &out), 86);
    EXPECT_EQ(GetAlarm(module, "NODEV", &out), 35);
    ASSERT_EQ(SetAlarmByDeviceNumber(module, 1, 15, nullptr, almdesc::newAlarm, t0), 0);
    // Both alarms have the same time, so only severity 12 against 8 can decide which one is
    // returned.
    ASSERT_NE(define(600, "worse", 12), nullptr);
    ASSERT_EQ(SetAlarmByDeviceNumber(module, 1, 600, nullptr, almdesc::newAlarm, t0), 0);
    ASSERT_EQ(GetAlarm(module, "DEV1", &out), 0);
    EXPECT_EQ(out.almCode, 600);
    EXPECT_EQ(out.almSeverity, 12);
    EXPECT_EQ(field(out.almTag, 32), "worse");
}

TEST_F(AlarmQueries, TheLegacyMessageCutsItsTexts)
{
    std::vector<AlarmMessage> in(3);
    for (int i = 0; i < 3; ++i) {
        // Filling whole records with a letter leaves no terminators, so each converted text must
        // be cut at exactly its legacy size.
        std::memset(&in[i], 'A' + i, sizeof in[i]);
        in[i].almCode = 100 + i;
        in[i].almTime = 7;
        in[i].almSystem = 5;
    }
    std::vector<AlarmMessageLegacy> out(3);
    ASSERT_EQ(prepOutgoingAMS(out.data(), in.data(), "AMS", 3), 0);
    for (int i = 0; i < 3; ++i) {
        const char c = static_cast<char>('A' + i);
        EXPECT_EQ(std::string(out[i].server, 16), std::string(16, c));
        EXPECT_EQ(std::string(out[i].almTag, 16), std::string(16, c));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(out[i].almData), 6), std::string(6, c));
        EXPECT_EQ(out[i].almCode, 100 + i);
        EXPECT_EQ(out[i].almSystem, 5);
    }
    // In place, front to back.
    ASSERT_EQ(prepOutgoingAMS(in.data(), in.data(), "AMS", 3), 0);
    EXPECT_EQ(std::memcmp(in.data(), out.data(), sizeof(AlarmMessageLegacy) * 3), 0);
}

TEST_F(AlarmQueries, WatchEntriesGoOutInTheTagsLayoutOnly)
{
    AlarmWatchThresholds t = limits(100, 90, 0, 0);
    t.codeHigh = 700;
    watch("DEV0", 1, 517, 0, t);
    unsigned char out[awsR5Bytes * 2];
    // The pattern shows that the refused tag AWSr6 writes nothing, and that asking for two entries
    // when one is watched leaves the second half untouched.
    std::memset(out, 0x5A, sizeof out);
    EXPECT_EQ(prepOutgoingAWS(out, almWatchList, "AWSr6", 2), 62);
    EXPECT_EQ(out[0], 0x5A);
    unsigned char in[awsR5Bytes] = {};
    EXPECT_EQ(prepIncomingAWS(in, out, "XYZ", 1), 62);
    ASSERT_EQ(prepOutgoingAWS(out, almWatchList, "AWSr5", 2), 0);
    // The fixed offsets pin the wire layout: the property at 72, the high limit's code at 212 and
    // the filter text at 388. Moving a field would break the exchange with peers that use this
    // tag.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out) + 72), "VALUE");
    std::int32_t codeHigh = 0;
    // Copied out bytewise because a byte buffer need not be aligned for a 32-bit read.
    std::memcpy(&codeHigh, out + 212, 4);
    EXPECT_EQ(codeHigh, 700);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out) + 388), "NONE");
    EXPECT_EQ(out[awsR5Bytes], 0x5A);
}

} // namespace
