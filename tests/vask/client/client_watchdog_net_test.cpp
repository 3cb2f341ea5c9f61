// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
// The client cycle's watchdog: the test runs the client cycle itself and moves the library's
// wall clock, so that long time-outs take no time. A silent server is the test front end's
// (no correct server is silent); answers come from the engine test server program.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime_fixture.h"
#include "test_fec.h"
#include "test_fec_home.h"
#include "engine/test_server_program.h"
#include "stepped_link_fixture.h"
#include "stepped_wall.h"
#include "vask/addrtbl.h"
#include "client/client_recv_early.h"
#include "vask/client_attach.h"
#include "vask/client_close.h"
#include "vask/client_contbl.h"
#include "vask/client_cycle.h"
#include "vask/client_stop.h"
#include "vask/clnip.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_tasks.h"
#include "vask/syslib_thread.h"
#include "wire_peer.h"

namespace {

constexpr int single = 1, dataChange = 2, timer = 3;
constexpr int connectBit = 0x2000;
constexpr int readAccess = 1, asyncAccess = 0x1000;
constexpr int retryMark = 0x0800;
constexpr int int32 = 515;

using linktest::SteppedWall;

using linktest::Calls;
using linktest::callback;

using linktest::cycleUntil;

std::string messages()
{
    std::vector<char> text(64 * 1024);
    GetMessageList(text.data(), static_cast<int>(text.size()));
    return text.data();
}

class Watchdog : public linktest::SteppedLinkTest {
protected:
    bool useHome(int offset) { return testfec::useFecHome(home, "TESTFEC", offset, {{"SRV", "CTX", "TSTEQM"}}); }

    int attach(const char* property, int mode, int access, int interval)
    {
        return AttachLink("/CTX/SRV/DEV", property, &out, nullptr, access, interval, callback, mode);
    }

    // An asynchronous link of PROP whose first request reached the silent front end: its id,
    // or -1.
    int attachUnanswered(testfec::TestFec& fec, int mode, int interval)
    {
        fec.setSilent(true);
        if (!useHome(fec.offset()))
            return -1;
        const int id = attach("PROP", mode, readAccess | asyncAccess, interval);
        if (id < 0)
            return -1;
        clientCycle();
        return fec.waitForRecords(1, 2000) ? id : -1;
    }

    // The engine test server program answering ECHO with value; the client finds it through a
    // home of its own (the program's home is the test's).
    std::unique_ptr<vasktest::ServerProgram> serveEcho(std::int32_t value)
    {
        auto server = std::make_unique<vasktest::ServerProgram>(std::vector<std::string>{"--property", "ECHO:1:515:3"});
        if (!server->leadClient(root / "client") || server->command("echo " + std::to_string(value)) != "1")
            return nullptr;
        return server;
    }

    int attachEcho(int mode, int access, int interval)
    {
        return AttachLink("/TEST/TSTSRV/DEV1", "ECHO", &out, nullptr, access, interval, callback, mode);
    }

