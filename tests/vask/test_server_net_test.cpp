// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
// Run through ctest: every test needs a process of its own (the client starts once per process).
// Real vask clients against the engine test server: refusals come back at once, also to two
// client threads calling together, and from the test server as a program of its own.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime_fixture.h"
#include "test_fec_home.h"
#include "test_server.h"
#include "vask/client_sync.h"
#include "vask/syslib_formats.h"

namespace {

constexpr short callTimeoutMs = 2000;
constexpr int illegalProperty = 36, wildcardWrite = 72, accessDenied = 105, notificationPending = 147;

int readCall(const char* property, const char* device = "DEV1")
{
    std::int32_t value = 0;
    DTYPE out{1, 515, 0, 0, 0, 0, "", &value};
    return ExecLinkEx((std::string("/TEST/TSTSRV/") + device).c_str(), property, &out, nullptr, 1, callTimeoutMs);
}

int writeCall(const char* property, const char* device)
{
    std::int32_t value = 5;
    DTYPE in{1, 515, 0, 0, 0, 0, "", &value};
    return ExecLinkEx((std::string("/TEST/TSTSRV/") + device).c_str(), property, nullptr, &in, 2, callTimeoutMs);
}

// The client answers a synchronous call made while another thread's is under way with
// "notification pending": the caller tries again, a bounded number of times.
template <typename Call>
int again(Call call)
{
    int code = call();
    for (int i = 0; i < 50 && code == notificationPending; ++i) {
        usleep(2000);
        code = call();
    }
    return code;
}

// The program, started with its standard input and output on a socket pair.
class ServerProgram {
public:
    explicit ServerProgram(const std::vector<std::string>& arguments)
    {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(pair[1], 0);
            dup2(pair[1], 1);
            std::vector<char*> argv{const_cast<char*>(VASK_TEST_SERVER_PROGRAM)};
            for (const std::string& a : arguments)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(VASK_TEST_SERVER_PROGRAM, argv.data());
            _exit(127);
        }
        close(pair[1]);
        channel_ = pair[0];
        const std::string first = line();
        if (first.rfind("offset ", 0) == 0)
            offset_ = std::atoi(first.c_str() + 7);
    }
    ~ServerProgram()
    {
        if (pid_ <= 0)
            return;
        command("quit");
        close(channel_);
        int status = 0;
        for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
            usleep(10000);
        if (waitpid(pid_, &status, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
    }
    int offset() const { return offset_; }
    std::string command(const std::string& text)
    {
        const std::string sent = text + "\n";
        if (send(channel_, sent.data(), sent.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(sent.size()))
            return "";
        return text == "quit" ? "" : line();
    }

private:
    std::string line()
    {
        std::string text;
        char c = 0;
        pollfd p{channel_, POLLIN, 0};
        while (poll(&p, 1, 5000) == 1 && recv(channel_, &c, 1, 0) == 1 && c != '\n')
            text += c;
        return text;
    }

    pid_t pid_ = -1;
    int channel_ = -1;
    int offset_ = -1;
};

class EngineServer : public RuntimeDir {
protected:
    void SetUp() override
    {
        RuntimeDir::SetUp();
        setenv("CONTROLUSER", "OPER1", 1);
    }
    void useServer(int offset)
    {
        ASSERT_TRUE(testfec::useFecHome(root / "client", "TSTFEC", offset, {{"TSTSRV", "TEST", "TSTEQM"}}));
    }
};

TEST_F(EngineServer, TwoClientThreadsAreRefusedAtOnce)
{
    std::ofstream(home / "users.csv") << "USERNAME\nOPER2\n";
    testsrv::TestServer server;
    ASSERT_TRUE(server.start({{"SETTING", 1, 515, 3}}));
    useServer(server.offset());
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 2; ++t)
        callers.emplace_back([&wrong, t] {
            for (int i = 0; i < 20; ++i) {
                // The client holds back names refused before: each call names another.
                const std::string name = "NOSUCH" + std::to_string(t) + "_" + std::to_string(i);
                const int unknown = again([&] { return readCall(name.c_str()); });
                const int refused = again([] { return writeCall("SETTING", "DEV1"); });
                if (unknown != illegalProperty || refused != accessDenied)
                    ++wrong;
            }
        });
    for (std::thread& c : callers)
        c.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(server.liveContracts(), 0);
    server.stop();
}

TEST_F(EngineServer, TheProgramAnswersAClientOfAnotherProcess)
{
    ServerProgram program({"--name", "TSTFEC", "--property", "SETTING:1:515:3"});
    ASSERT_GT(program.offset(), 0);
    useServer(program.offset());
    EXPECT_EQ(readCall("NOSUCH"), illegalProperty);
    EXPECT_EQ(writeCall("SETTING", "*"), wildcardWrite);
    EXPECT_EQ(program.command("contracts"), "0");
}

} // namespace
