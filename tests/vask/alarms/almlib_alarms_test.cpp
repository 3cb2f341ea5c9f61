// Setting, repeating, clearing and removing local alarms. ctest runs each test in a process of
// its own (the registry and the alarm server's settings are process-wide): run the program
// through ctest, or one test at a time with --gtest_filter.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "alarms/almlib_internal.h"
#include "runtime/syslib_neighbours.h"
#include "almlib_fixture.h"
#include "vask/client_filters.h"
#include "vask/client_recovery.h"
#include "vask/syslib_settings.h"

namespace {

constexpr std::uint32_t hardwareError = 34;  // built in: 64 characters of data

TEST_F(AlarmServer, ARepeatWithinThreeSecondsOnlyResetsTheClears)
{
    ASSERT_EQ(set(hardwareError, "crate 1", t0), 0);
    ClearAlarm(module, 0);
    ClearAlarm(module, 0);
    ASSERT_EQ(alarms(0).size(), 1u);
    EXPECT_EQ(alarms(0)[0]->clearCount, 2);
    // The repeat comes 2.5 seconds after the first set, so the record keeps its time, its data and
    // its new-alarm mark, and the module counts it once. Only the clear count changes, from 2 back
    // to 0.
    ASSERT_EQ(set(hardwareError, "crate 1", t0 + 2.5), 0);
    ASSERT_EQ(alarms(0).size(), 1u);
    const ActiveAlarm* a = alarms(0)[0];
    EXPECT_EQ(a->time, static_cast<std::uint32_t>(t0));
    EXPECT_EQ(a->clearCount, 0);
    EXPECT_EQ(a->descriptor, almdesc::newAlarm);
    EXPECT_STREQ(reinterpret_cast<const char*>(a->data), "crate 1");
    EXPECT_EQ(item()->nAlarms, 1);
    EXPECT_EQ(item()->mrtTime, static_cast<std::uint32_t>(t0));
    EXPECT_EQ(item()->mrtCount, 1);
    EXPECT_EQ(item()->hsvSeverity, 8);
}

// A text shorter than its definition's 64 characters is taken up to its end only.
TEST_F(AlarmServer, TextDataEndAtTheirTerminator)
{
    // Fills the whole data field, with letters following the terminator at index 2.
    const char data[almDataBytes] = "ab\0planted beyond the end";
    ASSERT_EQ(set(hardwareError, data, t0), 0);
    const ActiveAlarm* a = alarms(0)[0];
    EXPECT_STREQ(reinterpret_cast<const char*>(a->data), "ab");
    // Index 3 of the source is a 'p'; a zero here proves that copying ended at the terminator and
    // the leftover bytes did not enter the record.
    EXPECT_EQ(a->data[3], 0);
    // The same text again is no data change.
    ASSERT_EQ(set(hardwareError, "ab", t0 + AlarmDataChangeWindow), 0);
    EXPECT_EQ(a->descriptor & almdesc::dataChanged, 0);
}

TEST_F(AlarmServer, OtherDataAfterTheWindowMarksAChangeOnceStamped)
{
    ASSERT_EQ(set(hardwareError, "crate 1", t0), 0);
    // A set exactly AlarmDataChangeWindow seconds later already counts as outside the window.
    ASSERT_EQ(set(hardwareError, "crate 2", t0 + AlarmDataChangeWindow), 0);
    const ActiveAlarm* a = alarms(0)[0];
    // Compared as a whole, not masked: the new-alarm mark has to be gone when the data change is
    // noted.
    EXPECT_EQ(a->descriptor, almdesc::dataChanged);
    EXPECT_EQ(a->time, static_cast<std::uint32_t>(t0) + AlarmDataChangeWindow);
    EXPECT_STREQ(reinterpret_cast<const char*>(a->data), "crate 2");
    // A second change within the window keeps the time but takes the data.
    ASSERT_EQ(set(hardwareError, "crate 3", t0 + AlarmDataChangeWindow + 5), 0);
    // The window now runs from the first change. Five seconds after it the new text "crate 3" is
    // stored, but the time still tells when the change was first seen.
    EXPECT_EQ(a->time, static_cast<std::uint32_t>(t0) + AlarmDataChangeWindow);
    EXPECT_STREQ(reinterpret_cast<const char*>(a->data), "crate 3");
    EXPECT_EQ(alarms(0).size(), 1u);
}

TEST_F(AlarmServer, ClearsThenASetMakeItOscillatingStampedOnce)
{
    ASSERT_EQ(set(hardwareError, "x", t0), 0);
    ClearAlarm(module, 0);
    ClearAlarm(module, 0);
    // Four seconds is past the three-second repeat window, and the record has clears counted
    // against it, so this set means the alarm went away and came back.
    ASSERT_EQ(set(hardwareError, "x", t0 + 4), 0);
    const ActiveAlarm* a = alarms(0)[0];
    EXPECT_EQ(a->descriptor, almdesc::oscillating);
    EXPECT_EQ(a->time, static_cast<std::uint32_t>(t0) + 4);
    EXPECT_EQ(a->clearCount, 0);
    ClearAlarm(module, 0);
    ClearAlarm(module, 0);
    ASSERT_EQ(set(hardwareError, "x", t0 + 9), 0);
    // Coming back a second time, at t0 + 9, resets the clears but leaves the stamp of the first
    // return, t0 + 4.
    EXPECT_EQ(a->time, static_cast<std::uint32_t>(t0) + 4);
    EXPECT_EQ(alarms(0).size(), 1u);
}

TEST_F(AlarmServer, CallsThatAreRefused)
{
    struct Case {
        const char* what;
        const char* module;
        int device;
        int result;
    };
    // Each row must fail with its own code, which keeps the causes apart for the caller: 35 for a
    // number outside the device table, 160 for a number inside it that is reserved.
    const Case cases[] = {
        {"unknown module", "NOSUCH", 0, 86},
        {"no module", nullptr, 0, 86},
        {"device beyond the table", module, 4, 35},
        {"negative device", module, -1, 35},
        {"reserved device", module, 3, 160},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SetAlarmByDeviceNumber(c.module, c.device, hardwareError, "x", 1, t0), c.result) << c.what;
    // Each condition is put back before the next one is set, so every refusal has just one
    // possible cause.
    item()->idle = 1;
    EXPECT_EQ(set(hardwareError, "x", t0), 163);
    item()->idle = 0;
    AlarmServerInitialized = 0;
    EXPECT_EQ(set(hardwareError, "x", t0), 152);
    AlarmServerInitialized = 1;
    // None of the refused calls may have left a record or raised the count.
    EXPECT_EQ(item()->nAlarms, 0);
}

TEST_F(AlarmServer, AnOfflineDeviceTakesNoAlarmUnlessAllowed)
{
    // The call reports success although nothing is recorded, so a caller cannot tell from the
    // result that the alarm was dropped.
    EXPECT_EQ(set(hardwareError, "x", t0, 2), 0);
    EXPECT_TRUE(alarms(2).empty());
    EXPECT_EQ(item()->nAlarms, 0);
    SetAllowOfflineAlarms(1);
    EXPECT_EQ(set(hardwareError, "x", t0, 2), 0);
    EXPECT_EQ(alarms(2).size(), 1u);
}

TEST_F(AlarmServer, AFullTableReusesTheFirstLowerSeverityRecordOfTheDevice)
{
    define(1000, 8);
    define(1001, 12);
    define(1002, 12);
    ASSERT_EQ(set(1000, nullptr, t0), 0);
    // Together with the alarm on device 0 this fills the table exactly. The codes all differ,
    // because a repeated code would go into its existing record and use no new space.
    for (int i = 0; i < MaxNumberAlarms - 1; ++i)
        ASSERT_EQ(set(3000 + i, nullptr, t0, 1), 0) << i;
    ASSERT_EQ(item()->nAlarms, MaxNumberAlarms);

    // The result is 115 even though the alarm is taken: it overwrites the record of 1000 on the
    // same device, as 8 is lower than 12, and the total stays the same. The result alone does not
    // say whether the alarm was stored.
    EXPECT_EQ(set(1001, nullptr, t0 + 1), 115);
    ASSERT_EQ(alarms(0).size(), 1u);
    const ActiveAlarm* a = alarms(0)[0];
    EXPECT_EQ(a->code, 1001u);
    EXPECT_EQ(a->severity, 12);
    EXPECT_EQ(a->time, static_cast<std::uint32_t>(t0) + 1);
    EXPECT_EQ(item()->hsvSeverity, 12);

    // Nothing of lower severity left on the device: nothing changes.
    EXPECT_EQ(set(1002, nullptr, t0 + 2), 115);
    EXPECT_EQ(a->code, 1001u);
    EXPECT_EQ(item()->nAlarms, MaxNumberAlarms);
}

TEST_F(AlarmServer, ASetSoonAfterTerminationGrowsTheWindow)
{
    define(700, 8);
    ASSERT_EQ(set(700, nullptr, t0), 0);
    ActiveAlarm* terminated = alarms(0)[0];
    // Marks the record as ended by hand, which spares the test the clears that would lead there.
    terminated->descriptor = almdesc::terminated;
    // The ended record is not revived: the same code gets a second record beside it, and the early
    // return is taken as a sign that the window was too short.
    ASSERT_EQ(set(700, nullptr, t0 + 10), 0);
    EXPECT_EQ(alarms(0).size(), 2u);
    EXPECT_EQ(getAlarmDefinition(module, 700)->almOscWindow, 28);
    EXPECT_TRUE(logged("increase alarm oscillation windows to 28 clear counts"));
    EXPECT_EQ(terminated->descriptor, almdesc::terminated);

    // Pinned, the window stays.
    ASSERT_EQ(SetAlarmOscillationWindow(8), 0);
    define(701, 8);
    ASSERT_EQ(set(701, nullptr, t0), 0);
    // A new record goes to the front of the list, so index 0 is the one for 701 and not one of the
    // two left from 700.
    alarms(0)[0]->descriptor = almdesc::terminated;
    ASSERT_EQ(set(701, nullptr, t0 + 10), 0);
    EXPECT_EQ(getAlarmDefinition(module, 701)->almOscWindow, 8);
}

TEST_F(AlarmServer, TheExportNameAsDeviceRaisesAServerAlarm)
{
    // The export name stands for the server as a whole: the alarm lands on device 0 and its code
    // carries the server bit, which keeps it apart from a plain hardware error there.
    ASSERT_EQ(SetDeviceAlarm(module, "almsrv", hardwareError, "x", 1), 0);
    ASSERT_EQ(alarms(0).size(), 1u);
    EXPECT_EQ(alarms(0)[0]->code, hardwareError | almcode::server);
    ASSERT_EQ(SetDeviceAlarm(module, "DEV1", hardwareError, "x", 1), 0);
    EXPECT_EQ(alarms(1).size(), 1u);
    // An unknown device name and an unknown module fail with different codes, 35 and 86.
    EXPECT_EQ(SetDeviceAlarm(module, "NODEV", hardwareError, "x", 1), 35);
    EXPECT_EQ(SetDeviceAlarm("NOSUCH", "DEV1", hardwareError, "x", 1), 86);
}

TEST_F(AlarmServer, AnInvalidFilterWithoutAlternateSeverityRefusesTheAlarm)
{
    define(800, 8);
    FilterLink filter{};
    filter.valid = 0;
    filter.severity = -1;
    getAlarmDefinition(module, 800)->filter = &filter;
    // The filter does not hold and its severity of -1 offers no replacement, so the alarm is
    // refused.
    EXPECT_EQ(set(800, nullptr, t0), 164);
    EXPECT_TRUE(alarms(0).empty());
    // With a replacement severity the alarm is accepted, and the record takes 3 instead of the 8
    // in its definition.
    filter.severity = 3;
    EXPECT_EQ(set(800, nullptr, t0), 0);
    ASSERT_EQ(alarms(0).size(), 1u);
    EXPECT_EQ(alarms(0)[0]->severity, 3);
    // The filter is a local variable; left in place, the definition would point to an object that
    // no longer exists after the test.
    getAlarmDefinition(module, 800)->filter = nullptr;
}

TEST_F(AlarmServer, ClearsCountPerAlarm)
{
    // The low 16 bits hold 168 here too, with 3 and a flag bit above them. The clear for 168 below
    // must reach this record as well as the plain one, while the hardware error on the same device
    // stays at 0.
    ASSERT_EQ(set(0x40000000u | (3u << 16) | 168u, "disk", t0), 0);
    ASSERT_EQ(set(168, "disk", t0), 0);
    ASSERT_EQ(set(hardwareError, "x", t0), 0);
    ASSERT_EQ(set(hardwareError, "x", t0, 1, almdesc::transient), 0);
    lasClearAlarm(module, 0, 168, nullptr);
    std::vector<int> counts;
    for (const ActiveAlarm* a : alarms(0))
        counts.push_back(a->clearCount);
    EXPECT_EQ(counts, (std::vector<int>{0, 1, 1}));  // newest first
    // Device -1 addresses every device of the module. Two hundred clears are more than enough to
    // show that the count stops at 128 instead of running on.
    for (int i = 0; i < 200; ++i)
        ClearAlarm(module, -1);
    EXPECT_EQ(alarms(0)[0]->clearCount, 128);
    EXPECT_EQ(alarms(1)[0]->clearCount, 128);
    // The transient alarm ends once it has been cleared; the mark is added to its other bits and
    // does not replace them.
    EXPECT_EQ(alarms(1)[0]->descriptor, almdesc::transient | almdesc::terminated | almdesc::newAlarm);
}

// The file-error clear ends the file-error alarm and leaves the device's others alone.
TEST_F(AlarmServer, AFileErrorClearEndsOnlyFileErrorAlarms)
{
    ASSERT_EQ(set(21, "/var/log/fec.log", t0), 0);
    ASSERT_EQ(set(hardwareError, "x", t0), 0);
    lasClearAlarm(module, 0, 21, nullptr);
    const std::vector<ActiveAlarm*> list = alarms(0);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->code, hardwareError);
    EXPECT_EQ(list[0]->clearCount, 0);
    // A single clear takes the file error straight to 128, where an ordinary one adds 1. The file
    // error was set first, so it stands second in the list.
    EXPECT_EQ(list[1]->clearCount, 128);
}

