// The alarm watch table: loading, appending, filters, the manifest and the periodic check
// against a module with scripted values. ctest runs each test in a process of its own (the
// registry and the table are process-wide): run the program through ctest, or one test at a
// time with --gtest_filter.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "almlib_watch_fixture.h"
#include "planted_filters.h"
#include "vask/client_triggers.h"
#include "vask/srvdbase_properties.h"
#include "vask/srveng_intake.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_modes.h"
#include "vask/syslib_system.h"

namespace {

// Both format numbers lie above 256, and an entry keeps only the remainder: the watch file test
// finds 517 % 256 = 5 in fmt. Compare an entry's fmt with the remainder, not with the constant
// itself.
constexpr int fFloat = 517;
constexpr int fInt32 = 515;
// Appending takes the array type as an argument of its own; in a watch file it follows the format
// after a dot, as in float.CHANNEL.
constexpr int channel = 16;
constexpr int spectrum = 32;

// Walks one value through the bands of DEV1. 95 lies between 90 and 100 and raises 124, 105 raises
// 122, and 50 raises neither. A band the value has left is not removed but gets one more clear per
// check, so the warning ends with two clears (at 105 and at 50) and the high alarm with one.
TEST_F(WatchServer, LimitBandsRaiseTheirCodesAndClearTheOthers)
{
    AlarmWatchThresholds t = limits(100, 90, 0, 0);
    t.hiSeverity = 12;
    t.hiwarnSeverity = 6;
    watch("DEV1", 1, fFloat, 0, t);

    values = {95};
    checkAlarmsInWatchTable();
    // This pointer is used again after the later checks. That works because no survey runs here,
    // so the cleared alarm stays in the list and only its clearCount moves.
    ActiveAlarm* warn = alarm(1, 124);
    ASSERT_NE(warn, nullptr);
    EXPECT_EQ(warn->severity, 6);
    EXPECT_EQ(alarm(1, 122), nullptr);
    // The alarm carries the value that raised it as raw bytes in the entry's format, so the bytes
    // are copied into a float instead of being read through a cast pointer.
    float data = 0;
    std::memcpy(&data, warn->data, sizeof data);
    EXPECT_FLOAT_EQ(data, 95.0f);

    values = {105};
    checkAlarmsInWatchTable();
    const ActiveAlarm* high = alarm(1, 122);
    ASSERT_NE(high, nullptr);
    EXPECT_EQ(high->severity, 12);
    EXPECT_EQ(warn->clearCount, 1);
    EXPECT_EQ(high->clearCount, 0);

    values = {50};
    checkAlarmsInWatchTable();
    EXPECT_EQ(warn->clearCount, 2);
    EXPECT_EQ(high->clearCount, 1);
    EXPECT_TRUE(alarms(0).empty());
}

// With a high warning code of its own, the entry raises that code even beyond the high limit: 150
// exceeds both 90 and 100, yet 600 appears and the usual 122 does not.
TEST_F(WatchServer, AHighWarningCodeStandsAboveTheHighLimitToo)
{
    AlarmWatchThresholds t = limits(100, 90, 0, 0);
    t.codeHighWarn = 600;
    watch("DEV0", 1, fFloat, 0, t);
    // The entry's own code has a definition in its module.
    const AlarmDefinition* d = getAlarmDefinition(module, 600);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->almTag, "VALUE near limit");

    values = {150};
    checkAlarmsInWatchTable();
    EXPECT_NE(alarm(0, 600), nullptr);
    EXPECT_EQ(alarm(0, 122), nullptr);
}

