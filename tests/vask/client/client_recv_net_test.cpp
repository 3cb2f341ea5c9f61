// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
// Whole paths against the engine test server (a program of its own): requests sent by the
// subscription pass, answers taken in by the client's receive loop and the reception.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime_fixture.h"
#include "engine/test_server_program.h"
#include "link_test_support.h"
#include "vask/client_attach.h"
#include "vask/client_contbl.h"
#include "vask/client_deliver.h"
#include "client/client_subscribe.h"
#include "vask/clnip.h"
#include "vask/iplib_bucket.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_tasks.h"

namespace {

constexpr int single = 1, timer = 3;
constexpr int readAccess = 1;
constexpr int int32 = 515;

using linktest::waitFor;

// One pass of what the client cycle does for links: send what is due, take in what arrived.
void clientPass()
{
    checkSubscriptions(0);
    doIPConsumer();
}

template <class Condition>
bool runUntil(Condition condition, int ms = 5000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        clientPass();
    }
    return true;
}

void noCallback(int, int) {}

// "V,V,...": the values the server's ECHO answers from now on.
std::string echoCommand(const std::vector<std::int32_t>& values)
{
    std::string text = "echo ";
    for (std::size_t i = 0; i < values.size(); ++i)
        text += (i == 0 ? "" : ",") + std::to_string(values[i]);
    return text;
}

class FrontEndPaths : public RuntimeDir {
protected:
    void SetUp() override
    {
        RuntimeDir::SetUp();
        ASSERT_EQ(InitSystemMutexSet(), 0);
        gListenForGlobals = 0;  // no globals here: no receive thread of theirs to outlive the test
        // Started once the server home is set, which it inherits.
        server = std::make_unique<vasktest::ServerProgram>(std::vector<std::string>{"--property", "ECHO:1000:515:3"});
    }

    void TearDown() override
    {
        gClientIsClosing = -1;
        closeIPClients();
        EXPECT_TRUE(waitFor([] { return gTransportThreads == 0; }));
        rmvTcpClnSckList();
        gClientIsClosing = 0;
        freeConnectionTable();
        server.reset();
        RuntimeDir::TearDown();
    }

    // The server's ECHO answering values; the client finds it through a home of its own.
    void serve(const std::vector<std::int32_t>& values)
    {
        ASSERT_TRUE(server->leadClient(root / "client"));
        ASSERT_EQ(server->command(echoCommand(values)), std::to_string(values.size()));
    }

    int attach(int count, int mode, int interval)
    {
        buffers.emplace_back(static_cast<std::size_t>(count), -1);
        objects.push_back(DTYPE{static_cast<std::uint32_t>(count), int32, 0, 0, 0, 0, "", buffers.back().data()});
        const int id =
            AttachLink("/TEST/TSTSRV/DEV1", "ECHO", &objects.back(), nullptr, readAccess, interval, noCallback, mode);
        // No notification step runs here to hand out queued deliveries: each goes to the buffer.
        if (id >= 0)
            conTblEntry(id)->queueDepth = 0;
        return id;
    }

    std::vector<std::int32_t> read(int id, std::size_t count)
    {
        std::vector<std::int32_t> out(count);
        LockLinkData();
        std::memcpy(out.data(), conTblEntry(id)->dataOut, count * 4);
        UnlockLinkData();
        return out;
    }

    std::unique_ptr<vasktest::ServerProgram> server;
    std::deque<std::vector<std::int32_t>> buffers;
    std::deque<DTYPE> objects;
};

TEST_F(FrontEndPaths, TimerSubscriptionDeliversAndFollowsTheValue)
{
    ASSERT_NO_FATAL_FAILURE(serve({1, 2, 3}));
    const int id = attach(3, timer, 50);
    ASSERT_GE(id, 0);
    ConTblEntry* e = conTblEntry(id);

    ASSERT_TRUE(runUntil([&] { return e->linkStatus == 0; }));
    EXPECT_EQ(read(id, 3), (std::vector<std::int32_t>{1, 2, 3}));
    EXPECT_EQ(e->receivedSize, 3u);
    EXPECT_STREQ(e->statusText, "success");
    EXPECT_EQ(e->needsNotification, -1);
    // The renewal counter starts at a minute's worth of 50 ms transfers.
    const int first = e->counter;
    EXPECT_LE(first, 1200);
    EXPECT_GT(first, 1200 - 3);

    // Further transfers count down; a changed value arrives with them.
    ASSERT_TRUE(runUntil([&] { return e->counter <= first - 3; }));
    EXPECT_EQ(e->mode & 7, timer);
    EXPECT_EQ(e->heartbeat, 1);
    ASSERT_EQ(server->command(echoCommand({4, 5, 6})), "3");
    ASSERT_TRUE(runUntil([&] { return read(id, 3) == std::vector<std::int32_t>{4, 5, 6}; }));
}

TEST_F(FrontEndPaths, MultiBlockAnswerIsAssembled)
{
    std::vector<std::int32_t> values(1000);
    for (int i = 0; i < 1000; ++i)
        values[static_cast<std::size_t>(i)] = i * 7;
    ASSERT_NO_FATAL_FAILURE(serve(values));
    const int id = attach(1000, single, 1000);
    ASSERT_GE(id, 0);
    ConTblEntry* e = conTblEntry(id);

    ASSERT_TRUE(runUntil([&] { return e->linkStatus != 147; }));
    EXPECT_EQ(e->linkStatus, 0);
    EXPECT_EQ(read(id, 1000), values);
    EXPECT_EQ(e->receivedSize, 1000u);
    EXPECT_EQ(e->mode & 7, 0);  // a SINGLE link ends with its answer
    EXPECT_EQ(e->partialCount, 0);
    EXPECT_LT(e->mtu, 4000u);  // the request asked for blocks smaller than the answer
}

// The client cycle in a thread of its own delivers while the caller reads its buffer under
// the link-data lock: every read sees one whole delivery.
TEST_F(FrontEndPaths, ReceiveThreadDeliversWhileTheCallerReads)
{
    std::vector<std::int32_t> values(200, 0);
    ASSERT_NO_FATAL_FAILURE(serve(values));
    const int id = attach(200, timer, 20);
    ASSERT_GE(id, 0);

    std::atomic<bool> stop{false};
    std::thread cycle([&] {
        while (!stop)
            clientPass();
    });
    int torn = 0;
    for (std::int32_t version = 1; version <= 5; ++version) {
        std::fill(values.begin(), values.end(), version);
        EXPECT_EQ(server->command(echoCommand(values)), "200");
        const bool arrived = waitFor([&] {
            const std::vector<std::int32_t> seen = read(id, 200);
            if (std::count(seen.begin(), seen.end(), seen[0]) != 200)
                ++torn;
            return seen[0] == version;
        });
        EXPECT_TRUE(arrived) << version;
    }
    stop = true;
    cycle.join();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(conTblEntry(id)->linkStatus, 0);
}

} // namespace