TEST_F(AlarmServer, RemovingAndRemovingAll)
{
    ASSERT_EQ(set(hardwareError, "x", t0), 0);
    ASSERT_EQ(set(hardwareError | almcode::server, "x", t0), 0);
    // Removal compares the whole code word, so the record with the server bit is not touched. It
    // also only pushes the clear count to 128; the record itself stays in the list until
    // RemoveAlarmFromList takes it out.
    RemoveAlarm(module, 0, hardwareError);
    EXPECT_EQ(alarms(0)[1]->clearCount, 128);
    EXPECT_EQ(alarms(0)[0]->clearCount, 0);  // another code word
    item()->initialized = -1;
    RemoveDeviceAlarm(module, "NODEV", hardwareError);
    EXPECT_TRUE(logged("ALM: RemoveDeviceAlarm failed : device NODEV is not valid for ALMEQM"));

    ActiveAlarm* second = alarms(0)[1];
    EXPECT_EQ(RemoveAlarmFromList(item(), 0, second), nullptr);
    // Both alarms were set at t0 and so shared the most recent time; taking one out lowers the
    // total and the most-recent count from 2 to 1 each.
    EXPECT_EQ(item()->nAlarms, 1);
    EXPECT_EQ(item()->mrtCount, 1);

    item()->centralAlarmsCleared = -1;  // no hand-off asked here
    EXPECT_EQ(RemoveAllAlarms(module), 0);
    EXPECT_TRUE(alarms(0).empty());
    EXPECT_EQ(item()->nAlarms, 0);
    EXPECT_EQ(item()->hsvSeverity, 0);
    EXPECT_EQ(RemoveAllAlarms("NOSUCH"), 86);
}

