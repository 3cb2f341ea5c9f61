#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/syslib_neighbours.h"
#include "runtime_fixture.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_paths.h"
#include "vask/syslib_settings.h"
#include "vask/toolkit_log_readers.h"
#include "vask/ttycmd.h"

namespace {

namespace fs = std::filesystem;
using vasktest::FakeClock;

constexpr std::time_t morning = 1766566800;  // 24.12.25 10:00:00 CET

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line + "\n");
    return lines;
}

// A server in central European time whose "fec.log" rolls over into "fec.bak" at depth 100;
// its lines are written by the server log one second apart from morning on.
class LogReader : public RuntimeDir {
protected:
    void SetUp() override
    {
        RuntimeDir::SetUp();
        setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        setenv("VASK_STD_TIME_STR", "CET", 1);
        setenv("VASK_DST_TIME_STR", "CEST", 1);
        setenv("FEC_LOGDEPTH", "100", 1);
        tzset();
        fixLocalTimeSettings();
        ASSERT_EQ(InitSystemMutexSet(), 0);
        std::snprintf(gFecName, sizeof gFecName, "MYSERVER");
        FakeClock::set(morning);
        SetRunAsServer();
        fixFecRepository();
        foregroundTTY = 1;
    }

    void TearDown() override
    {
        foregroundTTY = 0;
        RuntimeDir::TearDown();
    }

    // Line i at morning + i s; its text pads the whole line (with the time and server
    // fields) to length characters and its newline.
    static void writeLines(int count, int length)
    {
        for (int i = 0; i < count; ++i) {
            FakeClock::set(static_cast<double>(morning + i));
            const int text = length - 42 - 1;  // after "24.12.25 10:00:00.000 CET[MYSERVER][INFO] "
            ASSERT_EQ(feclogEx(0, "%-*.*d", text, text, i), 0);
        }
    }

    // Lines of the log and its backup together, oldest first.
    std::vector<std::string> allLines() const
    {
        return linesOf(logText("fec.bak") + logText("fec.log"));
    }

    // The lines written at morning + first .. morning + last.
    std::string expected(int first, int last) const
    {
        const std::vector<std::string> lines = allLines();
        std::string text;
        for (int i = first; i <= last && i < static_cast<int>(lines.size()); ++i)
            text += lines[i];
        return text;
    }
};

TEST_F(LogReader, ZoneTextsDecideDaylightSaving)
{
    EXPECT_EQ(getTimeStampFromLogEntry("24.12.25 17:05:09.123 CET[MYSERVER][INFO] x\n"), 1766592309);
    EXPECT_EQ(getTimeStampFromLogEntry("24.12.25 17:05:09.123 CEST[MYSERVER][INFO] x\n"), 1766588709);
    // A line too short for its fields reads them as 0: midnight of the date, standard time.
    EXPECT_EQ(getTimeStampFromLogEntry("24.12"), 977612400);
}

TEST_F(LogReader, FindingAnEntryStaysWithinTheFile)
{
    writeLines(3, 60);
    const std::string text = logText("fec.log");
    ASSERT_EQ(text.size(), 180u);
    std::FILE* file = std::fopen((logs / "fec.log").c_str(), "r");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(findLogFileEntry(file, 0, morning - 100), 0);
    EXPECT_EQ(findLogFileEntry(file, 60, morning - 100), 60);
    EXPECT_EQ(findLogFileEntry(file, 0, morning), 60);
    EXPECT_EQ(findLogFileEntry(file, 0, morning + 1), 120);
    EXPECT_EQ(findLogFileEntry(file, 0, morning + 100), 180);
    EXPECT_EQ(findLogFileEntry(file, 120, morning + 100), 180);
    std::fclose(file);
}

