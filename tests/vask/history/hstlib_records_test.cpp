/*
 * Checks the rules of the history table: how a record is found, when its newest point goes to
 * long-term storage, when a point counts as one of interest, and how channel arrays and filters
 * are tied to records. Most tests put records straight into hstTbl with addRecord, then set the
 * last archived value with setArchived and the newest ring point with push, so the decision
 * functions run without a cycle. The decisions also depend on the time, which FakeClock supplies
 * and which has to be set before the call. A second fixture registers an equipment module, because
 * setting up a record asks the module for its channel names, device numbers and value range.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "history/hstlib_internal.h"
#include "hstlib_fixture.h"
#include "vask/client_filters.h"
#include "vask/srvdbase_callers.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_properties.h"
#include "engine/srveng_marshal.h"

namespace {

// At this size a double still resolves less than a microsecond, so stamps such as t0 + 0.05 stay
// distinct.
constexpr double t0 = 1.7e9;

using vasktest::FakeClock;

TEST_F(HistoryServer, RecordsAreFoundByModuleExactlyAndNamesInAnyCase)
{
    addRecord("EQM", "AMPL", "DEV0", 517, 1);
    addRecord("EQM", "WAVE", "DEV0", 517, 5).index = 102;

    HistoryRecord key{};
    std::strcpy(key.eqm, "EQM");
    std::strcpy(key.property, "wave");
    std::strcpy(key.device, "dev0");
    // The look-up answers the slot in the table and also fills in the key: a size of 0 matches by
    // names alone and is replaced by the record's own size. From then on the key's size and format
    // are compared too, which the refusals below rely on.
    EXPECT_EQ(getHistoryTableIndex(&key, nHistoryRecords), 1);  // dataSize 0: names alone
    EXPECT_EQ(key.dataSize, 5);
    // The key gets the short form of the format, 517 - 512 = 5.
    EXPECT_EQ(key.dataFormat, 5);

    key.dataSize = 4;
    EXPECT_EQ(getHistoryTableIndex(&key, nHistoryRecords), -1);
    key.dataSize = 5;
    key.dataFormat = 3;
    EXPECT_EQ(getHistoryTableIndex(&key, nHistoryRecords), -1);
    key.dataFormat = 5;
    std::strcpy(key.eqm, "eqm");
    EXPECT_EQ(getHistoryTableIndex(&key, nHistoryRecords), -1);
    std::strcpy(key.eqm, "EQM");
    // Here -1 means yes, the record is there, while from getHistoryTableIndex it means that no
    // slot was found. The two must not be mixed up.
    EXPECT_EQ(isInHistoryTable(&key, nHistoryRecords), -1);
    EXPECT_TRUE(logged("HIST: ignoring double entry (EQM)/dev0[wave]"));

    // The record's index and its slot are different numbers: index 102 lies in slot 1.
    EXPECT_EQ(getHstTblEntryFromRecordIndex(102), 1);
    EXPECT_EQ(getHstTblEntryFromRecordIndex(7), -1);
    EXPECT_EQ(isPrpInHistoryTable("ampl"), -1);
    EXPECT_EQ(isPrpInHistoryTable("PHASE"), 0);
    EXPECT_EQ(isPrpInHistoryTable(nullptr), 0);
    EXPECT_EQ(isAllowedHistoryFormat(519), -1);  // STRUCT
    for (const int refused : {568, 570, 571, 766, 767})
        EXPECT_EQ(isAllowedHistoryFormat(refused), 0) << refused;

    std::int16_t shortDepth = 0, longDepth = 0;
    EXPECT_EQ(historyRecordDepth("Wave", &shortDepth, &longDepth), 4);
    EXPECT_EQ(shortDepth, 4);
    EXPECT_EQ(longDepth, 1);
    EXPECT_EQ(historyRecordDepth("NONE", &shortDepth, &longDepth), 0);
}

// The archive decision on a "double" point: the tolerance is 10 % of the last archived value.
TEST_F(HistoryServer, ADoubleIsArchivedWhenItLeavesTheTolerance)
{
    FakeClock::set(t0 + 10);
    HistoryRecord& r = addRecord("EQM", "AMPL", "DEV0", 512, 1);
    r.tolerancePct = 0.1f;
    struct Case {
        double value;
        int decision;
    };
    // With 100 archived, 10 % allows 90 to 110. So 110.5 and 89.5 leave the band and give 2, while
    // 109 and 91 stay inside and give 0.
    for (const Case c : {Case{110.5, 2}, Case{109.0, 0}, Case{89.5, 2}, Case{91.0, 0}}) {
        setArchived<double>(r, t0, {100.0});
        push<double>(r, t0 + 5, {c.value});
        EXPECT_EQ(needToArchiveRecord(0), c.decision) << c.value;
    }
    // Not newer than the last archived point: nothing.
    setArchived<double>(r, t0 + 5, {100.0});
    EXPECT_EQ(needToArchiveRecord(0), 0);
}

TEST_F(HistoryServer, AConstantValueIsArchivedOnceAHeartbeat)
{
    HistoryRecord& r = addRecord("EQM", "AMPL", "DEV0", 512, 1);
    r.tolerancePct = 0.1f;
    setArchived<double>(r, t0, {5.0});
    // Clock and stamp move together. The value never changes, so only the elapsed time can decide:
    // 899 s are too few, 900 s are enough, and the answer is then 1 and not the 2 of a changed
    // value.
    FakeClock::set(t0 + 899);
    push<double>(r, t0 + 899, {5.0});
    EXPECT_EQ(needToArchiveRecord(0), 0);
    FakeClock::set(t0 + 900);
    push<double>(r, t0 + 900, {5.0});
    EXPECT_EQ(needToArchiveRecord(0), 1);
}

// Nothing archived yet: the interval passes at once and the value is compared with zeros.
TEST_F(HistoryServer, AFirstValueOfZeroWaitsForTheHeartbeat)
{
    FakeClock::set(t0);
    HistoryRecord& r = addRecord("EQM", "AMPL", "DEV0", 512, 1);
    r.tolerancePct = 0.1f;
    push<double>(r, t0, {0.0});
    EXPECT_EQ(needToArchiveRecord(0), 0);
    // The call itself writes lastArchived, one second before the point, although nothing was
    // archived. The second half of the test therefore has to set it back to 0 to be a first value
    // again.
    EXPECT_DOUBLE_EQ(r.lastArchived, t0 - 1);
    r.lastArchived = 0;
    // Ten percent of an archived zero is zero, so any other value leaves the tolerance at once.
    push<double>(r, t0, {0.5});
    EXPECT_EQ(needToArchiveRecord(0), 2);
}

TEST_F(HistoryServer, AnAppendedPointCountsTwoArchiveIntervals)
{
    FakeClock::set(t0 + 0.1);
    HistoryRecord& r = addRecord("EQM", "AMPL", "DEV0", 512, 1);
    setArchived<double>(r, t0, {1.0});
    push<double>(r, t0 + 0.05, {7.0});
    EXPECT_EQ(needToArchiveRecord(0), 0);  // 100 ms since the last archived point
    // With the flag set, the elapsed time counts as two intervals whatever the clock says. The
    // change from 1 to 7, held back just before, is now decided on its value.
    r.appended = -1;
    EXPECT_EQ(needToArchiveRecord(0), 2);
}

// Every pair of a pair format takes part, the last one too.
TEST_F(HistoryServer, EveryPairOfAPairFormatIsCompared)
{
    FakeClock::set(t0 + 10);
    struct Pair {
        float value;
        std::int32_t second;
    };
    HistoryRecord& r = addRecord("EQM", "PAIRS", "DEV0", 526, 6);  // FLTINT
    // Six pairs of 4 + 4 bytes. The size counts pairs, not single members.
    ASSERT_EQ(r.pointSize, 48);
    std::vector<Pair> before(6, Pair{1.0f, 0});
    setArchived<Pair>(r, t0, before);
    std::vector<Pair> after = before;
    // Only the last pair differs, so a comparison that stops early would answer 0.
    after[5].value = 2.0f;
    push<Pair>(r, t0 + 5, after);
    EXPECT_EQ(needToArchiveRecord(0), 2);
    after = before;
    after[5].second = 99;  // the pair's second member is not compared
    push<Pair>(r, t0 + 6, after);
    EXPECT_EQ(needToArchiveRecord(0), 0);

    HistoryRecord& i = addRecord("EQM", "INTS", "DEV0", 527, 3);  // INTINT
    setArchived<std::int32_t>(i, t0, {1, 0, 1, 0, 1, 0});
    // The six integers are three pairs, and the 5 is the value of the last one. This record lies
    // in slot 1, hence the argument below.
    push<std::int32_t>(i, t0 + 5, {1, 0, 1, 0, 5, 0});
    EXPECT_EQ(needToArchiveRecord(1), 2);
}

// A data-pool record ("STRING") is archived on any byte that differs, and answers 1.
TEST_F(HistoryServer, AStringIsArchivedOnAnyByteAndIsNoPointOfInterest)
{
    FakeClock::set(t0 + 10);
    HistoryRecord& r = addRecord("EQM", "TEXT", "DEV0", 569, 1, 2);
    // The plain buffer from addRecord has to go before the pool takes its place, or it would leak.
    std::free(r.data);
    // A ring of depth 2 needs three entries: slots 0 and 1 for the ring, and one behind them,
    // pool[2], for the last archived value.
    auto* pool = static_cast<DataPoolEntry*>(std::calloc(3, sizeof(DataPoolEntry)));
    for (int i = 0; i < 3; ++i) {
        pool[i].capacity = 16;
        pool[i].buffer = std::calloc(1, 16);
    }
    r.data = pool;
    r.usesDataPool = -1;
    r.pointSize = 16;
    r.poiMode = 2;
    std::memcpy(pool[2].buffer, "abc", 4);
    pool[2].size = 4;
    r.lastArchived = t0;
    std::memcpy(pool[0].buffer, "abd", 4);
    pool[0].size = 4;
    r.timeStamps[0] = t0 + 5;
    EXPECT_EQ(needToArchiveRecord(0), 1);
    std::memcpy(pool[0].buffer, "abc", 4);
    EXPECT_EQ(needToArchiveRecord(0), 0);
    // An older second point gives the newest one something to be compared with, and the mode asks
    // for points of interest. The answer is still 0, because of the kind of record.
    r.timeStamps[1] = t0 + 4;
    EXPECT_EQ(isPointOfInterest(&r), 0);
}

TEST_F(HistoryServer, NoDecisionWithoutLongTermStorageOrWhileExiting)
{
    FakeClock::set(t0 + 10);
    HistoryRecord& r = addRecord("EQM", "AMPL", "DEV0", 512, 1);
    push<double>(r, t0 + 5, {50.0});
    r.depthLong = 0;
    EXPECT_EQ(needToArchiveRecord(0), 0);
    // A summary record is archived even with a long-term depth of 0, and it answers 1 although the
    // value differs from what was archived.
    r.isSummary = -1;
    EXPECT_EQ(needToArchiveRecord(0), 1);
    // Slots outside the table, above as well as below, answer 0 instead of being read.
    EXPECT_EQ(needToArchiveRecord(1), 0);
    EXPECT_EQ(needToArchiveRecord(-1), 0);
}

// Registers a module with three devices and a channel array. The module function is a plain
// callback without an object, so what it notes for the tests is static. The member names are out
// of order on purpose: a map that merely counted up would not pass.
class HistoryModule : public HistoryServer {
protected:
    static inline std::string caller;
    static inline int access = 0;
    static inline const char* members[3] = {"CH2", "CH0", "CH1"};

    static int eqm(const char*, const char* property, DTYPE* out, DTYPE*, short word)
    {
        if (std::strcmp(property, "AMPS.MEMBERS") != 0)
            return 0;
        // The caller's name is asked for during the call, while it is the current one. The test
        // for null is needed because a std::string cannot be assigned a null pointer.
        caller = GetCaller("MCAEQM") != nullptr ? GetCaller("MCAEQM") : "";
        access = word;
        auto* names = static_cast<char(*)[16]>(out->data);
        // Two limits hold here: the room the caller gave and the three names there are.
        for (std::uint32_t i = 0; i < out->elemCount && i < 3; ++i)
            std::strncpy(names[i], members[i], 16);
        return 0;
    }

    void SetUp() override
    {
        HistoryServer::SetUp();
        ASSERT_EQ(RegisterEquipmentModule("MCASRV", "MCAEQM", 3, eqm, nullptr, nullptr, 0, nullptr), 0);
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(RegisterDeviceName("MCAEQM", ("CH" + std::to_string(i)).c_str(), i), 0);
        PropertyRange range{};
        range.maximum = 20;
        DTYPE out{};
        out.elemCount = 3;
        out.format = 517;
        DTYPE in{};
        in.format = 767;
        ASSERT_GE(RegisterPropertyInformationEx("MCAEQM", "AMPS", &out, &in, 1, 0x10, 0, "amps", &range, nullptr, -1,
                                                nullptr),
                  0);
        // The same descriptor is used again, so AMPS.MEMBERS keeps the three elements of AMPS.
        // VOLTS needs its count set back to 1 further down.
        out.format = 521;  // NAME16
        ASSERT_GE(RegisterPropertyInformationEx("MCAEQM", "AMPS.MEMBERS", &out, &in, 1, 0, 0, "members", nullptr,
                                                nullptr, -1, nullptr),
                  0);
        out.elemCount = 1;
        out.format = 512;
        ASSERT_GE(RegisterPropertyInformationEx("MCAEQM", "VOLTS", &out, &in, 1, 0, 0, "volts", &range, nullptr, -1,
                                                nullptr),
                  0);
    }
};

TEST_F(HistoryModule, ChannelMembersAreReadAsTheLocalHistoryCaller)
{
    HistoryRecord& r = addRecord("MCAEQM", "AMPS", "CH0", 517, 3);
    historyRecordInit(&r);
    EXPECT_EQ(caller, "LOCAL_HISTORY");
    EXPECT_EQ(access, 0x21);
    ASSERT_NE(r.mcaDeviceIndex, nullptr);
    // Position 0 of the array is named CH2, which is device number 2. The map leads from position
    // to device number.
    EXPECT_EQ(r.mcaDeviceIndex[0], 2);
    EXPECT_EQ(r.mcaDeviceIndex[1], 0);
    EXPECT_EQ(r.mcaDeviceIndex[2], 1);
    EXPECT_TRUE(logged("HIST: assigned  AMPS MCA members index cross-reference (3 entries)"));
    EXPECT_EQ(r.initialized, -1);
    EXPECT_FLOAT_EQ(r.range, 20);
    EXPECT_EQ(r.poiMode, 1);  // a channel array counts as single-valued
}

TEST_F(HistoryModule, PointsOfInterestFollowTheRangeAndTolerances)
{
    struct Case {
        float abs, pct;
        int mode;
    };
    // The range is 20, so 0.01 is 0.05 % of it and gives mode 1, while 0.03 is 0.15 % and gives
    // mode 2. A relative tolerance of 10 % gives mode 2 as well.
    for (const Case c : {Case{0.01f, 0, 1}, Case{0.03f, 0, 2}, Case{0, 0.1f, 2}}) {
        HistoryRecord& r = addRecord("MCAEQM", "VOLTS", "CH0", 512, 1);
        r.toleranceAbs = c.abs;
        r.tolerancePct = c.pct;
        historyRecordInit(&r);
        EXPECT_EQ(r.poiMode, c.mode) << c.abs << " " << c.pct;
    }
    HistoryRecord& excluded = addRecord("MCAEQM", "VOLTS", "CH1", 512, 1);
    // Mode 4 set before the initialization marks a record to be left out, and the initialization
    // turns it into 0.
    excluded.poiMode = 4;
    historyRecordInit(&excluded);
    EXPECT_EQ(excluded.poiMode, 0);

    // Mode 2 with 10 %: a jump of more than 10 x 10 % of the point before.
    HistoryRecord& r = hstTbl[2];
    push<double>(r, t0, {100.0});
    push<double>(r, t0 + 1, {199.0});
    // The comparison is with the point just before. From 199 to 100 the jump is 99, below the
    // limit of 199. From 100 to 201 it is 101, above the limit of 100.
    push<double>(r, t0 + 2, {100.0});
    EXPECT_EQ(isPointOfInterest(&r), 0);
    push<double>(r, t0 + 3, {201.0});
    EXPECT_EQ(isPointOfInterest(&r), -1);
}

TEST_F(HistoryModule, AChannelUnlikeTheManifestsResetsTheFiles)
{
    const std::filesystem::path cache = home / "MCAEQM" / "cache";
    std::filesystem::create_directories(cache);
    // Number 1 is CHX here but CH1 in the module, which is the one difference. Each temporary
    // stream closes at the end of its statement, so the contents are on disk before the check
    // runs.
    std::ofstream(cache / "devmf.csv") << "NAME, NUMBER\nCH0, 0\nCHX, 1\nCH2, 2\n";
    std::ofstream(hist / "ta261213.1b") << "old points";
    std::ofstream(hist / "pi261213.1b") << "old points";
    // The extension of this file ends in the same characters as the record's. Removal has to
    // compare the whole extension, or it would delete another record's points.
    std::ofstream(hist / "ta261213.11b") << "another record";
    HistoryRecord& r = addRecord("MCAEQM", "AMPS", "CH0", 517, 3);

    chkMcaIntegrity(&r);  // automatic removal is off
    EXPECT_TRUE(exists("ta261213.1b"));

    SetAutoRemoveUnsynchronizedHistories(-1);
    chkMcaIntegrity(&r);
    EXPECT_FALSE(exists("ta261213.1b"));
    EXPECT_FALSE(exists("pi261213.1b"));
    EXPECT_TRUE(exists("ta261213.11b"));
    EXPECT_TRUE(
        logged("HIST: reset local history files for MCAEQM/CH0[AMPS] : current channel CH1 != manifest channel CHX"));
}

TEST_F(HistoryModule, AHistMetaNameOfARecordedPropertyIsTheHistoryServers)
{
    DTYPE out{};
    out.elemCount = 10;
    out.format = 512;
    DTYPE in{};
    in.format = 767;
    ASSERT_GE(RegisterPropertyInformationEx("MCAEQM", "VOLTS.HIST", &out, &in, 1, 0, 0, "own", nullptr, nullptr, -1,
                                            nullptr),
              0);
    ExportListItem* item = getExportListItem("MCAEQM");
    EXPECT_EQ(isRegisteredMetaProperty(item, "MCAEQM", "VOLTS.HIST", "CH0"), -1);
    // Without a record the registered name is the module's own. Once the property has a record the
    // answer becomes 0, until the switch below lets the module's name win again.
    addRecord("MCAEQM", "VOLTS", "CH0", 512, 1);
    EXPECT_EQ(isRegisteredMetaProperty(item, "MCAEQM", "VOLTS.HIST", "CH0"), 0);
    SetAllowOverloadedConcurrentLocalHistories(-1);
    EXPECT_EQ(isRegisteredMetaProperty(item, "MCAEQM", "VOLTS.HIST", "CH0"), -1);
}

TEST_F(HistoryServer, AWriteErrorRaisesTheFileFlagAndTheTableIsReleased)
{
    addRecord("EQM", "AMPL", "DEV0", 512, 1);
    HistoryRecord& r = addRecord("EQM", "WAVE", "DEV0", 512, 1);
    EXPECT_EQ(hasHstFileAlarm(), 0);
    // The error is on the second record, so looking at the first alone would miss it.
    r.lastWriteStatus = 21;
    EXPECT_EQ(hasHstFileAlarm(), -1);
    // The reference r points into the table and must not be used after this call.
    freeHstMemory();
    EXPECT_EQ(hstTbl, nullptr);
    EXPECT_EQ(nHistoryRecords, 0);
    EXPECT_TRUE(logged("freeing local history table (2 records)"));
}

TEST_F(HistoryServer, FilterRecordsCarryThePositionAndTheText)
{
    addRecord("EQM", "AMPL", "DEV0", 512, 1);
    FilterLink filter{};
    std::strcpy(filter.name, "DEV1[VOLTAGE]");
    filter.comparator = 3;
    std::strcpy(filter.valueText, "5");
    addRecord("EQM", "WAVE", "DEV0", 512, 1).filter = &filter;
    HistoryFilterRecord out[2] = {};
    EXPECT_EQ(prepOutgoingHstFilter(out, 2), 0);
    EXPECT_EQ(out[0].FilterIdx, 0);
    EXPECT_STREQ(out[0].FilterLink, "NONE");
    EXPECT_EQ(out[1].FilterIdx, 1);
    EXPECT_STREQ(out[1].FilterLink, "DEV1[VOLTAGE]>5");
    // The filter is a local of this test, so the record must not keep its address beyond it.
    hstTbl[1].filter = nullptr;
}

} // namespace