// The count must exceed the threshold, not just reach it. With a threshold of 2, the first two
// checks at 120 leave cnts at 1 and 2 without an alarm, and the third raises 122. One value within
// the limits sets the count back to 0, so violations have to follow one another.
TEST_F(WatchServer, AnAlarmStartsAfterMoreViolationsThanTheCountThreshold)
{
    AlarmWatchThresholds t = limits(100, 90, 0, 0);
    t.countThreshold = 2;
    watch("DEV0", 1, fFloat, 0, t);
    const AlarmWatchEntry* e = almWatchList;
    values = {120};
    checkAlarmsInWatchTable();
    checkAlarmsInWatchTable();
    EXPECT_TRUE(alarms(0).empty());
    EXPECT_EQ(e->cnts, 2);
    checkAlarmsInWatchTable();
    EXPECT_NE(alarm(0, 122), nullptr);
    values = {10};
    checkAlarmsInWatchTable();
    EXPECT_EQ(e->cnts, 0);
}

// The mask is applied before the comparison, and negation makes the normal value the bad one. 0x14
// & 0x0F is 4, which differs from 3 and is fine; 0x23 & 0x0F is 3 and raises 103.
TEST_F(WatchServer, AMaskedValueAgainstANegatedNormal)
{
    AlarmWatchThresholds t{};
    t.mask = 0x0F;
    t.normal = 3;
    t.normalNegated = 1;
    watch("DEV0", 1, fInt32, 0, t);
    values = {0x14};
    checkAlarmsInWatchTable();
    EXPECT_TRUE(alarms(0).empty());
    values = {0x23};
    checkAlarmsInWatchTable();
    const ActiveAlarm* a = alarm(0, 103);
    ASSERT_NE(a, nullptr);
    std::int32_t data = 0;
    std::memcpy(&data, a->data, sizeof data);
    // The alarm's data holds the value as read, 0x23, not the masked 3 that was compared.
    EXPECT_EQ(data, 0x23);
}

// The same four values are judged under both array types. As a channel, element i belongs to
// device 2 + i, so 120 at index 1 alarms device 3 and 95 at index 3 alarms device 5. As a
// spectrum, all four elements belong to DEV2, and only device 2 is alarmed.
TEST_F(WatchServer, ChannelElementsBelongToTheFollowingDevicesASpectrumToOne)
{
    struct Case {
        int arrayType;
        std::vector<int> alarmed;
    };
    for (const Case& c : {Case{channel, {3, 5}}, Case{spectrum, {2}}}) {
        // Both cases share one fixture, so the entry and the alarms of the first must go before
        // the second, or its devices 3 and 5 would show up again.
        freeAlmMemory();
        RemoveAllAlarms(module);
        watch("DEV2", 4, fFloat, c.arrayType, limits(100, 90, 0, 0));
        values = {0, 120, 0, 95};
        checkAlarmsInWatchTable();
        std::vector<int> alarmed;
        for (int device = 0; device < 8; ++device)
            if (!alarms(device).empty())
                alarmed.push_back(device);
        EXPECT_EQ(alarmed, c.alarmed) << "array type " << c.arrayType;
    }
}

// A size beyond the work area and elements beyond the module's devices (a written entry can
// say anything) read only what fits and judge only devices there are.
TEST_F(WatchServer, AReadStaysWithinTheWorkAreaAndTheDevices)
{
    watch("DEV6", 1000000, fFloat, channel, limits(100, 90, 0, 0));
    // All eight values violate the limit, but the entry starts at DEV6 and the module's last
    // device is 7, so only the first two elements have a device and two alarms result.
    values.assign(8, 120.0);
    checkAlarmsInWatchTable();
    EXPECT_EQ(reads, 1);
    // A float takes four bytes, so the work area holds at most tmpWorkAreaSize / 4 elements,
    // however large the entry's size is.
    EXPECT_LE(largestRead, static_cast<std::uint32_t>(tmpWorkAreaSize / 4));
    EXPECT_NE(alarm(6, 122), nullptr);
    EXPECT_NE(alarm(7, 122), nullptr);
    EXPECT_EQ(item()->nAlarms, 2);
}

