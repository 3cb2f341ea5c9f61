// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <sstream>

#include "platform_clock.h"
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

// The wall clock of the library moved on by whole seconds as a test says; the other clocks real.
struct ShiftedWall {
    static inline std::atomic<long long> seconds{0};
    static timespec wall()
    {
        timespec now = vasktest::platformWall();
        now.tv_sec += static_cast<time_t>(seconds.load());
        return now;
    }
    static void install()
    {
        seconds = 0;
        static const vask::ClockSeam seam = {wall, vasktest::platformSteady, vasktest::platformSleep};
        vask::setClockSeam(&seam);
    }
};

using StreamFailures = TransportFixture;

// A stream peer that hangs up, or stops reading, fails every message sent to it for as long as
// its connection stays open: one line per connection tells why, with the real reason, never
// the errno a poll that timed out or saw the hang-up left behind. Two seconds pass between the
// messages, after which the log's own filter of repeats lets a report through again.
TEST_F(StreamFailures, AreLoggedOncePerConnectionWithTheirReason)
{
    struct Case {
        const char* name;
        void (*cutOff)(const vasktest::TcpPair&);
        int code;
        const char* reason;
    };
    const Case cases[] = {
        {"the peer resets the connection",
         [](const vasktest::TcpPair& pair) {
             const linger abort{1, 0};
             setsockopt(pair.peer, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
             close(pair.peer);
             EXPECT_TRUE(vasktest::eventually([&pair] {
                 pollfd p{pair.server, POLLOUT, 0};
                 return poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
             }));
         },
         102, "peer hung up (Connection reset by peer)"},
        {"the peer reads nothing",
         [](const vasktest::TcpPair& pair) {
             const int small = 4096;
             setsockopt(pair.server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
             setsockopt(pair.peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
             EXPECT_GT(vasktest::fillUntilBlocked(pair.server), 0u);
         },
         127, "no room to write in 5 waits of 1 ms"},
    };
    struct RestoredTick {
        int saved = gSystemTick;
        ~RestoredTick() { gSystemTick = saved; }
    } restoredTick;
    gSystemTick = 1;
    ShiftedWall::install();
    const std::vector<unsigned char> message(100, 0x5a);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t logBefore = fecLog().size();
        std::vector<int> servers;
        for (int connection = 0; connection < 2; ++connection) {
            const vasktest::TcpPair pair = connectPair();
            ASSERT_NE(getBucket(pair.server, streamSlotBytes, 0, transportSTREAM, 0, 2), nullptr);
            ClnTblEntry peer = peerOf(pair.server, transportSTREAM);
            ASSERT_NO_FATAL_FAILURE(c.cutOff(pair));
            for (int m = 0; m < 3; ++m) {
                ShiftedWall::seconds += 2;
                EXPECT_EQ(sendStreamData(&peer, message.data(), static_cast<int>(message.size())), c.code);
            }
            servers.push_back(pair.server);
        }
        const std::string log = fecLog().substr(logBefore);
        std::vector<std::string> reports;
        std::istringstream lines(log);
        for (std::string line; std::getline(lines, line);)
            if (line.find("sendStreamData") != std::string::npos)
                reports.push_back(line);
        ASSERT_EQ(reports.size(), 2u) << log;
        for (std::size_t i = 0; i < reports.size(); ++i) {
            EXPECT_NE(reports[i].find("(socket " + std::to_string(servers[i]) + ")"), std::string::npos) << reports[i];
            EXPECT_NE(reports[i].find(c.reason), std::string::npos) << reports[i];
        }
        EXPECT_EQ(log.find("Success"), std::string::npos) << log;
    }
}

} // namespace
