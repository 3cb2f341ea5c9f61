// Standard file sets: worst-case sizes, the files of a record's depth, recycling outdated
// files, fresh headers and rotation; the paced deletion of outdated daily files.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "history/hstlib_internal.h"
#include "hstlib_module_fixture.h"

namespace {

using StandardFiles = hsttest::ModuleFixture<ServerRegistry>;

// 01:00 UTC on 25 December, and below on 5 December: one day late enough for a ten-day window
// within the month, one too early.
constexpr double dec25 = hsttest::dec13 + 12 * 86400 + 3600;
constexpr double dec5 = hsttest::dec13 - 8 * 86400 + 3600;

// Bytes shorter than a header give an all-zero one, so usedLength 0 alone does not prove that a
// header was written.
StdFileHeader headerOf(const std::string& bytes)
{
    StdFileHeader header{};
    if (bytes.size() >= sizeof header)
        std::memcpy(&header, bytes.data(), sizeof header);
    return header;
}

class StandardRecord : public StandardFiles {
protected:
    // The record has index 27, which is 1b in hexadecimal: the extension of its files in these
    // tests. Its single double takes 8 bytes.
    HistoryRecord& standard(int months, int days)
    {
        HistoryRecord& r = addRecord("HSTEQM", "VOLTS", "DEV0", 512, 1);
        r.useStdFiles = -1;
        r.depthLong = months;
        r.depthLongDays = days;
        return r;
    }

    // Returns a snapshot, so callers can delete files while they loop over the result.
    std::set<std::string> files(const std::string& prefix) const
    {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(hist)) {
            const std::string name = entry.path().filename().string();
            if (name.compare(0, prefix.size(), prefix) == 0)
                names.insert(name);
        }
        return names;
    }

    void touch(const std::string& name, const std::string& bytes = "x") const
    {
        std::ofstream(hist / name, std::ios::binary) << bytes;
    }
};

TEST_F(StandardRecord, WorstCaseSizes)
{
    HistoryRecord& r = standard(1, 0);
    // The sizes build on each other: 87400 points of 24 bytes are 2097600, and the 16-byte header
    // makes 2097616. The block count divides as integers, 2097 * 2 = 4194. A monthly file takes 31
    // times the daily points, 2709400.
    EXPECT_EQ(getWorstCaseNumRecordsInFile(&r), 87400);
    EXPECT_EQ(storedPointSize(&r), 24);
    ASSERT_EQ(makeStandardFiles(0, 0, 13), 0);
    EXPECT_EQ(r.fileCapacity, 2097616);
    EXPECT_EQ(std::filesystem::file_size(hist / "ts261213.1b"), 2097616u);
    EXPECT_EQ(headerOf(histFile("ts261213.1b")).pointSize, 24u);
    EXPECT_EQ(getWorstCaseFileSpaceSizeBlocks(&r), 2097616 / 1000 * 2);
    useMonthlyHistoryFiles = -1;
    EXPECT_EQ(getWorstCaseNumRecordsInFile(&r), 2709400);
    EXPECT_EQ(getWorstCaseNumRecordsInFile(nullptr), -20);
}

TEST_F(StandardRecord, TwoMonthsOfDepthMake93Files)
{
    _stdFileSetProbe_ = -1;  // examined, not allocated
    standard(2, 0);
    ASSERT_EQ(makeFilesForRecord(0), 0);
    const std::set<std::string> made = files("ts");
    // The current month and the two before it, 31 files each whatever the month's length: November
    // gets a file for day 31 too.
    EXPECT_EQ(made.size(), 93u);
    for (const char* month : {"2612", "2611", "2610"})
        for (const char* day : {"01", "29", "30", "31"})
            EXPECT_EQ(made.count("ts" + std::string(month).substr(0, 2) + std::string(month).substr(2) + day + ".1b"),
                      1u)
                << month << day;
}

