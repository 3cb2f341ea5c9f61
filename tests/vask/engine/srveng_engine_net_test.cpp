// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
// Run through ctest: every test needs a process of its own (the client starts once per process).
// The server engine end to end: a vask client of this process subscribes to the engine test
// server and reads what its scheduler, its delivery and its scheduler thread send.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/syslib_neighbours.h"
#include "held_mutex.h"
#include "link_test_support.h"
#include "runtime_fixture.h"
#include "test_fec_home.h"
#include "test_server.h"
#include "vask/client_attach.h"
#include "vask/client_close.h"
#include "vask/client_cycle.h"
#include "vask/client_start.h"
#include "vask/iplib_bucket.h"
#include "vask/srvdbase.h"
#include "vask/srveng_records.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_system.h"
#include "vask/syslib_tasks.h"

namespace {

constexpr int readAccess = 1, int32 = 515;
constexpr int dataChange = 2, timer = 3, streamBit = 0x80;
constexpr int timerDriven = 0x7fff;

using linktest::waitFor;

// What the links' callbacks saw: the first value of the link's buffer at each call, and
// whether every element held its index.
std::mutex seenLock;
std::vector<std::int32_t> seen;
bool rampSeen = false;
std::int32_t* watched = nullptr;
std::size_t watchedCount = 0;

void record(int, int)
{
    bool ramp = watchedCount > 0;
    for (std::size_t i = 0; i < watchedCount && ramp; ++i)
        ramp = watched[i] == static_cast<std::int32_t>(i);
    const std::lock_guard<std::mutex> hold(seenLock);
    seen.push_back(watched != nullptr ? *watched : -1);
    rampSeen = rampSeen || ramp;
}

std::atomic<int> perLink[8];

// Called with the link's callback id and the link's status.
void countPerLink(int callbackId, int status)
{
    if (callbackId >= 0 && callbackId < 8 && (status & 0xfff) == 0)
        ++perLink[callbackId];
}

bool sawRamp()
{
    const std::lock_guard<std::mutex> hold(seenLock);
    return rampSeen;
}

std::vector<std::int32_t> seenSoFar()
{
    const std::lock_guard<std::mutex> hold(seenLock);
    return seen;
}

// The server's entry of its one client in the contract of the property, copied under the
// kernel mutex; found false when there is none.
struct Entry {
    bool found = false;
    int transport = 0, mode = 0, numBlks = 0, blkSize = 0;
};

Entry entryOf(const char* property)
{
    Entry out;
    if (WaitForMutex(hSystemKernelMutex, -1) != 0)
        return out;
    for (int i = 0; i < ncontracts && !out.found; ++i) {
        const Contract* c = ContractList[i];
        if (c == nullptr || c->state != contractActive || c->clients == nullptr ||
            std::strncmp(c->header.property, property, sizeof c->header.property) != 0)
            continue;
        const ContractClient* e = c->clients;
        out = {true, e->client != nullptr ? e->client->inetProtocol : 0, e->mode, e->numBlks, e->blkSize};
    }
    ReleaseSystemMutex(hSystemKernelMutex);
    return out;
}

class EngineDelivery : public RuntimeDir {
protected:
    void SetUp() override
    {
        RuntimeDir::SetUp();
        setenv("CONTROLUSER", "OPER1", 1);
        const std::lock_guard<std::mutex> hold(seenLock);
        seen.clear();
        rampSeen = false;
    }
    void TearDown() override
    {
        stopClientCycle();
        RuntimeDir::TearDown();
    }
    // This process's client starts before the server serves: both set up the transport. Its
    // cycle, which sends the links' requests and watches them, runs as a client process's
    // cycle thread runs it.
    void serveThisClient(testsrv::TestServer& server, const std::vector<testsrv::Property>& properties,
                         bool writeHome = true)
    {
        if (writeHome) {
            ASSERT_TRUE(
                testfec::useFecHome(root / "client", "TSTFEC", server.offset(), {{"TSTSRV", "TEST", "TSTEQM"}}));
        }
        ASSERT_EQ(initClient(), 0);
        ASSERT_TRUE(server.start(properties));
        cycling = true;
        cycle = std::thread([this] {
            while (cycling) {
                clientCycle();
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    void stopClientCycle()
    {
        cycling = false;
        if (cycle.joinable())
            cycle.join();
    }
    int attach(const char* property, DTYPE& out, int mode, int interval)
    {
        watched = static_cast<std::int32_t*>(out.data);
        watchedCount = out.elemCount;
        return AttachLink("/TEST/TSTSRV/DEV1", property, &out, nullptr, readAccess, interval, record, mode);
    }

    void readWholeRampOverStream(int level);

    std::atomic<bool> cycling{false};
    std::thread cycle;
};

// A server serving RAMP of 1000 INT32 (4000 bytes) to a STREAM caller of the level: the
// caller gets the whole result, which the server sends as one block.
void EngineDelivery::readWholeRampOverStream(int level)
{
    testsrv::TestServer server;
    ASSERT_TRUE(
        testfec::useFecHome(root / "client", "TSTFEC", server.offset(), {{"TSTSRV", "TEST", "TSTEQM"}}));
    std::ofstream(root / "client" / "fecaddr.csv")
        << "FEC_NAME,IP_ADDR,PORT_OFFSET,VASK_PROTOCOL,MCAST_RULES\nTSTFEC,127.0.0.1," << server.offset() << ',' << level
        << ",MODERN\n";
    ASSERT_NO_FATAL_FAILURE(serveThisClient(server, {{"RAMP", 1000, int32, 1}}, false));
    std::vector<std::int32_t> values(1000, -1);
    DTYPE out{1000, int32, 0, 0, 0, 0, "", values.data()};
    const int id = attach("RAMP", out, timer | streamBit, 1000);
    ASSERT_GE(id, 0);
    ASSERT_TRUE(waitFor([] { return !seenSoFar().empty(); }));
    EXPECT_TRUE(sawRamp());
    const Entry e = entryOf("RAMP");
    ASSERT_TRUE(e.found);
    EXPECT_EQ(e.transport, transportSTREAM);
    EXPECT_EQ(e.numBlks, 1);
    EXPECT_EQ(e.blkSize, 4000);
    CloseLink(id);
    stopClientCycle();
    server.stop();
}

// One packet, where a datagram caller gets three blocks.
TEST_F(EngineDelivery, AStreamCallerGetsALargeResultInOnePacket)
{
    readWholeRampOverStream(7);
}

// Level 6 reads the whole packet's length from the 32 bits in front.
TEST_F(EngineDelivery, AStreamCallerOfLevelSixGetsALargeResult)
{
    readWholeRampOverStream(6);
}

// Results due together for one STREAM caller all reach it, one whole result per packet.
TEST_F(EngineDelivery, AStreamCallerGetsEveryResultDueInOnePass)
{
    testsrv::TestServer server;
    ASSERT_NO_FATAL_FAILURE(serveThisClient(server, {{"RAMP", 1000, int32, 1}}));
    constexpr int links = 4;
    std::vector<std::vector<std::int32_t>> values(links, std::vector<std::int32_t>(1000, -1));
    std::vector<DTYPE> outs;
    for (auto& v : values)
        outs.push_back(DTYPE{1000, int32, 0, 0, 0, 0, "", v.data()});
    std::vector<int> ids;
    for (int i = 0; i < links; ++i) {
        const std::string device = "/TEST/TSTSRV/DEV" + std::to_string(i);
        ids.push_back(AttachLinkEx(device.c_str(), "RAMP", &outs[static_cast<std::size_t>(i)], nullptr, readAccess,
                                   200, countPerLink, timer | streamBit, i));
        ASSERT_GE(ids.back(), 0);
    }
    // Every link runs at the same step: each of their results falls due in the same pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    for (int i = 0; i < links; ++i)
        EXPECT_GE(perLink[i].load(), 5) << "link " << i;
    for (int id : ids)
        CloseLink(id);
    stopClientCycle();
    server.stop();
}

// A data-change caller that acknowledges what it gets is sent changes only.
TEST_F(EngineDelivery, ADataChangeCallerGetsChangesOnly)
{
    ASSERT_NE(gRequireAcknowledgments, 0);
    testsrv::TestServer server;
    ASSERT_NO_FATAL_FAILURE(serveThisClient(server, {{"ECHO", 1, int32, 3}}));
    testsrv::setEchoValues({1});
    std::int32_t value = -1;
    DTYPE out{1, int32, 0, 0, 0, 0, "", &value};
    const int id = attach("ECHO", out, dataChange, 100);
    ASSERT_GE(id, 0);
    ASSERT_TRUE(waitFor([] { return !seenSoFar().empty(); }));
    for (std::int32_t next : {2, 3}) {
        SCOPED_TRACE(next);
        // Ten polls of the unchanged value bring nothing.
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        const std::size_t before = seenSoFar().size();
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        EXPECT_EQ(seenSoFar().size(), before);
        // The caller acknowledged the change: its entry is a data-change one again.
        const Entry e = entryOf("ECHO");
        ASSERT_TRUE(e.found);
        EXPECT_NE(e.mode, timerDriven);
        EXPECT_EQ(e.mode & 7, dataChange);
        testsrv::setEchoValues({next});
        ASSERT_TRUE(waitFor([next] { return !seenSoFar().empty() && seenSoFar().back() == next; }));
    }
    const std::vector<std::int32_t> got = seenSoFar();
    std::vector<std::int32_t> distinct = {got.front()};
    for (std::int32_t v : got)
        if (v != distinct.back())
            distinct.push_back(v);
    EXPECT_EQ(distinct, (std::vector<std::int32_t>{1, 2, 3}));
    CloseLink(id);
    stopClientCycle();
    server.stop();
}

// The scheduler thread runs a pass each time a module asks for its properties lazily; the
// server cycle is held between two passes for the test, as another thread's pass holds it.
using SchedulerThread = EngineDelivery;

TEST_F(SchedulerThread, ServesThePropertiesAModuleSchedules)
{
    testsrv::TestServer server;
    ASSERT_NO_FATAL_FAILURE(serveThisClient(server, {{"ECHO", 1, int32, 3}}));
    const pthread_t scheduler = schCreateThread(nullptr);
    ASSERT_NE(scheduler, pthread_t{});
    SetSystemSchedulePropertyLazy(1);
    std::int32_t value = -1;
    DTYPE out{1, int32, 0, 0, 0, 0, "", &value};
    const int id = attach("ECHO", out, dataChange, 1000);
    ASSERT_GE(id, 0);
    ASSERT_TRUE(waitFor([] { return !seenSoFar().empty(); }));
    HeldMutex cycle(hSystemServerMutex);
    ASSERT_TRUE(cycle.isHeld());
    for (std::int32_t next : {21, 22, 23}) {
        SCOPED_TRACE(next);
        testsrv::setEchoValues({next});
        ASSERT_EQ(_SystemScheduleProperty(testsrv::moduleName, "ECHO"), 0);
        ASSERT_TRUE(waitFor([next] { return !seenSoFar().empty() && seenSoFar().back() == next; }));
        EXPECT_EQ(testsrv::lastCallThread(), "SchdTask");
    }
    cycle.release();
    CloseLink(id);
    stopClientCycle();
    server.stop();
    // The thread ends once woken with the exit condition set.
    ServerExitCondition = 1;
    ReleaseSystemSemaphore(hSchedulerSemaphore);
    EXPECT_EQ(pthread_join(scheduler, nullptr), 0);
    ServerExitCondition = 0;
    SetSystemSchedulePropertyLazy(0);
}

} // namespace
