// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "console_peer.h"
#include "platform_clock.h"
#include "runtime/ttycmd_session_output.h"
#include "server_transport_fixture.h"
#include "vask/iplib_nets.h"
#include "vask/srvdbase_exports.h"

namespace {

std::string readAvailable(int sck, int ms = 2000)
{
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd entry{sck, POLLIN, 0};
        if (poll(&entry, 1, 20) != 1)
            continue;
        char buffer[512];
        const ssize_t got = recv(sck, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.find('\n') != std::string::npos)
            break;
    }
    return text;
}

class Consoles : public ServerTransport {
protected:
    void SetUp() override
    {
        ServerTransport::SetUp();
        ASSERT_EQ(initIPServer(), 0);
        pipePath = "/tmp/" + std::string(gFecName) + ".ipc";
    }

    void TearDown() override
    {
        if (module != nullptr) {
            ExportList = module->next;
            std::free(module->accessNets);
            std::free(module);
        }
        ServerTransport::TearDown();
    }

    // A module whose write-access list holds the networks.
    void registerModuleWithNetworks(const std::string& networks)
    {
        module = static_cast<ExportListItem*>(std::calloc(1, sizeof(ExportListItem)));
        std::memcpy(module->localName, "CONEQM", 6);
        module->next = ExportList;
        ExportList = module;
        std::ofstream(home / "ipnets.csv") << "SUBNET\n" << networks << "\n";
        ASSERT_EQ(getAllowedNets("CONEQM"), 0);
    }

    std::string pipePath;
    ExportListItem* module = nullptr;
};

TEST_F(Consoles, APipeSessionRunsCommandsUntilItHangsUp)
{
    struct stat status {};
    ASSERT_EQ(lstat(pipePath.c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_TRUE(logged("IPC server listening on " + std::string(gFecName)));
    char name[33] = "";
    ASSERT_EQ(GetIpcPipeName(name), 0);
    EXPECT_STREQ(name, gFecName);

    const int session = pipeConnect(pipePath.c_str());
    ASSERT_GT(session, 0);
    peers.push_back(session);
    ASSERT_TRUE(pumpUntil([] { return ipcClnLstSize == 1; }));
    EXPECT_EQ(srvtest::messageCode("Remote Session granted to uid " + std::to_string(geteuid())), 0);

    vaskDebug = 3;
    ASSERT_EQ(send(session, "get debug", 9, 0), 9);
    std::string answer;
    pumpUntil([&] {
        answer += readAvailable(session, 5);
        return answer.find("Debug level 3") != std::string::npos;
    });
    EXPECT_NE(answer.find("Debug level 3"), std::string::npos) << answer;
    vaskDebug = 0;

    shutdown(session, SHUT_WR);
    EXPECT_TRUE(pumpUntil([] { return ipcClnLstSize == 0; }));
    EXPECT_EQ(srvtest::messageCode("Remote session closed"), 0);
    EXPECT_NE(logText("commands.log").find("session terminated"), std::string::npos);
}

// A child that drops to nobody: refused by the socket file's mode, and, with the file
// opened to everyone, by its credentials.
TEST_F(Consoles, NobodyGetsNoPipeSession)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to become nobody";
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    for (const bool openToAll : {false, true}) {
        SCOPED_TRACE(openToAll ? "file open to all" : "owner-only file");
        if (openToAll) {
            ASSERT_EQ(chmod(pipePath.c_str(), 0666), 0);
        }
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0)
                _exit(3);
            const int sck = pipeConnect(pipePath.c_str());
            if (sck <= 0)
                _exit(0);  // refused at connect
            pollfd entry{sck, POLLIN, 0};
            char byte;
            // The server closes a refused session; a granted one stays open.
            _exit(poll(&entry, 1, 3000) == 1 && recv(sck, &byte, 1, 0) <= 0 ? 0 : 1);
        }
        int status = 0;
        pumpUntil([&] { return waitpid(child, &status, WNOHANG) == child; }, 5000);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(ipcClnLstSize, 0);
    }
}

TEST_F(Consoles, ClosingThePipeKeepsOwnNameAndOnlyOwnFile)
{
    EXPECT_EQ(CloseIpcPipe(gFecName), 92);
    EXPECT_GT(ipcCmdSck, 0);
    EXPECT_TRUE(std::filesystem::exists(pipePath));
    EXPECT_EQ(CloseIpcPipe(""), 20);

    // Another server's pipe file of the name asked for stays.
    const std::string other = "/tmp/OTHER" + std::to_string(getpid()) + ".ipc";
    const int foreign = pipeListen(other.c_str());
    ASSERT_GT(foreign, 0);
    EXPECT_EQ(CloseIpcPipe(("OTHER" + std::to_string(getpid())).c_str()), 0);
    EXPECT_EQ(ipcCmdSck, -1);
    EXPECT_TRUE(std::filesystem::exists(other));
    EXPECT_FALSE(std::filesystem::exists(pipePath));
    char name[33];
    EXPECT_EQ(GetIpcPipeName(name), 152);
    close(foreign);
    unlink(other.c_str());

    // A file replaced since it was bound is not this process's to remove.
    const std::string mine = "MINE" + std::to_string(getpid());
    ASSERT_EQ(OpenIpcPipe(mine.c_str()), 0);
    EXPECT_EQ(OpenIpcPipe(mine.c_str()), 43);
    const std::string minePath = "/tmp/" + mine + ".ipc";
    unlink(minePath.c_str());
    const int replacement = pipeListen(minePath.c_str());
    ASSERT_GT(replacement, 0);
    EXPECT_EQ(CloseIpcPipe(nullptr), 0);
    EXPECT_TRUE(std::filesystem::exists(minePath));
    close(replacement);
    unlink(minePath.c_str());
}