// Removing every alarm leaves the module as if it never had one: no most recent time and no
// summary alarm standing for records that are gone.
TEST_F(AlarmServer, RemovingAllLeavesNoTimeOrSummaryBehind)
{
    ASSERT_EQ(set(hardwareError, "x", t0), 0);
    ASSERT_EQ(set(hardwareError, "x", t0 + 10, 1), 0);
    // Makes sure that there is an earlier time to lose; otherwise the zero expected after the
    // removal would prove nothing.
    ASSERT_NE(item()->prevMrtTime, 0u);
    // The summary fields are filled by hand with non-zero values, so the zeros checked below can
    // only come from RemoveAllAlarms.
    item()->collapsedStatus = 1;
    item()->collapsedSeverity = 8;
    item()->collapsedTime = item()->collapsedStart = static_cast<std::uint32_t>(t0);
    item()->collapsedTimeUSec = item()->collapsedStartUSec = 5;
    item()->collapsedCount = 2;
    item()->centralAlarmsCleared = -1;  // no hand-off asked here
    ASSERT_EQ(RemoveAllAlarms(module), 0);
    const ExportListItem* m = item();
    EXPECT_EQ(m->mrtTime, 0u);
    EXPECT_EQ(m->prevMrtTime, 0u);
    EXPECT_EQ(m->collapsedStatus, 0);
    EXPECT_EQ(m->collapsedSeverity, 0);
    EXPECT_EQ(m->collapsedTime + m->collapsedTimeUSec + m->collapsedStart + m->collapsedStartUSec, 0u);
    EXPECT_EQ(m->collapsedCount, 0);
    // The next alarm starts the counts afresh.
    ASSERT_EQ(set(hardwareError, "x", t0 + 20), 0);
    EXPECT_EQ(item()->mrtTime, static_cast<std::uint32_t>(t0) + 20);
    EXPECT_EQ(item()->mrtCount, 1);
    // Had the removal left the old time of t0 + 10 behind, it would turn up here as the previous
    // one.
    EXPECT_EQ(item()->prevMrtTime, 0u);
}

