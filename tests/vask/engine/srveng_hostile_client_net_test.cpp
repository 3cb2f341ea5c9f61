// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
// Run through ctest: every test needs a process of its own.
// The engine test server, a process of its own, against callers this process plays with
// request packets written apart from the library: the admitted user ALICE, the refused user
// MALLORY and the administrator BOSS, each from an address of its own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "history_record_info.h"
#include "runtime_fixture.h"
#include "test_server_program.h"
#include "loopback_datagram.h"
#include "wire_peer.h"

namespace {

constexpr int SINGLE = 1, READ = 1, WRITE = 2;
constexpr int INT16 = 513, INT32 = 515, CHAR = 516, NAME16 = 521, STRUCT = 519, NOFORMAT = 255 + 512;

struct Reply {
    int code = -1;  // -1: no answer in time
    std::vector<unsigned char> data;  // what follows the delivery header
};

// One caller: a user name on an address of its own, single calls to module TSTEQM.
class Caller {
public:
    Caller(const char* user, const char* address, int serverPort)
        : user_(user), own_(address, serverPort), sck_(own_.socket), server_(own_.server)
    {
    }
    Caller(const Caller&) = delete;
    Caller& operator=(const Caller&) = delete;
    bool bound() const { return own_.bound; }

    Reply call(const std::string& property, const std::string& device, int access, int formatOut, int sizeOut,
               int formatIn = NOFORMAT, const std::vector<unsigned char>& input = {}, int sizeIn = 0,
               const std::string& tagIn = "")
    {
        wirepeer::RequestPart part;
        wirepeer::SubRequest& s = part.sub;
        s.property = property;
        s.device = device;
        s.eqm = "TSTEQM";
        s.sizeOut = sizeOut;
        s.formatOut = formatOut - 512;
        s.sizeIn = sizeIn;
        s.formatIn = formatIn - 512;
        s.tagIn = tagIn;
        s.access = access;
        s.mode = SINGLE;
        s.interval = 1000;
        s.numBlks = s.blkNum = 1;
        s.mtu = 1472;
        s.id = 7;
        part.data = input;
        wirepeer::Request header{};
        header.userName = user_;
        header.userType = "TEST";
        header.pid = 4242;
        const std::vector<unsigned char> packet = wirepeer::encodeRequest(header, {part});
        Reply reply;
        if (sendto(sck_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&server_),
                   sizeof server_) != static_cast<ssize_t>(packet.size()))
            return reply;
        pollfd p{sck_, POLLIN, 0};
        if (poll(&p, 1, 2000) != 1)
            return reply;
        unsigned char bytes[4096];
        const ssize_t n = recv(sck_, bytes, sizeof bytes, 0);
        constexpr std::size_t head = wirepeer::responseHeaderBytes + wirepeer::deliveryHeaderBytes;
        if (n < static_cast<ssize_t>(head))
            return reply;
        reply.code = static_cast<int>(wirepeer::get16(bytes + wirepeer::responseHeaderBytes + 6));
        reply.data.assign(bytes + head, bytes + n);
        return reply;
    }
    int write(const std::string& property, const std::string& device, int format, const std::vector<unsigned char>& in,
              int count, const std::string& tag = "")
    {
        return call(property, device, WRITE, NOFORMAT, 0, format, in, count, tag).code;
    }
    int writeText(const std::string& property, const std::string& device, const std::string& text)
    {
        return write(property, device, CHAR, std::vector<unsigned char>(text.begin(), text.end()),
                     static_cast<int>(text.size()));
    }
    int writeInt16(const std::string& property, std::int16_t value)
    {
        return write(property, "DEV1", INT16, bytesOf(value), 1);
    }
    // The INT16 a property reads, or -1000 - code.
    int readInt16(const std::string& property)
    {
        const Reply r = call(property, "DEV1", READ, INT16, 1);
        if (r.code != 0 || r.data.size() < 2)
            return -1000 - r.code;
        return static_cast<std::int16_t>(wirepeer::get16(r.data.data()));
    }
    template <typename T>
    static std::vector<unsigned char> bytesOf(const T& value)
    {
        std::vector<unsigned char> b(sizeof value);
        std::memcpy(b.data(), &value, sizeof value);
        return b;
    }

private:
    std::string user_;
    wirepeer::LoopbackDatagram own_;
    int sck_;
    const sockaddr_in& server_;
};

