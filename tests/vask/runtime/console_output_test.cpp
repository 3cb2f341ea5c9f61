/*
 * Checks what the console prints and where it goes: answers with their prompt, timed and filtered
 * debug lines, the debug log file, the message table and the locks around sending. Output is
 * captured around a callable, while log files are made in a temporary working directory that is
 * removed afterwards. Filters, pacing values and the message table are shared by the process, so
 * tests clear or restore them before they end. The last tests cover pacing limits and text
 * trimming.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

#include "console_fixture.h"
#include "vask/csvlib_text.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_system.h"
#include "vask/syslib_time.h"
#include "vask/ttycmd.h"

namespace {

// Only one capture of standard output can be open at a time in googletest, so the action must not
// start another.
std::string captured(const std::function<void()>& action)
{
    testing::internal::CaptureStdout();
    action();
    return testing::internal::GetCapturedStdout();
}

TEST_F(Console, AnswersEndWithTheirPrompt)
{
    // An answer gets a newline only if it has none, then the prompt: "done" and "two\n" both end
    // in a single newline and '>'. Text is cut to 255 characters before that ending is added, and
    // nothing reaches standard output once the foreground flag is 0.
    EXPECT_EQ(captured([] { EXPECT_EQ(ttyoutput("done"), 0); }), "done\n>");
    EXPECT_EQ(captured([] { ttyoutput("%s", ""); }), "\n>");
    EXPECT_EQ(captured([] { ttyoutput("two\n"); }), "two\n>");
    const std::string wide(300, 'w');
    EXPECT_EQ(captured([&] { ttyoutput("%s", wide.c_str()); }), std::string(255, 'w') + "\n>");
    foregroundTTY = 0;
    EXPECT_EQ(captured([] { ttyoutput("hidden"); }), "");
}

TEST_F(Console, DebugLinesCarryTheTimeAndPassTheFilters)
{
    // The pattern takes a date, a time with milliseconds and one word that may be empty before the
    // text. A format that itself ends in a newline, as in the untimed case, is printed without
    // this prefix.
    const std::regex timed(R"(\d\d\.\d\d\.\d\d \d\d:\d\d:\d\d\.\d\d\d \S* line 7\n>)");
    const std::string line = captured([] { EXPECT_EQ(dbglog("line %d", 7), 0); });
    EXPECT_TRUE(std::regex_match(line, timed)) << line;
    EXPECT_EQ(captured([] { dbglog("untimed %d\n", 8); }), "untimed 8\n>");

    std::snprintf(ttyFilterKeep, sizeof ttyFilterKeep, "wanted");
    EXPECT_EQ(captured([] { dbglog("other text"); }), "");
    EXPECT_NE(captured([] { dbglog("the wanted text"); }), "");
    // The keep filter is emptied before the hide filter is tried, otherwise "some signal" would be
    // dropped for lacking "wanted".
    ttyFilterKeep[0] = '\0';
    std::snprintf(ttyFilterHide, sizeof ttyFilterHide, "noise");
    EXPECT_EQ(captured([] { dbglog("some noise"); }), "");
    EXPECT_NE(captured([] { dbglog("some signal"); }), "");
    ttyFilterHide[0] = '\0';
}

TEST_F(Console, PipeLinesReachOnlyTheDebugLog)
{
    char directory[] = "/tmp/vask_dbglog_XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    // The log is created in the working directory, so the test moves to a new one and has to
    // return. With a null buffer getcwd allocates the path, which is why it is freed later.
    char* previous = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(directory), 0);

    EXPECT_EQ(captured([] { InterpretCommand("set logdbg = 1"); }), "debug logging ON\n>\n>");
    EXPECT_EQ(captured([] { dbglog("ATTACH PIPE session"); }), "");
    EXPECT_NE(captured([] { dbglog("plain line"); }), "");
    EXPECT_EQ(captured([] { InterpretCommand("set logdbg = 0"); }), "debug logging OFF\n>\n>");
    EXPECT_EQ(dbgfp, nullptr);

    // The file is read only after logging is switched off and dbgfp is null, so that lines still
    // buffered have been written out.
    std::ifstream file("debug.log");
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_NE(text.str().find(" ATTACH PIPE session\n>"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find(" plain line\n>"), std::string::npos) << text.str();

    // The test leaves the directory first, and the log is removed before rmdir, which fails on a
    // directory that isn't empty.
    ASSERT_EQ(chdir(previous), 0);
    std::free(previous);
    std::remove((std::string(directory) + "/debug.log").c_str());
    rmdir(directory);
}

// The debug log is made in the working directory: a link put there in its place is not
// written through.
TEST_F(Console, TheDebugLogIsNotOpenedThroughALink)
{
    char directory[] = "/tmp/vask_dbglog_XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    const std::string outside = std::string(directory) + "/outside.txt";
    const std::string planted = std::string(directory) + "/debug.log";
    char* previous = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(directory), 0);
    for (const bool hard : {true, false}) {
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the link is made. Each round starts from the same content.
        std::ofstream(outside, std::ios::trunc) << "untouched\n";
        ASSERT_EQ(hard ? link(outside.c_str(), planted.c_str()) : symlink(outside.c_str(), planted.c_str()), 0);
        EXPECT_EQ(captured([] { InterpretCommand("set logdbg = 1"); }), "Couldn't open debug log file\n>\n>")
            << (hard ? "hard link" : "symbolic link");
        EXPECT_EQ(dbgfp, nullptr);
        // With no log file open this line goes to the console alone; the capture keeps it out of
        // the test's own output.
        captured([] { dbglog("plain line"); });
        std::ifstream file(outside);
        std::stringstream text;
        text << file.rdbuf();
        EXPECT_EQ(text.str(), "untouched\n") << (hard ? "hard link" : "symbolic link");
        InterpretCommand("set logdbg = 0");
        // Removes the link and not its target, so the next round can put the other kind of link
        // under the same name.
        std::remove(planted.c_str());
    }
    ASSERT_EQ(chdir(previous), 0);
    std::free(previous);
    std::remove(outside.c_str());
    rmdir(directory);
}

TEST_F(Console, TimeProbeReportsTheTimeSinceTheLastProbe)
{
    ttimeprobe = 3;
    // The first probe sets the starting point, and its output stays outside the capture. The
    // second prints the time since then, with the ttimeprobe value in brackets.
    SystemTimeProbe("probestart");
    const std::string out = captured([] { SystemTimeProbe("step"); });
    EXPECT_TRUE(std::regex_match(out, std::regex(R"(step: \[3\] 0 sec \d+ msec since last probe\n>)")))
        << out;
    ttimeprobe = 0;
}

TEST(ConsoleSendLock, DbgprintfSkipsWhileAnotherThreadSends)
{
    ASSERT_EQ(InitSystemMutexSet(), 0);
    std::promise<void> locked;
    std::promise<void> release;
    // The first promise reports that the lock is held, and the second keeps it held until the
    // checks are done. Without them dbgprintf could run before the lock or after its release. The
    // thread that locked the mutex also releases it.
    std::thread sender([&] {
        WaitForMutex(hSndMutex, -1);
        locked.set_value();
        release.get_future().wait();
        ReleaseSystemMutex(hSndMutex);
    });
    locked.get_future().wait();
    // dbgprintf doesn't wait for a busy send lock but returns 85 at once; it succeeds after the
    // sender has been joined.
    EXPECT_EQ(dbgprintf("skipped", 0), 85);
    EXPECT_EQ(WaitForMutex(hSndMutex, 0), ETIMEDOUT);
    release.set_value();
    sender.join();
    EXPECT_EQ(dbgprintf("sent", 0), 0);
    // Recursive: the owner may lock again.
    ASSERT_EQ(WaitForMutex(hLogMutex, 0), 0);
    EXPECT_EQ(WaitForMutex(hLogMutex, 5), 0);
    EXPECT_EQ(ReleaseSystemMutex(hLogMutex), 0);
    EXPECT_EQ(ReleaseSystemMutex(hLogMutex), 0);
}

TEST(SystemMutexSet, NamesAndNullHandles)
{
    EXPECT_STREQ(getSystemMutexName(hSndMutex), "SndToPeerMutex");
    EXPECT_STREQ(getSystemMutexName(hAlmTblMutex), "AlmTableMutex");
    EXPECT_STREQ(getSystemMutexName(hLogMutex), "LogMutex");
    EXPECT_STREQ(getSystemMutexName(nullptr), "null mutex handle!");
    // A valid mutex outside the system set, so its name is "unknown mutex" and not the text for a
    // null handle.
    pthread_mutex_t other = PTHREAD_MUTEX_INITIALIZER;
    EXPECT_STREQ(getSystemMutexName(&other), "unknown mutex");
    EXPECT_EQ(WaitForMutex(nullptr, -1), 0);
    EXPECT_EQ(ReleaseSystemMutex(nullptr), 0);
    EXPECT_EQ(InitMutex(nullptr), -1);
}

TEST(MessageTable, RepeatsFoldIntoTheNewestEntry)
{
    ClearMsgTable();
    msglog(0, "same %s", "text");
    MsgTblEntry entries[8] = {};
    // The count goes in as the room in the array and comes back as the number of entries copied.
    int count = 8;
    ASSERT_EQ(GetMsgTable(entries, &count), 0);
    ASSERT_EQ(count, 1);
    // The time string has 8 characters of date and a blank, so 8 characters from position 9 are
    // hours, minutes and seconds. They are taken from the first message because the folded text
    // keeps the time of the first occurrence.
    const std::string since = std::string(GetDataTimeString(0, entries[0].time)).substr(9, 8);

    msglog(0, "same text");
    // A fresh zeroed array is used for each read because GetMsgTable looks at the times already in
    // it and stops at a match.
    MsgTblEntry second[8] = {};
    count = 8;
    ASSERT_EQ(GetMsgTable(second, &count), 0);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(std::string(second[0].text), "same text -#   2 times since " + since);

    // A different code doesn't prevent folding: the count goes to 3 and the entry takes the new
    // code 5.
    msglog(5, "same text");
    count = 8;
    MsgTblEntry third[8] = {};
    ASSERT_EQ(GetMsgTable(third, &count), 0);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(std::string(third[0].text), "same text -#   3 times since " + since);
    EXPECT_EQ(third[0].code, 5);

    // Only the newest entry is compared, so once "different" stands between them the repeated text
    // starts an entry of its own, giving three in all, newest first.
    msglog(0, "different");
    msglog(0, "same text");
    count = 8;
    MsgTblEntry all[8] = {};
    ASSERT_EQ(GetMsgTable(all, &count), 0);
    ASSERT_EQ(count, 3);
    EXPECT_STREQ(all[0].text, "same text");
    EXPECT_STREQ(all[1].text, "different");

    // A caller's entry with the newest time stops the copy.
    count = 8;
    EXPECT_EQ(GetMsgTable(all, &count), 0);
    EXPECT_EQ(count, 0);
    count = 0;
    EXPECT_EQ(GetMsgTable(all, &count), 20);
    EXPECT_EQ(GetMsgTable(all, nullptr), 20);

    // A long text is kept to 127 characters, and cut further to make room for the count.
    ClearMsgTable();
    const std::string wide(200, 'x');
    msglog(0, "%s", wide.c_str());
    count = 1;
    ASSERT_EQ(GetMsgTable(all, &count), 0);
    EXPECT_EQ(std::string(all[0].text), std::string(127, 'x'));
    const std::string wideSince = std::string(GetDataTimeString(0, all[0].time)).substr(9, 8);
    msglog(0, "%s", wide.c_str());
    msglog(0, "%s", wide.c_str());
    count = 2;
    ASSERT_EQ(GetMsgTable(all, &count), 0);
    ASSERT_EQ(count, 1);
    // The count suffix takes 28 characters: 20 for " -#   3 times since " and 8 for the time. This
    // leaves 99 of the 127 for the text. The third message still folds although the stored text
    // was already shortened by the second.
    EXPECT_EQ(std::string(all[0].text), std::string(99, 'x') + " -#   3 times since " + wideSince);
    ClearMsgTable();
}

TEST(RuntimeSettings, PacingBounds)
{
    // The setters return the value in force after clamping: a burst limit is at least 1, and both
    // delays are at least 0.
    EXPECT_EQ(SetBurstLimit(0), 1);
    EXPECT_EQ(SetBurstLimit(250), 250);
    EXPECT_EQ(SetCycleDelay(-3), 0);
    EXPECT_EQ(SetCycleMicroDelay(-1), 0);
    EXPECT_EQ(SetCycleMicroDelay(40), 40);
    EXPECT_EQ(GetCycleMicroDelay(), 40);
    SetBurstLimit(1000);
    SetCycleDelay(1);
    SetCycleMicroDelay(0);
    EXPECT_GT(SystemGetMemory(), 0);
}

TEST(TextTrim, BothEndsInPlace)
{
    const struct {
        // The byte 0xA0 doesn't count as a blank and stays at both ends, and so do blanks within
        // the text. A text of blanks alone becomes empty.
        const char* text;
        const char* trimmed;
    } cases[] = {{"  a b \t\n", "a b"}, {"", ""}, {"   ", ""}, {"x", "x"}, {"\xa0 y \xa0", "\xa0 y \xa0"}};
    for (const auto& c : cases) {
        char text[32];
        std::snprintf(text, sizeof text, "%s", c.text);
        EXPECT_STREQ(strtrm(text), c.trimmed) << c.text;
    }
    EXPECT_EQ(strtrm(nullptr), nullptr);
}

} // namespace