// A filter's alternate severity is the record's: its removal counts against that severity.
TEST_F(AlarmServer, RemovalCountsTheSeverityTheRecordTook)
{
    define(800, 8);
    define(801, 8);
    FilterLink filter{};
    filter.valid = 0;
    filter.severity = 3;
    getAlarmDefinition(module, 800)->filter = &filter;

    struct Case {
        const char* what;
        bool higherElsewhere;  // a severity-8 alarm on another device first
        int highest, highestAfter, countAfter;
    };
    // In the first row 800 is alone and counts at severity 3, so its removal leaves 0 and 0. In
    // the second, 801 holds the highest severity of 8 with a count of 1. Removing 800 at severity
    // 3 must not touch that count; going by its defined 8 would take it down to 0.
    const Case cases[] = {
        {"the highest at its alternate severity", false, 3, 0, 0},
        {"below the highest severity of its code", true, 8, 8, 1},
    };
    item()->centralAlarmsCleared = -1;  // no hand-off asked here
    for (const Case& c : cases) {
        // Each case starts from an empty module, since the second one leaves the alarm of 801
        // behind.
        ASSERT_EQ(RemoveAllAlarms(module), 0);
        if (c.higherElsewhere) {
            ASSERT_EQ(set(801, nullptr, t0, 1), 0);
        }
        ASSERT_EQ(set(800, nullptr, t0), 0);
        ASSERT_EQ(item()->hsvSeverity, c.highest) << c.what;
        ASSERT_EQ(item()->hsvCount, 1) << c.what;
        EXPECT_EQ(RemoveAlarmFromList(item(), 0, alarms(0)[0]), nullptr);
        EXPECT_EQ(item()->hsvSeverity, c.highestAfter) << c.what;
        EXPECT_EQ(item()->hsvCount, c.countAfter) << c.what;
    }
    // Detaches the local filter from the definition before it goes out of scope.
    getAlarmDefinition(module, 800)->filter = nullptr;
}