TEST_F(WatchServer, NothingIsReadWhileTheServerWaitsOrForAnOffEntry)
{
    AlarmWatchThresholds t = limits(100, 90, 0, 0);
    // A negative count threshold switches the entry off, so the check passes over it without
    // calling the module.
    t.countThreshold = -1;
    watch("DEV0", 1, fFloat, 0, t);
    values = {120};
    checkAlarmsInWatchTable();
    EXPECT_EQ(reads, 0);
    // The entry has its own copy of the threshold, so it is changed there; changing t after the
    // append would have no effect.
    almWatchList->cntsThreshold = 0;
    SetServerWaiting(-1);
    checkAlarmsInWatchTable();
    EXPECT_EQ(reads, 0);
    SetServerWaiting(0);
    // The closing read shows that the entry was readable all along, and that the two zero counts
    // came from the switches.
    checkAlarmsInWatchTable();
    EXPECT_EQ(reads, 1);
}

// Of four rows, two become entries: the char row is refused and the repeated STATUS row is found
// and not added again. Neither makes the load fail, which still returns 0.
TEST_F(WatchServer, TheWatchFileRefusesTextsTakesArrayTypesAndCountsEntriesAdded)
{
    writeHome("WATEQM/almwatch.csv",
              "LOCAL_NAME,DEVICE_NAME,PROPERTY,SIZE,FORMAT,SEVERITY,HIGH,HIGHWARN,MASK,NORMAL\n"
              "WATEQM,DEV0,TEXT,1,char,8,0,0,0,0\n"
              "WATEQM,DEV0,CURRENT,4,float.CHANNEL,8,100,90,0,0\n"
              "WATEQM,DEV1,STATUS,1,INT32,8,0,0,15,!3\n"
              "WATEQM,DEV1,STATUS,1,INT32,8,0,0,15,!3\n");
    EXPECT_EQ(GetAlarmWatchTable(module), 0);
    EXPECT_TRUE(logged("ALM: watch file : format char not allowed"));
    EXPECT_TRUE(logged("ALM: watch file : found"));
    EXPECT_EQ(nAlmWatchList, 2);
    // The list is walked as well, since the counter and the chain are kept separately and have to
    // agree.
    int entries = 0;
    for (const AlarmWatchEntry* e = almWatchList; e != nullptr; e = e->next)
        ++entries;
    EXPECT_EQ(entries, 2);
    // A new entry goes to the head of the list, so STATUS, the later row, comes before CURRENT.
    const AlarmWatchEntry* status = almWatchList;
    const AlarmWatchEntry* current = status->next;
    EXPECT_STREQ(current->prp, "CURRENT");
    EXPECT_EQ(current->fmt, fFloat % 256);
    EXPECT_EQ(current->arrayType, channel);
    EXPECT_STREQ(current->tagHigh, "CURRENT too high");
    EXPECT_EQ(current->hiSeverity, 8);
    // The file gives one severity, 8. The high limit takes it unchanged and the high warning gets
    // 6, two less; the manifest test shows the same step from 10 to 8.
    EXPECT_EQ(current->hiwarnSeverity, 6);
    // The exclamation mark in !3 is split off into valueCheck, leaving plain 3 as the normal
    // value.
    EXPECT_EQ(status->valueCheck, -1);
    EXPECT_EQ(status->valueNormal, 3);
}

TEST_F(WatchServer, WithoutAFileNothingIsLoaded)
{
    EXPECT_EQ(GetAlarmWatchTable(module), 42);
    EXPECT_TRUE(logged("ALM: watch file : no such file"));
    EXPECT_EQ(almWatchList, nullptr);
}

