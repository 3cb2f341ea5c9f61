/*
 * Checks the console answers about the server itself: version, environment, messages, time,
 * settings, statistics and address. Most tests send a get command through run and compare the
 * lines, with the clock and the global counters set beforehand so that the expected text is fixed.
 * NoModules runs the same fixture without a registered module, because some listings change or are
 * refused in that state. The last test takes the longer way, through a real console socket, where
 * the command is written by a client and the answer read back from the same connection.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

#include "serverdb/srvdbase_neighbours.h"
#include "server_listings_fixture.h"
#include "vask/srvdbase_registration.h"
#include "vask/client_start.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_listings.h"
#include "vask/srveng_tables.h"
#include "vask/syslib_log.h"
#include "vask/syslib_time.h"

namespace {

using vasktest::FakeClock;

constexpr double christmasEve = 1766566800.25;  // 24.12.25 09:00:00.250 UTC

// A session's answer up to the interpreter's closing empty prompt.
std::string sessionAnswer(int session)
{
    std::string text;
    char c = 0;
    // Reads single bytes so that nothing after the closing prompt is taken from the next answer.
    // The loop also ends when the connection closes or fails, or at 65536 bytes, so a missing
    // prompt cannot make the text grow without limit.
    while (text.size() < 65536 && read(session, &c, 1) == 1) {
        text += c;
        if (text.size() >= 3 && text.compare(text.size() - 3, 3, ">\n>") == 0)
            break;
    }
    return text;
}

// Clears the flag in the constructor, which gtest runs before SetUp, so the fixture sees it in
// time.
class NoModules : public ServerListings {
protected:
    NoModules() { registersModule = false; }
};

TEST(VersionString, MadeOnceForAllCallers)
{
    // Two threads ask at the same moment. The text is compared once with EXPECT_STREQ; the
    // EXPECT_EQ checks compare pointers and so require one shared string for all three calls.
    const char* seen[2] = {};
    std::thread first([&] { seen[0] = GetSystemVersionString(); });
    std::thread second([&] { seen[1] = GetSystemVersionString(); });
    first.join();
    second.join();
    EXPECT_STREQ(seen[0], "5.2.5:5705");
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(GetSystemVersionString(), seen[0]);
}

TEST_F(NoModules, VersionAndBuildInformation)
{
    const std::vector<std::string> wanted = {
        "Library build information:",
        "VASK library version: 5.02.0005",
        "VASK library build date: Nov 24 2022",
        "VASK library build id: 5705",
        "Application version: 1.00.0000",
        "Architecture: UNIX 32 bit, little endian",
        "Multithreaded: TRUE",
    };
    // Both commands give the same seven lines, with no build date for the application until one is
    // set.
    EXPECT_EQ(lines(run("get version")), wanted);
    EXPECT_EQ(lines(run("get build")), wanted);
    SetAppVersion(2, 1, 7);
    // Adds an eighth line, right after the application version.
    SetAppDate(1700000000);
    const std::vector<std::string> application = lines(run("get version"));
    ASSERT_EQ(application.size(), 8u);
    EXPECT_EQ(application[4], "Application version: 2.01.0007");
    EXPECT_EQ(application[5], "Application build date: Tue Nov 14 22:13:20 2023");
}

TEST_F(NoModules, EnvironmentInTableOrder)
{
    // The first listing supplies the names of the variables, which are then removed from the
    // environment, so the second one does not depend on the machine the test runs on.
    const std::vector<std::string> before = lines(run("get env"));
    ASSERT_EQ(before.size(), 55u);
    std::set<std::string> names;
    for (const std::string& line : before) {
        const std::string name = line.substr(0, line.find(" : "));
        names.insert(name);
        unsetenv(name.c_str());
    }
    // A set drops duplicates, so 55 names here mean that no variable is listed twice.
    EXPECT_EQ(names.size(), 55u);
    // Older spellings have to go as well, since a value under such a name is listed for the
    // present variable.
    for (const char* older : {"USE_LOOPBACK", "FORCE_SHARED_MEMORY", "HISTORY_HOME", "HISTORY_FREE_BLOCKS", "FECLOG",
                              "FECLOGDEPTH", "FECPOLLRATE", "FECWORKAREASIZE"})
        unsetenv(older);
    // Only the older name is set, and its value must turn up under VASK_USE_LOOPBACK.
    setenv("USE_LOOPBACK", "TRUE", 1);
    setenv("FEC_LOG", "/var/log/fec/", 1);
    // Both spellings are set this time: the value of FEC_LOG must win over this one.
    setenv("FECLOG", "/older/", 1);

    const std::vector<std::string> env = lines(run("get env"));
    ASSERT_EQ(env.size(), 55u);
    EXPECT_EQ(env[0], "VASK_HOME : not set");
    EXPECT_EQ(env[14], "VASK_USE_LOOPBACK : TRUE");
    EXPECT_EQ(env[15], "VASK_FORCE_SHARED_MEMORY : not set");
    EXPECT_EQ(env[41], "FEC_HOME : not set");
    EXPECT_EQ(env[42], "FEC_LOG : /var/log/fec/");
    EXPECT_EQ(env[54], "FEC_MAXIMUM_NUM_CONTRACTS : not set");
    int unset = 0;
    // The ending " : not set" has 10 characters; the size test keeps the subtraction from wrapping
    // on shorter lines. Two of the 55 variables are set, which leaves 53.
    for (const std::string& line : env)
        unset += line.size() > 10 && line.compare(line.size() - 10, 10, " : not set") == 0 ? 1 : 0;
    EXPECT_EQ(unset, 53);
}

TEST_F(NoModules, MessagesNewestFirst)
{
    // An empty message list is a success without output.
    testing::internal::CaptureStdout();
    EXPECT_EQ(dumpMessageList(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    FakeClock::set(christmasEve);
    msglog(0, "first text");
    // One second later, so the two stamps differ and the order of the lines can be told.
    FakeClock::set(christmasEve + 1);
    msglog(3, "second text");
    EXPECT_EQ(lines(run("get messages")), (std::vector<std::string>{"24.12.25 09:00:01.250 UTC second text",
                                                                      "24.12.25 09:00:00.250 UTC first text"}));
}

TEST_F(NoModules, ModuleListingsNeedModules)
{
    EXPECT_EQ(lines(run("get clients")),
              (std::vector<std::string>{"Variable unavailable: clients", "", "Syntax: set name = value or get name"}));
}

TEST_F(NoModules, ServerTimeMakesANewStamp)
{
    FakeClock::set(christmasEve);
    // Three quarters of a second behind the clock. The written date in the second line comes from
    // this stamp, 08:59:59 and 500 msec, while the UNIX number beside it is the clock's
    // 1766566800.2500.
    gDataTimeStamp = 1766566799.5;
    const std::vector<std::string> time = lines(run("get time"));
    ASSERT_EQ(time.size(), 5u);
    EXPECT_EQ(time[0], "current local time: Wed Dec 24 09:00:00 2025 (UNIX: 1766566800)");
    EXPECT_EQ(time[1], "current data timestamp: Wed Dec 24 08:59:59 2025 500 msec (UNIX: 1766566800.2500)");
    EXPECT_EQ(time[2], "current synchronization offset:     0.0000 secs");
    // The command has a side effect: it stores the clock's time as the server's data stamp.
    EXPECT_DOUBLE_EQ(gServerDataTimeStamp, christmasEve);
}

TEST_F(ServerListings, SettingsInThreeSections)
{
    const std::vector<std::string> settings = lines(run("get settings"));
    ASSERT_EQ(settings.size(), 48u);
    EXPECT_EQ(settings[0], "Server Settings      :");
    EXPECT_EQ(settings[8], "Client tbl capacity  : 100 items");
    EXPECT_EQ(settings[11], "INET family          : IPv4");
    EXPECT_EQ(settings[30], "Client Settings      :");
    EXPECT_EQ(settings[42], "Directory Settings   :");
    EXPECT_EQ(settings[45], "FEC LOG              : " + logs.string() + "/");
    // The directory depends on where the test runs, so only the beginning of the line is compared;
    // rfind with position 0 works as a starts-with test.
    EXPECT_EQ(settings[47].rfind("WORKING DIRECTORY    : ", 0), 0u);
}

TEST_F(ServerListings, StatisticsWhileModulesAreRegistered)
{
    gSystemStartupTime = 1766566800;
    // The listing subtracts the expired contracts: 5 less 2 gives the 3 expected below.
    ncontracts = 5;
    nExpiredContracts = 2;
    const std::string stats = run("get stats");
    // Reset as soon as the text is taken, so the made-up counts do not outlast the command.
    ncontracts = 0;
    nExpiredContracts = 0;
    EXPECT_EQ(stats.rfind("Running since Wed Dec 24 09:00:00 2025\n>", 0), 0u) << stats;
    EXPECT_TRUE(contains(stats, "Registered contracts: 3\n")) << stats;
    EXPECT_TRUE(contains(stats, "Server Cycle Idle   : FALSE\n")) << stats;
    EXPECT_FALSE(contains(stats, "Connection arrivals")) << stats;
    EXPECT_TRUE(contains(stats, "Delivery Stale      : 0 counts\n")) << stats;
}

TEST_F(NoModules, StatisticsWithoutModules)
{
    const std::string stats = run("get stats");
    EXPECT_TRUE(contains(stats, "UDP sck SND Buffers : ")) << stats;
    EXPECT_FALSE(contains(stats, "Registered clients")) << stats;
    EXPECT_TRUE(contains(stats, "System Polling intvl: ")) << stats;
}

TEST_F(ServerListings, AddressAndRegistration)
{
    std::vector<std::string> address = lines(run("get address"));
    ASSERT_EQ(address.size(), 4u);
    EXPECT_EQ(address[0].rfind("FEC Name: ", 0), 0u);
    EXPECT_EQ(address[1].rfind("FEC IP: ", 0), 0u);
    EXPECT_EQ(address[2], "FEC Port: 0");
    EXPECT_EQ(address[3], "FEC registered: FALSE");
    // Position 8 is where the address begins after "FEC IP: "; the log must name the same address.
    EXPECT_TRUE(logged("determined local host ip address to be : " + address[1].substr(8)));
    // Any registration state is faked through this flag and put back before the result is checked.
    gEnsAccepted = -1;
    address = lines(run("get address"));
    gEnsAccepted = 0;
    EXPECT_EQ(address.back(), "FEC registered: TRUE");
}

// The listings reach a remote console session on the process's console socket.
TEST_F(ServerListings, AnsweredThroughAConsoleSession)
{
    const std::string path = (root / "console.ipc").string();
    ipcCmdSck = pipeListen(path.c_str());
    ASSERT_GE(ipcCmdSck, 0);
    // Connects before addIPCcln is called, so that a waiting connection is there to be added to
    // the client list.
    const int session = pipeConnect(path.c_str());
    ASSERT_GT(session, 0);
    addIPCcln();
    ASSERT_EQ(ipcClnLstSize, 1);
    foregroundTTY = 0;
    std::vector<std::string> answers;
    for (const std::string command : {"get version", "get env", "get modules"}) {
        // One thread plays both ends, so the order is fixed: the client writes, the server end
        // reads and interprets, and only then is the answer read back.
        ASSERT_EQ(write(session, command.data(), command.size()), static_cast<ssize_t>(command.size()));
        char buffer[256];
        ASSERT_GT(GetCommandEx(IPCfds[0], buffer, sizeof buffer), 0);
        InterpretCommand(buffer);
        answers.push_back(sessionAnswer(session));
    }
    // Closes both ends and resets the globals, leaving no dead descriptor in the client list.
    close(session);
    close(IPCfds[0]);
    ipcClnLstSize = 0;
    close(ipcCmdSck);
    ipcCmdSck = -1;

    // In a session a prompt follows each line break, which is why the expected text has ">" at the
    // start of its lines.
    EXPECT_EQ(answers[0].rfind("Library build information:\n>VASK library version: 5.02.0005\n>", 0), 0u) << answers[0];
    EXPECT_TRUE(contains(answers[0], "VASK library build id: 5705\n>")) << answers[0];
    EXPECT_EQ(lines(answers[1]).size(), 55u) << answers[1];
    EXPECT_EQ(answers[1].rfind("VASK_HOME : ", 0), 0u) << answers[1];
    EXPECT_EQ(lines(answers[2]).size(), 2u) << answers[2];
    EXPECT_EQ(lines(answers[2])[1].rfind(" KLYEQM   KLY ", 0), 0u) << answers[2];
}

} // namespace
