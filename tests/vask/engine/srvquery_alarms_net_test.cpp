// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
// Run through ctest: every test needs a process of its own (the client starts once per process).
// The alarm stock properties of the engine test server against real peers: a vask client of
// this process under the central alarm server's name, and datagram peers that claim to be
// the name server from 127.0.0.2 (a spoofer) and from 127.0.0.5 (the name server known).

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "serverdb/srvdbase_neighbours.h"
#include "runtime/syslib_neighbours.h"
#include "runtime_fixture.h"
#include "test_fec_home.h"
#include "test_server.h"
#include "wire_peer.h"
#include "vask/almlib.h"
#include "vask/almlib_query.h"
#include "vask/almlib_watch.h"
#include "vask/client_start.h"
#include "vask/client_sync.h"
#include "vask/dblib_addr.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_settings.h"

namespace {

constexpr short callTimeoutMs = 2000;
constexpr const char* module = "TSTEQM";

class AlarmServerLinks : public RuntimeDir {
protected:
    std::string serverLog() const
    {
        return vasktest::readFile(home / "fec.log") + vasktest::readFile(logs / "fec.log");
    }
    static int countOf(const std::string& text, const std::string& part)
    {
        int n = 0;
        for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++n;
        return n;
    }
};

// The client of this process carries the front end's name, under which the address cache
// also holds the central alarm server "CAS" of the context.
TEST_F(AlarmServerLinks, TheCentralAlarmServerReadsTheListAndCountsAndWritesTheWatchTable)
{
    setenv("CONTROLUSER", "TSTFEC", 1);
    testsrv::TestServer server;
    ASSERT_TRUE(testfec::useFecHome(root / "client", "TSTFEC", server.offset(),
                                    {{"TSTSRV", "TEST", "TSTEQM"}, {"CAS", "TEST", "CASEQM"}}));
    ASSERT_EQ(initClient(), 0);
    // The parts of a server's start that the test server leaves out: the work area the alarm
    // list is fetched into, and the alarm server.
    std::vector<unsigned char> workArea(65536);
    tmpWorkArea = workArea.data();
    tmpWorkAreaSize = static_cast<int>(workArea.size());
    initAlarmServer();
    ASSERT_TRUE(server.start({{"ECHO", 1, 515, 3}}));
    for (int device = 1; device <= 3; ++device)
        ASSERT_EQ(SetAlarm(module, device, 34, "crate"), 0);

    AlarmMessage list[10] = {};
    DTYPE out{10, 519, 0, 0, 0, 0, "AMSr4", list};
    ASSERT_EQ(ExecLinkEx("/TEST/TSTSRV/*", "ALARMS", &out, nullptr, 1, callTimeoutMs), 0);
    EXPECT_STREQ(list[0].device, "DEV1");
    EXPECT_STREQ(list[2].device, "DEV3");
    EXPECT_STREQ(list[3].device, "");
    EXPECT_STREQ(list[0].server, "TSTSRV");
    EXPECT_EQ(list[0].almCode, 34);

    for (int i = 0; i < 2; ++i) {
        std::int32_t count = 0;
        DTYPE n{1, 515, 0, 0, 0, 0, "", &count};
        ASSERT_EQ(ExecLinkEx("/TEST/TSTSRV/*", "NALARMS", &n, nullptr, 1, callTimeoutMs), 0);
        EXPECT_EQ(count, 3);
    }
    EXPECT_EQ(countOf(serverLog(), "ALM: Central Alarm Server attached"), 1);

    unsigned char record[awsR4Bytes] = {};
    std::strcpy(reinterpret_cast<char*>(record) + 8, "DEV2");
    std::strcpy(reinterpret_cast<char*>(record) + 72, "ECHO");
    const float high = 10;
    std::memcpy(record + 192, &high, sizeof high);
    DTYPE in{1, 519, 0, 0, 0, 0, "AWSr4", record};
    ASSERT_EQ(ExecLinkEx("/TEST/TSTSRV/DEV2", "ALMWATCHTBL", nullptr, &in, 2, callTimeoutMs), 0);
    // The server's tables, read once its thread has ended.
    server.stop();
    EXPECT_EQ(gRequireReadFromCAS, -1);
    ASSERT_NE(almWatchList, nullptr);
    EXPECT_STREQ(almWatchList->prp, "ECHO");
    EXPECT_EQ(almWatchList->fmt, 515 - 512);
    EXPECT_EQ(nAlmWatchList, 1);
    tmpWorkArea = nullptr;
    tmpWorkAreaSize = 0;
}

// A datagram peer of its own address that says it is the name server.
int sendMessage(const char* from, int serverPort, const std::string& text)
{
    const int sck = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in own{};
    own.sin_family = AF_INET;
    inet_pton(AF_INET, from, &own.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(serverPort));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (sck < 0 || bind(sck, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0) {
        close(sck);
        return -2;
    }
    wirepeer::Request header{};
    header.userName = "ENS";
    header.userType = "ENS";
    wirepeer::RequestPart part;
    part.sub.property = "MESSAGE";
    part.sub.device = "DEV0";
    part.sub.eqm = module;
    part.sub.sizeIn = static_cast<std::int32_t>(text.size() + 1);
    part.sub.formatIn = 516 - 512;
    part.sub.formatOut = 255;
    part.sub.access = 0x82;
    part.sub.mode = 1;
    part.sub.numBlks = part.sub.blkNum = 1;
    part.sub.mtu = 1472;
    part.sub.id = 4;
    part.data.assign(text.begin(), text.end());
    part.data.push_back(0);
    const std::vector<unsigned char> packet = wirepeer::encodeRequest(header, {part});
    int code = -1;
    if (sendto(sck, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
        static_cast<ssize_t>(packet.size())) {
        pollfd p{sck, POLLIN, 0};
        unsigned char bytes[2048];
        if (poll(&p, 1, 2000) == 1) {
            const ssize_t n = recv(sck, bytes, sizeof bytes, 0);
            if (n >= static_cast<ssize_t>(wirepeer::responseHeaderBytes + wirepeer::deliveryHeaderBytes))
                code = wirepeer::get16(bytes + wirepeer::responseHeaderBytes + 6);
        }
    }
    close(sck);
    return code;
}

// The server runs in the death test's child: its stop ends that process.
[[noreturn]] void serveUntilStopped()
{
    if (SetNameServerAddress("127.0.0.5") != 0)
        std::_Exit(3);
    testsrv::TestServer server;
    if (!server.start({{"ECHO", 1, 515, 3}}))
        std::_Exit(4);
    const std::string text = "FEC TSTFEC address 127.0.0.1 in use by OTHERFEC";
    if (sendMessage("127.0.0.2", 9003 + server.offset(), text) != 0)
        std::_Exit(5);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (ServerExitCondition != 0)
        std::_Exit(6);
    sendMessage("127.0.0.5", 9003 + server.offset(), text);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    std::_Exit(7);
}

TEST_F(AlarmServerLinks, OnlyTheNameServersOwnAddressStopsTheServer)
{
    EXPECT_EXIT(serveUntilStopped(), ::testing::ExitedWithCode(1), "");
    const std::string log = serverLog();
    EXPECT_EQ(countOf(log, "FEC TSTFEC address 127.0.0.1 in use by OTHERFEC"), 2) << log;
    EXPECT_EQ(countOf(log, "stopping server process (as per configuration: SetDieOnAddressInUse(FALSE); to prevent "
                           "this)"),
              1)
        << log;
}

} // namespace
