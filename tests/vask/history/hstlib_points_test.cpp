// Points a module appends to its record, and the ring's points saved to the static area.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "history/hstlib_internal.h"
#include "hstlib_module_fixture.h"

namespace {

using ShortTermData = hsttest::ModuleFixture<ServerRegistry>;

// Exercises points a module pushes into a record's ring and what a save of that ring leaves on
// disk. Tests first make a record through the fixture, which fills hstTbl, then append points or
// run history cycles, and finally inspect the ring fields or the day file byte by byte. Points
// built here hold only the address of the caller's double, so that variable must outlive the
// append that reads it. Stamps count from dec13, which is why the day files carry 261213 in their
// names; their suffix 65 is the record number 101 in hexadecimal.
DTYPE doublePoint(double* value, double stamp, int sys = 0)
{
    DTYPE point{};
    point.elemCount = 1;
    point.format = 512;
    point.timeStamp = stamp;
    point.sysStamp = sys;
    point.data = value;
    return point;
}

TEST_F(ShortTermData, AppendsTakeEqualTimesAndRefuseOlderOnes)
{
    ASSERT_EQ(record("VOLTS", 512, 1, 101, spec()), 0);
    double value = 5;
    const double t = hsttest::dec13 + 100;
    DTYPE point = doublePoint(&value, t);
    ASSERT_EQ(AppendHistoryData("HSTEQM", "VOLTS", "DEV0", &point), 0);
    value = 6;
    // A stamp equal to the newest is accepted and takes a slot of its own; only a strictly older
    // one is refused, with 178.
    EXPECT_EQ(AppendHistoryData("HSTEQM", "VOLTS", "DEV0", &point), 0);  // the same time
    point.timeStamp = t - 1;
    EXPECT_EQ(AppendHistoryData("HSTEQM", "VOLTS", "DEV0", &point), 178);
    const HistoryRecord& r = hstTbl[0];
    // Two accepted appends moved head from 0 to 2; the refused one left it there.
    EXPECT_EQ(r.head, 2);
    EXPECT_EQ(r.appended, -1);
    // Values lie 8 bytes apart by slot, so slot 2, where head stands, begins at byte 2 * 8 = 16.
    EXPECT_DOUBLE_EQ(*reinterpret_cast<const double*>(static_cast<const char*>(r.data) + 16), 6.0);
    EXPECT_EQ(AppendHistoryData("HSTEQM", "VOLTS", "DEV1", &point), 12);
    EXPECT_EQ(AppendHistoryData("HSTEQM", "VOLTS", "DEV0", nullptr), 20);
}

TEST_F(ShortTermData, AppendsCopyNothingOverDataPoolsOrMissingRings)
{
    ASSERT_EQ(record("TEXT", 569, 3, 101, spec(4)), 0);
    // A depth of 0 together with a remote server gives a record that has a table entry but no
    // local ring to append to, hence the 12 below.
    HistorySpec remote = spec(0);
    remote.remoteServer = "/CTX/OTHERSRV/DEV5[AMPL]";
    ASSERT_EQ(record("VOLTS", 512, 1, 102, remote), 1);
    const char* texts[3] = {"x", "y", "z"};
    DTYPE strings{};
    strings.elemCount = 3;
    strings.format = 569;
    strings.timeStamp = hsttest::dec13 + 100;
    strings.data = texts;
    EXPECT_EQ(AppendHistoryData("HSTEQM", "TEXT", "DEV0", &strings), 2);
    const auto* pool = static_cast<const DataPoolEntry*>(hstTbl[0].data);
    // The first append to a fresh ring would go to slot 1, so an empty entry 1 and a head still at
    // 0 show that the refusal came before anything was copied.
    EXPECT_EQ(pool[1].size, 0);
    EXPECT_EQ(hstTbl[0].head, 0);
    double value = 1;
    DTYPE point = doublePoint(&value, hsttest::dec13 + 100);
    EXPECT_EQ(AppendHistoryData("HSTEQM", "VOLTS", "DEV0", &point), 12);
}

TEST_F(ShortTermData, SavingTheRingWritesAllButTheNewestAndTheSlotAfterIt)
{
    HistorySpec s = spec(4);
    // The large heartbeat keeps the passing of time from forcing an equal value into the archive
    // while the four points go in.
    s.heartbeat = 100000;
    ASSERT_EQ(record("VOLTS", 512, 1, 101, s), 0);
    const double t = hsttest::dec13 + 100;
    // Four appends go once round the four slots: t, t+1 and t+2 land in slots 1, 2 and 3, and t+3
    // wraps to slot 0.
    for (int i = 0; i < 4; ++i) {
        double value = 1;  // unchanged: nothing is archived by the appends after the first
        DTYPE point = doublePoint(&value, t + i, i + 1);
        ASSERT_EQ(AppendHistoryData("HSTEQM", "VOLTS", "DEV0", &point), 0);
    }
    SetHistoryStaticFilesRepository((root / "SAVED").c_str());
    HistoryWindow window{};
    window.startTime = 0;
    window.stopTime = t + 10;
    ASSERT_EQ(SaveShortTermData("HSTEQM", "VOLTS", nullptr, nullptr, window), 12);  // device "#0"
    ASSERT_EQ(SaveShortTermData("HSTEQM", "VOLTS", "DEV0", nullptr, window), 0);
    const std::string saved = vasktest::readFile(root / "SAVED" / "ta261213.65");
    // Each stored point takes 24 bytes: a 16-byte header that starts with the stamp, then the
    // 8-byte value. The newest (t+3, slot 0) and the slot after it (t, slot 1) are left out, so
    // t+1 and t+2 remain although the window covers all four.
    ASSERT_EQ(saved.size(), 2u * 24);
    double first = 0, second = 0;
    std::memcpy(&first, saved.data(), 8);
    std::memcpy(&second, saved.data() + 24, 8);
    EXPECT_DOUBLE_EQ(first, t + 1);
    EXPECT_DOUBLE_EQ(second, t + 2);
    EXPECT_EQ(hstTbl[0].head, 0);  // the newest again
    EXPECT_EQ(hstTbl[0].stsSaved, -1);
}

TEST_F(ShortTermData, AStandardRecordsSavedPointsGoToAFileMadeWithItsHeader)
{
    _stdFileSetProbe_ = -1;
    // Set before the record is made; the assertion on useStdFiles confirms that the new record
    // took the setting.
    SetUseStandardHistoryFiles(-1);
    HistorySpec s = spec(4);
    s.heartbeat = 100000;
    ASSERT_EQ(record("VOLTS", 512, 1, 101, s), 0);
    ASSERT_NE(hstTbl[0].useStdFiles, 0);
    const double t = hsttest::dec13 + 100;
    for (int i = 0; i < 4; ++i) {
        double value = 1;
        DTYPE point = doublePoint(&value, t + i, i + 1);
        ASSERT_EQ(AppendHistoryData("HSTEQM", "VOLTS", "DEV0", &point), 0);
    }
    SetHistoryStaticFilesRepository((root / "SAVED").c_str());
    HistoryWindow window{};
    window.stopTime = t + 10;
    ASSERT_EQ(SaveShortTermData("HSTEQM", "VOLTS", "DEV0", nullptr, window), 0);
    const std::string saved = vasktest::readFile(root / "SAVED" / "ts261213.65");
    ASSERT_EQ(saved.size(), 16u + 2 * 24);
    StdFileHeader header{};
    std::memcpy(&header, saved.data(), sizeof header);
    // usedLength counts the points alone: 48 here, while the file with its 16-byte header is 64
    // bytes long.
    EXPECT_EQ(header.usedLength, 2u * 24);
    EXPECT_EQ(header.pointSize, 24u);
    double first = 0, second = 0;
    std::memcpy(&first, saved.data() + 16, 8);
    std::memcpy(&second, saved.data() + 16 + 24, 8);
    EXPECT_DOUBLE_EQ(first, t + 1);
    EXPECT_DOUBLE_EQ(second, t + 2);
    // A save that cannot write says so.
    std::ofstream(root / "plain") << "a file, no directory";
    // The path runs through a regular file, so no directory can exist or be made there and the
    // write has to fail.
    SetHistoryStaticFilesRepository((root / "plain" / "SAVED").c_str());
    EXPECT_EQ(SaveShortTermData("HSTEQM", "VOLTS", "DEV0", nullptr, window), 21);
}

// The cycle archives every changed value; a save in between writes no point of the day's file
// a second time.
TEST_F(ShortTermData, ASaveLeavesTheLastArchivedPointWhereItWas)
{
    HistorySpec s = spec(6);
    // With no tolerance, every change of value is archived, so each pass adds one point to the
    // day's file.
    s.tolerancePct = 0;
    ASSERT_EQ(record("VOLTS", 512, 1, 101, s), 0);
    const auto passes = [](int n) {
        for (int i = 0; i < n; ++i) {
            setNow(thisCycleTime + 1);
            historyCycle(0);
        }
    };
    passes(4);
    const double archived = hstTbl[0].lastArchived;
    ASSERT_GT(archived, 0);
    SetHistoryStaticFilesRepository((root / "SAVED").c_str());
    HistoryWindow window{};
    window.stopTime = thisCycleTime + 10;
    ASSERT_EQ(SaveShortTermData("HSTEQM", "VOLTS", "DEV0", nullptr, window), 0);
    // The cycle goes on from this stamp, so a save must leave it exactly as it was.
    EXPECT_EQ(hstTbl[0].lastArchived, archived);
    passes(2);
    const std::string file = histFile("ta261213.65");
    // Four passes before the save and two after it make 6 points; a point written twice would
    // lengthen the file.
    ASSERT_EQ(file.size(), 6u * 24);
    for (std::size_t i = 1; i < 6; ++i) {
        double before = 0, t = 0;
        std::memcpy(&before, file.data() + (i - 1) * 24, 8);
        std::memcpy(&t, file.data() + i * 24, 8);
        // Strictly greater, so a repeated stamp fails just as one out of order does.
        EXPECT_GT(t, before) << i;
    }
}

TEST_F(ShortTermData, AnImageFrameMovesBehindItsHeaderAndTheEntriesGrow)
{
    ASSERT_EQ(record("TEXT", 569, 3, 101, spec(4)), 0);
    HistoryRecord& r = hstTbl[0];
    // The record keeps its format less 512, so 567 is stored as 55.
    r.dataFormat = 567 - 512;  // an IMAGE record of the same pool
    auto* pool = static_cast<DataPoolEntry*>(r.data);
    const std::string frame(5000, 'f');
    // The element is 188 bytes of header, the frame length at 188 and the frame's address at 192,
    // which with an 8-byte pointer ends at 200.
    unsigned char element[200] = {};
    std::memset(element, 'h', 188);
    const std::uint32_t length = static_cast<std::uint32_t>(frame.size());
    const char* bytes = frame.data();
    std::memcpy(element + 188, &length, sizeof length);
    std::memcpy(element + 192, &bytes, sizeof bytes);
    DTYPE image{};
    image.elemCount = 1;
    image.format = 567;
    image.data = element;
    ASSERT_EQ(rewireDataPool(&image, &r, 1), 0);
    EXPECT_EQ(pool[1].size, 188 + 5000);
    // An entry that is too small grows to the needed size plus 4096 spare bytes: 5188 + 4096 =
    // 9284.
    EXPECT_EQ(pool[1].capacity, 188 + 5000 + 4096);
    // The ring's four slots use entries 0 to 3, so entry 4 lies behind them.
    EXPECT_EQ(pool[4].capacity, 188 + 5000 + 4096);  // the last archived value's entry too
    // The point is redirected to the pool's own copy, in which the frame follows the header
    // directly, without the length and address fields.
    EXPECT_EQ(image.data, pool[1].buffer);
    const std::string stored(static_cast<const char*>(pool[1].buffer), 188 + 5000);
    EXPECT_EQ(stored, std::string(188, 'h') + frame);
}

} // namespace
