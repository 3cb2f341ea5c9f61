/*
 * Checks the server's own logging: the stamped lines in fec.log and error.log, the memory ring
 * that takes over when system logging is off, named logs, and the message table that folds
 * repeated texts. ServerLog turns the process into a named server with a stopped clock, so whole
 * lines can be compared exactly. The tests then follow an entry to its destination, through
 * roll-over, a missing directory, and links or FIFOs standing where a log file belongs. Outside a
 * server the same calls succeed but leave no file.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/syslib_neighbours.h"
#include "runtime_fixture.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_paths.h"
#include "vask/syslib_settings.h"
#include "vask/ttycmd.h"

namespace {

namespace fs = std::filesystem;
using vasktest::FakeClock;

// The same moment as the stamp below: 65109 seconds into the day are 18:05:09, and the fraction
// .25, exact in binary, prints as 250 milliseconds.
constexpr double christmasEve = 1703441109.25;
constexpr const char* stamp = "24.12.23 18:05:09.250 UTC";

// A server named MYSERVER whose clock stands still at christmasEve.
class ServerLog : public RuntimeDir {
protected:
    void SetUp() override
    {
        RuntimeDir::SetUp();
        ASSERT_EQ(InitSystemMutexSet(), 0);  // before the process is a server: logs nothing
        std::snprintf(gFecName, sizeof gFecName, "MYSERVER");
        FakeClock::set(christmasEve);
        SetRunAsServer();
    }
};

std::size_t occurrences(const std::string& text, const std::string& part)
{
    // The search resumes one character after each hit, so overlapping matches would count as well.
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// This test uses RuntimeDir directly, so SetRunAsServer is not called. Null arguments are still
// refused with 20, which shows that they are checked even when nothing would be written.
TEST_F(RuntimeDir, NoFilesOutsideAServer)
{
    EXPECT_EQ(feclogEx(1, "disk space is low"), 0);
    EXPECT_EQ(feclog("plain"), 0);
    EXPECT_EQ(srvlog("commands", "COMMAND", "x"), 0);
    EXPECT_EQ(srvlog(nullptr, "COMMAND", "x"), 20);
    EXPECT_EQ(feclog(nullptr), 20);
    EXPECT_EQ(dumpMsgTableToFile(), 0);
    EXPECT_TRUE(fs::is_empty(logs));
}

TEST_F(ServerLog, EntriesByLevel)
{
    EXPECT_EQ(feclogEx(1, "disk space is %s", "low"), 0);
    EXPECT_EQ(feclogEx(0, "all well"), 0);
    // The argument holds a format sign of its own, and it must come out unchanged: the finished
    // text is not formatted a second time.
    EXPECT_EQ(feclog("%s", "100% literal %s"), 0);
    EXPECT_EQ(feclogEx(4, "too high"), 20);
    EXPECT_EQ(feclogEx(-1, "too low"), 20);
    const std::string warn = std::string(stamp) + "[MYSERVER][WARN] disk space is low\n";
    const std::string info = std::string(stamp) + "[MYSERVER][INFO] all well\n";
    const std::string literal = std::string(stamp) + "[MYSERVER][INFO] 100% literal %s\n";
    // The warning goes to both files, while the level 0 entries reach only fec.log.
    EXPECT_EQ(logText("fec.log"), warn + info + literal);
    EXPECT_EQ(logText("error.log"), warn);

    // A line is cut at 256 characters and ends with a newline.
    const std::string wide(400, 'w');
    feclogEx(2, "%s", wide.c_str());
    const std::string error = logText("error.log");
    // error.log held just the warning, so what follows it is the cut line: 256 characters and the
    // newline make 257.
    const std::string last = error.substr(warn.size());
    EXPECT_EQ(last.size(), 257u);
    EXPECT_EQ(last.back(), '\n');
}

TEST_F(ServerLog, SystemLoggingOffWritesTheRingInstead)
{
    SetSystemLogging(0);
    EXPECT_EQ(GetSystemLogging(), 0);
    // The ring holds 80 bytes for each line of depth, so 100 gives 8000. The depth is set before
    // the ring is opened.
    FeclogDepth = 100;  // a ring of 8000 bytes
    ASSERT_EQ(openFeclogRing(), 0);
    feclogEx(2, "first");
    EXPECT_TRUE(fs::is_empty(logs));
    char buffer[9000] = {};
    const int read = readFecLog(buffer, sizeof buffer);
    EXPECT_EQ(read, static_cast<int>(std::strlen(buffer)) + 1);  // the terminating zero too
    EXPECT_EQ(std::string(buffer), std::string(stamp) + "[MYSERVER][ERROR] first\n");
    // The log directory is empty at this point, yet reading fec.log succeeds, where a missing file
    // would otherwise give 42.
    EXPECT_EQ(readFecLogFile("fec.log", buffer, sizeof buffer), 0);

    // A line longer than 255 characters is kept to 255, and the next follows right after.
    const std::string wide(300, 'x');
    // vfeclog adds neither stamp nor newline, so the newest 260 bytes are exactly the 255 kept
    // characters and the 5 of "tail" with its newline.
    vfeclog(wide.c_str());
    vfeclog("tail\n");
    char last[261] = {};
    EXPECT_EQ(readvFecLog(last, 260), 260);
    EXPECT_EQ(std::string(last, 260), std::string(255, 'x') + "tail\n");

    // Wrapped: the newest bytes come last.
    for (int i = 0; i < 200; ++i)
        vfeclog("0123456789012345678901234567890123456789\n");
    // The 200 lines of 41 bytes before this make 8200, more than the ring's 8000, so the oldest
    // text has been overwritten and the ring's end lies somewhere inside the data.
    vfeclog("newest\n");
    char tail[8] = {};
    EXPECT_EQ(readvFecLog(tail, 7), 7);
    EXPECT_EQ(std::string(tail, 7), "newest\n");
    char whole[8100] = {};
    // Asked for 8100 bytes, the ring gives its 8000 and no more. The newest line therefore starts
    // at offset 7993.
    EXPECT_EQ(readvFecLog(whole, sizeof whole), 8000);
    EXPECT_EQ(std::string(whole + 8000 - 7, 7), "newest\n");
}

TEST_F(ServerLog, EachFileRollsOverAtItsOwnSize)
{
    // The limit of fec.log is 160 bytes for each line of depth, twice what the ring uses.
    setenv("FEC_LOGDEPTH", "50", 1);  // raised to 100: 16000 bytes
    const std::string filler(60, 'i');
    // Warnings go to both files and put 20 entries in error.log. The filler below is logged at
    // level 0, so from here only fec.log grows.
    for (int i = 0; i < 20; ++i)
        feclogEx(1, "warning %02d", i);
    const auto errorSize = fs::file_size(logs / "error.log");
    while (!fs::exists(logs / "fec.bak"))
        ASSERT_EQ(feclogEx(0, "%s", filler.c_str()), 0);
    EXPECT_EQ(GetFeclogDepth(), 100);
    EXPECT_GE(fs::file_size(logs / "fec.bak"), 16000u);
    // The roll-over comes after the entry that reaches the limit, so the backup runs past it by
    // less than one entry. The warnings take 20 x 53 = 1060 bytes and each filler entry 103; 146
    // of these bring the file to 16098.
    EXPECT_LT(fs::file_size(logs / "fec.bak"), 16000u + 100u);
    // Rolling over moves the file away without starting a new one; the next entry creates it.
    EXPECT_FALSE(fs::exists(logs / "fec.log"));
    EXPECT_EQ(fs::file_size(logs / "error.log"), errorSize);
    EXPECT_FALSE(fs::exists(logs / "error.bak"));
    feclogEx(1, "after the roll-over");
    EXPECT_EQ(logText("fec.log"), std::string(stamp) + "[MYSERVER][WARN] after the roll-over\n");
    // The 20 early warnings and the one after the roll-over are all still in error.log, which did
    // not roll over with fec.log.
    EXPECT_EQ(occurrences(logText("error.log"), "[WARN]"), 21u);
}

TEST_F(ServerLog, MissingLogDirectoryIsMadeOrReplacedByTheHome)
{
    // Neither of the two directory levels exists yet, so both have to be made.
    const fs::path nested = root / "made" / "logs";
    setenv("FEC_LOG", nested.c_str(), 1);
    // A fixed umask keeps the mode checked below independent of the environment the test runs in.
    umask(022);
    EXPECT_EQ(feclog("first entry"), 0);
    EXPECT_TRUE(fs::exists(nested / "fec.log"));
    struct stat status {};
    ASSERT_EQ(stat(nested.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0755u);

    // A log directory that cannot be made gives way to the server home.
    std::ofstream(root / "plainfile") << "x";
    // A regular file stands where a parent directory is needed, so no directory can be made
    // beneath it, whatever rights the process has. Setting the path still succeeds; the trouble
    // shows only when an entry is written.
    ASSERT_EQ(SetFecLogPath((root / "plainfile" / "logs").c_str()), 0);
    EXPECT_EQ(feclog("second entry"), 0);
    // The fallback lasts beyond the one entry: the log path itself now names the home. The alarm
    // stays off because the entry was written.
    EXPECT_STREQ(GetFecLogPath(), (home.string() + "/").c_str());
    EXPECT_NE(vasktest::readFile(home / "fec.log").find("second entry"), std::string::npos);
    EXPECT_EQ(hasLogFileAlarm, 0);

    // Neither can be written: a file error, and the alarm flag.
    ASSERT_EQ(SetFecHome((root / "plainfile" / "home").c_str()), 0);
    ASSERT_EQ(SetFecLogPath((root / "plainfile" / "logs").c_str()), 0);
    EXPECT_EQ(feclog("third entry"), 21);
    EXPECT_EQ(hasLogFileAlarm, -1);
}

TEST_F(ServerLog, NamedLogs)
{
    EXPECT_EQ(srvlog("commands", "ATTACH PIPE", "connected to uid %d", 5), 0);
    // Without a tag the line is marked "Logger".
    EXPECT_EQ(srvlog("commands", nullptr, "untagged"), 0);
    EXPECT_EQ(logText("commands.log"), std::string(stamp) + "[ATTACH PIPE] connected to uid 5\n" +
                                           stamp + "[Logger] untagged\n");
    // The directory name has a dot of its own, which must not be taken for an extension: "trace"
    // still gets .log added, while "plain.txt" is kept as given.
    const fs::path elsewhere = root / "x.d";
    fs::create_directories(elsewhere);
    EXPECT_EQ(srvlog((elsewhere / "trace").c_str(), "T", "one"), 0);
    EXPECT_EQ(srvlog((elsewhere / "plain.txt").c_str(), "T", "two"), 0);
    EXPECT_TRUE(fs::exists(elsewhere / "trace.log"));
    EXPECT_TRUE(fs::exists(elsewhere / "plain.txt"));

    // The console's settings are logged as local commands.
    foregroundTTY = 0;
    InterpretCommand("set burstlimit = 20");
    EXPECT_NE(logText("commands.log").find(std::string(stamp) + "[LOCAL_COMMAND] set burstlimit = 20\n"),
              std::string::npos)
        << logText("commands.log");
}

// The repeat count of a folded line stands right-aligned in four places and grows past them.
TEST_F(ServerLog, MessageTableFoldCountsEveryRepeat)
{
    // The number has four places: 2 is padded with three blanks, 9999 fills them, and 10001 takes
    // five and moves the rest of the text along.
    const struct {
        int lines;
        const char* text;
    } cases[] = {{2, "same text -#   2 times since 18:05:09"},
                 {10, "same text -#  10 times since 18:05:09"},
                 {9999, "same text -#9999 times since 18:05:09"},
                 {10001, "same text -#10001 times since 18:05:09"}};
    for (const auto& c : cases) {
        // Each case uses the same text, so without clearing, its lines would be added to the count
        // of the case before.
        ClearMsgTable();
        for (int i = 0; i < c.lines; ++i)
            msglog(0, "same text");
        // Room for two entries lets a line that failed to fold show up as a count of 2.
        MsgTblEntry entry[2] = {};
        int count = 2;
        ASSERT_EQ(GetMsgTable(entry, &count), 0);
        ASSERT_EQ(count, 1) << c.lines;
        EXPECT_STREQ(entry[0].text, c.text);
    }
}

TEST_F(ServerLog, MessageTableListAndFile)
{
    msglog(0, "same text");
    FakeClock::set(christmasEve + 61);
    msglog(0, "same text");
    // Entries fold by text even when the code differs. The entry keeps the time of the first line
    // in its text, and takes its own time and code from the latest: 18:06:10 and 7, which the list
    // shows as WARN.
    msglog(7, "same text");
    MsgTblEntry entry[2] = {};
    int count = 2;
    ASSERT_EQ(GetMsgTable(entry, &count), 0);
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(entry[0].text, "same text -#   3 times since 18:05:09");
    EXPECT_DOUBLE_EQ(entry[0].time, christmasEve + 61);

    // One byte short of 256, the least room the list accepts.
    char small[255];
    EXPECT_EQ(GetMessageList(small, sizeof small), 20);
    EXPECT_EQ(GetMessageList(nullptr, 300), 20);
    msglog(0, "newest");
    char list[1024];
    ASSERT_EQ(GetMessageList(list, sizeof list), 0);
    EXPECT_EQ(std::string(list), "24.12.23 18:06:10.250 UTC [INFO] newest\n"
                                 "24.12.23 18:06:10.250 UTC [WARN] same text -#   3 times since 18:05:09\n");
    // Lines stop once less than 256 bytes of room are left.
    ASSERT_EQ(GetMessageList(list, 290), 0);
    EXPECT_EQ(std::string(list), "24.12.23 18:06:10.250 UTC [INFO] newest\n");

    ASSERT_EQ(dumpMsgTableToFile(), 0);
    EXPECT_EQ(logText("messages.log"),
              "System Messages: last 500 message table entries (recent at top)\n"
              "24.12.23 18:06:10.250 UTC [normal] newest\n"
              "24.12.23 18:06:10.250 UTC [working area full] same text -#   3 times since 18:05:09\n");
}

// A link or a FIFO put in place of a log file in the log directory (which is the server home
// unless set apart) is not written through: every log the server writes, each planting.
TEST_F(ServerLog, NoLogIsWrittenThroughAPlantedLinkOrFifo)
{
    struct Log {
        const char* file;
        std::function<bool()> writes;  // whether the log took its line ("a line")
        // False where the writer needs an existing file, which the test then creates before the
        // final check.
        bool makesTheFile;
    };
    const Log cases[] = {
        {"fec.log", [] { return feclog("a line") == 0; }, true},
        {"fec.log",
         [] {
             // The descriptor belongs to the caller, so it is closed here whether or not the write
             // worked.
             const int descriptor = openFecLog();
             const bool written = descriptor >= 0 && ::write(descriptor, "a line\n", 7) == 7;
             if (descriptor >= 0)
                 ::close(descriptor);
             return written;
         }, false},
        {"commands.log", [] { return srvlog("commands", "COMMAND", "a line") == 0; }, true},
        {"messages.log",
         [] {
             // The dump only writes what the message table holds, so the line has to be put there
             // first.
             msglog(0, "a line");
             return dumpMsgTableToFile() == 0;
         }, true},
    };
    enum Planting { hardLink, symbolicLink, fifo };
    const fs::path outside = root / "outside.txt";
    for (const Log& log : cases) {
        for (const Planting planting : {hardLink, symbolicLink, fifo}) {
            const std::string what = std::string(log.file) + " planting " + std::to_string(planting);
            std::ofstream(outside, std::ios::trunc) << "untouched\n";
            const fs::path planted = logs / log.file;
            int reader = -1;  // a FIFO with a reader takes what is written without holding the writer
            if (planting == hardLink) {
                fs::create_hard_link(outside, planted);
            } else if (planting == symbolicLink) {
                fs::create_symlink(outside, planted);
            } else {
                ASSERT_EQ(::mkfifo(planted.c_str(), 0644), 0) << what;
                // Opening without blocking returns at once although there is no writer yet. With
                // this reader in place, a server that did write to the FIFO would succeed, and the
                // checks below would notice.
                reader = ::open(planted.c_str(), O_RDONLY | O_NONBLOCK);
                ASSERT_GE(reader, 0) << what;
            }
            testing::internal::CaptureStderr();
            EXPECT_FALSE(log.writes()) << what;
            const std::string reported = testing::internal::GetCapturedStderr();
            EXPECT_EQ(vasktest::readFile(outside), "untouched\n") << what;
            if (planting == hardLink) {
                // The outside file has its own name and the planted one, hence 2 links. The
                // message names the path inside the log directory.
                EXPECT_NE(reported.find(planted.string() + " has 2 links : not written"), std::string::npos)
                    << what << ": " << reported;
            }
            if (reader >= 0) {
                char byte = 0;
                // Reading gives 0 when no writer is left, or -1 when there is one but no data. A
                // result of 1 would mean that a byte got through.
                EXPECT_LE(::read(reader, &byte, 1), 0) << what;
                ::close(reader);
            }
            // This removes only the planted name; the outside file stays for the next round.
            fs::remove(planted);
        }
        // In place of the planting, a file of the server's own takes the lines.
        if (!log.makesTheFile)
            std::ofstream(logs / log.file).flush();
        EXPECT_TRUE(log.writes()) << log.file;
        EXPECT_NE(logText(log.file).find("a line"), std::string::npos) << log.file;
        // Two cases share fec.log, and a link cannot be planted where a file still exists.
        fs::remove(logs / log.file);
    }
}

} // namespace
