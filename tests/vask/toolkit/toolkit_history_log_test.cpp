/*
 * Drives AppendHistoryLog against a real file and reads the result back as lines. The logger takes
 * its path, name prefix and line depth from the process globals feclogfile, gFecName and
 * fecLogFileDepth, so the fixture sets them before a test body runs, and a test overrides them
 * before its first append. Covered are trimming by depth, cutting of long lines, short relative
 * paths, two concurrent writers and links standing in place of the log.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "runtime/syslib_neighbours.h"
#include "vask/toolkit_history_log.h"

namespace {

// getline strips the newline, so sizes checked on these lines are one less than the bytes in the
// file. A file that cannot be opened gives an empty vector.
std::vector<std::string> linesOf(const std::filesystem::path& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

class HistoryLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer
        // to a literal.
        char pattern[] = "/tmp/vask_histlog_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        std::snprintf(gFecName, sizeof gFecName, "MYFEC");
        std::snprintf(feclogfile, sizeof feclogfile, "%s/history.log", dir.c_str());
        fecLogFileDepth = 500;
    }
    void TearDown() override
    {
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    std::filesystem::path dir;
};

TEST_F(HistoryLog, PastItsDepthTheFileKeepsTheLinesAfterTheFirstDepthLines)
{
    const std::string padding(100, '.');  // lines shorter than 160 bytes
    int written = 0;
    std::uintmax_t before = 0;
    while (written < 2000) {
        AppendHistoryLog("line %04d %s", ++written, padding.c_str());
        const std::uintmax_t size = std::filesystem::file_size(feclogfile);
        // Appending alone can only grow the file, so a smaller size means this very append caused
        // a trim.
        if (size < before)
            break;
        before = size;
    }
    ASSERT_LT(written, 2000);
    // 500 * 160 - 256 = 79744: the trim may not come earlier than one line of maximum length short
    // of 80000 bytes.
    ASSERT_GT(before, 500u * 160u - 256u);
    const std::vector<std::string> lines = linesOf(feclogfile);
    // One trim drops exactly 500 lines, and the append that set it off is counted among those
    // kept.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(written - 500));
    EXPECT_NE(lines.front().find("[MYFEC] line 0501 "), std::string::npos) << lines.front();
    char last[16];
    std::snprintf(last, sizeof last, "line %04d ", written);
    EXPECT_NE(lines.back().find(last), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir / "history.BAK"));
}

TEST_F(HistoryLog, LinesAreCutTo256CharactersWithTheirNewline)
{
    AppendHistoryLog("%s", std::string(400, 'x').c_str());
    AppendHistoryLog("ends\n");
    const std::vector<std::string> lines = linesOf(feclogfile);
    ASSERT_EQ(lines.size(), 2u);
    // 256 characters less the newline that getline removed.
    EXPECT_EQ(lines[0].size(), 255u);
    EXPECT_NE(lines[1].find("[MYFEC] ends"), std::string::npos);
}

TEST_F(HistoryLog, AShortPathGetsItsBackupBesideIt)
{
    const std::filesystem::path cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    std::snprintf(feclogfile, sizeof feclogfile, "ab");
    fecLogFileDepth = 1;
    for (int i = 0; i < 3; ++i)
        AppendHistoryLog("line %d %s", i, std::string(100, '.').c_str());
    // Restored before the assertions, since a failing ASSERT returns at once and would leave the
    // process inside a directory that TearDown deletes.
    std::filesystem::current_path(cwd);
    const std::vector<std::string> lines = linesOf(dir / "ab");
    ASSERT_EQ(lines.size(), 1u);  // each trim keeps the newest line
    EXPECT_NE(lines[0].find("line 2 "), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir / "ab.BAK"));
}

TEST_F(HistoryLog, TwoThreadsAppendingAcrossATrimLoseNoLineOfTheKeptPart)
{
    fecLogFileDepth = 20;  // a trim every few lines
    const int perThread = 300;
    auto writer = [&](char who) {
        for (int i = 0; i < perThread; ++i)
            AppendHistoryLog("%c %04d %s", who, i, std::string(100, who).c_str());
    };
    std::thread a(writer, 'a');
    std::thread b(writer, 'b');
    a.join();
    b.join();
    const std::vector<std::string> lines = linesOf(feclogfile);
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines) {
        const std::size_t at = line.find("[MYFEC] ");
        ASSERT_NE(at, std::string::npos) << line;
        const char who = line[at + 8];
        // After the 8 characters of the prefix come 7 for "a 0000 " and 100 letters; two
        // interleaved writes would break this length.
        EXPECT_EQ(line.size(), at + 8 + 7 + 100) << line;
        EXPECT_EQ(line.back(), who) << line;
    }
    // Every trim keeps the lines after the first depth ones: the last line written is there.
    EXPECT_NE(lines.back().find(" 0299 "), std::string::npos) << lines.back();
}

// The log stands in the process's working directory: a link put there in its place, to a
// file elsewhere, is not written through.
TEST_F(HistoryLog, ALinkInPlaceOfTheLogIsNotWrittenThrough)
{
    const std::filesystem::path outside = dir / "outside.txt";
    for (const bool hard : {true, false}) {
        std::ofstream(outside, std::ios::trunc) << "untouched\n";
        if (hard)
            std::filesystem::create_hard_link(outside, feclogfile);
        else
            std::filesystem::create_symlink(outside, feclogfile);
        testing::internal::CaptureStderr();
        AppendHistoryLog("a line");
        testing::internal::GetCapturedStderr();
        std::ifstream in(outside);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text, "untouched\n") << (hard ? "hard link" : "symbolic link");
        // Removes just the link's name; outside.txt stays, and the name must be free before the
        // next link is created.
        std::filesystem::remove(feclogfile);
    }
    // With the link gone, logging must work again on an ordinary new file.
    AppendHistoryLog("a line");
    const std::vector<std::string> lines = linesOf(feclogfile);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[MYFEC] a line"), std::string::npos);
}

} // namespace