    std::int32_t value = 0;
    DTYPE out{1, int32, 0, 0, 0, 0, "", &value};
};

TEST_F(Watchdog, AsyncTimerLinkTimesOutAtItsHeartbeatAndAHundredMilliseconds)
{
    testfec::TestFec fec;
    const int id = attachUnanswered(fec, timer, 1000);
    ASSERT_GE(id, 0);
    ConTblEntry* e = conTblEntry(id);
    ASSERT_EQ(e->heartbeat, 1);  // the first result is pending

    SteppedWall::advance(1099);
    clientCycle();
    EXPECT_TRUE(Calls::statuses(id).empty());
    SteppedWall::advance(1);
    clientCycle();
    EXPECT_EQ(Calls::statuses(id), std::vector<int>{45});
    EXPECT_EQ(e->linkStatus, 45);
    EXPECT_EQ(e->timeouts, 1);
    EXPECT_EQ(e->heartbeat, 0x3FFF);  // sent again by the next pass
    clientCycle();
    EXPECT_TRUE(fec.waitForRecords(2, 2000));
}

// Nothing to take in or send: each pass waits the client time-out (10 ms) in its second intake
// rather than spinning.
TEST_F(Watchdog, AnIdlePassWaitsInItsSecondIntake)
{
    testfec::TestFec fec;
    ASSERT_GE(attachUnanswered(fec, timer, 1000), 0);
    clientCycle();
    const auto start = std::chrono::steady_clock::now();
    for (int pass = 0; pass < 5; ++pass)
        clientCycle();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
    EXPECT_EQ(ReturnToClientCycle, 0u);
}

TEST_F(Watchdog, RetryBitMakesEveryOtherTimeOutASilentResend)
{
    testfec::TestFec fec;
    fec.setSilent(true);
    ASSERT_TRUE(useHome(fec.offset()));
    const int id = attach("PROP", timer, readAccess, 1000);  // not ASYNC: the retry bit is set
    ASSERT_GE(id, 0);
    ConTblEntry* e = conTblEntry(id);
    ASSERT_NE(e->access & 0x0100, 0);
    clientCycle();
    ASSERT_TRUE(fec.waitForRecords(1, 2000));

    std::vector<int> reportedAfter;
    for (int timeout = 1; timeout <= 6; ++timeout) {
        const std::size_t reports = Calls::statuses(id).size();
        SteppedWall::advance(1100);
        clientCycle();  // the time-out
        ASSERT_EQ(e->timeouts, timeout);
        if (Calls::statuses(id).size() > reports)
            reportedAfter.push_back(timeout);
        EXPECT_EQ((e->mode & retryMark) != 0, timeout % 2 == 1) << timeout;
        clientCycle();  // sent again
        ASSERT_TRUE(fec.waitForRecords(static_cast<std::size_t>(timeout) + 1, 2000)) << timeout;
    }
    EXPECT_EQ(reportedAfter, (std::vector<int>{2, 4, 6}));
    EXPECT_EQ(Calls::statuses(id), (std::vector<int>{45, 45, 45}));
    const std::vector<testfec::Record> sent = fec.records();
    ASSERT_EQ(sent.size(), 7u);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        ASSERT_TRUE(sent[i].wellFormed);
        const bool marked = (sent[i].packet.parts.at(0).sub.mode & retryMark) != 0;
        EXPECT_EQ(marked, i % 2 == 1) << "request " << i;  // the re-sends after 1, 3, 5
    }
}

TEST_F(Watchdog, AsyncSingleCallTimesOutAfterItsCallTimeOutAndIsLogged)
{
    testfec::TestFec fec;
    const int id = attachUnanswered(fec, single, 500);
    ASSERT_GE(id, 0);
    SteppedWall::advance(500);
    clientCycle();
    EXPECT_TRUE(Calls::statuses(id).empty());
    EXPECT_EQ(messages().find("/CTX/SRV/DEV[PROP] : timed out"), std::string::npos);
    SteppedWall::advance(1);
    clientCycle();
    EXPECT_EQ(Calls::statuses(id), std::vector<int>{45});
    EXPECT_NE(messages().find("/CTX/SRV/DEV[PROP] : timed out"), std::string::npos);
    EXPECT_EQ(conTblEntry(id)->mode, 0);  // the call is cancelled, not sent again
}

// The server table is bounded by its count, not by the room made for it: a link whose server
// index lies past the entries is logged with its own names, not with an empty slot's.
TEST_F(Watchdog, ATimedOutLinkWithNoServerEntryIsLoggedWithItsOwnNames)
{
    testfec::TestFec fec;
    const int id = attachUnanswered(fec, single, 500);
    ASSERT_GE(id, 0);
    ASSERT_LT(numSrvTblEntries, SrvTblSize);
    conTblEntry(id)->srvIdx = numSrvTblEntries;
    SteppedWall::advance(501);
    clientCycle();
    EXPECT_EQ(Calls::statuses(id), std::vector<int>{45});
    EXPECT_NE(messages().find("/CTX/SRV/DEV[PROP] : timed out"), std::string::npos) << messages();
}

TEST_F(Watchdog, DataChangeLinkWaitsSixtyTwoSecondsAndAHundredMilliseconds)
{
    testfec::TestFec fec;
    fec.setSilent(true);
    ASSERT_TRUE(useHome(fec.offset()));
    const int id = attach("PROP", dataChange, readAccess | asyncAccess, 1000);
    ASSERT_GE(id, 0);
    ConTblEntry* e = conTblEntry(id);
    e->linkStatus = 0;  // as after an earlier answer: the link gets its full heartbeat
    clientCycle();
    ASSERT_TRUE(fec.waitForRecords(1, 2000));
    ASSERT_EQ(e->heartbeat, 62);
    SteppedWall::advance(62050);
    clientCycle();
    EXPECT_TRUE(Calls::statuses(id).empty());
    SteppedWall::advance(50);
    clientCycle();
    EXPECT_EQ(Calls::statuses(id), std::vector<int>{45});
}

