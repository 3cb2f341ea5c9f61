// The client transport's lists of open and idle connections, the idle duration and the
// poll-set and socket tests.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "runtime_fixture.h"
#include "vask/clnip.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"

namespace {

class ClientLists : public RuntimeDir {
protected:
    void SetUp() override
    {
        RuntimeDir::SetUp();
        ASSERT_EQ(InitSystemMutexSet(), 0);
        SetRunAsServer();
    }
    void TearDown() override
    {
        rmvIdleConnections();
        rmvTcpClnSckList();
        RuntimeDir::TearDown();
    }
};

TEST_F(ClientLists, IdleDurationIsClampedToOneSecondUpToOneDay)
{
    const struct {
        int seconds, milliseconds;
    } cases[] = {{0, 1000}, {-5, 1000}, {1, 1000}, {600, 600000}, {86400, 86400000}, {100000, 86400000}};
    for (const auto& c : cases) {
        SetIdleConnectionDuration(c.seconds);
        EXPECT_EQ(gTcpAllowedIdleTime, c.milliseconds) << c.seconds;
    }
    EXPECT_NE(logText("fec.log").find("set TCP idle connection duration to 86400 seconds"), std::string::npos);
}

TEST_F(ClientLists, AnIdleConnectionIsRecordedOncePerFecAndTransport)
{
    SetIdleConnectionDuration(42);
    IdleConnection* first = AddIdleConnection(7, 3, transportTCP);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->idleTime, 42000);
    EXPECT_EQ(AddIdleConnection(7, 3, transportTCP), first);
    IdleConnection* stream = AddIdleConnection(8, 3, transportSTREAM);
    ASSERT_NE(stream, first);
    EXPECT_EQ(tcpIdleConnectionList, stream);  // newest first
    EXPECT_EQ(stream->next, first);
    EXPECT_EQ(first->prev, stream);
    EXPECT_EQ(first->next, nullptr);

    EXPECT_EQ(GetIdleConnection(3, transportTCP), first);
    EXPECT_EQ(GetIdleConnection(4, transportTCP), nullptr);
    EXPECT_EQ(GetIdleConnectionBySocket(8, transportSTREAM), stream);
    EXPECT_EQ(GetIdleConnectionBySocket(8, transportTCP), nullptr);

    EXPECT_EQ(RemoveIdleConnection(stream), first);
    EXPECT_EQ(tcpIdleConnectionList, first);
    EXPECT_EQ(first->prev, nullptr);
    EXPECT_EQ(RemoveIdleConnection(nullptr), nullptr);
    rmvIdleConnections();
    EXPECT_EQ(tcpIdleConnectionList, nullptr);
}

TEST_F(ClientLists, TheClientSocketListAddsOnlyWithAFecAndATransport)
{
    EXPECT_EQ(getTcpClnSck(5, -1, -1), nullptr);
    EXPECT_EQ(getTcpClnSck(5, 2, -1), nullptr);
    EXPECT_EQ(tcpClnSckTbl, nullptr);
    TcpClnSck* five = getTcpClnSck(5, 2, transportTCP);
    ASSERT_NE(five, nullptr);
    EXPECT_EQ(five->fecIdx, 2);
    EXPECT_EQ(getTcpClnSck(5, -1, -1), five);
    EXPECT_EQ(getTcpClnSck(5, 9, transportSTREAM), five);
    TcpClnSck* six = getTcpClnSck(6, 0, transportSTREAM);
    EXPECT_EQ(tcpClnSckTbl, six);
    rmvTcpClnSck(5);
    EXPECT_EQ(getTcpClnSck(5, -1, -1), nullptr);
    EXPECT_EQ(tcpClnSckTbl, six);
    EXPECT_EQ(six->next, nullptr);
    rmvTcpClnSckList();
    EXPECT_EQ(tcpClnSckTbl, nullptr);
}

// A client stop frees the list while receive threads take out the connections they lost.
TEST_F(ClientLists, TheListIsFreedWhileReceiveThreadsRemoveTheirSockets)
{
    constexpr int sockets = 400;
    for (int sck = 1; sck <= sockets; ++sck)
        ASSERT_NE(getTcpClnSck(sck, 0, transportTCP), nullptr);
    std::atomic<bool> started{false};
    std::thread receiver([&] {
        started = true;
        for (int sck = sockets; sck >= 1; --sck)
            rmvTcpClnSck(sck);
    });
    while (!started)
        std::this_thread::yield();
    rmvTcpClnSckList();
    receiver.join();
    EXPECT_EQ(tcpClnSckTbl, nullptr);
    EXPECT_EQ(getTcpClnSck(1, -1, -1), nullptr);
}