class HostileClients : public RuntimeDir {
protected:
    // The server program with these properties; ALICE calls from 127.0.0.1, MALLORY from
    // 127.0.0.2, BOSS from 127.0.0.3.
    void start(const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> arguments{"--name", "TSTFEC", "--property", "TEMP:1:515:3", "--record", "TEMPX"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        server = std::make_unique<vasktest::ServerProgram>(arguments);
        ASSERT_GT(server->offset(), 0);
        const int port = 9003 + server->offset();
        alice = std::make_unique<Caller>("ALICE", "127.0.0.1", port);
        mallory = std::make_unique<Caller>("MALLORY", "127.0.0.2", port);
        boss = std::make_unique<Caller>("BOSS", "127.0.0.3", port);
        ASSERT_TRUE(alice->bound() && mallory->bound() && boss->bound());
    }
    static void admit(const std::filesystem::path& file, const std::string& users)
    {
        std::ofstream(file) << "USERNAME\n" << users;
    }
    // Waits up to 3 s for the server log to hold text.
    bool logHolds(const std::filesystem::path& log, const std::string& text)
    {
        for (int i = 0; i < 300; ++i) {
            if (vasktest::readFile(log).find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    std::unique_ptr<vasktest::ServerProgram> server;
    std::unique_ptr<Caller> alice, mallory, boss;
};

// A refused user repeating an admitted user's write joins that user's contract: the join is
// checked for the joining user, whatever way the name was found legal.
TEST_F(HostileClients, JoiningAnAdmittedUsersWriteIsCheckedForTheJoiningUser)
{
    admit(home / "users.csv", "ALICE\n");
    ASSERT_NO_FATAL_FAILURE(start());
    const auto five = Caller::bytesOf(std::int32_t{5});
    // TEMPX is legal through the registered TEMP it begins with, TEMP is registered itself,
    // ZPOSITION is a stock property of the module's devices.
    for (const char* property : {"TEMPX", "TEMP", "ZPOSITION"}) {
        EXPECT_EQ(alice->write(property, "DEV1", INT32, five, 1), 0) << property;
        EXPECT_EQ(mallory->write(property, "DEV1", INT32, five, 1), 105) << property;
    }
    // The module saw ALICE's write of TEMPX, and no other.
    const std::string calls = server->command("recorded");
    EXPECT_NE(calls.find(" ALICE DEV1"), std::string::npos) << calls;
    EXPECT_EQ(calls.find("MALLORY"), std::string::npos) << calls;
    EXPECT_EQ(calls.find(';'), std::string::npos) << calls;
    // An equal read contract of a refused user is no write.
    EXPECT_EQ(mallory->call("TEMP", "DEV1", READ, INT32, 1).code, 0);
}

// With no "admins.csv" nobody administers the server remotely, even with the log directory in
// the server home: no file is written and no setting changes.
TEST_F(HostileClients, ServerWideWritesWithoutAdministratorsAreNotAccepted)
{
    setenv("FEC_LOG", home.c_str(), 1);
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(mallory->writeText("SRVBINFILE", "admins.csv", "USERNAME\nMALLORY\n"), 92);
    EXPECT_EQ(mallory->writeText("SRVLOGFILE", "users.csv", "USERNAME\nMALLORY\n"), 92);
    EXPECT_FALSE(std::filesystem::exists(home / "admins.csv"));
    EXPECT_FALSE(std::filesystem::exists(home / "users.csv"));
    const int debug = mallory->readInt16("DEBUGLEVEL");
    const int depth = mallory->readInt16("LOGDEPTH");
    ASSERT_GE(debug, 0);
    EXPECT_EQ(mallory->writeInt16("DEBUGLEVEL", static_cast<std::int16_t>(debug + 3)), 92);
    EXPECT_EQ(mallory->writeInt16("LOGCOMMANDS", 0), 92);
    EXPECT_EQ(mallory->writeInt16("LOGDEPTH", 5), 92);
    EXPECT_EQ(mallory->write("SRVIDLE", "DEV1", INT32, Caller::bytesOf(std::int32_t{1}), 1), 92);
    EXPECT_EQ(mallory->call("SRVREEXPORT", "DEV1", WRITE, NOFORMAT, 0).code, 92);
    EXPECT_EQ(mallory->readInt16("DEBUGLEVEL"), debug);
    EXPECT_NE(mallory->readInt16("LOGCOMMANDS"), 0);
    EXPECT_EQ(mallory->readInt16("LOGDEPTH"), depth);
    EXPECT_EQ(mallory->call("SRVIDLE", "DEV1", READ, INT32, 1).data.at(0), 0);
    EXPECT_EQ(alice->call("TEMP", "DEV1", READ, INT32, 1).code, 0);
}

TEST_F(HostileClients, ServerWideWritesAreTheRegisteredAdministratorsOnly)
{
    setenv("FEC_LOG", home.c_str(), 1);
    admit(home / "admins.csv", "BOSS\n");
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(mallory->writeText("SRVBINFILE", "notes.txt", "planted"), 105);
    EXPECT_EQ(mallory->writeInt16("DEBUGLEVEL", 4), 105);
    EXPECT_EQ(mallory->write("SRVIDLE", "DEV1", INT32, Caller::bytesOf(std::int32_t{1}), 1), 105);
    EXPECT_FALSE(std::filesystem::exists(home / "notes.txt"));
    EXPECT_EQ(boss->writeText("SRVBINFILE", "notes.txt", "from the administrator"), 0);
    EXPECT_EQ(vasktest::readFile(home / "notes.txt"), "from the administrator");
    ASSERT_EQ(boss->writeInt16("DEBUGLEVEL", 2), 0);
    EXPECT_EQ(mallory->readInt16("DEBUGLEVEL"), 2);
}

// A user name is one field of one row of the module's users file.
TEST_F(HostileClients, UserNamesThatWouldBreakTheUsersFileAreRefused)
{
    admit(home / "users.csv", "ALICE\n");
    ASSERT_NO_FATAL_FAILURE(start());
    for (const char* name : {"eve\nplanted", "eve,planted2", "eve\rx", "eve\tx"}) {
        EXPECT_EQ(alice->writeText("ADDUSER", "DEV1", name), 141) << name;
        EXPECT_EQ(alice->writeText("DELUSER", "DEV1", name), 141) << name;
    }
    EXPECT_EQ(alice->writeText("ADDUSER", "DEV1", "EVE"), 0);
    const Reply users = alice->call("USERS", "DEV1", READ, NAME16, 8);
    ASSERT_EQ(users.code, 0);
    // The two names the list holds, and no more.
    ASSERT_EQ(users.data.size(), 2u * 16);
    const auto name = [&](int i) { return wirepeer::text(users.data.data() + i * 16, 16); };
    EXPECT_EQ(name(0), "ALICE");
    EXPECT_EQ(name(1), "EVE");
    const std::string file = vasktest::readFile(home / "users.csv");
    EXPECT_EQ(file.find("planted"), std::string::npos) << file;
    EXPECT_NE(file.find("EVE"), std::string::npos) << file;
}

// A remote text goes into the server log as one line of its own: it cannot start another.
TEST_F(HostileClients, AMessageCannotForgeLinesOfTheServerLog)
{
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(mallory->writeText("MESSAGE", "DEV1", "hello\n01.01.99 23:59:59 remote exit from BOSS\rend"), 0);
    // The test server keeps its log in its home.
    const std::filesystem::path log = home / "fec.log";
    ASSERT_TRUE(logHolds(log, "hello"));
    EXPECT_TRUE(logHolds(log, "hello 01.01.99 23:59:59 remote exit from BOSS end"));
    EXPECT_EQ(vasktest::readFile(log).find("\n01.01.99"), std::string::npos);
}

// A client's short-term depth is bounded before a ring is allocated for it.
TEST_F(HostileClients, AHistoryAdditionAsksForNoHugeRing)
{
    ASSERT_NO_FATAL_FAILURE(start());
    hsttest::RecordInfo info{};
    std::strcpy(info.property, "TEMP");
    std::strcpy(info.device, "DEV1");
    info.dataSize = 1;
    info.dataFormat = INT32;
    info.pollingRate = info.archiveRate = 1000;
    info.depthLong = 1;
    info.heartbeat = 900;
    const auto add = [&](std::int32_t depth) {
        info.depthShort = depth;
        return mallory->write("ADDHISTORY", "DEV1", STRUCT, Caller::bytesOf(info), static_cast<int>(sizeof info),
                              "HRSr4");
    };
    for (const std::int32_t depth : {INT32_MAX, INT32_MAX / 8, 100000000})
        EXPECT_EQ(add(depth), 37) << depth;
    const Reply none = mallory->call("NHISTORIES", "DEV1", READ, INT16, 1);
    ASSERT_EQ(none.code, 0);
    EXPECT_EQ(wirepeer::get16(none.data.data()), 0u);
    // A depth within the bounds is taken.
    EXPECT_EQ(add(600), 0);
    const Reply one = mallory->call("NHISTORIES", "DEV1", READ, INT16, 1);
    ASSERT_EQ(one.code, 0);
    EXPECT_EQ(wirepeer::get16(one.data.data()), 1u);
}

} // namespace