// Each start opens the console's listener: its stop closes it and takes its pipe file away, so
// that stops and starts keep no descriptor, and the listener of the last start takes sessions.
TEST_F(Consoles, StopsAndStartsKeepNoConsoleListener)
{
    constexpr int rounds = 50;
    const int before = srvtest::openDescriptors();
    ASSERT_GT(before, 0);
    int leftOpen = 0, filesLeft = 0;
    for (int round = 0; round < rounds; ++round) {
        closeIPServer();
        leftOpen += ipcCmdSck > 0 ? 1 : 0;
        filesLeft += std::filesystem::exists(pipePath) ? 1 : 0;
        gInitIPServicesDone = 0;
        ASSERT_EQ(initIPServer(), 0);
        ASSERT_GT(ipcCmdSck, 0);
    }
    EXPECT_EQ(leftOpen, 0) << "stops that left the listener open";
    EXPECT_EQ(filesLeft, 0) << "stops that left the pipe file";
    EXPECT_LE(srvtest::openDescriptors(), before) << "after " << rounds << " stops and starts";
    const int session = pipeConnect(pipePath.c_str());
    ASSERT_GT(session, 0);
    peers.push_back(session);
    EXPECT_TRUE(pumpUntil([] { return ipcClnLstSize == 1; }));
}

TEST_F(Consoles, ARemoteConsoleWithoutAnyListIsALocalOne)
{
    const int console = connectTo(gtPipePort);
    ASSERT_TRUE(pumpUntil([] { return nDBGsck == 1; }));
    EXPECT_EQ(dbgSckTbl[0].transport, transportDBGPIPE);
    EXPECT_EQ(srvtest::messageCode("remote debug access granted to 127.0.0.1"), 0);
    EXPECT_NE(logText("commands.log").find("remote access from: 127.0.0.1"), std::string::npos);

    vaskDebug = 2;
    ASSERT_EQ(send(console, "get debug", 9, 0), 9);
    std::string answer;
    pumpUntil([&] {
        answer += readAvailable(console, 5);
        return answer.find("Debug level 2") != std::string::npos;
    });
    EXPECT_NE(answer.find("Debug level 2"), std::string::npos) << answer;
    vaskDebug = 0;

    close(console);
    peers.clear();
    EXPECT_TRUE(pumpUntil([] { return nDBGsck == 0; }));
    EXPECT_NE(logText("commands.log").find("remote access closed from: 127.0.0.1"), std::string::npos);
}

// The library's monotonic clock standing where the test puts it, while the guard lives.
class StandingClock {
public:
    StandingClock()
    {
        ns = vasktest::platformSteadyNs();
        static const vask::ClockSeam seam = {vasktest::platformWall, steady, vasktest::platformSleep};
        vask::setClockSeam(&seam);
    }
    ~StandingClock() { vask::setClockSeam(nullptr); }
    StandingClock(const StandingClock&) = delete;
    StandingClock& operator=(const StandingClock&) = delete;
    static void advanceMs(long long ms) { ns += ms * 1000000LL; }

private:
    static inline std::atomic<long long> ns{0};
    static timespec steady() { return vasktest::timespecOfNs(ns.load()); }
};

// Far more console lines than a connection holds, from a thread of its own: whether they were
// all written within the bound. A writer held up by the console is let go by its hang-up.
bool writeListing(vasktest::ConsolePeer& console, int lines, const std::string& first = "")
{
    std::atomic<int> written{0};
    std::thread writer([&] {
        if (!first.empty())
            dbgprintf(first.c_str(), 0);
        for (int i = 0; i < lines; ++i) {
            ttyoutput("listing line %04d of a console that reads nothing", i);
            ++written;
        }
    });
    const bool finished = vasktest::eventually([&] { return written == lines; }, 10000);
    const int writtenInTime = written;
    if (!finished)
        console.hangUp();
    writer.join();
    EXPECT_TRUE(finished) << "the writer waited for the console: " << writtenInTime << " of " << lines << " lines";
    return finished;
}