TEST_F(AlarmServer, ARemovedDeviceTakesItsAlarmsOutOfTheModulesCounts)
{
    // Two alarms on device 1 and one on device 0, all at the same time. Removing DEV1 has to take
    // both of its alarms out of every count, which leaves 1 in each.
    ASSERT_EQ(set(hardwareError, "x", t0, 1), 0);
    ASSERT_EQ(set(21, "f", t0, 1), 0);
    ASSERT_EQ(set(hardwareError, "x", t0, 0), 0);
    ASSERT_EQ(RemoveDevice(module, "DEV1"), 0);
    EXPECT_EQ(item()->nAlarms, 1);
    EXPECT_EQ(item()->mrtCount, 1);
    EXPECT_EQ(item()->hsvCount, 1);
}

// Link, file-error and resource alarms come from threads without the alarm table mutex.
TEST_F(AlarmServer, SetsFromOtherThreadsWaitForTheAlarmTable)
{
    // The two flags fix the order: the main thread tries its calls only after the mutex is taken,
    // and the holder keeps it until those calls are done.
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    std::thread holder([&] {
        WaitForMutex(hAlmTblMutex, -1);
        held = true;
        while (!release)
            std::this_thread::yield();
        ReleaseSystemMutex(hAlmTblMutex);
    });
    while (!held)
        std::this_thread::yield();
    // With the table held elsewhere a set gives up with 85 and records nothing, both directly and
    // through the hook, so the caller has to expect an alarm to be lost in this way.
    EXPECT_EQ(set(hardwareError, "x", t0), 85);
    EXPECT_EQ(vask::alarmHooks.setAlarm(module, 0, 21, "/tmp/x", 1, nullptr, t0), 85);
    lasClearAlarm(module, 0, 21, nullptr);
    release = true;
    // The holder has ended and given the mutex back before the list is read, so the same call that
    // gave 85 must now succeed.
    holder.join();
    EXPECT_TRUE(alarms(0).empty());
    EXPECT_EQ(vask::alarmHooks.setAlarm(module, 0, 21, "/tmp/x", 1, nullptr, t0), 0);
    EXPECT_EQ(alarms(0).size(), 1u);
}

