/*
 * Pins down the bytes that archived points leave on disk, and what becomes of files that are torn,
 * cannot be opened or are written by two threads. A test adds a record, puts points in its ring
 * with push or by hand, calls the writer and reads the whole file back to compare fields at fixed
 * offsets. State passes through the record itself: fileName picks the file, lastWriteStatus holds
 * the outcome and lastArchived the time of the newest point written. WriteRecordToLTS returns 0
 * even when the file could not be written, so the outcome has to be read from lastWriteStatus.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "history/hstlib_internal.h"
#include "almlib_fixture.h"
#include "hstlib_fixture.h"

namespace {

constexpr double t0 = 1781308800.25;  // 13 December 2026, 00:00:00.25 UTC

// Reads a value of type T at offset of a file's bytes.
template <typename T>
T at(const std::string& bytes, std::size_t offset)
{
    // Zero is returned when the value would reach past the end, so a test that expects zero has to
    // check the file's size first.
    T value{};
    if (offset + sizeof value <= bytes.size())
        std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// A standard file laid out for points of size, holding used bytes of points, padded to capacity.
void writeStandardFile(const std::filesystem::path& path, std::uint32_t used, std::uint32_t size, std::size_t capacity)
{
    std::string bytes(capacity, '\0');
    const StdFileHeader header{used, 0, size, 0};
    std::memcpy(bytes.data(), &header, sizeof header);
    std::ofstream(path, std::ios::binary) << bytes;
}

using LongTermFiles = HistoryServer;

TEST_F(LongTermFiles, FileNamesFollowStorageAndDate)
{
    HistoryRecord& r = addRecord("EQM", "AMPL", "DEV0", 512, 1);
    char name[32];
    struct Case {
        int std, minimal, monthly;
        const char* name;
    };
    // Standard files win over minimal storage, as the third case sets both and gets ts; a monthly
    // file carries day 01 whatever the day asked for, here 13. The extension 1b is the index 27 in
    // hexadecimal.
    for (const Case c : {Case{0, 0, 0, "ta261213.1b"}, Case{0, -1, 0, "ar261213.1b"}, Case{-1, -1, 0, "ts261213.1b"},
                         Case{0, 0, -1, "ta261201.1b"}}) {
        r.useStdFiles = c.std;
        useMinimalStorage = c.minimal;
        useMonthlyHistoryFiles = c.monthly;
        makeLtsFileName(name, &r, GetFilePrefix(0), 2026, 12, 13);
        EXPECT_STREQ(name, c.name);
    }
}

TEST_F(LongTermFiles, ADoublePointTakes24BytesOr12WithMinimalStorage)
{
    HistoryRecord& r = addRecord("EQM", "AMPL", "DEV0", 512, 1);
    push<double>(r, t0, {2.5}, 7, 9);
    ASSERT_EQ(WriteRecordToLTS(&r, 0, 0), 0);
    EXPECT_EQ(r.lastWriteStatus, 0);
    std::string bytes = histFile("ta261213.1b");
    ASSERT_EQ(bytes.size(), 24u);
    EXPECT_DOUBLE_EQ(at<double>(bytes, 0), t0);
    EXPECT_EQ(at<std::int32_t>(bytes, 8), 7);
    EXPECT_EQ(at<std::int32_t>(bytes, 12), 9);
    EXPECT_DOUBLE_EQ(at<double>(bytes, 16), 2.5);
    EXPECT_DOUBLE_EQ(r.lastArchived, t0);
    // The slot behind the ring, at index depthShort, keeps a copy of the value archived last.
    EXPECT_DOUBLE_EQ(*reinterpret_cast<double*>(slot(r, r.depthShort)), 2.5);

    useMinimalStorage = -1;
    std::strcpy(r.fileName, "ar261213.1b");
    push<double>(r, t0 + 1, {3.5});
    ASSERT_EQ(WriteRecordToLTS(&r, 0, 0), 0);
    bytes = histFile("ar261213.1b");
    ASSERT_EQ(bytes.size(), 12u);
    // The time shrinks to a 32-bit whole second, 1781308801.25 becoming 1781308801, and the two
    // integers are dropped: 4 + 8 = 12 bytes.
    EXPECT_EQ(at<std::int32_t>(bytes, 0), static_cast<std::int32_t>(t0 + 1));
    EXPECT_DOUBLE_EQ(at<double>(bytes, 4), 3.5);
}

TEST_F(LongTermFiles, AStandardFileIsWrittenAtItsUsedLength)
{
    HistoryRecord& r = addRecord("EQM", "AMPL", "DEV0", 512, 1);
    r.useStdFiles = -1;
    r.fileCapacity = 16 + 10 * 24;
    std::strcpy(r.fileName, "ts261213.1b");
    writeStandardFile(hist / "ts261213.1b", 48, 24, 16 + 10 * 24);
    push<double>(r, t0, {4.0});
    ASSERT_EQ(WriteRecordToLTS(&r, 0, 0), 0);
    std::string bytes = histFile("ts261213.1b");
    // The 48 used bytes put the new point at 16 + 48 = 64 and its value 16 bytes further, at 80.
    // The used length grows to 72 while the padded file keeps its 256 bytes.
    EXPECT_EQ(bytes.size(), 16u + 10 * 24);
    EXPECT_EQ(at<std::uint32_t>(bytes, 0), 72u);
    EXPECT_DOUBLE_EQ(at<double>(bytes, 64), t0);
    EXPECT_DOUBLE_EQ(at<double>(bytes, 80), 4.0);

    // A change whose earlier ring point is newer than the last archived one writes both.
    push<double>(r, t0 + 1, {5.0});
    push<double>(r, t0 + 2, {6.0});
    ASSERT_EQ(WriteRecordToLTS(&r, -1, 0), 0);
    bytes = histFile("ts261213.1b");
    EXPECT_EQ(at<std::uint32_t>(bytes, 0), 120u);
    EXPECT_DOUBLE_EQ(at<double>(bytes, 88), t0 + 1);
    EXPECT_DOUBLE_EQ(at<double>(bytes, 112), t0 + 2);
    EXPECT_DOUBLE_EQ(r.lastArchived, t0 + 2);
}

TEST_F(LongTermFiles, ATornPlainFileIsSetAsideAndAStandardOneKeepsItsWholePoints)
{
    HistoryRecord& r = addRecord("EQM", "AMPL", "DEV0", 512, 1);
    // 50 bytes are two points of 24 and 2 bytes over; the file moves to the .defunct name at its
    // full length.
    std::ofstream(hist / "ta261213.1b") << std::string(50, 'x');
    EXPECT_EQ(checkFileIntegrity(&r), 0);
    EXPECT_FALSE(exists("ta261213.1b"));
    EXPECT_EQ(histFile("ta261213.1b.defunct").size(), 50u);
    EXPECT_TRUE(logged("HIST: file alignment issue with ta261213.1b (file will be reinitialized)"));

    r.useStdFiles = -1;
    std::strcpy(r.fileName, "ts261213.1b");
    // Here the header is corrected in place: 50 is cut down to 48, the largest multiple of 24
    // within it.
    writeStandardFile(hist / "ts261213.1b", 50, 24, 16 + 100);
    EXPECT_EQ(checkFileIntegrity(&r), 0);
    EXPECT_EQ(at<std::uint32_t>(histFile("ts261213.1b"), 0), 48u);

    std::ofstream(hist / "ts261213.1b", std::ios::binary) << "short";  // no whole header
    EXPECT_EQ(checkFileIntegrity(&r), 21);
    std::strcpy(r.fileName, "ts261214.1b");
    EXPECT_EQ(checkFileIntegrity(&r), 0);  // nothing to check
}

// The file-error alarm goes to the first started module.
class FileErrors : public HistoryFixture<AlarmServer> {
protected:
    void SetUp() override
    {
        HistoryFixture<AlarmServer>::SetUp();
        item()->initialized = -1;
    }
};

TEST_F(FileErrors, AnUnopenableFileRaisesTheAlarmAndIsLoggedOnce)
{
    HistoryRecord& r = addRecord("EQM", "AMPL", "DEV0", 512, 1);
    std::filesystem::create_directories(hist / "ta261213.1b");  // a directory cannot take points
    push<double>(r, t0, {1.0});
    ASSERT_EQ(WriteRecordToLTS(&r, 0, 0), 0);
    EXPECT_EQ(r.lastWriteStatus, 21);
    EXPECT_EQ(hasHstFileAlarm(), -1);
    push<double>(r, t0 + 1, {2.0});
    ASSERT_EQ(WriteRecordToLTS(&r, 0, 0), 0);
    const std::vector<ActiveAlarm*> raised = alarms(0);
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0]->code, 21u);
    const std::string log = fecLog();
    const std::string line = "HIST: write record ta261213.1b  to " + hist.string() + "/: ";
    const std::size_t first = log.find(line);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(line, first + 1), std::string::npos);
    // A point that failed to reach the file must not count as archived.
    EXPECT_EQ(r.lastArchived, 0);
}

// A value of variable length goes to the pool file; the point holds its offset and length.
TEST_F(LongTermFiles, AStringsBytesGoToThePoolFile)
{
    HistoryRecord& r = addRecord("EQM", "TEXT", "DEV0", 569, 1, 2);
    std::free(r.data);
    // Three entries serve a ring of depth 2 and the last-archived copy behind it, which the end of
    // the test reads as pool[2].
    auto* pool = static_cast<DataPoolEntry*>(std::calloc(3, sizeof(DataPoolEntry)));
    for (int i = 0; i < 3; ++i) {
        pool[i].capacity = 8;
        pool[i].buffer = std::calloc(1, 8);
    }
    r.data = pool;
    r.usesDataPool = -1;
    // A point's value is now an offset and a length of 8 bytes each, so with the 16-byte point
    // header it takes 32 bytes in the file.
    r.pointSize = 16;
    for (const char* text : {"first", "second"}) {
        r.head = (r.head + 1) % 2;
        r.timeStamps[r.head] = t0 + r.head;
        std::memcpy(pool[r.head].buffer, text, std::strlen(text) + 1);
        pool[r.head].size = static_cast<std::int32_t>(std::strlen(text) + 1);
        ASSERT_EQ(WriteRecordToLTS(&r, 0, 0), 0);
    }
    const std::string points = histFile("ta261213.1b");
    ASSERT_EQ(points.size(), 2u * 32);
    // The first text takes 6 bytes with its terminating zero, so the second starts at offset 6
    // with length 7 and the pool file ends at 13.
    EXPECT_EQ(at<std::int64_t>(points, 16), 0);
    EXPECT_EQ(at<std::int64_t>(points, 24), 6);
    EXPECT_EQ(at<std::int64_t>(points, 48), 6);
    EXPECT_EQ(at<std::int64_t>(points, 56), 7);
    EXPECT_EQ(histFile("td261213.1b"), std::string("first\0second\0", 13));
    EXPECT_EQ(pool[2].size, 7);
    EXPECT_STREQ(static_cast<const char*>(pool[2].buffer), "second");
}

TEST_F(LongTermFiles, PointsOfInterestGoToTheirOwnFile)
{
    HistoryRecord& r = addRecord("EQM", "AMPL", "DEV0", 512, 1);
    push<double>(r, t0, {8.0});
    ASSERT_EQ(WriteRecordToPIF(&r), 0);
    EXPECT_EQ(histFile("pi261213.1b").size(), 24u);
    EXPECT_FALSE(exists("ta261213.1b"));
}

// Two threads write their records' points at the same time; every point arrives whole.
TEST_F(LongTermFiles, WritersOfSeveralThreadsTakeTurns)
{
    HistoryRecord& a = addRecord("EQM", "AMPL", "DEV0", 512, 1);
    HistoryRecord& b = addRecord("EQM", "AMPL", "DEV1", 512, 1);
    // With a file of its own for each record, the threads meet only inside the writer, and each
    // file must show its points in the order pushed.
    std::strcpy(b.fileName, "ta261213.1c");
    auto write = [](HistoryRecord* r) {
        for (int i = 0; i < 200; ++i) {
            push<double>(*r, t0 + i, {static_cast<double>(i)});
            WriteRecordToLTS(r, 0, 0);
        }
    };
    std::thread first(write, &a), second(write, &b);
    first.join();
    second.join();
    for (const char* name : {"ta261213.1b", "ta261213.1c"}) {
        const std::string bytes = histFile(name);
        ASSERT_EQ(bytes.size(), 200u * 24) << name;
        for (int i = 0; i < 200; ++i)
            EXPECT_DOUBLE_EQ(at<double>(bytes, i * 24 + 16), i) << name;
    }
}

} // namespace