// A remote console and a local session that read nothing hold up no writer; once their
// sockets have taken nothing for the bound while lines waited, the intake closes them and
// logs why.
TEST_F(Consoles, AConsoleThatReadsNothingIsClosedWithTheReason)
{
    const StandingClock clock;
    const struct {
        const char* kind;
        bool remote;
    } kinds[] = {{"remote console", true}, {"console session", false}};
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.kind);
        vasktest::ConsolePeer console =
            k.remote ? vasktest::ConsolePeer(gtPipePort + offset) : vasktest::ConsolePeer(pipePath);
        ASSERT_TRUE(console.connected());
        auto sessions = [&] { return k.remote ? nDBGsck : ipcClnLstSize; };
        ASSERT_TRUE(pumpUntil([&] { return sessions() == 1; }));
        ASSERT_TRUE(writeListing(console, 3000));

        // A line more now and then while the standing clock moves on, half a second at a time:
        // the session is closed once the clock has passed the bound since the connection last
        // took a byte, and not before. (A connection that a peer does not read may still take
        // a few kB into the packet at its tail.)
        long long advancedMs = 0;
        bool closed = false;
        while (!closed && advancedMs <= 20 * vask::stalled_after_ms) {
            ttyoutput("one line more, %s", std::string(200, 'm').c_str());
            closed = pumpUntil([&] { return sessions() == 0; }, 20);
            if (!closed) {
                StandingClock::advanceMs(500);
                advancedMs += 500;
            }
        }
        ASSERT_TRUE(closed);
        EXPECT_GE(advancedMs, vask::stalled_after_ms);
        const std::string why = "it took no output for " + std::to_string(vask::stalled_after_ms / 1000) + " s (";
        EXPECT_NE(fecLog().find(std::string("closing ") + k.kind + " on socket "), std::string::npos) << fecLog();
        EXPECT_NE(fecLog().find(why), std::string::npos) << fecLog();
        EXPECT_EQ(srvtest::messageCode("Remote session closed"), 0);
        EXPECT_TRUE(console.readUntilClosed(5000));
        ClearMsgTable();
    }
}

// A remote console that pauses while a text longer than its connection holds is written, and
// lines after it, reads on: the text whole, where it was cut, and no line cut or mixed into it;
// the lines that found no room are left out.
TEST_F(Consoles, AConsoleThatPausesReadsWholeLinesAfterwards)
{
    const StandingClock clock;  // the pause never reaches the bound
    vasktest::ConsolePeer console(gtPipePort + offset);
    ASSERT_TRUE(console.connected());
    ASSERT_TRUE(pumpUntil([] { return nDBGsck == 1; }));
    std::string text;
    for (int i = 0; text.size() < 300000; ++i)
        text += "block " + std::to_string(i) + " " + std::string(90, static_cast<char>('a' + i % 26)) + "\n";
    ASSERT_TRUE(writeListing(console, 200, text));

    std::string got;
    bool ended = false;
    ASSERT_TRUE(pumpUntil(
        [&] {
            got += console.read(20, nullptr, 5);
            if (!ended && got.size() >= text.size()) {
                ttyoutput("end of listing");
                ended = true;
            }
            return got.size() >= text.size() + std::strlen("end of listing\n>");
        },
        10000))
        << got.size() << " of " << text.size() << " bytes";
    EXPECT_EQ(got.size(), text.size() + std::strlen("end of listing\n>"));
    EXPECT_TRUE(got.compare(0, text.size(), text) == 0) << "the cut text does not go on where it was cut";
    EXPECT_EQ(got.substr(text.size()), "end of listing\n>");
    EXPECT_EQ(nDBGsck, 1);
}

TEST_F(Consoles, ARemoteConsoleOutsideAModuleListIsClosed)
{
    registerModuleWithNetworks("127.0.1.0/24");
    const int console = connectTo(gtPipePort);
    EXPECT_TRUE(srvtest::closedByServer(console, 0) || (pumpFor(300), srvtest::closedByServer(console)));
    EXPECT_EQ(nDBGsck, 0);
    bool refused = false;
    for (const MsgTblEntry& m : srvtest::messages())
        refused = refused || (std::string(m.text).find(" : access denied") != std::string::npos && m.code == 105);
    EXPECT_TRUE(refused);
}

// This process's client cycle puts the server's sockets into its poll set from a thread of its
// own (watchServerSockets), copying the remote consoles' table under the bucket mutex, while the
// server cycle accepts remote consoles and closes them when they hang up: each close takes its
// entry out of the table the watch copies.
TEST_F(Consoles, ARemoteConsolesCloseBesideTheClientCyclesWatch)
{
    std::atomic<bool> watching{true};
    std::atomic<int> watches{0};
    std::thread clientCycle([&] {
        while (watching) {
            pollfd set[64];
            const int n = watchServerSockets(set, 0, 64);
            unwatchServerSockets();
            if (n > 0)
                ++watches;
        }
    });
    // The rounds run beside the watch: on a busy machine its thread may start late.
    if (!pumpUntil([&] { return watches > 0; })) {
        watching = false;
        clientCycle.join();
        FAIL() << "the watch's thread never watched";
    }
    for (int round = 0; round < 20; ++round) {
        const int console = connectTo(gtPipePort);
        ASSERT_TRUE(pumpUntil([] { return nDBGsck == 1; }));
        close(console);
        peers.clear();
        ASSERT_TRUE(pumpUntil([] { return nDBGsck == 0; }));
    }
    watching = false;
    clientCycle.join();
    EXPECT_GT(watches.load(), 0);
}

} // namespace
