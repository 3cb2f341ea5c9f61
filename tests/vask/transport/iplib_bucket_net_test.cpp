// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>

#include "transport/dblib_lock.h"

#include "transport_fixture.h"
#include "vask/iplib_room_wait.h"
#include "vask/ttycmd.h"

namespace {

using vasktest::isOpen;

// Holds every packet that waits for room on one socket in its wait until let go, so that a
// test knows it waiting and what it keeps held meanwhile. With a reader, every wait first
// reads what reached the peer until the socket has room again: a peer that keeps pace with
// the sender by construction.
class HeldRoomWaits {
public:
    explicit HeldRoomWaits(int socket, int reader = -1) : socket_(socket), reader_(reader)
    {
        current = this;
        vask::setRoomWaitSeam(&seam);
    }
    ~HeldRoomWaits()
    {
        letGo();
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return inside_ == 0; });
        vask::setRoomWaitSeam(nullptr);
        current = nullptr;
    }

    // Waits until n waits began: false after 10 s.
    bool awaitWaits(int n)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [this, n] { return waits_ >= n; });
    }
    void letGo()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }
    // Reads what reached the peer until the socket has room: false when it got none in 10 s.
    bool drain()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return drainLocked();
    }
    std::vector<unsigned char> read()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return read_;
    }

private:
    static int wait(int socket, int ms)
    {
        HeldRoomWaits* self = current.load();
        if (self == nullptr || socket != self->socket_)
            return vask::platformRoomWait(socket, ms);
        {
            std::unique_lock<std::mutex> lock(self->mutex_);
            ++self->waits_;
            ++self->inside_;
            self->changed_.notify_all();
            self->changed_.wait(lock, [self] { return !self->held_; });
            if (self->reader_ >= 0)
                self->drainLocked();
        }
        const int result = vask::platformRoomWait(socket, ms);
        std::lock_guard<std::mutex> lock(self->mutex_);
        --self->inside_;
        self->changed_.notify_all();
        return result;
    }

    bool drainLocked()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            unsigned char buffer[8192];
            const ssize_t n = recv(reader_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0)
                read_.insert(read_.end(), buffer, buffer + n);
            pollfd both[2] = {{socket_, POLLOUT, 0}, {reader_, POLLIN, 0}};
            if (poll(both, 2, 100) > 0 && (both[0].revents & POLLOUT))
                return true;
        }
        return false;
    }

    static inline std::atomic<HeldRoomWaits*> current{nullptr};
    static inline const vask::RoomWaitSeam seam{wait};
    const int socket_;
    const int reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = true;
    int waits_ = 0;
    int inside_ = 0;
    std::vector<unsigned char> read_;
};

class Buckets : public TransportFixture {
protected:
    // How often the socket's bucket was freed; the message table folds a repeat of the newest
    // line into it ("<line> -#   2 times since ...").
    int freedCount(int sck)
    {
        const std::string line = "freeing bucket thread memory for socket " + std::to_string(sck);
        int count = 0;
        for (const std::string& m : messages()) {
            if (m == line)
                ++count;
            else if (m.rfind(line + " -#", 0) == 0)
                count += std::atoi(m.c_str() + line.size() + 3);
        }
        return count;
    }

    // A server connection in the TCP socket table, with its bucket and no send thread.
    vasktest::TcpPair tableConnection()
    {
        gRunTransportInSeparateThread = 0;
        const vasktest::TcpPair pair = connectPair();
        table[0] = {pair.server, transportTCP};
        table[1] = {0, 0};
        tcpSckTbl = table;
        nTCPsck = 1;
        tcpConTblSize = 2;
        EXPECT_NE(getBucket(pair.server, streamSlotBytes, 0, transportTCP, 0, 2), nullptr);
        return pair;
    }

