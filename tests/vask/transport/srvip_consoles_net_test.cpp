// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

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

} // namespace
