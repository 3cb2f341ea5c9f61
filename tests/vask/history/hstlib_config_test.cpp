/*
 * Checks how local history is set up before points are read: where its home directory ends up, how
 * tolerance and depth texts become numbers, which CSV rows become records, and which bounds the
 * settings keep. Tests of the home and the rows first place environment variables, files or a
 * module registration, then run the setup call and look at process-wide results such as arcDbPath,
 * hstTbl and nHistoryRecords. Those globals outlive a test, so the fixture empties the home path
 * before each one and frees the history memory afterwards.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "history/hstlib_internal.h"
#include "hstlib_fixture.h"
#include "srvdbase_test_support.h"
#include "vask/hstlib.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_exports.h"
#include "vask/syslib_paths.h"

namespace {

// A server whose history home is not given yet.
class HistoryStart : public ServerRegistry {
protected:
    void SetUp() override
    {
        ServerRegistry::SetUp();
        // A path fixed by an earlier test, or a variable set in the surrounding environment, would
        // otherwise decide where the home lies.
        arcDbPath[0] = '\0';
        for (const char* name : {"VASK_HISTORY_HOME", "HISTORY_HOME", "HISTORYDB"})
            unsetenv(name);
    }
    void TearDown() override
    {
        // Records and planted filters go before the base fixture takes down the registry.
        freeHstMemory();
        hsttest::dropFilters();
        ServerRegistry::TearDown();
    }

    // Only there so that a module can be registered; no test here depends on its being called.
    static int eqm(const char*, const char*, DTYPE*, DTYPE*, short) { return 0; }

    // Rows follow this column order and may stop early. There is no rate column, so a test of
    // rates writes its own file.
    void writeHistoryCsv(const std::string& rows)
    {
        std::ofstream(home / "history.csv")
            << "INDEX, LOCAL_NAME, PROPERTY, DEVICE, DATA_LENGTH, FORMAT, TOLERANCE, SHORT_DEPTH, LONG_DEPTH, "
               "EXPORT_NAME, FILTER\n"
            << rows;
    }

    // Ends in a slash: the expected paths below are made by appending a name directly.
    std::string serverHome() const { return fecDbPath; }

    // The older place beside the server home with a file and a manifest line, the module EQM
    // registered, and the history home fixed.
    std::filesystem::path olderPlaceListing(const std::string& line)
    {
        const std::filesystem::path old = std::filesystem::path(serverHome()) / ".." / "HISTORY";
        std::filesystem::create_directories(old);
        std::ofstream(old / "ta261213.1b") << "points";
        std::ofstream(old / "historymf.csv") << "FecName, LocalName, Port, Index\n" << line << "\n";
        EXPECT_EQ(RegisterEquipmentModule("EQMSRV", "EQM", 1, eqm, nullptr, nullptr, 0, nullptr), 0);
        // Comes last because the choice between moving and leaving the older place is made here,
        // from the manifest and the registered modules already in place.
        fixHistoryRepository();
        return old;
    }
};

TEST_F(HistoryStart, TheHomeComesFromTheEnvironment)
{
    // Given without a trailing slash; the stored path has one, so file names can be appended to
    // it.
    const std::string wanted = (root / "hist").string();
    setenv("HISTORY_HOME", wanted.c_str(), 1);
    fixHistoryRepository();
    EXPECT_EQ(std::string(arcDbPath), wanted + "/");
    EXPECT_EQ(historyHomeIsUsable(), -1);
}

TEST_F(HistoryStart, AQuotedHomeLosesItsQuotes)
{
    // The text after the closing quote is dropped along with the quotes. HISTORY_HOME is set as
    // well, to show that VASK_HISTORY_HOME is preferred.
    const std::string quoted = "\"" + (root / "quoted").string() + "\" rest";
    setenv("VASK_HISTORY_HOME", quoted.c_str(), 1);
    setenv("HISTORY_HOME", "/elsewhere", 1);
    fixHistoryRepository();
    EXPECT_EQ(std::string(arcDbPath), (root / "quoted").string() + "/");
}

TEST_F(HistoryStart, WithoutOneTheHomeLiesInTheServerHome)
{
    fixHistoryRepository();
    EXPECT_EQ(std::string(arcDbPath), serverHome() + "HISTORY/");
}

TEST_F(HistoryStart, TheOlderPlaceMovesWhenNoOtherServerWritesThere)
{
    // The manifest's only record names EQM, the module registered here, so the directory is moved
    // as a whole and the old one no longer exists.
    const std::filesystem::path old = olderPlaceListing("MYFEC, EQM, 0, 27");
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(serverHome()) / "HISTORY" / "ta261213.1b"));
    EXPECT_FALSE(std::filesystem::exists(old));
}

// Another server's records there: its files stay where that server looks for them.
TEST_F(HistoryStart, TheOlderPlaceOfSeveralServersStays)
{
    // XYZ is not registered in this server, so the record belongs to another one and nothing may
    // be moved.
    const std::filesystem::path old = olderPlaceListing("OTHER, XYZ, 3, 27");
    EXPECT_TRUE(std::filesystem::exists(old / "ta261213.1b"));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(serverHome()) / "HISTORY" / "ta261213.1b"));
    EXPECT_TRUE(logged("is shared with other servers: its files stay there"));
}

// File paths leave room for 128 characters of the home: a longer one is refused, not cut.
TEST_F(HistoryStart, AHomeThatWouldBeCutLeavesLocalHistoryOff)
{
    // The last component alone has 130 characters, so the limit of 120 is passed however short the
    // root is.
    const std::string longHome = (root / std::string(130, 'h')).string();
    setenv("HISTORY_HOME", longHome.c_str(), 1);
    // A valid row for a registered module: that no record appears is due to the home alone.
    writeHistoryCsv("101, EQM, AMPL, DEV0, 1, float, 5%, 100, 1,\n");
    ASSERT_EQ(RegisterEquipmentModule("EQMSRV", "EQM", 1, eqm, nullptr, nullptr, 0, nullptr), 0);
    historyInit("EQMSRV", "EQM");
    EXPECT_EQ(historyHomeIsUsable(), 0);
    EXPECT_EQ(nHistoryRecords, 0);
    EXPECT_TRUE(logged("is longer than 120 characters: local history is off"));
}

TEST_F(HistoryStart, ToleranceTexts)
{
    struct Case {
        const char* text;
        float pct, abs;
        bool nopoi;
    };
    // A number with a percent sign is the relative part, divided by 100, and one without is the
    // absolute part, in either order: "0.5+2%" gives abs 0.5 and pct 0.02.
    for (const Case c : {Case{"5%", 0.05f, 0, false}, Case{"0.5+2%", 0.02f, 0.5f, false},
                         Case{"1 NOPOI", 0, 1, true}, Case{"2%+0.25", 0.02f, 0.25f, false}, Case{"", 0, 0, false}}) {
        // Start values no case expects, so an output left unwritten shows up, also for the empty
        // text.
        float pct = -1, abs = -1;
        EXPECT_EQ(parseTolerance(c.text, &pct, &abs), c.nopoi) << c.text;
        EXPECT_FLOAT_EQ(pct, c.pct) << c.text;
        EXPECT_FLOAT_EQ(abs, c.abs) << c.text;
    }
}

TEST_F(HistoryStart, LongDepthTexts)
{
    struct Case {
        const char* text;
        int months, days;
    };
    // Digits after the point are days, and each full 31 of them become a month: "1.45" is 1 month
    // and 45 days, 45 = 31 + 14, hence 2 months and 14 days. In "2147483647.62" the 62 days make
    // two more months, which no longer fit, and leave 0 days.
    for (const Case c : {Case{"3", 3, 0}, Case{"10 days", 0, 10}, Case{"1.45", 2, 14}, Case{"3.5", 3, 5},
                         Case{"", 0, 0}, Case{"7 DAY", 0, 7},
                         // Counts beyond an int stay at its ends instead of wrapping.
                         Case{"2147483647.62", INT_MAX, 0}, Case{"99999999999", INT_MAX, 0},
                         Case{"-99999999999", INT_MIN, 0}, Case{"99999999999 days", 0, INT_MAX}}) {
        int months = -9, days = -9;
        parseLongDepth(c.text, &months, &days);
        EXPECT_EQ(months, c.months) << c.text;
        EXPECT_EQ(days, c.days) << c.text;
    }
}

TEST_F(HistoryStart, TheConfiguredRowsOfTheModuleAreRegistered)
{
    // Three of the seven rows stay: 101, 103 and 107. Row 102 has a structure without a tag, 104
    // names another module, 105 has a format that cannot be recorded, and 106 names another
    // server.
    writeHistoryCsv("101, EQM, AMPL, DEV0, 1, float, 5%, 100, 1.45,\n"
                    "102, EQM, REC, DEV0, 1, STRUCT, 1, 10, 1,\n"
                    "103, EQM, REC2, DEV0, 2, STRUCT.MyTag, 0.5+2%, 10, 3,\n"
                    "104, OTHER, AMPL, DEV0, 1, float, 1, 10, 1,\n"
                    "105, EQM, HIST, DEV0, 1, HISTORY, 1, 10, 1,\n"
                    "106, EQM, X, DEV0, 1, float, 1, 10, 1, OTHERSRV\n"
                    "107, EQM, Y, DEV0, 1, double, 1 NOPOI, 10, 10 days, EQMSRV, DEV1[VOLTAGE]>5\n");
    // Planted before the load, so that the filter text of row 107 finds this link; the test
    // compares the pointers.
    const FilterLink* voltage = hsttest::plantFilter("DEV1[VOLTAGE]", 3, "5");
    // A structure's points take its registered size.
    ASSERT_EQ(AddFieldToStruct("MyTag", 0, 2, 515, "pair"), 0);
    ASSERT_EQ(SealTaggedStruct("MyTag", 8, 1), 0);
    EXPECT_EQ(LoadHistoryInformation("history.csv", "EQMSRV", "EQM"), 0);
    ASSERT_EQ(nHistoryRecords, 3);
    const HistoryRecord& a = hstTbl[0];
    EXPECT_EQ(a.index, 101u);
    EXPECT_STREQ(a.property, "AMPL");
    EXPECT_EQ(a.dataFormat, 5);
    EXPECT_FLOAT_EQ(a.tolerancePct, 0.05f);
    EXPECT_EQ(a.depthShort, 100);
    EXPECT_EQ(a.depthLong, 2);
    EXPECT_EQ(a.depthLongDays, 14);
    // The file has no column for the polling rate or the heartbeat, so these are the values a
    // record gets by default.
    EXPECT_EQ(a.pollingRate, 1000);
    EXPECT_EQ(a.heartbeat, 900);
    const HistoryRecord& s = hstTbl[1];
    EXPECT_EQ(s.index, 103u);
    EXPECT_EQ(s.dataFormat, 7);
    // The read is bounded to 16 bytes, so it does not rely on a terminator in the tag.
    EXPECT_EQ(std::string(s.tag, strnlen(s.tag, 16)), "MyTag");
    EXPECT_FLOAT_EQ(s.toleranceAbs, 0.5f);
    EXPECT_FLOAT_EQ(s.tolerancePct, 0.02f);
    const HistoryRecord& y = hstTbl[2];
    EXPECT_EQ(y.index, 107u);
    // NOPOI in the tolerance text sets this mode, while the 1 before it is still taken as the
    // absolute tolerance.
    EXPECT_EQ(y.poiMode, 4);
    EXPECT_FLOAT_EQ(y.toleranceAbs, 1);
    EXPECT_EQ(y.depthLong, 0);
    EXPECT_EQ(y.depthLongDays, 10);
    ASSERT_NE(y.filter, nullptr);
    EXPECT_EQ(y.filter, voltage);
    EXPECT_EQ(a.filter, nullptr);
    EXPECT_TRUE(logged("HIST: structure format given without tag!"));
    EXPECT_TRUE(logged("HIST: rec 105 (0x69) -> (EQM)/DEV0[HIST] : illegal format"));
    EXPECT_TRUE(logged("HIST: looking in " + serverHome() + "EQM/history.csv for local history configurations ..."));
}

TEST_F(HistoryStart, RowsWhosePointsCannotBeSizedAreSkipped)
{
    // 536870913 doubles are 2^32 + 8 bytes: the size must not wrap to one double; a data
    // pool entry for 335544320 characters of texts would be 2^32 bytes, wrapping to none.
    writeHistoryCsv("101, EQM, A, DEV0, 536870913, double, 1, 10, 1,\n"
                    "105, EQM, E, DEV0, 335544320, STRING, 1, 10, 1,\n"
                    "102, EQM, B, DEV0, 0, SPECTRUM, 1, 10, 1,\n"
                    "103, EQM, C, DEV0, -3, SPECTRUM, 1, 10, 1,\n"
                    "104, EQM, D, DEV0, 1, double, 1, 10, 1,\n");
    // Refused rows do not make the load fail: it returns 0, and row 104, the last one, takes the
    // first slot.
    EXPECT_EQ(LoadHistoryInformation("history.csv", "EQMSRV", "EQM"), 0);
    ASSERT_EQ(nHistoryRecords, 1);
    EXPECT_EQ(hstTbl[0].index, 104u);
    for (int i = 1; i < maxHistoryRecords; ++i)
        EXPECT_EQ(hstTbl[i].timeStamps, nullptr) << i;  // refused slots hold nothing
}

TEST_F(HistoryStart, RatesOfNoTimeAreOneSecondAlsoWhenARowComesAgain)
{
    // Written directly because the fixture's header has no rate columns.
    std::ofstream(home / "history.csv")
        << "INDEX, LOCAL_NAME, PROPERTY, DEVICE, FORMAT, POLLING_RATE, ARCHIVE_RATE, SHORT_DEPTH, LONG_DEPTH\n"
           "101, EQM, A, DEV0, double, -3000000, -3000000, 10, 1\n"
           "102, EQM, B, DEV0, double, 2000, 2000, 10, 1\n"
           "103, EQM, B, DEV0, double, -3000000, 2000, 10, 1\n";
    EXPECT_EQ(LoadHistoryInformation("history.csv", "EQMSRV", "EQM"), 0);
    // Row 103 repeats the module, property and device of row 102, so it updates that record
    // instead of adding a third.
    ASSERT_EQ(nHistoryRecords, 2);
    EXPECT_EQ(hstTbl[0].pollingRate, 1000);
    EXPECT_EQ(hstTbl[0].archiveRate, 1000);
    EXPECT_EQ(hstTbl[1].pollingRate, 1000);  // the row again: its parameters, no rate below one second
    // The smallest rate is kept from the corrected values, not from the -3000000 in the file.
    EXPECT_EQ(minHistoryPollingRate, 1000);
}

TEST_F(HistoryStart, AMissingFileIsNoError)
{
    // An absent file has a result of its own, 42, where a file with refused rows gives 0, and it
    // is not reported in the log.
    EXPECT_EQ(LoadHistoryInformation("history.csv", "EQMSRV", "EQM"), 42);
    EXPECT_FALSE(logged("HIST: history.csv"));
}

TEST_F(HistoryStart, AModulesHistoryStartsOnce)
{
    const std::string wanted = (root / "hist").string();
    setenv("HISTORY_HOME", wanted.c_str(), 1);
    setenv("VASK_HISTORY_NOPOI", "yes", 1);
    setenv("VASK_HISTORY_LATE_ADDITION_WINDOW", "60", 1);
    writeHistoryCsv("101, EQM, AMPL, DEV0, 1, float, 5%, 100, 1,\n");
    // The module must be registered first: historyInit marks its start in the module's export list
    // entry, checked below.
    ASSERT_EQ(RegisterEquipmentModule("EQMSRV", "EQM", 1, eqm, nullptr, nullptr, 0, nullptr), 0);
    historyInit("EQMSRV", "EQM");
    EXPECT_EQ(nHistoryRecords, 1);
    EXPECT_TRUE(std::filesystem::is_directory(wanted));
    EXPECT_EQ(getExportListItem("EQM")->historyInitialized, -1);
    EXPECT_TRUE(logged("HISTORY HOME : " + wanted + "/"));
    EXPECT_TRUE(logged("HISTORY static repository : " + wanted + "/SAVED/"));
    // The home did not exist when its file system was asked: no count is made up for it.
    EXPECT_FALSE(logged("18446744073709551615"));
    EXPECT_EQ(GetExcludePointsOfInterest(), -1);
    EXPECT_EQ(GetHistoryLateAdditionWindow(), 60);
    // A second start of the same module leaves the one record as it is.
    historyInit("EQMSRV", "EQM");
    EXPECT_EQ(nHistoryRecords, 1);
}

TEST_F(HistoryStart, SettingsKeepTheirBounds)
{
    SetPointsOfInterestRangeFactor(0.05);
    EXPECT_DOUBLE_EQ(gPoiRangeFactor, 0.1);
    SetPointsOfInterestRangeFactor(500);
    EXPECT_DOUBLE_EQ(gPoiRangeFactor, 100);
    // NaN compares false with both bounds, so it needs care of its own; it ends at the lower
    // bound, 0.1.
    SetPointsOfInterestRangeFactor(NAN);
    EXPECT_DOUBLE_EQ(gPoiRangeFactor, 0.1);
    SetPointsOfInterestToleranceFactor(1);
    EXPECT_DOUBLE_EQ(gPoiToleranceFactor, 2);
    // A table of no records is not accepted: the limit becomes 100. Likewise a negative spill-over
    // size below gives 1000.
    SetMaximumHistoryTableRecords(0);
    EXPECT_EQ(maxHistoryRecords, 100);
    SetStandardSpillOverSize(-1);
    EXPECT_EQ(GetStandardSpillOverSize(), 1000);
}

} // namespace
