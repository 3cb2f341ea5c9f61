// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
// Run through ctest: every test needs a process of its own (the client starts once per process).
// Remote administration of a real server process by a client of another: who may stop it,
// and the exit status it then ends with.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "runtime_fixture.h"
#include "test_fec_home.h"
#include "test_server_program.h"
#include "vask/client_accessors.h"
#include "vask/client_start.h"
#include "vask/client_sync.h"

namespace {

constexpr short callTimeoutMs = 2000;
constexpr int INT32 = 515, WRITE = 2;

int exitCall(std::int32_t code)
{
    DTYPE in{1, INT32, 0, 0, 0, 0, "", &code};
    return ExecLinkEx("/TEST/TSTSRV/DEV1", "SRVEXIT", nullptr, &in, WRITE, callTimeoutMs);
}

int readEcho()
{
    std::int32_t value = 0;
    DTYPE out{1, INT32, 0, 0, 0, 0, "", &value};
    return ExecLinkEx("/TEST/TSTSRV/DEV1", "ECHO", &out, nullptr, 1, callTimeoutMs);
}

std::string lastStatus()
{
    const char* text = GetCompletionStatus(-1);
    return text != nullptr ? text : "";
}

class RemoteAdministration : public RuntimeDir {
protected:
    // The server's administrators ("" for no file), then the server, and this process as a
    // client of user.
    void start(const std::string& admins, const char* user)
    {
        if (!admins.empty())
            std::ofstream(home / "admins.csv") << "USERNAME\n" << admins << "\n";
        server = std::make_unique<vasktest::ServerProgram>(
            std::vector<std::string>{"--name", "TSTFEC", "--property", "ECHO:1:515:3"});
        ASSERT_GT(server->offset(), 0);
        setenv("CONTROLUSER", user, 1);
        ASSERT_TRUE(testfec::useFecHome(root / "client", "TSTFEC", server->offset(), {{"TSTSRV", "TEST", "TSTEQM"}}));
    }
    std::unique_ptr<vasktest::ServerProgram> server;
};

TEST_F(RemoteAdministration, WithoutAdministratorsFileRemoteAdministrationIsSwitchedOff)
{
    ASSERT_NO_FATAL_FAILURE(start("", "OPER1"));
    EXPECT_EQ(exitCall(3), 92);
    EXPECT_EQ(server->exitStatus(300), -1);
    EXPECT_EQ(readEcho(), 0);
}

TEST_F(RemoteAdministration, AUserNotListedIsRefusedWithTheReason)
{
    ASSERT_NO_FATAL_FAILURE(start("BOSS", "OPER1"));
    EXPECT_EQ(exitCall(3), 105);
    EXPECT_EQ(lastStatus(), "access denied: user OPER1 is not an administrator");
    EXPECT_EQ(server->exitStatus(300), -1);
    EXPECT_EQ(readEcho(), 0);
}

TEST_F(RemoteAdministration, AnAdministratorStopsTheServerWithTheExitCodeGiven)
{
    ASSERT_NO_FATAL_FAILURE(start("BOSS", "BOSS"));
    EXPECT_EQ(exitCall(3), 0);
    EXPECT_EQ(server->exitStatus(10000), 3);
}

TEST_F(RemoteAdministration, AClientAddsAUserAndReadsTheListBack)
{
    std::ofstream(home / "users.csv") << "USERNAME\nOPER1\n";
    ASSERT_NO_FATAL_FAILURE(start("", "OPER1"));
    char added[16] = "OPER5";
    DTYPE in{1, 521, 0, 0, 0, 0, "", added};
    ASSERT_EQ(ExecLinkEx("/TEST/TSTSRV/DEV1", "ADDUSER", nullptr, &in, WRITE, callTimeoutMs), 0);
    char users[10][16] = {};
    DTYPE out{10, 521, 0, 0, 0, 0, "", users};
    ASSERT_EQ(ExecLinkEx("/TEST/TSTSRV/DEV1", "USERS", &out, nullptr, 1, callTimeoutMs), 0);
    EXPECT_EQ(std::string(users[0], strnlen(users[0], 16)), "OPER1");
    EXPECT_EQ(std::string(users[1], strnlen(users[1], 16)), "OPER5");
    std::int16_t count = 0;
    DTYPE counted{1, 513, 0, 0, 0, 0, "", &count};
    ASSERT_EQ(ExecLinkEx("/TEST/TSTSRV/DEV1", "NUSERS", &counted, nullptr, 1, callTimeoutMs), 0);
    EXPECT_EQ(count, 2);
}

} // namespace