TEST_F(Watchdog, KilledAndRestartedServerGivesTimeOutThenDataWithoutNewAttach)
{
    const auto server = serveEcho(7);
    ASSERT_NE(server, nullptr);
    const int id = attachEcho(timer, readAccess | asyncAccess, 1000);
    ASSERT_GE(id, 0);
    ASSERT_TRUE(cycleUntil([&] { return !Calls::statuses(id).empty(); }));
    EXPECT_EQ(Calls::statuses(id).back(), 0);
    EXPECT_EQ(value, 7);

    server->kill();
    const std::size_t before = Calls::statuses(id).size();
    // Deliveries already under way are taken in; then the link stays silent.
    for (int i = 0; i < 20; ++i)
        clientCycle();
    SteppedWall::advance(1100);
    ASSERT_TRUE(cycleUntil([&] { return Calls::statuses(id).size() > before && Calls::statuses(id).back() == 45; }));

    ASSERT_TRUE(server->restart());
    ASSERT_EQ(server->command("echo 7"), "1");  // before the link is sent again
    const std::size_t timedOut = Calls::statuses(id).size();
    ASSERT_TRUE(cycleUntil([&] { return Calls::statuses(id).size() > timedOut && Calls::statuses(id).back() == 0; },
                           5000));
    EXPECT_EQ(value, 7);
    EXPECT_EQ(conTblEntry(id)->timeouts, 0);
    EXPECT_EQ(nConnectionTableEntries, id + 1);  // the same link, no new entry
}

// A front end that answers nothing: a datagram socket at its port, from which the test sends
// the client what it likes.
class MuteFrontEnd {
public:
    MuteFrontEnd()
    {
        for (int offset = 300; offset < 400 && offset_ < 0; ++offset) {
            const int fd = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_port = htons(static_cast<std::uint16_t>(testfec::udpPortBase + offset));
            at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) {
                fd_ = fd;
                offset_ = offset;
            } else if (fd >= 0) {
                close(fd);
            }
        }
    }
    ~MuteFrontEnd()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    MuteFrontEnd(const MuteFrontEnd&) = delete;
    MuteFrontEnd& operator=(const MuteFrontEnd&) = delete;

    int offset() const { return offset_; }

    // Reads the requests that came; the client's address from the first. False when none came
    // within waitMs.
    bool heard(int waitMs = 2000)
    {
        bool any = false;
        for (int wait = waitMs;; wait = 0) {
            pollfd entry{fd_, POLLIN, 0};
            if (poll(&entry, 1, wait) <= 0)
                return any;
            unsigned char request[65536];
            sockaddr_storage from{};
            socklen_t length = sizeof from;
            if (recvfrom(fd_, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&from), &length) > 0) {
                if (!any && client_.ss_family == 0)
                    client_ = from;
                any = true;
            }
        }
    }

    bool send(const std::vector<unsigned char>& packet) const
    {
        return sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&client_),
                      sizeof(sockaddr_in)) == static_cast<ssize_t>(packet.size());
    }

private:
    int fd_ = -1;
    int offset_ = -1;
    sockaddr_storage client_{};
};

