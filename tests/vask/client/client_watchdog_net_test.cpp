// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
// The client cycle's watchdog: the test runs the client cycle itself and moves the library's
// wall clock, so that long time-outs take no time. A silent server is the test front end's
// (no correct server is silent); answers come from the engine test server program.
#include <gtest/gtest.h>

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