// Each refusal has its own cause: no property, no thresholds, and a format that cannot be watched.
// All are turned down before anything is linked in, so the count stays 0.
TEST_F(WatchServer, AppendingRefusesWhatCannotBeJudged)
{
    const AlarmWatchThresholds t = limits(1, 1, 0, 0);
    EXPECT_EQ(AppendAlarmWatchTable(module, nullptr, "DEV0", 1, fFloat, 0, 8, 0, &t), 20);
    EXPECT_EQ(AppendAlarmWatchTable(module, "VALUE", "DEV0", 1, fFloat, 0, 8, 0, nullptr), 20);
    EXPECT_EQ(AppendAlarmWatchTable(module, "VALUE", "DEV0", 1, 516, 0, 8, 0, &t), 2);
    EXPECT_EQ(nAlmWatchList, 0);
    EXPECT_TRUE(logged("LAS: append WATEQM/DEV0[VALUE] to alarm watch table : illegal format specification"));
}

// Property and device names match without regard to case, while the log repeats them as the caller
// wrote them. An unknown device gives 12.
TEST_F(WatchServer, AFilterFindsItsEntryByName)
{
    watch("DEV0", 1, fFloat, 0, limits(1, 1, 0, 0));
    EXPECT_EQ(ApplyAlarmWatchFilter(module, "VALUE", "NODEV", nullptr), 12);
    EXPECT_EQ(ApplyAlarmWatchFilter(module, "value", "dev0", ""), 0);
    EXPECT_TRUE(logged("LAS: WATEQM/dev0[value] -> remove any applied filters"));
    EXPECT_EQ(almWatchList->filter, nullptr);
}

TEST_F(WatchServer, TheManifestListsTheModulesEntries)
{
    AlarmWatchThresholds t = limits(100, 90, 0, 0);
    t.codeHigh = 700;
    watch("DEV0", 1, fFloat, 0, t);
    std::filesystem::create_directories(home / "WATEQM" / "cache");
    ASSERT_EQ(dumpAlarmWatchManifest(module, 0), 0);
    // The manifest is looked for in the module's cache directory first and in the home directory
    // if nothing is found there.
    std::string text = vasktest::readFile(home / "WATEQM" / "cache" / "almwatchmf.csv");
    if (text.empty())
        text = vasktest::readFile(home / "almwatchmf.csv");
    // Searching backwards from position 0 can match only at the very start, so this checks that
    // the header comes first.
    EXPECT_EQ(text.rfind("LocalName, DeviceName, Property, Size, Format,", 0), 0u) << text;
    // In the row, only the code set on the entry, 700, is written as a number; codes left to their
    // defaults stay 0.
    EXPECT_NE(text.find("WATEQM, DEV0, VALUE, 1, float, 10, 10, 10, 8, 8, 0, 0, 0, 0, 100.000000, 0.000000, "
                        "90.000000, 0.000000, 0, 700, 0, 0, 0, VALUE invalid, VALUE too high, VALUE near limit, "
                        "VALUE too low, VALUE near limit, NONE\n"),
              std::string::npos)
        << text;
}

} // namespace

