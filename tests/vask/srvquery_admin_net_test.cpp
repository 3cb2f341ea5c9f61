// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
// Run through ctest: every test needs a process of its own (the client starts once per process).
// Remote administration of a real server process by a client of another: who may stop it,
// and the exit status it then ends with.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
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

class RemoteExit : public RuntimeDir {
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

TEST_F(RemoteExit, WithoutAdministratorsFileRemoteExitIsSwitchedOff)
{
    ASSERT_NO_FATAL_FAILURE(start("", "OPER1"));
    EXPECT_EQ(exitCall(3), 92);
    EXPECT_EQ(server->exitStatus(300), -1);
    EXPECT_EQ(readEcho(), 0);
}

TEST_F(RemoteExit, AUserNotListedIsRefusedWithTheReason)
{
    ASSERT_NO_FATAL_FAILURE(start("BOSS", "OPER1"));
    EXPECT_EQ(exitCall(3), 105);
    EXPECT_EQ(lastStatus(), "access denied: user OPER1 is not an administrator");
    EXPECT_EQ(server->exitStatus(300), -1);
    EXPECT_EQ(readEcho(), 0);
}

TEST_F(RemoteExit, AnAdministratorStopsTheServerWithTheExitCodeGiven)
{
    ASSERT_NO_FATAL_FAILURE(start("BOSS", "BOSS"));
    EXPECT_EQ(exitCall(3), 0);
    EXPECT_EQ(server->exitStatus(10000), 3);
}

} // namespace
