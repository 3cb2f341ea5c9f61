// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
// Write access control against real vask clients: the engine test server of this process hosts
// modules WRTEQM and LSTEQM and its server engine decides each request. Client A is this process
// (OPER1 from 127.0.0.1), B a process of its own in IPv6 mode (OPER1 from ::1), C a process
// running as uid 65534 without CONTROLUSER (NOBODY from 127.0.0.1). The group database is a
// file of the test mounted over the system's in a mount namespace of this process.
#include <gtest/gtest.h>

#include <grp.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "serverdb/srvdbase_access_internal.h"
#include "vask/srvdbase_devices.h"
#include "runtime_fixture.h"
#include "test_fec_home.h"
#include "engine/test_server.h"
#include "vask/client_accessors.h"
#include "vask/client_start.h"
#include "vask/client_sync.h"
#include "vask/iplib_nets.h"
#include "vask/srvdbase_access.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_properties.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_paths.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_time.h"

namespace {

constexpr int readAccess = 1, writeAccess = 2;
constexpr int int16 = 513, int32 = 515;
constexpr int denied = 105;
constexpr short callTimeoutMs = 2000;
const std::vector<testfec::Server> servers = {{"SRV", "CTX", "WRTEQM"}, {"SRV2", "CTX", "LSTEQM"}};

// The calls every client makes; the server is "SRV" (WRTEQM) unless named.
int writeCall(const std::string& server, const std::string& property, const std::string& device)
{
    std::int32_t value = 1;
    DTYPE in{1, int32, 0, 0, 0, 0, "", &value};
    return ExecLinkEx(("/CTX/" + server + "/" + device).c_str(), property.c_str(), nullptr, &in, writeAccess,
                      callTimeoutMs);
}

int readCall(const std::string& property, const std::string& device)
{
    std::int32_t value = 0;
    DTYPE out{1, int32, 0, 0, 0, 0, "", &value};
    return ExecLinkEx(("/CTX/SRV/" + device).c_str(), property.c_str(), &out, nullptr, readAccess, callTimeoutMs);
}

int lockCall(int type, int seconds)
{
    std::int16_t values[2] = {static_cast<std::int16_t>(type), static_cast<std::int16_t>(seconds)};
    DTYPE in{2, int16, 0, 0, 0, 0, "", values};
    return ExecLinkEx("/CTX/SRV/DEV1", "ACCESSLOCK", nullptr, &in, writeAccess, callTimeoutMs);
}

// The status text the server sent with this process's last failed call.
std::string lastStatus()
{
    const char* text = GetCompletionStatus(-1);
    return text != nullptr ? text : "";
}

// A client process of its own, forked before this process starts the library and steered by
// command lines over a socket pair: "home DIR OFFSET ADDRESS", "write SERVER PROPERTY DEVICE",
// "read PROPERTY DEVICE", "lock TYPE SECONDS"; each is answered with a number, "status" with
// the status text of the last failed call.
class ClientProcess {
public:
    explicit ClientProcess(const std::function<void()>& prepare)
    {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(pair[0]);
            prepare();
            serve(pair[1]);
            _exit(0);
        }
        close(pair[1]);
        channel_ = pair[0];
        const timeval limit{10, 0};
        setsockopt(channel_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~ClientProcess()
    {
        if (pid_ <= 0)
            return;
        // A later child holds a copy of this channel: end the child outright.
        close(channel_);
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }

    int command(const std::string& line)
    {
        const std::string reply = ask(line);
        return reply.empty() ? -1 : std::atoi(reply.c_str());
    }
    std::string status() { return ask("status"); }
    int write(const std::string& property = "PROP", const std::string& server = "SRV")
    {
        return command("write " + server + " " + property + " DEV1");
    }

private:
    std::string ask(const std::string& line)
    {
        const std::string sent = line + "\n";
        if (send(channel_, sent.data(), sent.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(sent.size()))
            return "";
        std::string reply;
        char c = 0;
        while (recv(channel_, &c, 1, 0) == 1 && c != '\n')
            reply += c;
        return reply;
    }

    static void serve(int channel)
    {
        std::string line;
        char c = 0;
        while (read(channel, &c, 1) == 1) {
            if (c != '\n') {
                line += c;
                continue;
            }
            std::istringstream words(line);
            line.clear();
            std::string verb, a, b, d;
            words >> verb >> a >> b >> d;
            int result = -1;
            if (verb == "status") {
                const std::string reply = lastStatus() + "\n";
                if (::write(channel, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size()))
                    return;
                continue;
            }
            if (verb == "home")
                result = testfec::useFecHome(a, {{"TESTFEC", std::atoi(b.c_str()), servers, d}}) ? 0 : -1;
            else if (verb == "write")
                result = writeCall(a, b, d);
            else if (verb == "read")
                result = readCall(a, b);
            else if (verb == "lock")
                result = lockCall(std::atoi(a.c_str()), std::atoi(b.c_str()));
            const std::string reply = std::to_string(result) + "\n";
            if (::write(channel, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size()))
                return;
        }
    }

    pid_t pid_ = -1;
    int channel_ = -1;
};

class WriteAccess : public RuntimeDir {
protected:
    void SetUp() override
    {
        RuntimeDir::SetUp();
        setenv("CONTROLUSER", "OPER1", 1);
        mountGroupFile();
        clientB = std::make_unique<ClientProcess>([] { setenv("VASK_IPV6", "on", 1); });
        clientC = std::make_unique<ClientProcess>([] {
            unsetenv("CONTROLUSER");
            if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
                _exit(1);
        });
        ASSERT_EQ(InitSystemMutexSet(), 0);
        SetRunAsServer();
        fixFecRepository();
        ASSERT_EQ(SetFecHome((home.string() + "/").c_str()), 0);
        ASSERT_EQ(SetFecLogPath((logs.string() + "/").c_str()), 0);

        server = std::make_unique<testsrv::TestServer>("TESTFEC");
        ASSERT_GE(server->offset(), 0);
        server->host("SRV", "WRTEQM");
        server->host("SRV2", "LSTEQM");
        server->useIpv6();  // before this process's client starts
        const std::filesystem::path homeA = root / "clientA", homeB = root / "clientB", homeC = root / "clientC";
        ASSERT_TRUE(testfec::useFecHome(homeA, {{"TESTFEC", server->offset(), servers, "127.0.0.1"}}));
        std::filesystem::create_directories(homeC);
        // The unprivileged client reaches its own home only.
        std::filesystem::permissions(root, std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);
        ASSERT_EQ(chown(homeC.c_str(), 65534, 65534), 0);
        const std::string offset = std::to_string(server->offset());
        ASSERT_EQ(clientB->command("home " + homeB.string() + " " + offset + " ::1"), 0);
        ASSERT_EQ(clientC->command("home " + homeC.string() + " " + offset + " 127.0.0.1"), 0);
    }

    void TearDown() override
    {
        clientB.reset();
        clientC.reset();
        server.reset();
        if (groupFileMounted)
            umount("/etc/group");
        RuntimeDir::TearDown();
    }

    // The group database of the test: ctest runs each test in a process of its own, which
    // takes a mount namespace of its own before any thread starts.
    void mountGroupFile()
    {
        const std::filesystem::path file = root / "group";
        std::ofstream(file) << "root:x:0:\nops:x:4321:nobody\nnogroup:x:65534:\n";
        groupFileMounted = unshare(CLONE_NEWNS) == 0 &&
                           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                           mount(file.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) == 0;
    }

    void write(const std::string& name, const std::string& text) const
    {
        std::filesystem::create_directories((home / name).parent_path());
        std::ofstream(home / name) << text;
    }

    // Both modules register, read their users and networks files and are served from now on;
    // this process's client starts first, as both set up the transport.
    void serve()
    {
        ASSERT_EQ(initClient(), 0);
        ASSERT_TRUE(server->start({{"PROP", 1, int32, 3}, {"OTHER", 1, int32, 3}}));
    }

    int writeA(const std::string& property = "PROP", const std::string& server = "SRV")
    {
        return writeCall(server, property, "DEV1");
    }

    // The test server keeps its log in its home.
    bool logged(const std::string& text) const
    {
        return vasktest::readFile(home / "fec.log").find(text) != std::string::npos;
    }

    bool groupFileMounted = false;
    std::unique_ptr<ClientProcess> clientB, clientC;
    std::unique_ptr<testsrv::TestServer> server;
};

TEST_F(WriteAccess, UsersFileAgainstRealClients)
{
    serve();
    EXPECT_TRUE(logged("WRTEQM: user access : EVERYONE has WRITE access"));
    EXPECT_EQ(writeA(), 0);
    EXPECT_EQ(clientB->write(), 0);
    EXPECT_EQ(clientC->write(), 0);

    write("users.csv", "USERNAME\nOPER1\n");
    ASSERT_EQ(getAllowedUsers("WRTEQM"), 0);
    EXPECT_EQ(writeA(), 0);
    EXPECT_EQ(clientB->write(), 0);
    EXPECT_EQ(clientC->write(), denied);
    EXPECT_EQ(clientC->status(), "access denied: user NOBODY refused access");
    EXPECT_TRUE(logged("COMMAND (WRTEQM)/DEV1 PROP called by NOBODY : user refused access"));

    write("users.csv", "USERNAME\n");
    ASSERT_EQ(getAllowedUsers("WRTEQM"), 0);
    EXPECT_EQ(writeA(), denied);
    EXPECT_EQ(clientB->write(), denied);
    EXPECT_EQ(clientC->write(), denied);
}

TEST_F(WriteAccess, NetworksFileAgainstRealClients)
{
    write("ipnets.csv", "SUBNET\n127.0.0.1\n");
    serve();
    EXPECT_EQ(writeA(), 0);
    EXPECT_EQ(clientB->write(), denied);
    EXPECT_EQ(clientB->status(), "access denied: address ::1 refused access");
}

TEST_F(WriteAccess, AccessLockAgainstRealClients)
{
    // The lock is seen through the writes only: the server cycle's thread checks it.
    serve();
    EXPECT_EQ(writeA(), 0);
    // The start the server gave the lock: a second read by the test after the call may be an
    // earlier one than the server's, across a second's turn.
    const auto lockStart = [] {
        std::lock_guard<std::recursive_mutex> hold(vask::acl::listsMutex());
        const ExportListItem* item = GetExportListItem("WRTEQM");
        return item != nullptr ? item->accessLock.start : 0u;
    };
    // B takes a lock that others may replace: A, admitted just before, is held out now; the
    // other module is not locked.
    ASSERT_EQ(clientB->command("lock 1 10"), 0);
    EXPECT_EQ(writeA(), denied);
    EXPECT_EQ(writeA("PROP", "SRV2"), 0);
    EXPECT_EQ(clientB->write(), 0);
    // A replaces it with one that only its holder changes.
    ASSERT_EQ(lockCall(2, 10), 0);
    EXPECT_EQ(clientB->write(), denied);
    EXPECT_EQ(clientB->status(), "access denied: user OPER1 address ::1 access lock refused access");
    EXPECT_EQ(clientB->command("lock 0 0"), denied);
    EXPECT_EQ(writeA(), 0);
    const std::uint32_t start = lockStart();
    ASSERT_NE(start, 0u);
    checkAccessLocks(start + 10);  // not after start + duration yet
    EXPECT_EQ(clientB->write(), denied);
    checkAccessLocks(start + 11);
    EXPECT_EQ(clientB->write(), 0);
}

TEST_F(WriteAccess, AdmissionOnOneModuleIsNotAnotherOne)
{
    write("LSTEQM/users.csv", "USERNAME\nOPER2\n");
    serve();
    EXPECT_EQ(writeA(), 0);
    EXPECT_EQ(writeA("PROP", "SRV2"), denied);
    EXPECT_EQ(lastStatus(), "access denied: user OPER1 refused access");
}

TEST_F(WriteAccess, GroupsAgainstRealClients)
{
    // Denied through a group: every request of its members is refused, reads too.
    write("denyuser.csv", "USERNAME\n<grp>\n");
    write("grp-members.csv", "USERNAME\nNOBODY\n");
    serve();
    ASSERT_EQ(getRegUsrsFromFile(nullptr, nullptr, nullptr, &gDeniedUsersList, "denyuser.csv", "DENIED", nullptr), 0);
    EXPECT_EQ(clientC->command("read PROP DEV1"), denied);
    EXPECT_EQ(readCall("PROP", "DEV1"), 0);
    write("denyuser.csv", "USERNAME\n");
    ASSERT_EQ(getRegUsrsFromFile(nullptr, nullptr, nullptr, &gDeniedUsersList, "denyuser.csv", "DENIED", nullptr), 0);
    EXPECT_EQ(clientC->command("read PROP DEV1"), 0);

    write("users.csv", "USERNAME\n<operators>\n");
    write("operators-members.csv", "USERNAME\nOPER1\n");
    ASSERT_EQ(getAllowedUsers("WRTEQM"), 0);
    EXPECT_EQ(writeA(), 0);
    EXPECT_EQ(clientB->write(), 0);
    EXPECT_EQ(clientC->write(), denied);

    if (!groupFileMounted)
        GTEST_SKIP() << "no mount namespace for the group database";
    write("users.csv", "USERNAME\n<unix:ops>\n");
    ASSERT_EQ(getAllowedUsers("WRTEQM"), 0);
    EXPECT_EQ(clientC->write(), 0);
    EXPECT_EQ(writeA(), denied);
}

TEST_F(WriteAccess, AppendsAndRemovalsAgainstRealClients)
{
    write("users.csv", "USERNAME\nOPER1\n");
    serve();
    EXPECT_EQ(clientC->write(), denied);
    const char nobody[1][16] = {"NOBODY"};
    ASSERT_EQ(AppendRegisteredUsers("WRTEQM", nobody, 1), 0);
    EXPECT_EQ(vasktest::readFile(home / "users.csv"), "USERNAME\nOPER1\nNOBODY\n");
    EXPECT_EQ(clientC->write(), 0);
    ASSERT_EQ(RemoveRegisteredUser("WRTEQM", nobody, 1), 0);
    EXPECT_EQ(clientC->write(), denied);
    EXPECT_EQ(writeA(), 0);
}

// Appends and removals in a thread of the test while the server cycle's thread checks the
// clients' writes (run under ThreadSanitizer and AddressSanitizer).
TEST_F(WriteAccess, AccessRacesAppendsAgainstClientWrites)
{
    write("users.csv", "USERNAME\nOPER1\n");
    serve();
    std::atomic<bool> done{false};
    std::thread editor([&] {
        for (int i = 0; !done && i < 200; ++i) {
            char name[1][16] = {};
            std::snprintf(name[0], sizeof name[0], "USER%d", i);
            AppendRegisteredUsers("WRTEQM", name, 1);
            RemoveRegisteredUser("WRTEQM", name, 1);
        }
    });
    int refused = 0;
    for (int i = 0; i < 20; ++i) {
        refused += writeA() != 0;
        refused += clientB->write() != 0;
        refused += clientC->write() != denied;
    }
    done = true;
    editor.join();
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(vasktest::readFile(home / "users.csv"), "USERNAME\nOPER1\n");
}

} // namespace