TEST_F(StandardRecord, ADayDepthMakesTheWindowOfDays)
{
    _stdFileSetProbe_ = -1;
    standard(0, 10);
    // On the 25th the window reaches back ten days, 15 to 25. On the 5th that would cross into
    // November, so the same eleven files are expected from day 1 to 11 of the current month.
    const struct {
        double now;
        int first, last;
    } cases[] = {{dec25, 15, 25}, {dec5, 1, 11}};
    for (const auto& c : cases) {
        // Clears the previous case's files, which would otherwise show up in the next comparison.
        for (const std::string& name : files("ts"))
            std::filesystem::remove(hist / name);
        setNow(c.now);
        ASSERT_EQ(makeFilesForRecord(0), 0);
        std::set<std::string> expected;
        for (int d = c.first; d <= c.last; ++d) {
            char name[32];
            std::snprintf(name, sizeof name, "ts2612%02d.1b", d);
            expected.insert(name);
        }
        EXPECT_EQ(files("ts"), expected) << c.first;
    }
}

TEST_F(StandardRecord, OutdatedFilesAreListedAHundredAtATimeAndAllRecycled)
{
    _stdFileSetProbe_ = -1;
    standard(3, 0);
    // 120 files of the record from 2025, beyond the depth; one of another record.
    for (int i = 0; i < 120; ++i) {
        char name[32];
        // Days stay within 1 to 28, so each name is a real date: i = 119 gives 8 May.
        std::snprintf(name, sizeof name, "ts25%02d%02d.1b", 1 + i / 28, 1 + i % 28);
        touch(name);
    }
    touch("ts250101.1c");
    // One scan lists 100 of the 120, and the rescan flag says that more may follow.
    // makeFilesForRecord has to scan again to reach the other 20.
    EXPECT_EQ(scanForOutdatedFiles(0, 3, 0), 100);
    EXPECT_EQ(outdatedFilesLeft(), 100);
    EXPECT_EQ(outdatedFilesMayRescan(), -1);
    ASSERT_EQ(makeFilesForRecord(0), 0);
    const std::set<std::string> left = files("ts25");
    EXPECT_EQ(left, std::set<std::string>{"ts250101.1c"});  // all 120 became files of the depth
    // Depth 3 means four months of 31 files, 124 in all: the 120 recycled ones and four new.
    EXPECT_EQ(files("ts26").size(), 4u * 31);
}

TEST_F(StandardRecord, AHeaderOfAnotherMonthIsMadeFresh)
{
    standard(1, 0);
    ASSERT_EQ(makeStandardFiles(0, 0, 13), 0);
    std::string bytes = histFile("ts261213.1b");
    // 20 days before 13 December is 23 November. The file claims 48 used bytes, two points, which
    // must not pass for points of the new month.
    const StdFileHeader old{48, static_cast<std::uint32_t>(hsttest::dec13 - 20 * 86400), 24, 0};
    std::memcpy(bytes.data(), &old, sizeof old);
    std::ofstream(hist / "ts261213.1b", std::ios::binary) << bytes;
    ASSERT_EQ(makeStandardFiles(0, 0, 13), 0);
    EXPECT_EQ(headerOf(histFile("ts261213.1b")).usedLength, 0u);
    // One of this day keeps its points.
    const StdFileHeader today{48, static_cast<std::uint32_t>(hsttest::dec13 + 3600), 24, 0};
    std::memcpy(bytes.data(), &today, sizeof today);
    std::ofstream(hist / "ts261213.1b", std::ios::binary) << bytes;
    ASSERT_EQ(makeStandardFiles(0, 0, 13), 0);
    EXPECT_EQ(headerOf(histFile("ts261213.1b")).usedLength, 48u);
}

TEST_F(StandardRecord, AFreshHeaderTakesThePointsOfAnAlternateFile)
{
    standard(1, 0);
    touch("ts261213.1b", std::string(64, '\0'));
    // 53 bytes hold two points of 24; the 5 left over are dropped, so usedLength becomes 48. The
    // target's 64 bytes are just the header and these two points.
    touch("ta261213.1b", std::string(24 * 2 + 5, 'p'));  // two whole points and a torn one
    ASSERT_EQ(resetStats("ts261213.1b", 24), 0);
    const std::string bytes = histFile("ts261213.1b");
    EXPECT_EQ(headerOf(bytes).usedLength, 48u);
    EXPECT_EQ(headerOf(bytes).pointSize, 24u);
    EXPECT_EQ(bytes.substr(16, 48), std::string(48, 'p'));
    EXPECT_FALSE(exists("ta261213.1b"));
    // An alternate file's name and a point size of 0 are both refused with code 20.
    EXPECT_EQ(resetStats("ta261213.1b", 24), 20);
    EXPECT_EQ(resetStats("ts261213.1b", 0), 20);
}