// Two DATACHANGE links over the group of 1 MB each, whose front end answers none of their
// requests and floods the client's port with datagrams of 60,000 bytes that claim its address,
// each for another subscription and block: the client keeps no more than about the links' own
// sizes, and once both links have timed out and asked again, nothing of what came before (each
// link's time-out alone keeps what the other, still awaiting its id, may claim).
TEST_F(Watchdog, AMuteFrontEndsFloodIsKeptWithinTheLinksSizesAndGoesWithTheirWaits)
{
    constexpr int networkBit = 0x200;
    constexpr std::uint32_t count = 262144;
    constexpr std::int64_t linkBytes = count * 4;
    constexpr int rounds = 3, flood = 80;
    constexpr std::size_t datagram = 60000, headers = 32 + 56;
    MuteFrontEnd fec;
    ASSERT_GE(fec.offset(), 0);
    ASSERT_TRUE(useHome(fec.offset()));
    std::vector<std::vector<std::int32_t>> buffers(2, std::vector<std::int32_t>(count));
    std::vector<DTYPE> outputs;
    for (auto& b : buffers)
        outputs.push_back(DTYPE{count, int32, 0, 0, 0, 0, "", b.data()});
    int links[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
        links[i] = AttachLink("/CTX/SRV/DEV", i == 0 ? "FIRST" : "SECOND", &outputs[static_cast<std::size_t>(i)],
                              nullptr, readAccess | asyncAccess, 1000, callback, dataChange | networkBit);
        ASSERT_GE(links[i], 0);
        clientCycle();
        ASSERT_TRUE(fec.heard());
        SteppedWall::advance(500);  // the second link's wait ends later than the first's
    }
    // The link's wait ends: the wall clock on in steps, a pass at each, until the link has timed
    // out, as its callback is told (it asks again at the next pass).
    const auto timeOut = [&](int id) {
        const std::size_t before = Calls::statuses(id).size();
        for (int step = 0; step < 400 && Calls::statuses(id).size() == before; ++step) {
            SteppedWall::advance(250);
            clientCycle();
            fec.heard(0);
        }
        return Calls::statuses(id).size() > before && Calls::last(id) == 45;
    };
    const auto kept = [] { return vask::recv::keptEarlyBroadcasts(); };

    const std::int64_t bound = 2 * (linkBytes + linkBytes / 2) + 512 * 1024;
    std::int64_t most = 0;
    int subId = 1000;
    for (int round = 0; round < rounds; ++round) {
        for (int i = 0; i < flood; ++i, ++subId) {
            wirepeer::Delivery d;
            d.subId = subId;
            d.starttime = 255;  // the group's
            d.dataFormat = int32 - 512;
            d.counter = 600;
            d.numBlks = 17;
            d.blkNum = 1 + subId % 17;
            d.mtu = static_cast<std::int32_t>(datagram - headers);
            d.data.assign(datagram - headers, 0x5A);
            ASSERT_TRUE(fec.send(wirepeer::response("TESTFEC", {d})));
            doIPConsumer();
            most = std::max(most, kept().bytes);
        }
        EXPECT_GT(kept().deliveries, 0) << round;
        ASSERT_TRUE(timeOut(links[0])) << round;
        EXPECT_GT(kept().deliveries, 0) << round << ": the second link may still claim them";
        ASSERT_TRUE(timeOut(links[1])) << round;
        EXPECT_EQ(kept().deliveries, 0) << round;
    }
    EXPECT_LE(most, bound) << "bytes kept for two links of " << linkBytes;
    for (int id : links)
        EXPECT_EQ(conTblEntry(id)->serverSubId, 0);
}

using IdleConnections = Watchdog;

TEST_F(IdleConnections, UnusedTcpConnectionIsMarkedIdleAtTheMinuteAndClosedWhenItsTimeRunsOut)
{
    const auto server = serveEcho(3);
    ASSERT_NE(server, nullptr);
    SetRunAsServer();  // the close is written to the log
    const int id = attachEcho(timer | connectBit, readAccess | asyncAccess, 1000);
    ASSERT_GE(id, 0);
    ASSERT_TRUE(cycleUntil([&] { return !Calls::statuses(id).empty(); }));
    ASSERT_NE(tcpClnSckTbl, nullptr);
    const int sck = tcpClnSckTbl->sck;
    ASSERT_EQ(CloseLink(id), 0);
    ASSERT_TRUE(cycleUntil([&] { return conTblEntry(id)->socket == 0; }));
    ASSERT_EQ(SetIdleConnectionDuration(2), 0);

    // Just before the full minute nothing is idle; at it the connection is.
    const long long toMinute = 60000 - SteppedWall::ms % 60000;
    SteppedWall::advance(toMinute - 1000);
    clientCycle();
    EXPECT_EQ(tcpIdleConnectionList, nullptr);
    SteppedWall::advance(1000);
    clientCycle();
    ASSERT_NE(tcpIdleConnectionList, nullptr);
    EXPECT_EQ(tcpIdleConnectionList->sck, sck);

    // 2 s of idle time: gone in the third second after the mark.
    for (int second = 1; second <= 2; ++second) {
        SteppedWall::advance(1000);
        clientCycle();
        EXPECT_NE(tcpIdleConnectionList, nullptr) << second;
    }
    SteppedWall::advance(1000);
    clientCycle();
    EXPECT_EQ(tcpIdleConnectionList, nullptr);
    EXPECT_EQ(tcpClnSckTbl, nullptr);
    const std::string log = vasktest::readFile(logs / "fec.log");
    EXPECT_NE(log.find("close idle TCP connection on socket " + std::to_string(sck)), std::string::npos) << log;
}

} // namespace