    // 4 KB socket buffers at the server end and, unless the peer is to read as it comes, at
    // the peer's: a packet of some hundred kilobytes waits for room.
    static void shrinkBuffers(const vasktest::TcpPair& pair, bool peerToo = true)
    {
        const int small = 4096;
        setsockopt(pair.server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        if (peerToo)
            setsockopt(pair.peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }

    // A packet of 'A's sent on a server socket by a thread of its own, every wait for room
    // held (HeldRoomWaits, with its reader).
    struct HeldPacket {
        HeldPacket(int socket, std::size_t bytes, int reader = -1)
            : peer(peerOf(socket, transportTCP)), data(bytes, 'A'), waits(socket, reader)
        {
            sending = std::async(std::launch::async, [this] {
                return sendIpData(&peer, data.data(), static_cast<int>(data.size()), 1, transportTCP, -1, -1);
            });
        }
        // A test that stopped early leaves no sender behind in the seam.
        ~HeldPacket()
        {
            waits.letGo();
            if (sending.valid())
                sending.wait();
        }

        ClnTblEntry peer;
        const std::vector<unsigned char> data;
        std::future<int> sending;
        HeldRoomWaits waits;
    };

    SrvSckEntry table[2] = {};
};

TEST_F(Buckets, DatagramsAboveThePacketMtuAreRefusedBeforeAnySend)
{
    const DatagramPair datagrams = datagramPair();
    const int receiver = datagrams.receiver;
    ClnTblEntry peer = datagrams.peer;
    std::vector<unsigned char> packet(1473, 0x5a);

    EXPECT_EQ(sendIpData(&peer, packet.data(), 1473, 1, transportUDP, -1, -1), 22);
    EXPECT_EQ(sendIpData(&peer, packet.data(), 1472, 1, transportUDP, -1, -1), 0);
    unsigned char got[2000];
    pollfd p{receiver, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    EXPECT_EQ(recv(receiver, got, sizeof got, 0), 1472);
    EXPECT_NE(poll(&p, 1, 50), 1) << "the refused datagram went out";
}

TEST_F(Buckets, SendingOnSocketZeroIsRefusedAndLogged)
{
    ClnTblEntry peer{};
    peer.inetProtocol = transportTCP;
    const char data[] = "x";
    EXPECT_EQ(sendIpData(&peer, data, 1, 1, transportTCP, -1, -1), 110);
    EXPECT_NE(fecLog().find("[ERROR] sendIPData: trying to send on unassigned socket!"), std::string::npos)
        << fecLog();
}

TEST_F(Buckets, APeerThatNeverReadsKeepsItsConnectionUntilItsBucketCollectedMoreThanHundredFailures)
{
    const vasktest::TcpPair pair = tableConnection();
    ASSERT_FALSE(HasFailure());
    vasktest::fillUntilBlocked(pair.server);
    ClnTblEntry peer = peerOf(pair.server, transportTCP);
    const char data[100] = {};

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sendIpData(&peer, data, sizeof data, 1, transportTCP, -1, -1), 127);
    // One tick and six waits of 20 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(130));
    EXPECT_NE(findBucket(pair.server, 0), nullptr);
    EXPECT_TRUE(isOpen(pair.server));
    EXPECT_EQ(nTCPsck, 1);

    int calls = 1, cc = 127;
    while (cc == 127 && calls < 40) {
        cc = sendIpData(&peer, data, sizeof data, 1, transportTCP, -1, -1);
        ++calls;
    }
    EXPECT_EQ(cc, 110);
    // Each failed send adds the running count of failed waits: 1 + 2 + ... + 14 > 100.
    EXPECT_EQ(calls, 14);
    EXPECT_EQ(findBucket(pair.server, 0), nullptr);
    EXPECT_FALSE(isOpen(pair.server));
    EXPECT_EQ(nTCPsck, 0);
    EXPECT_TRUE(hasMessage("closing connection to daughter socket " + std::to_string(pair.server)));
    EXPECT_TRUE(hasMessage("freeing bucket thread memory for socket " + std::to_string(pair.server)));
}

// A packet larger than the room a peer that never reads left free: the send takes what fits
// and waits for the rest keeping its connection to itself and nothing else, so that every
// other sender of the process, a datagram and a packet on another connection alike, gets
// through at once while the packet is held in its wait. After the bounded wait the packet is
// cut: the connection cannot frame another one and is closed.
TEST_F(Buckets, APacketLargerThanThePeersRoomHoldsUpNoOtherSenderAndClosesTheConnection)
{
    const vasktest::TcpPair slow = tableConnection();
    ASSERT_FALSE(HasFailure());
    shrinkBuffers(slow);
    DatagramPair datagrams = datagramPair();
    const vasktest::TcpPair other = connectPair();
    ASSERT_NE(getBucket(other.server, streamSlotBytes, 0, transportTCP, 0, 2), nullptr);

    HeldPacket packet(slow.server, std::size_t(1) << 18);
    ASSERT_TRUE(packet.waits.awaitWaits(1));

    struct Case {
        const char* name;
        ClnTblEntry peer;
        int receiver;
    };
    for (Case c : {Case{"a datagram", datagrams.peer, datagrams.receiver},
                   Case{"a packet on another connection", peerOf(other.server, transportTCP), other.peer}}) {
        SCOPED_TRACE(c.name);
        const char request[] = "unrelated";
        EXPECT_EQ(sendIpData(&c.peer, request, sizeof request, 1, c.peer.inetProtocol, -1, -1), 0);
        EXPECT_EQ(vasktest::readBytes(c.receiver, sizeof request).size(), sizeof request);
    }
    EXPECT_EQ(packet.sending.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the slow packet no longer waited while the others went";
    packet.waits.letGo();
    EXPECT_EQ(packet.sending.get(), 102);
    EXPECT_FALSE(isOpen(slow.server)) << "a cut packet leaves the connection open";
    EXPECT_EQ(findBucket(slow.server, 0), nullptr);
}

// Two senders on one connection: a packet that waits for room between its pieces keeps the
// connection to itself, so that another sender's packet comes whole after it or not at all (85
// once its wait for the connection is over), never between the pieces, even where the socket
// has room meanwhile.
TEST_F(Buckets, APacketSentInPiecesIsNotInterleavedWithAnotherSendersOnItsConnection)
{
    const vasktest::TcpPair pair = tableConnection();
    ASSERT_FALSE(HasFailure());
    shrinkBuffers(pair, false);  // the peer's windows open as soon as it reads
    ClnTblEntry second = peerOf(pair.server, transportTCP);
    const std::vector<unsigned char> other(2000, 'B');

    HeldPacket big(pair.server, std::size_t(1) << 20, pair.peer);
    ASSERT_TRUE(big.waits.awaitWaits(1));
    ASSERT_TRUE(big.waits.drain()) << "the socket got no room";
    ASSERT_FALSE(big.waits.read().empty()) << "the packet waited before its first piece";
    const int otherCode = sendIpData(&second, other.data(), static_cast<int>(other.size()), 1, transportTCP, -1, -1);
    EXPECT_TRUE(otherCode == 0 || otherCode == 85) << otherCode;
    big.waits.letGo();  // every later wait of the packet finds what went out read
    EXPECT_EQ(big.sending.get(), 0);

    std::vector<unsigned char> got = big.waits.read();
    const std::size_t expected = big.data.size() + (otherCode == 0 ? other.size() : 0);
    const std::vector<unsigned char> rest = vasktest::readBytes(pair.peer, expected - got.size());
    got.insert(got.end(), rest.begin(), rest.end());
    ASSERT_EQ(got.size(), expected);
    const auto firstA = std::find(got.begin(), got.end(), 'A');
    const auto afterLastA = std::find(got.rbegin(), got.rend(), 'A').base();
    EXPECT_EQ(afterLastA - firstA, static_cast<std::ptrdiff_t>(big.data.size()))
        << "another sender's bytes came between the packet's pieces";

    // With the packet out, the other sender has the connection at once.
    EXPECT_EQ(sendIpData(&second, other.data(), static_cast<int>(other.size()), 1, transportTCP, -1, -1), 0);
    EXPECT_EQ(vasktest::readBytes(pair.peer, other.size()), other);
}

// A connection closed by another thread while a packet waits for room on it: the close does
// not wait for the packet, and the packet gives up when it looks again, sending nothing more
// to whatever connection the number names by then, and leaving that one open and free for its
// own senders.
TEST_F(Buckets, APacketWaitingForRoomOnAConnectionClosedMeanwhileStopsThere)
{
    const vasktest::TcpPair pair = tableConnection();
    ASSERT_FALSE(HasFailure());
    shrinkBuffers(pair);
    const vasktest::TcpPair next = connectPair();

    HeldPacket packet(pair.server, std::size_t(1) << 18);
    ASSERT_TRUE(packet.waits.awaitWaits(1));
    CloseConnectionSocket(pair.server, transportTCP, -1);
    EXPECT_FALSE(isOpen(pair.server));
    // The next connection accepted gets the number.
    ASSERT_EQ(dup2(next.server, pair.server), pair.server);
    ASSERT_NE(getBucket(pair.server, streamSlotBytes, 0, transportTCP, 0, 2), nullptr);
    packet.waits.letGo();
    EXPECT_EQ(packet.sending.get(), 102);

    EXPECT_TRUE(isOpen(pair.server));
    EXPECT_NE(findBucket(pair.server, 0), nullptr);
    ClnTblEntry nextPeer = peerOf(pair.server, transportTCP);
    const std::vector<unsigned char> own{'o', 'w', 'n'};
    EXPECT_EQ(sendIpData(&nextPeer, own.data(), static_cast<int>(own.size()), 1, transportTCP, -1, -1), 0);
    EXPECT_EQ(vasktest::readBytes(next.peer, own.size()), own) << "the old packet's bytes came first";
}

TEST_F(Buckets, ASendFailureWithoutImmediateCloseOnlyFlagsTheBucket)
{
    const vasktest::TcpPair pair = connectPair();
    TcpBucket* bucket = getBucket(pair.server, streamSlotBytes, 0, transportTCP, 0, 2);
    ASSERT_NE(bucket, nullptr);
    ClnTblEntry peer = peerOf(pair.server, transportTCP);
    close(pair.peer);
    const char data[100] = {};
    int cc = 0;
    for (int i = 0; i < 20 && cc == 0; ++i) {
        cc = sendIpData(&peer, data, sizeof data, 2, transportTCP, 0, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(cc, 102);
    EXPECT_EQ(findBucket(pair.server, 0), bucket);
    EXPECT_EQ(bucket->closeFlag.load(), -1);
    EXPECT_TRUE(isOpen(pair.server));

    // The receive loop's pass closes it and stops its send thread, which frees the bucket.
    SrvSckEntry table[1] = {{pair.server, transportTCP}};
    tcpSckTbl = table;
    nTCPsck = 1;
    tcpConTblSize = 1;
    removeFlaggedBuckets();
    EXPECT_EQ(findBucket(pair.server, 0), nullptr);
    // The socket's number stays taken until its send thread let go of it.
    EXPECT_EQ(waitForTransportThreads(3000), 0);
    EXPECT_FALSE(isOpen(pair.server));
    EXPECT_TRUE(hasMessage("freeing bucket thread memory for socket " + std::to_string(pair.server)));
}

TEST_F(Buckets, ATcpSendWithoutABucketClosesTheSocket)
{
    const vasktest::TcpPair pair = connectPair();
    SrvSckEntry table[1] = {{pair.server, transportTCP}};
    tcpSckTbl = table;
    nTCPsck = 1;
    tcpConTblSize = 1;
    ClnTblEntry peer = peerOf(pair.server, transportTCP);
    close(pair.peer);
    const char data[100] = {};
    int cc = 0;
    for (int i = 0; i < 20 && cc == 0; ++i)
        cc = sendIpData(&peer, data, sizeof data, 1, transportTCP, -1, -1);
    EXPECT_EQ(cc, 110);
    EXPECT_TRUE(hasMessage("no bucket found for TCP socket " + std::to_string(pair.server) + " !"));
    EXPECT_FALSE(isOpen(pair.server));
}

TEST_F(Buckets, MaximumTcpMessageSizeTakesOnlySizesAboveThePacketMtu)
{
    EXPECT_EQ(SetMaxTcpMessageSize(1472), 100000000);
    EXPECT_NE(fecLog().find("maximum tcp message size set to 100000000\n"), std::string::npos) << fecLog();
    EXPECT_EQ(SetMaxTcpMessageSize(1473), 1473);
    EXPECT_EQ(GetMaxTcpMessageSize(), 1473);
    SetMaxTcpMessageSize(100000000);
}

TEST_F(Buckets, ASocketKeepsItsOneBucketAndServerBucketsGetEightQueueSlots)
{
    const vasktest::TcpPair stream = connectPair();
    TcpBucket* first = getBucket(stream.server, streamSlotBytes, 0, transportSTREAM, 0, 2);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->threadState.load(), 4);
    EXPECT_EQ(first->queue, nullptr);
    EXPECT_EQ(getBucket(stream.server, 100, 200, transportTCP, 7, 1), first);
    EXPECT_EQ(first->bufSize, streamSlotBytes);
    EXPECT_EQ(first->colSize, 0);
    EXPECT_EQ(first->transport, transportSTREAM);
    EXPECT_TRUE(hasMessage("attaching to TCP bucket for socket " + std::to_string(stream.server)));

    const vasktest::TcpPair tcp = connectPair();
    TcpBucket* server = getBucket(tcp.server, streamSlotBytes, 0, transportTCP, 0, 2);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->qSize, 8);
    EXPECT_NE(server->semaphore, nullptr);
    EXPECT_TRUE(vasktest::eventually([&] { return server->threadState.load() == 2; }));
    EXPECT_EQ(findBucket(0, 0), nullptr);
}

TEST_F(Buckets, ClosingARemoteConsoleWritesOneLineToTheCommandsLog)
{
    const vasktest::TcpPair pair = connectPair();
    const vasktest::TcpPair other = connectPair();
    SrvSckEntry table[3] = {{other.server, transportDBGPIPE}, {pair.server, transportDBGPIPE}, {0, 0}};
    dbgSckTbl = table;
    nDBGsck = 2;
    dbgConTblSize = 3;
    ASSERT_NE(getBucket(pair.server, 1024, 0, transportDBGPIPE, 0, 2), nullptr);

    CloseConnectionSocket(pair.server, transportDBGPIPE, -1);
    const std::string commands = logText("commands.log");
    const std::string line = "[FEC_CONSOLE] remote access closed from: 127.0.0.1\n";
    const auto at = commands.find(line);
    EXPECT_NE(at, std::string::npos) << commands;
    EXPECT_EQ(commands.find("remote access closed", at + line.size()), std::string::npos) << commands;
    EXPECT_FALSE(isOpen(pair.server));
    EXPECT_EQ(nDBGsck, 1);
    EXPECT_EQ(table[0].sck, other.server);
    EXPECT_EQ(table[1].sck, 0);
    EXPECT_EQ(findBucket(pair.server, 0), nullptr);
    EXPECT_TRUE(hasMessage("freeing bucket thread memory for socket " + std::to_string(pair.server)));
}

TEST_F(Buckets, ClosingADaughterSocketKeepsTheTableContiguous)
{
    const vasktest::TcpPair a = connectPair(), b = connectPair(), c = connectPair();
    SrvSckEntry table[3] = {{a.server, transportTCP}, {b.server, transportSTREAM}, {c.server, transportTCP}};
    tcpSckTbl = table;
    nTCPsck = 3;
    tcpConTblSize = 3;
    CloseConnectionSocket(b.server, transportSTREAM, -1);
    EXPECT_EQ(nTCPsck, 2);
    EXPECT_EQ(table[0].sck, a.server);
    EXPECT_EQ(table[1].sck, c.server);
    EXPECT_EQ(table[1].transport, transportTCP);
    EXPECT_EQ(table[2].sck, 0);
    EXPECT_FALSE(isOpen(b.server));
    EXPECT_TRUE(isOpen(a.server));
}

TEST_F(Buckets, FreeingTheListStopsSendThreadsAndFreesEveryBucket)
{
    const vasktest::TcpPair tcp = connectPair(), stream = connectPair();
    TcpBucket* threaded = getBucket(tcp.server, streamSlotBytes, 0, transportTCP, 0, 2);
    ASSERT_NE(threaded, nullptr);
    ASSERT_NE(getBucket(stream.server, streamSlotBytes, 0, transportSTREAM, 0, 2), nullptr);
    ASSERT_TRUE(vasktest::eventually([&] { return gTransportThreads.load() == 1; }));
    freeBucketList();
    EXPECT_EQ(bcktList, nullptr);
    EXPECT_EQ(waitForTransportThreads(3000), 0);
    EXPECT_TRUE(hasMessage("freeing bucket thread memory for socket " + std::to_string(tcp.server)));
    EXPECT_TRUE(hasMessage("freeing bucket thread memory for socket " + std::to_string(stream.server)));
    EXPECT_FALSE(isOpen(tcp.server));
}

// A client connection's receive thread owns its bucket from its start on. A stop, or a close
// of the connection, that unlinks the bucket before the thread ran leaves the freeing to the
// thread, which must still reach the bucket, and read nothing from the given-up socket; and a
// wait for the transport threads must not miss the thread meanwhile.
TEST_F(Buckets, AReceiveThreadWhoseBucketWasUnlinkedBeforeItRanOnlyFreesIt)
{
    struct Case {
        const char* name;
        int transport;
        bool streamReceiver;  // a threadless bucket given its receive thread by the stream starter
        bool wholeList;       // the list freed (its threads asked to stop), else the one bucket left
    };
    for (const Case& c : {Case{"tcp, list freed", transportTCP, false, true},
                          Case{"stream, list freed", transportSTREAM, true, true},
                          Case{"tcp, bucket let go without a stop", transportTCP, false, false}}) {
        SCOPED_TRACE(c.name);
        ClearMsgTable();
        const vasktest::TcpPair pair = connectPair();
        // Held here, the bucket mutex keeps the new thread from its bucket until it is unlinked.
        ASSERT_EQ(WaitForMutex(hTcpBucketMutex, -1), 0);
        TcpBucket* bucket = getBucket(pair.server, 1024, 1024, c.transport, 0, 1);
        const pthread_t thread = bucket == nullptr ? 0
                                 : c.streamReceiver ? recvStreamCreateThread(pair.server, 0)
                                                    : bucket->rcvThread;
        const int counted = gTransportThreads.load();
        if (c.wholeList)
            freeBucketList();
        else
            freeBucket(pair.server, 0);
        ReleaseSystemMutex(hTcpBucketMutex);
        ASSERT_NE(thread, 0u);
        EXPECT_EQ(counted, 1);
        EXPECT_EQ(bcktList, nullptr);
        // The peer keeps its end open: the thread ends without reading.
        EXPECT_EQ(waitForTransportThreads(3000), 0);
        EXPECT_TRUE(hasMessage("freeing bucket thread memory for socket " + std::to_string(pair.server)));
    }
}

// A connection closed before its send thread ran: the thread must neither take over the bucket
// of the next connection, which the accept gave the same socket number, nor find nothing; it
// frees its own bucket and ends, and the next connection's thread serves the next connection.
TEST_F(Buckets, ASendThreadWhoseConnectionClosedBeforeItRanLeavesTheNextOneOnItsNumberAlone)
{
    SrvSckEntry table[2] = {};
    tcpSckTbl = table;
    tcpConTblSize = 2;
    const vasktest::TcpPair first = connectPair();
    const PendingConnection next = pendingConnection();
    int accepted = -1;
    TcpBucket* second = nullptr;
    {
        // Held here, the bucket mutex keeps the first send thread from its bucket until the
        // connection is closed and the next one accepted.
        const vask::ScopedSystemMutex held(hTcpBucketMutex);
        ASSERT_NE(getBucket(first.server, streamSlotBytes, 0, transportTCP, 0, 2), nullptr);
        table[0] = {first.server, transportTCP};
        nTCPsck = 1;
        CloseConnectionSocket(first.server, transportTCP, -1);
        ASSERT_FALSE(isOpen(first.server));
        accepted = accept(next.listener, nullptr, nullptr);
        // The next connection takes the closed number, as an accept does when it is the lowest
        // free one.
        if (accepted != first.server) {
            ASSERT_EQ(dup2(accepted, first.server), first.server);
            close(accepted);
            accepted = first.server;
        }
        second = getBucket(accepted, streamSlotBytes, 0, transportTCP, 0, 2);
        ASSERT_NE(second, nullptr);
    }
    // The first thread ends on its own; the second runs.
    EXPECT_TRUE(vasktest::eventually([] { return gTransportThreads.load() == 1; }));
    EXPECT_TRUE(vasktest::eventually([&] { return second->threadState.load() == 2; }));
    EXPECT_EQ(freedCount(accepted), 1);
    EXPECT_EQ(fecLog().find("cannot start sckSendThreadTask"), std::string::npos) << fecLog();
    ClnTblEntry peer = peerOf(accepted, transportTCP);
    const std::vector<unsigned char> reply(48, 0x42);
    ASSERT_EQ(putStreamParams(&peer, reply.data(), static_cast<int>(reply.size()), -1), 0);
    ReleaseSystemSemaphore(second->semaphore);
    EXPECT_EQ(vasktest::readBytes(next.peer, reply.size()), reply);
    CloseConnectionSocket(accepted, transportTCP, -1);
    EXPECT_EQ(waitForTransportThreads(3000), 0);
    EXPECT_EQ(freedCount(accepted), 2);
}

// A connection closed while a transport thread is in the middle of writing a message to it,
// its peer reading nothing: the socket's number stays taken until the writer let go of it, so
// that the next accept cannot give it to a new connection, which gets none of the old bytes.
TEST_F(Buckets, AConnectionsNumberStaysTakenWhileItsWriterIsInTheMiddleOfAMessage)
{
    const int small = 4096;
    struct Case {
        const char* name;
        int transport;
        std::function<void(const vasktest::TcpPair&, TcpBucket*)> startWriting;
    };
    const Case cases[] = {
        {"send thread", transportTCP,
         [](const vasktest::TcpPair& pair, TcpBucket* bucket) {
             ASSERT_TRUE(vasktest::eventually([&] { return bucket->threadState.load() == 2; }));
             ClnTblEntry peer = peerOf(pair.server, transportTCP);
             const std::vector<unsigned char> packet(16000, 0x5a);
             for (int i = 0; i < 3; ++i)
                 ASSERT_EQ(putStreamParams(&peer, packet.data(), static_cast<int>(packet.size()), i == 0), 0);
             ReleaseSystemSemaphore(bucket->semaphore);
         }},
        {"stream sender", transportSTREAM,
         [](const vasktest::TcpPair& pair, TcpBucket*) {
             ClnTblEntry peer = peerOf(pair.server, transportSTREAM);
             const std::vector<unsigned char> message(300000, 0x5a);
             ASSERT_NE(sendStreamCreateThread(&peer, message.data(), static_cast<int>(message.size())), 0u);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearMsgTable();
        SrvSckEntry table[2] = {};
        tcpSckTbl = table;
        tcpConTblSize = 2;
        const vasktest::TcpPair slow = connectPair();
        setsockopt(slow.server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        setsockopt(slow.peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        TcpBucket* bucket = getBucket(slow.server, streamSlotBytes, 0, c.transport, 0, 2);
        ASSERT_NE(bucket, nullptr);
        table[0] = {slow.server, c.transport};
        nTCPsck = 1;
        const PendingConnection next = pendingConnection();
        ASSERT_NO_FATAL_FAILURE(c.startWriting(slow, bucket));
        // The first bytes arrived: the writer is inside a message larger than the room.
        pollfd arrived{slow.peer, POLLIN, 0};
        ASSERT_EQ(poll(&arrived, 1, 5000), 1);
        int accepted = -1;
        {
            // Held here, the bucket mutex keeps the writer from ending: the close happens under
            // it, whatever it does meanwhile.
            const vask::ScopedSystemMutex held(hTcpBucketMutex);
            CloseConnectionSocket(slow.server, c.transport, -1);
            EXPECT_EQ(nTCPsck, 0);
            EXPECT_TRUE(isOpen(slow.server)) << "the number was given up under its writer";
            accepted = keep(accept(next.listener, nullptr, nullptr));
        }
        EXPECT_NE(accepted, slow.server);
        EXPECT_EQ(waitForTransportThreads(5000), 0);
        EXPECT_FALSE(isOpen(slow.server));
        EXPECT_EQ(freedCount(slow.server), 1);
        // Whatever the old writer still sent went nowhere near the next connection.
        int pending = -1;
        ioctl(next.peer, FIONREAD, &pending);
        EXPECT_EQ(pending, 0);
        EXPECT_TRUE(isOpen(accepted));
        pollfd closed{next.peer, POLLIN, 0};
        EXPECT_EQ(poll(&closed, 1, 0), 0) << "the next connection was closed";
    }
}

TEST_F(Buckets, TheListingShowsEachBucketAndItsQueue)
{
    foregroundTTY = 1;
    testing::internal::CaptureStdout();
    dumpBucketList();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Queue overwrite : LAST RESORT"), std::string::npos) << out;
    EXPECT_NE(out.find("no TCP/STREAM connections are active"), std::string::npos) << out;

    const vasktest::TcpPair pair = connectPair();
    ASSERT_NE(getBucket(pair.server, streamSlotBytes, 0, transportTCP, 0, 2), nullptr);
    ClnTblEntry peer = peerOf(pair.server, transportTCP);
    const unsigned char packet[48] = {};
    ASSERT_EQ(putStreamParams(&peer, packet, sizeof packet, -1), 0);
    testing::internal::CaptureStdout();
    dumpBucketList();
    out = testing::internal::GetCapturedStdout();
    foregroundTTY = 0;
    EXPECT_NE(out.find("socket : " + std::to_string(pair.server)), std::string::npos) << out;
    EXPECT_NE(out.find("queue size : 8 segments"), std::string::npos) << out;
    EXPECT_NE(out.find("queue mark : 0"), std::string::npos) << out;
    EXPECT_NE(out.find("segment 0 : 48 bytes to CLIENT 127.0.0.1 (TCP)"), std::string::npos) << out;
}

} // namespace