TEST_F(AlarmServer, TheLinkLayerRaisesOnTheFirstInitialisedModule)
{
    // The link layer has no module of its own to name, so it asks for one; until a module is
    // marked initialised the answer is null.
    EXPECT_EQ(vask::alarmHooks.alarmModule(), nullptr);  // not initialised yet
    item()->initialized = -1;
    EXPECT_STREQ(vask::alarmHooks.alarmModule(), module);
    // Clearing must be harmless when no file error was ever raised.
    clearFileErrorAlarm();  // nothing to clear
    // Becomes alarm 21 on device 0, with the path as its data; the clear that follows ends it at
    // once.
    setFileErrorAlarm("/var/log/fec.log");
    ASSERT_EQ(alarms(0).size(), 1u);
    EXPECT_EQ(alarms(0)[0]->code, 21u);
    EXPECT_STREQ(reinterpret_cast<const char*>(alarms(0)[0]->data), "/var/log/fec.log");
    clearFileErrorAlarm();
    EXPECT_EQ(alarms(0)[0]->clearCount, 128);
}

TEST_F(AlarmServer, FourThreadsSetAndClear)
{
    // A tick long enough that a set waiting for another thread's short hold gets the table.
    const int tick = gSystemTick;
    gSystemTick = 5000;
    // Failures are only counted inside the threads and are checked after they have been joined.
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t, &failed] {
            for (int i = 0; i < 200; ++i) {
                // Threads 0 and 2 share device 0, threads 1 and 3 share device 1. Each cycles
                // through ten codes of its own, thread 2 for instance through 1020 to 1029, so
                // each code is set 20 times and the repeats have to find the existing record.
                if (SetAlarmEx(module, t % 2, 1000 + t * 10 + i % 10, nullptr, 1) != 0)
                    ++failed;
                ClearAlarm(module, t % 2);
                lasClearAlarm(module, t % 2, 1000 + t * 10, nullptr);
            }
        });
    for (std::thread& t : threads)
        t.join();
    // The tick is process-wide, so the former value is put back as soon as the threads are done.
    gSystemTick = tick;
    EXPECT_EQ(failed, 0);
    // Each thread left its ten codes set on its device, one record each: clears keep records.
    for (int device = 0; device < 2; ++device) {
        std::vector<std::uint32_t> codes;
        for (const ActiveAlarm* a : alarms(device))
            codes.push_back(a->code);
        // The order of the records depends on how the threads interleaved, so the codes are sorted
        // before they are compared.
        std::sort(codes.begin(), codes.end());
        std::vector<std::uint32_t> expected;
        // Device 0 gets the codes of threads 0 and 2, which are 1000 to 1009 and 1020 to 1029; a
        // duplicate or a missing record would show up as a difference.
        for (int t = device; t < 4; t += 2)
            for (int i = 0; i < 10; ++i)
                expected.push_back(static_cast<std::uint32_t>(1000 + t * 10 + i));
        EXPECT_EQ(codes, expected) << "device " << device;
    }
    EXPECT_EQ(item()->nAlarms, 40);
}

