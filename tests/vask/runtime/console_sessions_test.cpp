#include <gtest/gtest.h>

#include <poll.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_exit.h"
#include "vask/syslib_log.h"
#include "vask/ttycmd.h"

namespace {

constexpr int nobody = 65534;

// Reads until the peer closes; a peer still open after 10 s ends the read, so a connection
// left open fails the comparison instead of hanging the test.
std::string readAll(int sck)
{
    const timeval limit{10, 0};
    setsockopt(sck, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string text;
    char chunk[256];
    ssize_t count = 0;
    while ((count = read(sck, chunk, sizeof chunk)) > 0)
        text.append(chunk, static_cast<std::size_t>(count));
    return text;
}

// Reads until the text ends with the expected tail (or the peer closes).
std::string readUntil(int sck, const std::string& tail)
{
    std::string text;
    char c = 0;
    while (text.size() < 4096 && read(sck, &c, 1) == 1) {
        text += c;
        if (text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0)
            break;
    }
    return text;
}

// "/tmp/9" and 8 digits: above any process id, and apart for every test process.
std::string clientPath(int number)
{
    char path[32];
    std::snprintf(path, sizeof path, "/tmp/9%08d", static_cast<int>(getpid() % 100000) * 100 + number);
    return path;
}

bool exists(const std::string& path)
{
    struct stat status {};
    return lstat(path.c_str(), &status) == 0;
}

MsgTblEntry newestMessage()
{
    MsgTblEntry entry{};
    int count = 1;
    GetMsgTable(&entry, &count);
    return entry;
}

class ConsoleSockets : public ::testing::Test {
protected:
    void SetUp() override
    {
        path_ = std::string("/tmp/vask_console_") + std::to_string(getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".ipc";
        path_ = path_.substr(0, 100);
        ipcCmdSck = pipeListen(path_.c_str());
        ASSERT_GE(ipcCmdSck, 0);
        ClearMsgTable();
        clock_ = pipeAcceptClock;
    }

    void TearDown() override
    {
        for (int i = 0; i < ipcClnLstSize; ++i)
            close(IPCfds[i]);
        ipcClnLstSize = 0;
        close(ipcCmdSck);
        ipcCmdSck = -1;
        unlink(path_.c_str());
        pipeAcceptClock = clock_;
        for (int n = 0; n < 10; ++n)
            unlink(clientPath(n).c_str());
    }

    // A client bound by hand to a path of its own, its file given mode, connected.
    int handClient(int number, mode_t mode = S_IRWXU)
    {
        const int sck = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un own{};
        own.sun_family = AF_UNIX;
        const std::string ownPath = clientPath(number);
        std::snprintf(own.sun_path, sizeof own.sun_path, "%s", ownPath.c_str());
        unlink(ownPath.c_str());
        EXPECT_EQ(bind(sck, reinterpret_cast<sockaddr*>(&own), sizeof own), 0);
        EXPECT_EQ(chmod(ownPath.c_str(), mode), 0);
        connectTo(sck);
        return sck;
    }

    // Whether a forked child has connected, within the bound a child has to start: one that
    // has not is ended and reported, rather than holding up the accept for ever.
    ::testing::AssertionResult childConnected(pid_t child)
    {
        pollfd listener{ipcCmdSck, POLLIN, 0};
        if (poll(&listener, 1, vasktest::childEndWaitMs) == 1)
            return ::testing::AssertionSuccess();
        int status = 0;
        const bool ended = vasktest::childEnded(child, &status, 0);
        return ::testing::AssertionFailure() << "the child did not connect and " << (ended ? "ended, " : "was killed, ")
                                             << vasktest::childStatusText(status);
    }

    void connectTo(int sck)
    {
        sockaddr_un server{};
        server.sun_family = AF_UNIX;
        std::snprintf(server.sun_path, sizeof server.sun_path, "%s", path_.c_str());
        EXPECT_EQ(connect(sck, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
    }

    std::string path_;
    static double (*clock_)();
};

double (*ConsoleSockets::clock_)() = nullptr;

// From the precise clock: the kernel may stamp a file from it, ahead of what time() shows for
// up to a tick, and a file stamped in the next second would then be only 30 s old.
double laterByHalfAMinute()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + 31;
}

TEST_F(ConsoleSockets, FiveSessionsAndTheSixthRefused)
{
    int clients[5];
    for (int i = 0; i < 5; ++i) {
        clients[i] = handClient(i);
        addIPCcln();
        ASSERT_EQ(ipcClnLstSize, i + 1);
        if (i == 0) {
            EXPECT_STREQ(newestMessage().text, "Remote Session granted to uid 0");
        }
        // The peer's file is removed once accepted.
        EXPECT_FALSE(exists(clientPath(i)));
    }
    // Five grants to the same user fold into one message.
    MsgTblEntry granted = newestMessage();
    EXPECT_EQ(std::string(granted.text).rfind("Remote Session granted to uid 0 -#   5 times since ", 0), 0u)
        << granted.text;
    EXPECT_EQ(granted.code, 0);

    const int sixth = handClient(5);
    addIPCcln();
    EXPECT_EQ(ipcClnLstSize, 5);
    EXPECT_EQ(readAll(sixth), "Maximum 5 clients exceeded\n");
    close(sixth);

    ASSERT_EQ(ttyoutput("done"), 0);
    for (int sck : clients)
        EXPECT_EQ(readUntil(sck, ">"), "done\n>");

    // A session command, then "!" repeating it; every session sees the answer.
    char buffer[256];
    ASSERT_EQ(write(clients[0], "get debug", 9), 9);
    ASSERT_EQ(GetCommandEx(IPCfds[0], buffer, sizeof buffer), 9);
    EXPECT_STREQ(buffer, "get debug");
    ASSERT_EQ(write(clients[0], "!", 1), 1);
    const int counted = CMDcount;
    ASSERT_EQ(GetCommandEx(IPCfds[0], buffer, sizeof buffer), 1);
    EXPECT_STREQ(buffer, "get debug");
    EXPECT_EQ(CMDcount, counted + 1);
    InterpretCommand(buffer);
    for (int sck : clients)
        EXPECT_EQ(readUntil(sck, ">\n>"), "Debug level 0\n>\n>");

    // A session that is gone does not stop output to the others.
    close(clients[4]);
    EXPECT_EQ(ttyoutput("still"), 0);
    EXPECT_EQ(readUntil(clients[0], ">"), "still\n>");
    for (int i = 0; i < 4; ++i)
        close(clients[i]);
}

TEST_F(ConsoleSockets, PeerFilesAreChecked)
{
    struct Case {
        const char* what;
        mode_t mode;
        int code;
    };
    for (const Case& c : {Case{"group-readable", 0740, -4}, Case{"others-writable", 0702, -4},
                          Case{"old", 0700, -5}, Case{"missing", 0700, -2}, Case{"no socket", 0700, -3}}) {
        ClearMsgTable();
        const int client = handClient(7, c.mode);
        if (c.code == -5)
            pipeAcceptClock = laterByHalfAMinute;
        if (c.code == -2 || c.code == -3)
            unlink(clientPath(7).c_str());
        if (c.code == -3) {
            std::FILE* file = std::fopen(clientPath(7).c_str(), "w");
            ASSERT_NE(file, nullptr);
            std::fclose(file);
            chmod(clientPath(7).c_str(), 0700);
        }
        int uid = -1;
        EXPECT_EQ(pipeAccept(ipcCmdSck, &uid), c.code) << c.what;
        EXPECT_EQ(uid, -1) << c.what;
        // The address length less the family: the kernel counts the path's terminator.
        const MsgTblEntry entry = newestMessage();
        EXPECT_EQ(entry.code, c.code) << c.what;
        EXPECT_EQ(std::string(entry.text), "pipe accept error : name " + clientPath(7) + " len 15") << c.what;
        // The refused peer's connection is closed.
        EXPECT_EQ(readAll(client), "") << c.what;
        close(client);
        pipeAcceptClock = clock_;
        unlink(clientPath(7).c_str());
    }

    // Through addIPCcln the refusal is reported and no session made.
    const int client = handClient(8, 0750);
    testing::internal::CaptureStdout();
    addIPCcln();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "return -4\n");
    EXPECT_EQ(ipcClnLstSize, 0);
    close(client);
}

TEST_F(ConsoleSockets, ListenerIsOwnerOnlyAndKeepsForeignFiles)
{
    struct stat status {};
    ASSERT_EQ(stat(path_.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    // A stale socket of this user is replaced.
    const int again = pipeListen(path_.c_str());
    EXPECT_GE(again, 0);
    close(again);

    const std::string plain = path_ + ".file";
    std::FILE* file = std::fopen(plain.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    EXPECT_EQ(pipeListen(plain.c_str()), -2);
    EXPECT_TRUE(exists(plain));
    unlink(plain.c_str());

    if (geteuid() == 0) {
        const std::string foreign = path_ + ".foreign";
        const int other = pipeListen(foreign.c_str());
        ASSERT_GE(other, 0);
        close(other);
        ASSERT_EQ(chown(foreign.c_str(), nobody, nobody), 0);
        EXPECT_EQ(pipeListen(foreign.c_str()), -2);
        EXPECT_TRUE(exists(foreign));
        unlink(foreign.c_str());
    }
}

TEST_F(ConsoleSockets, ClientProcessConnectsAndIsAnswered)
{
    const pid_t child = fork();
    if (child == 0) {
        const int sck = pipeConnect(path_.c_str());
        if (sck <= 0)
            _exit(2);
        if (write(sck, "get debug\n", 10) != 10)
            _exit(3);
        _exit(readUntil(sck, ">\n>") == "Debug level 0\n>\n>" ? 0 : 1);
    }
    ASSERT_TRUE(childConnected(child));
    addIPCcln();
    ASSERT_EQ(ipcClnLstSize, 1);
    char own[32];
    std::snprintf(own, sizeof own, "/tmp/%09d", static_cast<int>(child));
    EXPECT_FALSE(exists(own));
    char buffer[256];
    ASSERT_EQ(GetCommandEx(IPCfds[0], buffer, sizeof buffer), 10);
    InterpretCommand(buffer);
    int status = 0;
    ASSERT_TRUE(vasktest::childEnded(child, &status)) << "killed, " << vasktest::childStatusText(status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << vasktest::childStatusText(status);
    EXPECT_EQ(GetCommandEx(IPCfds[0], buffer, sizeof buffer), 0);
}

TEST_F(ConsoleSockets, AnotherUserGetsNoSession)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a child as another user";
    // Open to all, so that the other user reaches the peer check.
    ASSERT_EQ(chmod(path_.c_str(), 0777), 0);
    const pid_t child = fork();
    if (child == 0) {
        if (setgid(nobody) != 0 || setuid(nobody) != 0)
            _exit(4);
        const int sck = pipeConnect(path_.c_str());
        if (sck <= 0)
            _exit(2);
        _exit(readAll(sck).empty() ? 0 : 1);
    }
    ASSERT_TRUE(childConnected(child));
    // The peer passes the file checks (no refusal reported) and is closed for its user.
    testing::internal::CaptureStdout();
    addIPCcln();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(ipcClnLstSize, 0);
    int status = 0;
    ASSERT_TRUE(vasktest::childEnded(child, &status)) << "killed, " << vasktest::childStatusText(status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << vasktest::childStatusText(status);
    EXPECT_STREQ(newestMessage().text, "");
    // Its file stays: only a peer that may have a session has its file removed.
    char own[32];
    std::snprintf(own, sizeof own, "/tmp/%09d", static_cast<int>(child));
    EXPECT_TRUE(exists(own));
    unlink(own);
}

class StandardInput : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ = dup(0);
        ASSERT_EQ(pipe(pipe_), 0);
        ASSERT_EQ(dup2(pipe_[0], 0), 0);
        close(pipe_[0]);
    }
    void TearDown() override
    {
        if (pipe_[1] >= 0)
            close(pipe_[1]);
        dup2(saved_, 0);
        close(saved_);
        foregroundTTY = 0;
    }
    int saved_ = -1;
    int pipe_[2] = {-1, -1};
};

TEST_F(StandardInput, CommandsUntilTheEndClearTheForegroundFlag)
{
    foregroundTTY = 1;
    char buffer[256];
    ASSERT_EQ(write(pipe_[1], "get debug\n", 10), 10);
    testing::internal::CaptureStdout();
    EXPECT_EQ(GetCommandEx(0, buffer, sizeof buffer), 10);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // no echo for standard input
    EXPECT_STREQ(buffer, "get debug\n");

    // "!" and a newline is an ordinary command here.
    ASSERT_EQ(write(pipe_[1], "!\n", 2), 2);
    EXPECT_EQ(GetCommandEx(0, buffer, sizeof buffer), 2);
    EXPECT_STREQ(buffer, "!\n");

    const std::string wide(300, 'c');
    ASSERT_EQ(write(pipe_[1], wide.data(), wide.size()), 300);
    EXPECT_EQ(GetCommandEx(0, buffer, sizeof buffer), 255);
    EXPECT_EQ(std::string(buffer), std::string(255, 'c'));
    EXPECT_EQ(GetCommandEx(0, buffer, sizeof buffer), 45);
    EXPECT_EQ(foregroundTTY, 1);

    close(pipe_[1]);
    pipe_[1] = -1;
    EXPECT_EQ(GetCommandEx(0, buffer, sizeof buffer), 0);
    EXPECT_EQ(foregroundTTY, 0);
    testing::internal::CaptureStdout();
    ttyoutput("background");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(CommandStream, ReadsAndCounts)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    char buffer[8];
    ASSERT_EQ(write(pair[1], "get version", 11), 11);
    const int counted = CMDcount;
    EXPECT_EQ(GetCommandFromStream(pair[0], buffer, sizeof buffer), 7);
    EXPECT_STREQ(buffer, "get ver");
    EXPECT_EQ(CMDcount, counted + 1);
    EXPECT_EQ(GetCommandFromStream(pair[0], buffer, sizeof buffer), 4);
    close(pair[1]);
    EXPECT_EQ(GetCommandFromStream(pair[0], buffer, sizeof buffer), 0);
    close(pair[0]);
    EXPECT_EQ(GetCommandFromStream(pair[0], buffer, sizeof buffer), -1);
}

TEST(ConsoleSignals, HangUpAndBreak)
{
    int output[2];
    ASSERT_EQ(pipe(output), 0);
    const pid_t child = fork();
    if (child == 0) {
        dup2(output[1], STDOUT_FILENO);
        signal(SIGHUP, sig_pipe);
        raise(SIGHUP);
        raise(SIGHUP);
        sig_break(SIGINT);
        _exit(gConsoleBreak == 1 ? 0 : 1);
    }
    close(output[1]);
    EXPECT_EQ(readAll(output[0]),
              "fecconsole session terminated\nfecconsole session terminated\n"
              "received break signal: closing down\n");
    close(output[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(gConsoleBreak, 0);
}

} // namespace