namespace {

// A scheduled property is judged at once, not only at the next survey.
TEST_F(WatchServer, AScheduledWatchedPropertyIsCheckedAtOnce)
{
    ASSERT_GE(RegisterProperty(module, "VALUE", 1, fFloat, 1, "value"), 0);
    ASSERT_GE(RegisterProperty(module, "OTHER", 1, fFloat, 1, "other"), 0);
    item()->initialized = -1;
    watch("DEV1", 1, fFloat, 0, limits(100, 90, 0, 0));
    values = {120};
    // OTHER is registered but not watched, and VALUE<DEV0> names a device the entry does not
    // cover, so neither causes a read. Only VALUE<DEV1> matches the entry.
    ASSERT_EQ(_SystemScheduleProperty(module, "OTHER"), 0);
    EXPECT_EQ(reads, 0);
    ASSERT_EQ(_SystemScheduleProperty(module, "VALUE<DEV0>"), 0);
    EXPECT_EQ(reads, 0);
    ASSERT_EQ(_SystemScheduleProperty(module, "VALUE<DEV1>"), 0);
    EXPECT_EQ(reads, 1);
    EXPECT_NE(alarm(1, 122), nullptr);
    // Lazy scheduling leaves it to the survey.
    SetSystemSchedulePropertyLazy(-1);
    ASSERT_EQ(_SystemScheduleProperty(module, "VALUE"), 0);
    EXPECT_EQ(reads, 1);
}

// A schedule that finds the kernel mutex held elsewhere is marked by the next pass of the
// scheduler, which reads the watched property then, as the schedule would have at once.
TEST_F(WatchServer, ADeferredScheduleOfAWatchedPropertyIsCheckedByTheNextPass)
{
    ASSERT_GE(RegisterProperty(module, "VALUE", 1, fFloat, 1, "value"), 0);
    item()->initialized = -1;
    watch("DEV1", 1, fFloat, 0, limits(100, 90, 0, 0));
    values = {120};
    std::atomic<bool> held{false}, scheduled{false};
    // The mutex is held by a second thread, so that the schedule below meets it as taken by
    // someone else. held tells the test that the mutex is taken, and scheduled keeps it taken
    // until the call has returned.
    std::thread cycle([&] {
        ASSERT_EQ(WaitForMutex(hSystemKernelMutex, -1), 0);
        held = true;
        while (!scheduled)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ReleaseSystemMutex(hSystemKernelMutex);
    });
    while (!held)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The call reports success although the marking is only put off, so a caller cannot tell the
    // two apart by the return value.
    EXPECT_EQ(_SystemScheduleProperty(module, "VALUE<DEV1>"), 0);
    scheduled = true;
    cycle.join();
    EXPECT_EQ(reads, 0);
    EXPECT_EQ(alarm(1, 122), nullptr);
    double now = 0;
    ASSERT_EQ(doScheduler(&now, 1000, 0, nullptr, nullptr), 0);
    EXPECT_EQ(reads, 1);
    EXPECT_NE(alarm(1, 122), nullptr);
    // Marked once: the next pass reads nothing more.
    ASSERT_EQ(doScheduler(&now, 1000, 0, nullptr, nullptr), 0);
    EXPECT_EQ(reads, 1);
}

// A module that answers its properties through their own handlers only is watched like any.
TEST_F(WatchServer, AModuleOfPropertyHandlersOnlyIsWatched)
{
    gIgnoreCentralServices = -1;
    constexpr const char* handled = "HNDEQM";
    ASSERT_EQ(RegisterEquipmentModule("HNDSRV", handled, 2, nullptr, nullptr, nullptr, 0, nullptr), 0);
    ASSERT_EQ(RegisterDeviceName(handled, "HDEV0", 0), 0);
    DTYPE out{};
    out.elemCount = 1;
    out.format = fFloat;
    // The handler only forwards to the fixture's eqm, so the scripted values and the read counter
    // work here as in the other tests.
    const PrpHandlerFcn handler = [](const char* device, const char* property, DTYPE* o, DTYPE* in, short access,
                                     void*) { return eqm(device, property, o, in, access); };
    ASSERT_GE(RegisterPropertyAndHandler(handled, handler, "VALUE", &out, nullptr, 1, 0, 0, "value", nullptr,
                                         nullptr, 0),
              0);
    const AlarmWatchThresholds t = limits(100, 90, 0, 0);
    ASSERT_EQ(AppendAlarmWatchTable(handled, "VALUE", "HDEV0", 1, fFloat, 0, 10, 0, &t), 0);
    values = {120};
    checkAlarmsInWatchTable();
    EXPECT_EQ(reads, 1);
    const auto* a = static_cast<const ActiveAlarm*>(getExportListItem(handled)->deviceTable[0].activeAlarms);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->code, 122u);
}

