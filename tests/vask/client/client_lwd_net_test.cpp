// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
// Shared link watchdogs against a server program that the test kills (SIGKILL) and restarts on
// the same ports; the test runs the client cycle and moves the wall clock. The engine test
// server serves the links and the start time the watchdog reads.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/syslib_neighbours.h"
#include "stepped_link_fixture.h"
#include "engine/test_server_program.h"
#include "vask/client_attach.h"
#include "vask/client_close.h"
#include "vask/client_contbl.h"
#include "vask/client_cycle.h"
#include "vask/client_stop.h"
#include "vask/client_watchdogs.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_tasks.h"

namespace {

using linktest::cycleUntil;
using linktest::SteppedWall;

constexpr int single = 1, dataChange = 2, timer = 3;
constexpr int readAccess = 1;
constexpr int int32 = 515;
constexpr int links = 10;

using linktest::Calls;
using linktest::callback;

class LinkWatchdogs : public linktest::SteppedLinkTest {
protected:
    std::int32_t values[links] = {};
};

TEST_F(LinkWatchdogs, KilledServerTimesOutItsEventLinksWithinSecondsAndTheWatchdogIsShared)
{
    vasktest::ServerProgram server({"--property", "ECHO:1:515:3"});
    ASSERT_TRUE(server.leadClient(root / "client"));
    ASSERT_EQ(server.command("echo 7"), "1");

    int ids[links];
    for (int i = 0; i < links; ++i) {
        DTYPE out{1, int32, 0, 0, 0, 0, "", &values[i]};
        const std::string device = "DEV" + std::to_string(i);
        ids[i] = AttachLink(("/TEST/TSTSRV/" + device).c_str(), "ECHO", &out, nullptr, readAccess, 1000, callback,
                            dataChange);
        ASSERT_GE(ids[i], 0);
    }
    auto allAre = [&](int status) {
        for (int id : ids)
            if (Calls::last(id) != status)
                return false;
        return true;
    };
    ASSERT_TRUE(cycleUntil([&] { return allAre(0); }));
    LinkWatchdogNode* node = conTblEntry(ids[0])->lwdNode;
    ASSERT_NE(node, nullptr);
    for (int id : ids)
        EXPECT_EQ(conTblEntry(id)->lwdNode, node);
    EXPECT_EQ(node->users, links);
    const int watchdog = node->linkId;
    ConTblEntry* w = conTblEntry(watchdog);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ((w->mode & 7), timer);
    EXPECT_STREQ(w->strTagOut, "WDOG");
    EXPECT_EQ(std::string(w->prpName, 12), "SRVSTARTTIME");

    // Only event-driven links get one.
    std::int32_t extra = 0;
    DTYPE out{1, int32, 0, 0, 0, 0, "", &extra};
    const int polled = AttachLink("/TEST/TSTSRV/DEV50", "ECHO", &out, nullptr, readAccess, 1000, callback, timer);
    ASSERT_GE(polled, 0);
    EXPECT_EQ(attachLwdLink(polled), -164);
    EXPECT_EQ(attachLwdLink(watchdog), -164);

    server.kill();
    for (int i = 0; i < 20; ++i)
        clientCycle();  // what was under way comes in
    // Well before their 62 s heartbeat: all ten within 10 s of (stepped) time.
    bool timedOut = false;
    for (int step = 0; step < 100 && !timedOut; ++step) {
        SteppedWall::advance(100);
        clientCycle();
        timedOut = allAre(45);
    }
    EXPECT_TRUE(timedOut);

    ASSERT_TRUE(server.restart());
    ASSERT_EQ(server.command("echo 7"), "1");
    // The links are sent again at each time-out; the restarted server answers them.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    bool delivering = false;
    while (!delivering && std::chrono::steady_clock::now() < end) {
        // The stepped clock keeps pace with the real one: the server polls in real time.
        SteppedWall::advance(10);
        clientCycle();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        delivering = allAre(0);
    }
    EXPECT_TRUE(delivering);

    for (int i = 0; i < links - 1; ++i)
        EXPECT_EQ(CloseLink(ids[i]), 0);
    EXPECT_EQ(node->users, 1);
    EXPECT_NE(conTblEntry(watchdog)->mode, 0);
    EXPECT_EQ(CloseLink(ids[links - 1]), 0);
    EXPECT_EQ(conTblEntry(watchdog)->mode, 0);  // the last user closed it
}

// The watchdog's own link reads the server's start time, and a later one once the server
// restarted.
TEST_F(LinkWatchdogs, TheWatchdogReadsTheStartTimeOfTheServerAndOfItsRestart)
{
    vasktest::ServerProgram server({"--property", "ECHO:1:515:3"});
    ASSERT_TRUE(server.leadClient(root / "client"));
    const std::int32_t started = static_cast<std::int32_t>(std::time(nullptr));
    DTYPE out{1, int32, 0, 0, 0, 0, "", &values[0]};
    const int id = AttachLink("/TEST/TSTSRV/DEV0", "ECHO", &out, nullptr, readAccess, 1000, callback, dataChange);
    ASSERT_GE(id, 0);
    ASSERT_TRUE(cycleUntil([&] { return conTblEntry(id)->lwdNode != nullptr; }));
    LinkWatchdogNode* node = conTblEntry(id)->lwdNode;
    ASSERT_TRUE(cycleUntil([&] { return node->startTime != 0; }));
    const std::int32_t firstStart = node->startTime;
    // The server's own start, in its own (real) time, not the client's stepped one.
    EXPECT_LE(std::abs(firstStart - started), 5);

    server.kill();
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a new start second
    ASSERT_TRUE(server.restart());
    // The watchdog's link times out and is sent again, as a retry, to the restarted server.
    SteppedWall::advance(1100);
    EXPECT_TRUE(cycleUntil([&] { return node->startTime != firstStart; }));
    EXPECT_GT(node->startTime, firstStart);
}

} // namespace