TEST_F(ClientLists, PollSetLookupsTreatDescriptorZeroApart)
{
    pollfd set[3] = {{0, POLLIN, 0}, {9, POLLIN, 0}, {4, POLLIN, 0}};
    EXPECT_EQ(getFdsIdx(set, 3, 4), 2);
    EXPECT_EQ(getFdsIdx(set, 2, 4), -1);
    EXPECT_EQ(getFds(set, 3, 9), &set[1]);
    EXPECT_EQ(getFds(set, 3, 0), nullptr);
    EXPECT_EQ(getFds(set, 3, 5), nullptr);
    EXPECT_EQ(fdsContains(set, 3, 9), -1);
    EXPECT_EQ(fdsContains(set, 1, 9), 0);
    EXPECT_EQ(fdsContains(set, 0, 0), -1);
}

TEST_F(ClientLists, ABadSocketIsZeroClosedOrHungUp)
{
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    EXPECT_EQ(isBadSocket(0), -1);
    EXPECT_EQ(isBadSocket(ends[0]), 0);
    close(ends[1]);
    EXPECT_EQ(isBadSocket(ends[0]), -1);  // hang-up
    close(ends[0]);
    EXPECT_EQ(isBadSocket(ends[0]), -1);  // no such descriptor
}

// The closing flag's descriptor, on which the datagram receivers sleep, is readable exactly
// while the flag is set: else the receivers would miss a close, or spin on a clear flag.
TEST(ClosingFlagDescriptor, IsReadableExactlyWhileTheFlagIsSet)
{
    ClosingFlag flag;
    const int fd = flag.descriptor();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(flag.descriptor(), fd);
    const auto readable = [fd] {
        pollfd entry{fd, POLLIN, 0};
        return poll(&entry, 1, 0) == 1;
    };
    EXPECT_FALSE(readable());
    for (int round = 0; round < 2; ++round) {
        flag = -1;
        EXPECT_EQ(static_cast<int>(flag), -1);
        EXPECT_TRUE(readable());
        flag.settle();  // a waiter that found it readable leaves a set flag's signal alone
        EXPECT_TRUE(readable());
        flag = 0;
        EXPECT_FALSE(readable());
    }
    // A signal without the flag (a set in a forked process, or one that crossed a clear): the
    // waiter that finds it empties it.
    const std::uint64_t one = 1;
    ASSERT_EQ(write(fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    flag.settle();
    EXPECT_FALSE(readable());
}

// A stop's set and a start's clear at the same moment, many times: afterwards the descriptor is
// readable while the flag is set, so that a receiver polling without a time-out sees the close.
TEST(ClosingFlagDescriptor, ASetAndAClearAtOnceLeaveTheDescriptorAsTheFlag)
{
    ClosingFlag flag;
    const int fd = flag.descriptor();
    ASSERT_GE(fd, 0);
    const auto readable = [fd] {
        pollfd entry{fd, POLLIN, 0};
        return poll(&entry, 1, 0) == 1;
    };
    // Few enough that three threads taking turns by yielding end in seconds on a loaded machine.
    constexpr int rounds = 4000;
    std::atomic<int> round{-1}, done{0};
    const auto worker = [&](int value) {
        for (int r = 0; r < rounds; ++r) {
            while (round.load() != r)
                std::this_thread::yield();
            flag = value;
            ++done;
        }
    };
    std::thread stop(worker, -1), start(worker, 0);
    int lost = 0;
    for (int r = 0; r < rounds; ++r) {
        flag = r % 2 == 0 ? 0 : -1;  // either state before the two meet
        done = 0;
        round = r;
        while (done.load() != 2)
            std::this_thread::yield();
        if (flag != 0 && !readable())
            ++lost;
        flag.settle();
        if (flag == 0 && readable())
            ++lost;
    }
    stop.join();
    start.join();
    EXPECT_EQ(lost, 0);
}

} // namespace