TEST_F(LogReader, ARangeBeforeTheLogReachesIntoItsBackup)
{
    writeLines(200, 100);
    ASSERT_TRUE(fs::exists(logs / "fec.bak"));
    const int backed = static_cast<int>(linesOf(logText("fec.bak")).size());
    ASSERT_GT(backed, 100);
    ASSERT_LT(backed, 190);
    std::vector<char> buffer(32768, 'x');
    const int size = static_cast<int>(buffer.size());

    // From line 50 of the backup to 5 lines into the log; the line at start is not taken.
    const std::time_t start = morning + 49;
    ASSERT_EQ(readFecLogFileEx("fec.log", buffer.data(), start, morning + backed + 4, size), 0);
    EXPECT_EQ(std::string(buffer.data()), expected(50, backed + 4));

    // Stop 0: up to now.
    FakeClock::set(static_cast<double>(morning + 1000));
    ASSERT_EQ(readFecLogFileEx("fec.log", buffer.data(), start, 0, size), 0);
    EXPECT_EQ(std::string(buffer.data()), expected(50, 199));

    // A range that ends within the backup takes nothing of the log.
    ASSERT_EQ(readFecLogFileEx("fec.log", buffer.data(), start, morning + 60, size), 0);
    EXPECT_EQ(std::string(buffer.data()), expected(50, 60));

    // A range within the log does not read the backup.
    ASSERT_EQ(readFecLogFileEx("fec.log", buffer.data(), morning + backed + 1, morning + backed + 3, size), 0);
    EXPECT_EQ(std::string(buffer.data()), expected(backed + 2, backed + 3));

    // An absolute name is used as given.
    const std::string absolute = (logs / "fec.log").string();
    ASSERT_EQ(readFecLogFileEx(absolute.c_str(), buffer.data(), start, morning + 55, size), 0);
    EXPECT_EQ(std::string(buffer.data()), expected(50, 55));

    // Without the log the backup's lines of the range remain.
    fs::rename(logs / "fec.log", logs / "moved.txt");
    ASSERT_EQ(readFecLogFileEx("fec.log", buffer.data(), start, morning + 1000, size), 0);
    EXPECT_EQ(std::string(buffer.data()), expected(50, backed - 1));
}

TEST_F(LogReader, AFullBufferKeepsTheWholeLinesThatFitted)
{
    writeLines(3, 60);
    char buffer[100];
    std::memset(buffer, 'x', sizeof buffer);
    ASSERT_EQ(readFecLogFileEx("fec.log", buffer, morning - 10, morning + 10, sizeof buffer), 0);
    EXPECT_EQ(std::string(buffer), expected(0, 0));
    // Room for the two lines but not for the NUL after them.
    std::vector<char> exact(120);
    ASSERT_EQ(readFecLogFileEx("fec.log", exact.data(), morning - 10, morning + 10, 120), 0);
    EXPECT_EQ(std::string(exact.data()), expected(0, 0));
    ASSERT_EQ(readFecLogFileEx("fec.log", exact.data(), morning - 10, morning + 10, 59), 42);
    EXPECT_EQ(exact[0], '\0');
}

TEST_F(LogReader, NoLineInRangeIsReportedAsNoSuchFile)
{
    writeLines(3, 60);
    char buffer[256];
    std::memset(buffer, 'x', sizeof buffer);
    testing::internal::CaptureStdout();
    const int result = readFecLogFileEx("fec.log", buffer, morning + 100, morning + 200, sizeof buffer);
    const std::string debug = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, 42);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_NE(debug.find((logs / "fec.log").string() + " : no such file"), std::string::npos) << debug;

    testing::internal::CaptureStdout();
    EXPECT_EQ(readFecLogFileEx("none.log", buffer, morning - 10, morning + 10, sizeof buffer), 42);
    const std::string missing = testing::internal::GetCapturedStdout();
    EXPECT_NE(missing.find((logs / "none.bak").string() + " : no such file"), std::string::npos) << missing;
    EXPECT_EQ(readFecLogFileEx(nullptr, buffer, morning - 10, morning + 10, sizeof buffer), 42);
}

TEST_F(LogReader, BadBuffersAndASilencedLogWriteNothing)
{
    writeLines(3, 60);
    char buffer[256];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(readFecLogFileEx("fec.log", nullptr, morning - 10, morning + 10, 256), 20);
    EXPECT_EQ(readFecLogFileEx("fec.log", buffer, morning - 10, morning + 10, 0), 20);
    EXPECT_EQ(readFecLogFileEx("fec.log", buffer, morning - 10, morning + 10, -5), 20);
    EXPECT_EQ(buffer[0], 'x');

    nofeclog = -1;
    EXPECT_EQ(readFecLogFileEx("fec.log", buffer, morning - 10, morning + 10, sizeof buffer), 0);
    nofeclog = 0;
    EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, 'x'));
}

} // namespace
