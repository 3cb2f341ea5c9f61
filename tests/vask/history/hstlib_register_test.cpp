// Putting properties of a module in the test process under local history: parameters,
// indexes, rings, late additions, the polling ceiling, filters and redirection.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "history/hstlib_internal.h"
#include "hstlib_module_fixture.h"
#include "vask/clnip.h"
#include "vask/srvdbase_callers.h"
#include "vask/srvdbase_redirection.h"

namespace {

using Registration = hsttest::ModuleFixture<ServerRegistry>;

// A second registration answers 135 and still changes the record: the code does not mean that
// nothing happened. Rates, tolerance and long-term depth are taken over, while the index and the
// ring stay as first given.
TEST_F(Registration, TheSameKeyTwiceUpdatesTheFirstRecord)
{
    HistorySpec first = spec();
    ASSERT_EQ(AppendHistoryInformation("HSTEQM", "VOLTS", "DEV0", 1, 512, 101, &first), 0);
    // The long-term depth packs two numbers: 12 in the lower 16 bits and 3 days above them. The
    // shift binds tighter than the or.
    HistorySpec again = spec(50, 12 | 3 << 16);
    again.heartbeat = 60;
    again.pollingRate = 2;
    again.tolerancePct = 5;
    EXPECT_EQ(AppendHistoryInformation("HSTEQM", "VOLTS", "DEV0", 1, 512, 102, &again), 135);
    ASSERT_EQ(nHistoryRecords, 1);
    const HistoryRecord& r = hstTbl[0];
    EXPECT_EQ(r.index, 101u);
    EXPECT_EQ(r.heartbeat, 60);
    EXPECT_EQ(r.pollingRate, 2000);
    EXPECT_FLOAT_EQ(r.tolerancePct, 0.05f);
    EXPECT_EQ(r.depthLong, 12);
    EXPECT_EQ(r.depthLongDays, 3);
    EXPECT_EQ(r.depthShort, 10);  // the ring stays
    EXPECT_TRUE(logged("HIST: modifying history parameters for rec 101 (0x65) -> (HSTEQM)/DEV0[VOLTS]"));
}

TEST_F(Registration, RatesTolerancesAndDepthsAreTakenByTheirRules)
{
    const struct {
        int polling, expected;
    } rates[] = {{5, 5000}, {0, 1000}, {20, 20}, {-3, 1000}};
    int index = 200;
    for (const auto& c : rates) {
        HistorySpec s = spec();
        s.pollingRate = c.polling;
        s.archiveRate = c.polling;
        const int at = record("VOLTS", 512, 1, index, s, index % 2 ? "DEV0" : "DEV1");
        ASSERT_GE(at, 0) << c.polling;
        EXPECT_EQ(hstTbl[at].pollingRate, c.expected) << c.polling;
        EXPECT_EQ(hstTbl[at].archiveRate, c.expected) << c.polling;
        freeHstMemory();
        // Freeing leaves the table pointer null, so the next round gets a new zeroed table. Each
        // round thus starts without the record of the one before.
        hstTbl = static_cast<HistoryRecord*>(std::calloc(100, sizeof(HistoryRecord)));
        ++index;
    }
    HistorySpec percent = spec(10, 300);
    percent.tolerancePct = 10;
    const HistoryRecord& p = hstTbl[record("VOLTS", 512, 1, 300, percent)];
    EXPECT_FLOAT_EQ(p.tolerancePct, 0.1f);
    // A long-term depth of 300 is cut to 240.
    EXPECT_EQ(p.depthLong, 240);
    HistorySpec fraction = spec();
    // Below one the tolerance is already a fraction and stays 0.5, whereas the 10 above is read as
    // percent and becomes 0.1.
    fraction.tolerancePct = 0.5f;
    EXPECT_FLOAT_EQ(hstTbl[record("AMPS", 512, 1, 301, fraction)].tolerancePct, 0.5f);
    HistorySpec negative = spec();
    // A negative tolerance is a switch and no tolerance: it sets mode 4 and is then put to 0, in
    // the caller's spec too. A caller that uses the same spec again no longer carries the switch.
    negative.tolerancePct = -1;
    ASSERT_EQ(AppendHistoryInformation("HSTEQM", "POWER", "DEV0", 1, 512, 302, &negative), 0);
    const HistoryRecord& n = hstTbl[getHstTblEntryFromRecordIndex(302)];
    EXPECT_EQ(n.poiMode, 4);
    EXPECT_EQ(n.tolerancePct, 0);
    EXPECT_EQ(negative.tolerancePct, 0);  // the caller's too
}

TEST_F(Registration, ARecordWithoutDepthNeedsAValidRemoteServer)
{
    HistorySpec none = spec(0);
    EXPECT_EQ(AppendHistoryInformation("HSTEQM", "VOLTS", "DEV0", 1, 512, 101, &none), 111);
    EXPECT_EQ(nHistoryRecords, 0);
    EXPECT_TRUE(logged("HIST: rec 101 (0x65) -> (HSTEQM)/DEV0[VOLTS] record has no depth and is not redirected !"));
    HistorySpec remote = spec(0);
    remote.remoteServer = "/CTX/OTHERSRV/DEV5[AMPL]";
    // The property given separately wins over the AMPL in the address, while the server comes from
    // the address.
    remote.remoteProperty = "VOLTAGE";
    ASSERT_EQ(AppendHistoryInformation("HSTEQM", "VOLTS", "DEV0", 1, 512, 101, &remote), 0);
    const HistoryRecord& r = hstTbl[0];
    // A record that is only redirected has depth -1 and no ring at all, so code that walks the
    // table must look at the depth before it touches the stamps.
    EXPECT_EQ(r.depthShort, -1);
    EXPECT_EQ(r.timeStamps, nullptr);
    ASSERT_NE(r.remoteServer, nullptr);
    EXPECT_STREQ(r.remoteServer->server, "OTHERSRV");
    EXPECT_STREQ(r.remoteServer->property, "VOLTAGE");
}

TEST_F(Registration, IndexesStartAt101AndFollowTheHighest)
{
    EXPECT_EQ(FindAvailableHistoryIndex("HSTEQM", "VOLTS", "DEV0", 512, 1), 101);
    // Asking reserves nothing: the same number comes again until a record is added with it.
    EXPECT_EQ(FindAvailableHistoryIndex("HSTEQM", "VOLTS", "DEV0", 512, 1), 101);  // not taken yet
    HistorySpec s = spec();
    // An index of -1 asks for the next free one.
    ASSERT_EQ(AppendHistoryInformation("HSTEQM", "VOLTS", "DEV0", 1, 512, -1, &s), 0);
    ASSERT_EQ(AppendHistoryInformation("HSTEQM", "AMPS", "DEV0", 1, 512, -1, &s), 0);
    EXPECT_EQ(hstTbl[0].index, 101u);
    EXPECT_EQ(hstTbl[1].index, 102u);
    EXPECT_EQ(FindAvailableHistoryIndex("HSTEQM", "POWER", "DEV0", 512, 1), 103);
    // POWER has no record yet. The index alone is taken, by AMPS, and that is enough for the
    // refusal.
    EXPECT_EQ(AppendHistoryInformation("HSTEQM", "POWER", "DEV0", 1, 512, 102, &s), 135);  // index taken
    EXPECT_TRUE(logged("HIST: cannot add POWER DEV0 to history table, rec 102 (0x66) already assigned to AMPS DEV0"));
}

// A configured index at the top of the range leaves none above it: registration is refused
// as for a taken index, instead of an index wrapped below zero.
TEST_F(Registration, NoIndexFollowsTheHighestThereIs)
{
    HistorySpec s = spec();
    ASSERT_EQ(AppendHistoryInformation("HSTEQM", "VOLTS", "DEV0", 1, 512, INT_MAX, &s), 0);
    // One more than INT_MAX would overflow. The search answers the highest index itself, which is
    // in use, so the registration below fails as it does for any taken index.
    EXPECT_EQ(FindAvailableHistoryIndex("HSTEQM", "AMPS", "DEV0", 512, 1), INT_MAX);
    EXPECT_EQ(AppendHistoryInformation("HSTEQM", "AMPS", "DEV0", 1, 512, -1, &s), 135);
    EXPECT_EQ(nHistoryRecords, 1);
}

TEST_F(Registration, RefusedRequestsTakeNoSlot)
{
    // Each call below breaks one condition: no module name, a format that is not allowed, an
    // unregistered property, a size of 0. Each has a code of its own, and none may leave a slot
    // behind.
    HistorySpec s = spec();
    EXPECT_EQ(AppendHistoryInformation(nullptr, "VOLTS", "DEV0", 1, 512, 101, &s), 20);
    EXPECT_EQ(AppendHistoryInformation("HSTEQM", "VOLTS", "DEV0", 1, 568, 101, &s), 2);  // HISTORY
    EXPECT_EQ(AppendHistoryInformation("HSTEQM", "NOSUCH", "DEV0", 1, 512, 101, &s), 36);
    EXPECT_EQ(AppendHistoryInformation("HSTEQM", "VOLTS", "DEV0", 0, 512, 101, &s), 14);
    EXPECT_EQ(nHistoryRecords, 0);
}

TEST_F(Registration, AFullTableGrows)
{
    // The table has to go first, so that the new limits apply to the one made next. Two slots are
    // full when the third record comes, and the table grows by three to five.
    freeHstMemory();
    maxHistoryRecords = 2;
    addHistoryCapacity = 3;
    int index = 101;
    for (const char* property : {"VOLTS", "AMPS", "POWER"})
        ASSERT_GE(record(property, 512, 1, index++, spec()), 0) << property;
    EXPECT_EQ(nHistoryRecords, 3);
    EXPECT_EQ(maxHistoryRecords, 5);
    // The first record must survive the growth, with its place in the table unchanged.
    EXPECT_STREQ(hstTbl[0].property, "VOLTS");
    EXPECT_STREQ(hstTbl[2].property, "POWER");
}

TEST_F(Registration, AStringRecordKeepsItsValuesInADataPool)
{
    const HistoryRecord& r = hstTbl[record("TEXT", 569, 3, 101, spec(4))];
    EXPECT_EQ(r.usesDataPool, -1);
    EXPECT_EQ(r.pointSize, 16);
    // 128 bytes for each of the three strings of a point.
    EXPECT_EQ(r.poolEntrySize, 3 * 128);
    const auto* pool = static_cast<const DataPoolEntry*>(r.data);
    // The loop runs to 4 inclusive because a ring of depth 4 has five entries, the last of them
    // for the last archived value.
    for (int i = 0; i <= 4; ++i) {
        EXPECT_EQ(pool[i].capacity, 3 * 128);
        EXPECT_NE(pool[i].buffer, nullptr);
    }
}

TEST_F(Registration, TheFastestRecordLowersThePollingCeilingAndTheDeadband)
{
    // Both globals start above 20 ms so that the lowering can be seen.
    MaxPollingRate = 1000;
    gSystemCycleDeadband = 100;
    HistorySpec fast = spec();
    fast.pollingRate = 20;
    ASSERT_GE(record("VOLTS", 512, 1, 101, fast), 0);
    EXPECT_EQ(MaxPollingRate, 20);
    EXPECT_EQ(gSystemCycleDeadband, 20);
    EXPECT_TRUE(logged("adjust cycle deadband (due to local history subsystem) from 100 to 20 msec"));
}

TEST_F(Registration, LateRecordsUseNoStandardFiles)
{
    SetUseStandardHistoryFiles(-1);
    ASSERT_GE(record("VOLTS", 512, 1, 101, spec()), 0);
    EXPECT_EQ(hstTbl[0].useStdFiles, -1);
    // Behind the two letters of the prefix, the "ts" file shares date and extension with the
    // record's own file name.
    EXPECT_TRUE(exists("ts" + std::string(hstTbl[0].fileName + 2)));
    gLclHstLateAdditionWindow = 900;
    // One second beyond the window of 900 s, so the next record counts as late. The first one
    // keeps its standard files.
    setNow(hsttest::dec13 + 901);
    ASSERT_GE(record("AMPS", 512, 1, 102, spec()), 0);
    EXPECT_TRUE(logged("HIST: now marking appended history records as LATE"));
    EXPECT_EQ(gIsLclHstLateAddition, -1);
    EXPECT_EQ(hstTbl[1].useStdFiles, 0);
    // The extension is the record index in hexadecimal: 102 is 66.
    EXPECT_STREQ(hstTbl[1].fileName, "ta261213.66");
    // The whole directory is searched, so a file of that record under another prefix would be
    // found as well.
    for (const auto& entry : std::filesystem::directory_iterator(hist))
        EXPECT_EQ(entry.path().filename().string().find(".66"), std::string::npos) << entry.path();
}

TEST_F(Registration, APropertyRegisteredWithTheHistoryFlagGetsARecord)
{
    // The flag 0x20 is joined to the access 1, and the record comes from the registration alone,
    // without a call to the history functions. It takes the first index and stands under "#0", not
    // under a device name.
    registerProperty("LEVEL", 512, 1, 1 | 0x20);
    ASSERT_EQ(nHistoryRecords, 1);
    const HistoryRecord& r = hstTbl[0];
    EXPECT_STREQ(r.property, "LEVEL");
    EXPECT_STREQ(r.device, "#0");
    EXPECT_EQ(r.index, 101u);
    EXPECT_EQ(r.depthShort, 600);
    EXPECT_EQ(r.depthLong, 1);
}

TEST_F(Registration, TheFilterTextOfARecord)
{
    ASSERT_GE(record("VOLTS", 512, 1, 101, spec()), 0);
    // The link is in the list before the filter is applied, so the record has to end up with this
    // very link. The test compares the pointers, not the text.
    const FilterLink* voltage = hsttest::plantFilter("DEV1[VOLTAGE]", 3, "5");
    ASSERT_EQ(ApplyHistoryFilter(101, "DEV1[VOLTAGE]>5"), 0);
    EXPECT_EQ(hstTbl[0].filter, voltage);
    char text[323];
    EXPECT_STREQ(getHistoryFilterString(hstTbl[0].filter, text), "DEV1[VOLTAGE]>5");
    EXPECT_STREQ(getHistoryFilterString(nullptr, text), "NONE");
    EXPECT_TRUE(logged("HIST: rec 101 (0x65) (HSTEQM)/DEV0[VOLTS] -> apply filter DEV1[VOLTAGE] > 5"));
    EXPECT_EQ(ApplyHistoryFilter(999, "DEV1[VOLTAGE]>5"), 63);
    EXPECT_EQ(ApplyHistoryFilter(101, "no comparator"), 70);
    // Neither an unknown index nor a text without a comparator disturbs the filter already in
    // place.
    EXPECT_EQ(hstTbl[0].filter, voltage);
}

TEST_F(Registration, AReplacedOrRemovedFilterGoesUnlessAnotherRecordHasIt)
{
    ASSERT_GE(record("VOLTS", 512, 1, 101, spec()), 0);
    ASSERT_GE(record("AMPS", 512, 1, 102, spec()), 0);
    const FilterLink* first = hsttest::plantFilter("DEV1[VOLTAGE]", 3, "5");
    const FilterLink* second = hsttest::plantFilter("DEV1[VOLTAGE]", 2, "1");
    ASSERT_EQ(ApplyHistoryFilter(101, "DEV1[VOLTAGE]>5"), 0);
    ASSERT_EQ(ApplyHistoryFilter(102, "DEV1[VOLTAGE]>5"), 0);
    // Record 101 moves to the second filter. The first may go only when its last user leaves it,
    // which happens when record 102 follows.
    ASSERT_EQ(ApplyHistoryFilter(101, "DEV1[VOLTAGE]<1"), 0);
    EXPECT_TRUE(hsttest::isListed(first));  // record 102 still filters on it
    EXPECT_EQ(hstTbl[1].filter, first);
    ASSERT_EQ(ApplyHistoryFilter(102, "DEV1[VOLTAGE]<1"), 0);
    EXPECT_FALSE(hsttest::isListed(first));
    // A null text removes the filter. The second link stays listed as long as record 102 uses it.
    ASSERT_EQ(ApplyHistoryFilter(101, nullptr), 0);
    EXPECT_TRUE(hsttest::isListed(second));
    ASSERT_EQ(ApplyHistoryFilter(102, nullptr), 0);
    EXPECT_FALSE(hsttest::isListed(second));
    EXPECT_EQ(hstTbl[0].filter, nullptr);
    EXPECT_TRUE(logged("-> remove any applied filters"));
}

TEST_F(Registration, FlushingTheFiltersClearsTheRecords)
{
    ASSERT_GE(record("VOLTS", 512, 1, 101, spec()), 0);
    hsttest::plantFilter("DEV1[VOLTAGE]", 3, "5");
    ASSERT_EQ(ApplyHistoryFilter(101, "DEV1[VOLTAGE]>5"), 0);
    // The records must let go of their filters along with the list, or they would point to links
    // that no longer exist.
    flushFilterLinks();
    EXPECT_EQ(hstTbl[0].filter, nullptr);
    EXPECT_EQ(fltrLnkLst, nullptr);
}

TEST_F(Registration, RedirectionToTheHistoryServerOfAProperty)
{
    ExportListItem* item = getExportListItem("HSTEQM");
    std::strcpy(item->context, "CTX");
    // The answer of getRemoteHistoryServer lies in the module's callInfo, which the next
    // redirection overwrites. The lambda returns a copy, so it has to be called after the
    // redirection it is meant to show.
    auto slot = [&] {
        RedirectionInfo info{};
        std::memcpy(&info, item->callInfo, sizeof item->callInfo);
        return info;
    };
    // 121 is the answer for a redirected call, not a failure. Without a remote server on a record
    // the target is HISTORY, and the property is prefixed with the export name.
    EXPECT_EQ(getRemoteHistoryServer("HSTEQM", "VOLTS"), 121);
    RedirectionInfo central = slot();
    EXPECT_STREQ(central.context, "CTX");
    EXPECT_STREQ(central.server, "HISTORY");
    EXPECT_STREQ(central.device, "");
    EXPECT_STREQ(central.property, "HSTSRV.VOLTS");
    HistorySpec remote = spec(0);
    remote.remoteServer = "/CTX/OTHERSRV/DEV5[AMPL]";
    ASSERT_EQ(AppendHistoryInformation("HSTEQM", "AMPS", "DEV0", 1, 512, 101, &remote), 0);
    // The record was added as AMPS, so the property is found in any case.
    EXPECT_EQ(getRemoteHistoryServer("HSTEQM", "amps"), 121);
    EXPECT_STREQ(slot().server, "OTHERSRV");
    EXPECT_STREQ(slot().device, "DEV5");
    EXPECT_EQ(getRemoteHistoryServer("NOSUCH", "AMPS"), 86);
}

} // namespace

namespace {

TEST_F(Registration, ALateModuleLoadsTheRowsOfItsExportName)
{
    // Both rows name the same module and differ in device and export name, so the export name
    // decides which one is loaded.
    std::ofstream(home / "history.csv") << "INDEX, LOCAL_NAME, PROPERTY, DEVICE, DATA_LENGTH, FORMAT, TOLERANCE, "
                                           "SHORT_DEPTH, LONG_DEPTH, EXPORT_NAME\n"
                                        << "121, LATEQM, LEVEL, DEV0, 1, double, 10%, 10, 1, LATESRV\n"
                                        << "122, LATEQM, LEVEL, DEV1, 1, double, 10%, 10, 1, OTHERSRV\n";
    // The flag must be set before the registration: it marks the start-up as done, and the module
    // that now registers has its rows loaded at once.
    EquipmentModulesInitialized = -1;
    ASSERT_EQ(RegisterEquipmentModule("LATESRV", "LATEQM", 1, hsttest::historyModule, nullptr, nullptr, 0, nullptr),
              0);
    ASSERT_EQ(nHistoryRecords, 1);
    EXPECT_EQ(hstTbl[0].index, 121u);
    EXPECT_STREQ(hstTbl[0].eqm, "LATEQM");
}

} // namespace
