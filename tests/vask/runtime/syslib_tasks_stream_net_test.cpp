// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
#include <gtest/gtest.h>

#include <future>

#include "transport/dblib_lock.h"
#include "transport_fixture.h"

namespace {

class StreamSender : public TransportFixture {
protected:
    void SetUp() override
    {
        TransportFixture::SetUp();
        pair = connectPair();
        bucket = getBucket(pair.server, streamSlotBytes, 0, transportSTREAM, 0, 2);
        ASSERT_NE(bucket, nullptr);
        peer = peerOf(pair.server, transportSTREAM);
    }

    static std::vector<unsigned char> message(std::size_t size)
    {
        std::vector<unsigned char> m(size);
        for (std::size_t i = 0; i < size; ++i)
            m[i] = static_cast<unsigned char>(i * 7 + i / 251);
        return m;
    }

    // Reads the bytes a test expects, in a thread of its own: it ends when they have all
    // arrived, or after 20 s with what came.
    std::future<std::vector<unsigned char>> drainLater(std::size_t bytes, int delayMs)
    {
        return std::async(std::launch::async, [this, bytes, delayMs] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            return vasktest::readBytes(pair.peer, bytes, 20000);
        });
    }

    std::string freedLine() const { return "freeing bucket thread memory for socket " + std::to_string(pair.server); }

    vasktest::TcpPair pair;
    TcpBucket* bucket = nullptr;
    ClnTblEntry peer{};
};

TEST_F(StreamSender, AMessageLargerThanAnyPieceArrivesWhole)
{
    SetMaxTcpMessageSize(20000);
    const std::vector<unsigned char> m = message(300000);
    EXPECT_NE(sendStreamCreateThread(&peer, m.data(), static_cast<int>(m.size())), 0u);
    EXPECT_EQ(vasktest::readBytes(pair.peer, m.size()), m);
    EXPECT_EQ(waitForTransportThreads(3000), 0);
    EXPECT_GE(bucket->strmCapacity, 300000);
    EXPECT_EQ(findBucket(pair.server, 0), bucket);
    SetMaxTcpMessageSize(100000000);
}

TEST_F(StreamSender, ASecondHandOverWhileAMessageIsInTransitReturnsNullSilently)
{
    const std::vector<unsigned char> m = message(200000);
    std::future<std::vector<unsigned char>> drained;
    {
        // The sender holds its message until the send mutex is free: in transit for as long as
        // the test needs, however slow the machine.
        const vask::ScopedSystemMutex held(hSndMutex);
        ASSERT_NE(sendStreamCreateThread(&peer, m.data(), static_cast<int>(m.size())), 0u);
        const std::string logBefore = fecLog();
        const std::vector<std::string> messagesBefore = messages();
        EXPECT_EQ(sendStreamCreateThread(&peer, m.data(), 100), 0u);
        EXPECT_EQ(fecLog(), logBefore);
        EXPECT_EQ(messages(), messagesBefore);
        // The message and then the second message, of 100 bytes.
        drained = drainLater(m.size() + 100, 0);
    }
    EXPECT_EQ(waitForTransportThreads(5000), 0);
    // The message went out; the semaphore takes the next one.
    EXPECT_NE(sendStreamCreateThread(&peer, m.data(), 100), 0u);
    EXPECT_EQ(waitForTransportThreads(5000), 0);
    const std::vector<unsigned char> got = drained.get();
    ASSERT_EQ(got.size(), m.size() + 100);
    EXPECT_TRUE(std::equal(m.begin(), m.end(), got.begin()));
    EXPECT_TRUE(std::equal(m.begin(), m.begin() + 100, got.end() - 100));
}

TEST_F(StreamSender, ABucketUnlinkedWhileAMessageIsInTransitIsFreedByTheSender)
{
    const std::vector<unsigned char> m = message(200000);
    std::future<std::vector<unsigned char>> drained;
    {
        // Held by the test, the send mutex, which the sender takes for each piece, keeps the
        // message in transit.
        const vask::ScopedSystemMutex held(hSndMutex);
        ASSERT_NE(sendStreamCreateThread(&peer, m.data(), static_cast<int>(m.size())), 0u);
        freeBucket(pair.server, -1);
        EXPECT_EQ(findBucket(pair.server, 0), nullptr);
        EXPECT_FALSE(hasMessage(freedLine())) << "freed under the running sender";
        drained = drainLater(m.size(), 0);
    }
    EXPECT_EQ(waitForTransportThreads(5000), 0);
    EXPECT_TRUE(hasMessage(freedLine()));
    EXPECT_EQ(drained.get(), m);
}

