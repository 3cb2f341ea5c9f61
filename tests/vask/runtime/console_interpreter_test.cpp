/*
 * Feeds command lines to the console interpreter and compares the printed answer, the returned
 * code and the globals a command changes. The fixture's run captures standard output around one
 * InterpretCommand call, so an expected string holds the answer with its newline and '>' prompt,
 * then the prompt that closes the line. Debug levels, pacing values, the link table and registered
 * commands outlast a test, which is why tests put values back by hand or in TearDown. User
 * commands are checked through recorder functions that store what they were given, and quitting is
 * tried in a forked child because it ends the process.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/fixed_text.h"
#include "runtime/ttycmd_neighbours.h"
#include "console_fixture.h"
#include "vask/client_contbl.h"
#include "vask/dblib_ens.h"
#include "vask/client_time_sync.h"
#include "vask/srvdbase.h"
#include "vask/swaplib.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/ttycmd.h"

namespace {

TEST_F(Console, HelpListsTheCommandsWithoutModuleLines)
{
    int result = -1;
    const std::string out = run("help", &result);
    EXPECT_EQ(result, 0);
    // rfind with position 0 can match only at the start, so this checks that the help text begins
    // with the heading, not merely that it contains it.
    EXPECT_EQ(out.rfind("Currently available commands:\n>", 0), 0u) << out;
    for (const char* line :
         {"\tquit                   - terminates process (foreground) or service viewer (background)\n>",
          "\tset debug = 0,1,2,3,4  - sets debug level (0 = no debug printing)\n>",
          "\tset errloglvl = 0,1,2  - set threshold for error.log output:INFO,WARN(default),ERROR\n>",
          "\twhich <addr>           - display address information of target (e.g. 'which ENS')\n>",
          "\thelp                   - display this list\n>\n>Extra commands:\n>"})
        EXPECT_TRUE(contains(out, line)) << line;
    for (const char* absent : {"get modules", "get properties", "get globals", "get connections",
                               "flush cache"})
        EXPECT_FALSE(contains(out, absent)) << absent;
    EXPECT_FALSE(contains(out, "Syntax"));
}

TEST_F(Console, LinesAnswerAndAddTheSyntaxHintOnFailure)
{
    // The rows run in order and share the interpreter's globals: "get debug" answers 3 because an
    // earlier row set it, and still does after "set debug=1", which is refused for lack of spaces
    // around the equals sign. Out-of-range values are clamped, not refused: errloglvl 7 becomes 2,
    // burstlimit 0 becomes 1 and cycledelay -3 becomes 0. Lines with at most one character after
    // trimming print nothing, while an unknown longer line prints only the closing prompt and
    // still returns 0.
    const struct {
        const char* line;
        int result;
        const char* answer;
    } cases[] = {
        {"set debug = 3", 0, "Debug level 3\n>\n>"},
        {"get debug", 0, "Debug level 3\n>\n>"},
        {"set debug=1", -1, "\n>Syntax: set name = value or get name\n>\n>"},
        {"get debug\n", 0, "Debug level 3\n>\n>"},
        {"set errloglvl = 7", 0, "Error log level 2 [ERROR]\n>\n>"},
        {"set nonsense = 1", -1, "Variable nonsense unavailable\n>\n>Syntax: set name = value or get name\n>\n>"},
        {"get nonsense", -1, "Variable unavailable: nonsense\n>\n>Syntax: set name = value or get name\n>\n>"},
        {"get", -1, "\n>Syntax: set name = value or get name\n>\n>"},
        {"flush /ctx/none", 58, "\n>Syntax: set name = value or get name\n>\n>"},
        {"set commandlevel = 4", 0, "Command Level 4 entered\n>\n>"},
        {"get CommandLevel", 0, "Command Level 4 entered\n>\n>"},
        {"set burstlimit = 0", 0, "Burst Limit set to 1\n>\n>"},
        {"get BurstLimit", 0, "Burst Limit set at 1\n>\n>"},
        {"set cycledelay = -3", 0, "Cycle Delay set to 0\n>\n>"},
        {"set lockout = yes", 0, "Communication lockout set to TRUE\n>\n>"},
        {"get lockout", 0, "Communication lockout TRUE\n>\n>"},
        {"set trace = /C/S/D/P", 0, "current link trace: /C/S/D[P]\n>\n>"},
        {"", 0, ""},
        {"   x", 0, ""},
        {"\n", 0, ""},
        {"nothing at all", 0, "\n>"},
    };
    for (const auto& c : cases) {
        // 99 is none of the expected codes, so a result left unwritten would fail the comparison.
        int result = 99;
        EXPECT_EQ(run(c.line, &result), c.answer) << c.line;
        EXPECT_EQ(result, c.result) << c.line;
    }
    EXPECT_EQ(vaskDebug, 3);
    EXPECT_EQ(gErrorLogLevel, 2);
    EXPECT_EQ(gBurstLimit, 1);
    EXPECT_EQ(gCycleDelay, 0);
    // The fixture resets only foregroundTTY, so these process-wide values have to be put back here
    // or later tests would run with the limits and levels set above.
    SetBurstLimit(1000);
    SetCycleDelay(1);
    gErrorLogLevel = 1;
    gClnCommunicationLockout = 0;
    CommandLevel = 0;
    vaskDebug = 0;
}

// "flush /address" finds the first link whose key begins with the address, in any case.
TEST_F(Console, FlushOfAnAddressFindsTheFirstLinkItsKeyBeginsWith)
{
    ASSERT_EQ(InitSystemMutexSet(), 0);
    ASSERT_EQ(createConnectionTable(), 0);
    // Each row becomes a key of the form /context/server/device[property], so the last one reads
    // /CTX/OTHER/DEV[P]. The first two differ only in the device's final digit, which lets a
    // shorter prefix match both and shows that the lower index wins.
    const char* links[][4] = {{"CTX", "SRV", "DEV1", "PROP"}, {"CTX", "SRV", "DEV2", "PROP"}, {"CTX", "OTHER", "DEV", "P"}};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(assignConTblMemory(i), 0);
        ConTblEntry* e = conTblEntry(i);
        vask::copyToField(e->context, sizeof e->context, links[i][0]);
        vask::copyToField(e->expName, sizeof e->expName, links[i][1]);
        vask::copyToField(e->devName, sizeof e->devName, links[i][2]);
        vask::copyToField(e->prpName, sizeof e->prpName, links[i][3]);
        // The entry count is raised only after the entry's memory is assigned and its names are
        // filled in, so the table never counts an entry that is still incomplete.
        nConnectionTableEntries = i + 1;
    }
    // Only the first length characters count: "/CTX/OTHERX" with 10 is compared as "/CTX/OTHER"
    // and finds link 2. The key /CTX/OTHER/DEV[P] has 17 characters, so the 18 of
    // "/CTX/OTHER/DEV[PX]" cannot match, and a length of 0 matches no link instead of the first
    // one.
    const struct {
        const char* prefix;
        int length;
        int link;
    } cases[] = {
        {"/ctx/srv/dev", 12, 0},      {"/CTX/SRV/DEV2", 13, 1}, {"/Ctx/Other/Dev[P]", 17, 2},
        {"/CTX/OTHER/DEV[PX]", 18, -1}, {"/CTX/OTHERX", 10, 2},   {"/CTX/NONE", 9, -1},
        {"/CTX/SRV", 0, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(findLinkByKeyPrefix(c.prefix, c.length), c.link) << c.prefix << " " << c.length;

    // A found link is not re-acquired while another address acquisition runs: 85, not 58.
    fecAddrAcqId = 3;
    int result = 0;
    run("flush /ctx/other\n", &result);
    EXPECT_EQ(result, 85);
    run("flush /ctx/none\n", &result);
    EXPECT_EQ(result, 58);
    // The acquisition id and the entry count go back to their idle values before the table is
    // freed, so nothing afterwards counts entries whose memory is gone.
    fecAddrAcqId = -1;
    nConnectionTableEntries = 0;
    freeConnectionTable();
}

TEST_F(Console, DebugZeroClearsTheOtherLevelsAfterItsOwnLine)
{
    // One level is left at 0 to show that only nonzero levels are reported. The answer gives the
    // values from before the clearing, Alarm 1 and Error 2, although both globals read 0 once the
    // line has run. The requested -3 is clamped to 0 and so takes the same path as "set debug =
    // 0".
    almdbg = 1;
    hstdbg = 0;
    errorDebug = 2;
    EXPECT_EQ(run("set debug = -3"), "Debug level 0\n>Alarm Debug level 1\n>Error Debug level 2\n>\n>");
    EXPECT_EQ(vaskDebug, 0);
    EXPECT_EQ(almdbg, 0);
    EXPECT_EQ(errorDebug, 0);
}

TEST_F(Console, FiltersAndTimeSynchronisation)
{
    // A leading minus selects the negative filter and is not stored, and the trailing blank is
    // trimmed. The two filters are held separately: setting "keep" next leaves "noise here" in
    // place, and an empty value clears both.
    EXPECT_EQ(run("set filter = -noise here "), "debug negative text filter noise here entered\n>\n>");
    EXPECT_EQ(run("set filter = keep"), "debug text filter keep entered\n>\n>");
    EXPECT_EQ(run("get filter"),
              "debug text filter : keep\n>debug negative text filter : noise here\n>\n>");
    EXPECT_EQ(run("set filter = "), "all debug text filters cleared\n>\n>");
    EXPECT_STREQ(ttyFilterKeep, "");
    EXPECT_STREQ(ttyFilterHide, "");

    EXPECT_EQ(run("set offset = 2.5"), "Data Timestamp offset set from 0 to 2.5\n>\n>");
    // No globals socket in this process: the start fails and the setting stays as it was.
    EXPECT_EQ(run("set timesync = on"),
              "set use time synchronization to : TRUE\n>\n>Syntax: set name = value or get name\n>\n>");
    EXPECT_NE(SystemStartGlobalSynchronization(), 0);
    EXPECT_EQ(run("get timesync"),
              "Using time synchronization : TRUE\n>Current Data Timestamp Offset : 2.5\n>\n>");
    // Switching synchronisation off also drops the 2.5 offset set earlier, so the next "get
    // timesync" answers with one line and no offset.
    EXPECT_EQ(run("set timesync = off"), "set use time synchronization to : FALSE\n>\n>");
    EXPECT_EQ(useGlobalSynchronization, 0);
    EXPECT_EQ(gDataTimeStampOffset, 0.0);
    EXPECT_EQ(run("get timesync"), "Using time synchronization : FALSE\n>\n>");
    useGlobalSynchronization = -1;
}

TEST_F(Console, MemoryAndStructures)
{
    const std::string memory = run("get memory");
    // sscanf returns the number of converted fields, so 1 means that the fixed text before the
    // number matched and a number followed it.
    double megabytes = 0;
    ASSERT_EQ(std::sscanf(memory.c_str(), "Current memory usage : %lf MB", &megabytes), 1) << memory;
    EXPECT_GT(megabytes, 0.0);

    // An application structure is gone after the cache flush; only system rows may remain.
    freeStructList(1);
    // The registry is emptied first and the system structures are defined again, so the row count
    // below doesn't depend on what earlier tests registered. AppStruct comes after them and is the
    // one the flush must remove.
    initControlStructs();
    ASSERT_EQ(AddFieldToStruct("AppStruct", 0, 1, 515, "x"), 0);
    EXPECT_TRUE(contains(run("get structures"), "AppStruct"));
    flushStructCache();
    const std::string out = run("get structures");
    EXPECT_EQ(out.rfind("structure registry : user-defined structures\n>", 0), 0u) << out;
    EXPECT_FALSE(contains(out, "AppStruct"));
    int rows = 0;
    // Each row starts after a newline, the prompt and two blanks. These are 4 characters, so the
    // row's text begins at + 4, where the 11 characters of "(system) : " must stand.
    for (std::size_t at = out.find("\n>  "); at != std::string::npos; at = out.find("\n>  ", at + 1)) {
        EXPECT_EQ(out.compare(at + 4, 11, "(system) : "), 0) << out.substr(at);
        ++rows;
    }
    EXPECT_EQ(rows, 26) << out;  // the wire's tagged structures stay
    // With the application structures gone, the head of the list is again the mark that divides
    // them from the system ones.
    EXPECT_EQ(structList, structHdrMark);
}

TEST_F(Console, DumpAndWhichWriteToTheDebugOutput)
{
    int result = -1;
    // An unknown dump target is reported as text only: the line still returns 0 and gets no syntax
    // hint. The checks look for a part of the output because a debug line has the changing time in
    // front.
    std::string out = run("dump xyz", &result);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(contains(out, " dump xyz is unvailable\n>")) << out;
    EXPECT_FALSE(contains(out, "Syntax"));

    out = run("which ENS", &result);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(contains(out, " input : name server unknown\n>")) << out;
    EXPECT_FALSE(contains(out, "Syntax"));

    // Without a leading slash the argument is not taken as an address, and the line fails with 20
    // instead of the 58 given for an address that no link matches.
    EXPECT_EQ(run("flush x", &result), std::string(syntaxHint) + "\n>");
    EXPECT_EQ(result, 20);
}

TEST(ConsoleText, BinaryValues)
{
    // Numbers are returned as they are, words for true give -1 in any case, and "off", an empty
    // text and null all give 0.
    const struct {
        const char* text;
        int value;
    } cases[] = {{"12", 12}, {"yes", -1}, {"ON", -1}, {"True", -1}, {"off", 0}, {"none", -1}, {"", 0}};
    for (const auto& c : cases) {
        char text[16];
        std::snprintf(text, sizeof text, "%s", c.text);
        EXPECT_EQ(getBinaryValueFromString(text), c.value) << c.text;
    }
    EXPECT_EQ(getBinaryValueFromString(nullptr), 0);
}

TEST(ConsoleText, TraceKey)
{
    const struct {
        const char* text;
        const char* key;
    } cases[] = {
        {"/C/S/D/P", "/C/S/D[P]"},
        {"  /CTX/SRV/DEV/PROP\n", "/CTX/SRV/DEV[PROP]"},
        {"/C/S/D[ANY]", "/C/S/D[ANY]"},
        {"noslash", ""},
        {"   ", ""},
    };
    for (const auto& c : cases) {
        // The key is preset to "old", so an empty expected key proves that text without a slash
        // clears the previous key and doesn't merely leave it alone.
        std::snprintf(traceKey, sizeof traceKey, "old");
        char text[64];
        std::snprintf(text, sizeof text, "%s", c.text);
        setTraceLinkKey(text);
        EXPECT_STREQ(traceKey, c.key) << c.text;
    }
    setTraceLinkKey(nullptr);
    traceKey[0] = '\0';
}

// Holds the arguments of the latest recordArguments call, for the test to compare after the line
// has run.
int calls[5];

int recordArguments(int a, int b, int c, int d)
{
    calls[0] = a;
    calls[1] = b;
    calls[2] = c;
    calls[3] = d;
    // The sum comes back in the printed answer, so "result is 15" shows that the function's own
    // return value is reported: 1+2+3+9 for set, 4+5+6+0 for get.
    return a + b + c + d;
}

std::string functionTexts;
// Starts at -1 so that "not called yet" differs from a call with no arguments.
int functionCount = -1;

// Puts each argument in angle brackets so that blanks kept by the splitting show up in the
// comparison. The fixed 7 can be told apart from the line's own result of 0.
int recordTexts(int count, char** arguments)
{
    functionCount = count;
    functionTexts.clear();
    for (int i = 0; i < count; ++i)
        functionTexts += std::string("<") + arguments[i] + ">";
    return 7;
}

class UserCommands : public Console {
protected:
    // The commands keep the addresses of variables local to a test body, so they must be dropped
    // before another line can look them up. The base TearDown then clears the foreground flag.
    void TearDown() override
    {
        freeUserCommands();
        Console::TearDown();
    }
};

TEST_F(UserCommands, VariablesAndFunctionsAnswerGetAndSet)
{
    int level = 0;
    float gain = 1.5f;
    int readOnly = 4;
    // Whichever pointer is not null decides what the name stands for: a function, an integer or a
    // float. Access 3 allows both get and set.
    ASSERT_EQ(RegisterUserCommand("level", nullptr, &level, nullptr, 3), 0);
    ASSERT_EQ(RegisterUserCommand("gain", nullptr, nullptr, &gain, 3), 0);
    ASSERT_EQ(RegisterUserCommand("fn", recordArguments, nullptr, nullptr, 3), 0);
    ASSERT_EQ(RegisterUserCommand("ro", nullptr, &readOnly, nullptr, 0), 0);
    // A name already registered is refused with 135, a null or empty one with 20. The refused
    // calls add nothing, as the help text below shows only four commands.
    EXPECT_EQ(RegisterUserCommand("level", nullptr, &level, nullptr, 3), 135);
    EXPECT_EQ(RegisterUserCommand(nullptr, nullptr, &level, nullptr, 3), 20);
    EXPECT_EQ(RegisterUserCommand("", nullptr, &level, nullptr, 3), 20);

    EXPECT_EQ(run("get level"), "level is 0\n>\n>");
    EXPECT_EQ(run("set level = 5"), "level set to 5\n>\n>");
    EXPECT_EQ(level, 5);
    EXPECT_EQ(run("set gain = 0.25"), "gain is 0.25\n>\n>");
    EXPECT_EQ(gain, 0.25f);
    EXPECT_EQ(run("get gain"), "gain is 0.25\n>\n>");

    // Values in parentheses fill the first three arguments and the value after the equals sign
    // becomes the fourth. A get leaves the fourth at 0, and a set without parentheses passes four
    // zeros.
    EXPECT_EQ(run("set fn(1,2,3) = 9"), "result is 15\n>\n>");
    EXPECT_EQ(std::vector<int>(calls, calls + 4), (std::vector<int>{1, 2, 3, 9}));
    EXPECT_EQ(run("get fn(4,5,6)"), "result is 15\n>\n>");
    EXPECT_EQ(std::vector<int>(calls, calls + 4), (std::vector<int>{4, 5, 6, 0}));
    EXPECT_EQ(run("set fn = 9"), "result is 0\n>\n>");
    EXPECT_EQ(std::vector<int>(calls, calls + 4), (std::vector<int>{0, 0, 0, 0}));

    // Access 0 reads as get only: set falls through to the keywords.
    EXPECT_EQ(run("get ro"), "ro is 4\n>\n>");
    EXPECT_EQ(run("set ro = 1"), std::string("Variable ro unavailable\n>") + syntaxHint + "\n>");
    EXPECT_EQ(readOnly, 4);

    const std::string help = run("help");
    const std::size_t extra = help.find("\n>Extra commands:\n>");
    ASSERT_NE(extra, std::string::npos);
    // The heading is 19 characters long, so the rest starts at its first command. Commands are
    // listed with the latest registration first.
    EXPECT_EQ(help.substr(extra + 19),
              "\tro\t - get integer value\n>"
              "\tfn\t - get  or set function value\n>"
              "\tgain\t - get  or set float value\n>"
              "\tlevel\t - get  or set integer value\n>\n>");

    freeUserCommands();
    EXPECT_EQ(run("get level"), std::string("Variable unavailable: level\n>") + syntaxHint + "\n>");
    // Registering the name again returns 0 and not 135, which shows that the freed entry no longer
    // counts as a duplicate.
    EXPECT_EQ(RegisterUserCommand("level", nullptr, &level, nullptr, 3), 0);
}

TEST_F(UserCommands, FunctionsTakeTextArguments)
{
    ASSERT_EQ(RegisterUserFunction("ufn", recordTexts), 0);
    EXPECT_EQ(RegisterUserFunction("ufn", recordTexts), 135);
    // A user command may share the name.
    EXPECT_EQ(RegisterUserCommand("ufn", recordArguments, nullptr, nullptr, 1), 0);

    int result = -1;
    // The text is split at the comma only, so the second argument keeps its leading blank. The
    // function's 7 is printed, while the line itself returns 0.
    EXPECT_EQ(run("ufn(a, b)", &result), "result is 7\n>\n>");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(functionCount, 2);
    EXPECT_EQ(functionTexts, "<a>< b>");
    // Without the closing parenthesis the function is still called, but with no arguments.
    EXPECT_EQ(run("  ufn(a, b"), "result is 7\n>\n>");
    EXPECT_EQ(functionCount, 0);
    EXPECT_EQ(run("ufn\n"), "result is 7\n>\n>");
    EXPECT_EQ(functionCount, 0);
    EXPECT_TRUE(contains(run("help"), "\tufn()\n>"));
}

// Runs the line in a child, which must end with status 0 before the line returns.
int exitStatusOf(const char* line)
{
    const pid_t child = fork();
    if (child == 0) {
        InterpretCommand(line);
        // Reached only if the line returned; 3 keeps that apart from the 0 of a quit. _exit leaves
        // without running the exit handlers or flushing the output buffers copied from the test
        // process.
        _exit(3);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A child ended by a signal has no exit status and is reported as -1, so a crash isn't taken
    // for a quit.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ConsoleQuit, QuitAndExitEndTheProcess)
{
    // "exiting" shows that a longer word beginning with the command also quits, while "quiet"
    // below shares only its first letters with "quit" and returns.
    for (const char* line : {"quit", "exiting", "exit\n"})
        EXPECT_EQ(exitStatusOf(line), 0) << line;
    EXPECT_EQ(exitStatusOf("quiet"), 3);
}

} // namespace