TEST_F(AlarmServer, SettersKeepTheirBounds)
{
    // Both values lie outside the accepted range and leave the window at 30; 3600 itself is still
    // accepted.
    SetAlarmTerminationWindow(4);
    SetAlarmTerminationWindow(3601);
    EXPECT_EQ(GetAlarmTerminationWindow(), 30);
    SetAlarmTerminationWindow(3600);
    EXPECT_EQ(GetAlarmTerminationWindow(), 3600);
    // A collapse window of 3 is refused and the former 100 stays, yet 0 is accepted because it
    // switches collapsing off.
    EXPECT_EQ(SetAlarmCollapseWindow(3), 37);
    EXPECT_EQ(GetAlarmCollapseWindow(), 100);
    EXPECT_EQ(SetAlarmCollapseWindow(0), 0);
    EXPECT_TRUE(logged("ALM: collapse window disabled"));
    EXPECT_EQ(SetAlarmCollapseWindow(50), 0);
    EXPECT_TRUE(logged("ALM: collapse window set to 50"));
    // A refused value must not pin the window either; pinning happens only together with an
    // accepted one.
    EXPECT_EQ(SetAlarmOscillationWindow(7), 37);
    EXPECT_EQ(gAlmOscillationWindowPinned, 0);
    EXPECT_EQ(SetAlarmOscillationWindow(12), 0);
    EXPECT_NE(gAlmOscillationWindowPinned, 0);
    EXPECT_TRUE(logged("ALM: alarm oscillation window pinned at 12 clear counts"));
    // The survey interval may not be shorter than one system tick.
    EXPECT_EQ(SetAlarmSurveyInterval(gSystemTick - 1), 37);
    // Too small a table size is ignored and the former 500 stays; the heartbeat below treats 4 in
    // the same way and keeps 1200.
    SetAlarmTableMaximumSize(9);
    EXPECT_EQ(GetAlarmTableMaximumSize(), 500);
    SetAlarmHeartbeat(4);
    EXPECT_EQ(GetAlarmHeartbeat(), 1200);
}

} // namespace