TEST_F(StreamSender, ABucketWithoutThreadsIsFreedWhenUnlinked)
{
    const std::vector<unsigned char> m = message(1000);
    ASSERT_NE(sendStreamCreateThread(&peer, m.data(), static_cast<int>(m.size())), 0u);
    EXPECT_EQ(vasktest::readBytes(pair.peer, m.size()), m);
    EXPECT_EQ(waitForTransportThreads(3000), 0);
    freeBucket(pair.server, -1);
    EXPECT_TRUE(hasMessage(freedLine()));
}

TEST_F(StreamSender, FailedHandOversStartNothingAndKeepTheNextPossible)
{
    const std::vector<unsigned char> m = message(1000);
    EXPECT_EQ(sendStreamCreateThread(&peer, m.data(), 0), 0u);
    EXPECT_NE(fecLog().find("[ERROR] cannot send stream : "), std::string::npos) << fecLog();
    EXPECT_NE(sendStreamCreateThread(&peer, m.data(), static_cast<int>(m.size())), 0u);
    EXPECT_EQ(vasktest::readBytes(pair.peer, m.size()), m);

    ClnTblEntry stranger = peer;
    stranger.socket = pair.peer;
    EXPECT_EQ(sendStreamCreateThread(&stranger, m.data(), 10), 0u);
    EXPECT_NE(fecLog().find("cannot create sendStreamCreateThread : socket " + std::to_string(pair.peer) +
                            " no has no buffer space"),
              std::string::npos);
    stranger.socket = 0;
    EXPECT_EQ(sendStreamData(&stranger, m.data(), 10), 110);
    EXPECT_NE(fecLog().find("sendStreamData: trying to send on unassigned socket!"), std::string::npos);
    EXPECT_EQ(waitForTransportThreads(3000), 0);
}

TEST_F(StreamSender, AFailedSendClosesTheConnection)
{
    SrvSckEntry table[1] = {{pair.server, transportSTREAM}};
    tcpSckTbl = table;
    nTCPsck = 1;
    tcpConTblSize = 1;
    close(pair.peer);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::vector<unsigned char> m = message(4000000);
    EXPECT_EQ(sendStreamData(&peer, m.data(), static_cast<int>(m.size())), 102);
    EXPECT_FALSE(vasktest::isOpen(pair.server));
    EXPECT_EQ(nTCPsck, 0);
    EXPECT_TRUE(hasMessage(freedLine()));
}

TEST_F(StreamSender, APeerThatNeverReadsHoldsUpNoOtherSenderAndIsClosedAfterTheBoundedWait)
{
    SrvSckEntry table[1] = {{pair.server, transportSTREAM}};
    tcpSckTbl = table;
    nTCPsck = 1;
    tcpConTblSize = 1;
    const int tick = gSystemTick;
    gSystemTick = 1;
    const int small = 4096;
    setsockopt(pair.server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(pair.peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const std::vector<unsigned char> m = message(std::size_t(1) << 20);
    auto streamed = std::async(std::launch::async, [this, &m] {
        return sendStreamData(&peer, m.data(), static_cast<int>(m.size()));
    });
    // The stream send is under way once the peer's window is full.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    DatagramPair datagrams = datagramPair();
    const char request[] = "unrelated";
    EXPECT_EQ(sendIpData(&datagrams.peer, request, sizeof request, 1, transportUDP, 0, 0), 0);
    EXPECT_EQ(vasktest::readBytes(datagrams.receiver, sizeof request, 1000).size(), sizeof request);

    if (streamed.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
        close(pair.peer);  // lets a sender stuck in the kernel go
    EXPECT_EQ(streamed.get(), 127);
    gSystemTick = tick;
    EXPECT_FALSE(vasktest::isOpen(pair.server)) << "a cut message leaves the connection open";
    EXPECT_EQ(findBucket(pair.server, 0), nullptr);
}

} // namespace