// A copy that a write cuts short (the file may not grow beyond its first two points) keeps
// the alternate: its other points are still there.
TEST_F(StandardRecord, AnAlternateCopiedOnlyInPartIsKept)
{
    standard(1, 0);
    touch("ts261213.1b", std::string(16 + 2 * 24, '\0'));
    touch("ta261213.1b", std::string(24 * 5, 'p'));
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    // Ignored before the limit is lowered, since the signal's default action would end the test
    // process; with it ignored, the write past the limit fails instead. Only the soft limit
    // changes, so it can be raised again.
    const auto signal = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = before;
    small.rlim_cur = 16 + 2 * 24;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The code is kept and checked after the limit is restored, so that a failure message is not
    // itself cut short. Of the 120 bytes, 48 fit.
    const int cc = resetStats("ts261213.1b", 24);
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, signal);
    EXPECT_EQ(cc, 0);
    EXPECT_EQ(headerOf(histFile("ts261213.1b")).usedLength, 48u);
    EXPECT_EQ(histFile("ta261213.1b"), std::string(24 * 5, 'p'));
}

TEST_F(StandardRecord, RotationMovesTheOutdatedFileIntoTheNewDay)
{
    HistoryRecord& r = standard(1, 0);
    touch("ts261013.1b", std::string(64, 'o'));
    touch("pi261013.1b");
    // The file is renamed, so it keeps its 64 bytes, while its header is made fresh with no used
    // bytes. The "pi" file of the old day goes as well.
    ASSERT_EQ(rotateHistoryFile("ts261013.1b", "ts261214.1b", &r), 0);
    EXPECT_FALSE(exists("ts261013.1b"));
    EXPECT_FALSE(exists("pi261013.1b"));
    EXPECT_EQ(headerOf(histFile("ts261214.1b")).usedLength, 0u);
    EXPECT_EQ(histFile("ts261214.1b").size(), 64u);
    // A missing outdated file: kept for a retry.
    EXPECT_EQ(rotateHistoryFile("ts261014.1b", "ts261215.1b", &r), 21);
    EXPECT_STREQ(r.pendingFileName, "ts261014.1b");
    EXPECT_TRUE(logged("HIST: could not rename ts261014.1b to ts261215.1b : "));
}

TEST_F(StandardRecord, OutdatedDailyFilesGoOnOneCallInAHundred)
{
    for (int d = 1; d <= 31; ++d) {
        char name[32];
        std::snprintf(name, sizeof name, "ta2610%02d.1b", d);
        touch(name);
    }
    touch("pi261003.1b");
    int acting = 0, removed = 0;
    for (int i = 0; i < 100; ++i) {
        // Calls that do not act return -1. Which of the hundred acts is left open; only that
        // exactly one does.
        const int n = removeOutdatedLTSFile("ta261013.1b", 14, 10);
        if (n >= 0) {
            ++acting;
            removed = n;
        } else {
            EXPECT_EQ(n, -1);
        }
    }
    EXPECT_EQ(acting, 1);
    // The named day is included, leaving days 14 to 31, 18 files. The "pi" file of day 3 goes too
    // but is not counted.
    EXPECT_EQ(removed, 13);  // days 1 to 13
    EXPECT_EQ(files("ta2610").size(), 18u);
    EXPECT_FALSE(exists("pi261003.1b"));
    EXPECT_TRUE(logged("HIST: removed 13 files from long term storage"));
}

TEST_F(StandardRecord, SavedFilesAreFoundByTheirIndex)
{
    std::snprintf(arcDbPathSaved, sizeof arcDbPathSaved, "%s/SAVED/", root.c_str());
    // The directory does not exist yet, which counts as nothing saved, not as an error.
    EXPECT_EQ(checkForSavedFiles(27), 0);
    std::filesystem::create_directories(root / "SAVED");
    std::ofstream(root / "SAVED" / "ta261213.1b") << "x";
    EXPECT_EQ(checkForSavedFiles(27), -1);
    // Index 28 is 1c in hexadecimal, so the saved "1b" file does not match.
    EXPECT_EQ(checkForSavedFiles(28), 0);
}

} // namespace