// An entry its filter switches off walks what a read would take, not the size it says: one
// clear per element within the work area.
TEST_F(WatchServer, AnEntrySwitchedOffWalksOnlyWhatAReadWouldTake)
{
    tmpWorkAreaSize = 2 * 4;  // two float elements
    watch("DEV0", 1000000, fFloat, 0, limits(100, 90, 0, 0));
    // Both elements violate the limit, so this first check leaves clearCount at 0 and the clears
    // counted later come from the switched-off pass alone.
    values = {120, 120};
    checkAlarmsInWatchTable();
    const ActiveAlarm* high = alarm(0, 122);
    ASSERT_NE(high, nullptr);
    ASSERT_EQ(high->clearCount, 0);
    // The link lives on the stack, so the entry must let go of it before the test ends; it is
    // taken off again right after the check.
    FilterLink off{};
    off.valid = 0;
    off.severity = -1;
    almWatchList->filter = &off;
    checkAlarmsInWatchTable();
    almWatchList->filter = nullptr;
    EXPECT_EQ(reads, 1);
    // Both elements that fit the eight bytes belong to DEV0, so its alarm gets two clears, not a
    // million and not one. The read count stays at 1: the clears need no value.
    EXPECT_EQ(high->clearCount, 2);
}

// The violation count stops at its largest value instead of wrapping: every violation past
// the threshold keeps its alarm coming.
TEST_F(WatchServer, TheViolationCountSaturates)
{
    watch("DEV0", 3, fFloat, channel, limits(100, 90, 0, 0));
    AlarmWatchEntry* e = almWatchList;
    // Starting one below the maximum, three violations in one read would pass INT32_MAX. A wrapped
    // count would be negative and below the threshold, and the later devices would get no alarm.
    e->cnts = INT32_MAX - 1;
    values = {120, 120, 120};
    checkAlarmsInWatchTable();
    for (int device = 0; device < 3; ++device)
        EXPECT_NE(alarm(device, 122), nullptr) << device;
    EXPECT_EQ(e->cnts, INT32_MAX);
}

// A filter replaced lets its link go when nothing else holds it; the same text keeps its link;
// a filter for an entry that is not there keeps none.
TEST_F(WatchServer, AReplacedFilterLetsItsLinkGo)
{
    watch("DEV0", 1, fFloat, 0, limits(100, 90, 0, 0));
    // The links are planted beforehand, so applying a filter text finds one of them instead of
    // making its own. The second argument stands for the comparison: 3 goes with >, 2 with < and 0
    // with =.
    FilterLink* const first = vasktest::plantFilter("DEV1[VOLTAGE]", 3, "5");
    FilterLink* const second = vasktest::plantFilter("DEV1[VOLTAGE]", 2, "1");
    FilterLink* const third = vasktest::plantFilter("DEV1[VOLTAGE]", 0, "3");
    ASSERT_EQ(ApplyAlarmWatchFilter(module, "VALUE", "DEV0", "DEV1[VOLTAGE]>5"), 0);
    ASSERT_EQ(almWatchList->filter, first);
    // Applying the same text again must not drop the link in between, although the entry is its
    // only holder.
    ASSERT_EQ(ApplyAlarmWatchFilter(module, "VALUE", "DEV0", "DEV1[VOLTAGE]>5"), 0);
    EXPECT_TRUE(vasktest::isListed(first));
    ASSERT_EQ(ApplyAlarmWatchFilter(module, "VALUE", "DEV0", "DEV1[VOLTAGE]<1"), 0);
    EXPECT_EQ(almWatchList->filter, second);
    EXPECT_FALSE(vasktest::isListed(first));
    // The text is matched to its link even though the entry is missing, so the failing call has to
    // give the link back as well.
    EXPECT_EQ(ApplyAlarmWatchFilter(module, "VALUE", "NODEV", "DEV1[VOLTAGE]=3"), 12);
    EXPECT_FALSE(vasktest::isListed(third));
    ASSERT_EQ(ApplyAlarmWatchFilter(module, "VALUE", "DEV0", nullptr), 0);
    EXPECT_EQ(fltrLnkLst, nullptr);
}

} // namespace
