// Reassembly of reply packets out of TCP and STREAM byte streams, fed chunk by chunk; the
// hand-over hook records what it receives.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime_fixture.h"
#include "vask/clnip.h"
#include "vask/errlist.h"
#include "vask/iplib_bucket.h"
#include "vask/syslib_mutex.h"
#include "vask/transport_hooks.h"
#include "vask/ttycmd.h"
#include "wire_peer.h"

namespace {

using Bytes = std::vector<unsigned char>;

struct Delivered {
    int length;  // stream length
    Bytes packet;
};
std::vector<Delivered> delivered;
bool mutexHeldInHook = false;

int recordPacket(int length, unsigned char* data, SckAddr*, int, const char*, int received)
{
    delivered.push_back({length, Bytes(data, data + received)});
    // The bucket mutex must be free while a packet is handed on.
    std::thread probe([] {
        if (WaitForMutex(hTcpBucketMutex, 0) != 0)
            mutexHeldInHook = true;
        else
            ReleaseSystemMutex(hTcpBucketMutex);
    });
    probe.join();
    return received;
}

Bytes reply(int deliveries, int dataBytes, unsigned char fill)
{
    std::vector<wirepeer::Delivery> list(static_cast<std::size_t>(deliveries));
    for (auto& d : list)
        d.data.assign(static_cast<std::size_t>(dataBytes), fill);
    return wirepeer::response("FEC", list);
}

Bytes withLength(Bytes packet, std::uint32_t length)
{
    wirepeer::put32(packet, 4, length);
    return packet;
}

Bytes withLevel(Bytes packet, std::uint32_t level)
{
    wirepeer::put32(packet, 0, level);
    return packet;
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

class Reassembly : public RuntimeDir {
protected:
    static constexpr int sck = 1000;  // buckets are keyed by socket number only; none is opened

    void SetUp() override
    {
        RuntimeDir::SetUp();
        ASSERT_EQ(InitSystemMutexSet(), 0);
        saved = vask::transportHooks;
        vask::transportHooks.processData = recordPacket;
        delivered.clear();
        mutexHeldInHook = false;
        gRunTransportInSeparateThread = 0;
        debugFile = std::tmpfile();
        dbgfp = debugFile;
    }

    void TearDown() override
    {
        freeBucket(sck, 0);
        dbgfp = nullptr;
        std::fclose(debugFile);
        vask::transportHooks = saved;
        RuntimeDir::TearDown();
    }

    // A bucket without threads (server role, transport threads off), client level 7.
    TcpBucket* tcpBucket(int bufferLength = 16384 + 1000)
    {
        TcpBucket* b = getBucket(sck, bufferLength, 16384, transportTCP, 7, 2);
        EXPECT_NE(b, nullptr);
        return b;
    }

    void feedTcp(const Bytes& stream, std::size_t from, std::size_t to)
    {
        Bytes chunk(stream.begin() + static_cast<long>(from), stream.begin() + static_cast<long>(to));
        processTCPDataPacket(sck, chunk.data(), static_cast<int>(chunk.size()), transportTCP, &peer);
    }

    // Copies the chunk into the bucket's collector and hands it over, as the receive thread does.
    void feedStream(TcpBucket* b, const Bytes& stream, std::size_t from, std::size_t to)
    {
        std::memcpy(b->col, stream.data() + from, to - from);
        processTCPDataStream(b, static_cast<int>(to - from));
    }

    std::string debugText() const
    {
        std::fflush(debugFile);
        std::rewind(debugFile);
        std::string text;
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, debugFile) != nullptr)
            text += buffer;
        return text;
    }

    vask::TransportHooks saved{};
    SckAddr peer{};
    std::FILE* debugFile = nullptr;
};

TEST_F(Reassembly, ThreeRepliesSplitAtEveryByteArriveOnceWholeAndInOrder)
{
    const Bytes a = reply(1, 10, 0xA1), b = reply(2, 300, 0xB2), c = reply(1, 0, 0xC3);
    const Bytes stream = concat({a, b, c});
    for (std::size_t split = 0; split <= stream.size(); ++split) {
        SCOPED_TRACE("split at " + std::to_string(split));
        delivered.clear();
        tcpBucket();
        feedTcp(stream, 0, split);
        feedTcp(stream, split, stream.size());
        ASSERT_EQ(delivered.size(), 3u);
        EXPECT_EQ(delivered[0].packet, a);
        EXPECT_EQ(delivered[1].packet, b);
        EXPECT_EQ(delivered[2].packet, c);
        EXPECT_EQ(delivered[0].length, 0);
        freeBucket(sck, 0);
    }
    // One byte at a time: the header is split everywhere too.
    delivered.clear();
    TcpBucket* bucket = tcpBucket();
    for (std::size_t i = 0; i < stream.size(); ++i)
        feedTcp(stream, i, i + 1);
    ASSERT_EQ(delivered.size(), 3u);
    EXPECT_EQ(delivered[1].packet, b);
    EXPECT_EQ(bucket->pktCount, 0);
    EXPECT_FALSE(mutexHeldInHook);
    EXPECT_EQ(bucket->closeFlag, 0);
}

TEST_F(Reassembly, FewerThanAHeaderIsHeldBack)
{
    const Bytes a = reply(1, 4, 1);
    TcpBucket* bucket = tcpBucket();
    feedTcp(a, 0, 31);
    EXPECT_TRUE(delivered.empty());
    EXPECT_EQ(bucket->pktCount, 31);
    feedTcp(a, 31, a.size());
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].packet, a);
}

TEST_F(Reassembly, BadHeadersStopTheChunkDeliverNothingAndFlagTheConnection)
{
    const Bytes good = reply(1, 20, 7);
    struct Case {
        const char* name;
        Bytes packet;
        std::size_t firstChunk;  // bytes fed before the rest
        int code;
        int bufferLength = 16384;
    };
    const Case cases[] = {
        {"length 0", withLength(good, 0), good.size(), 23},
        {"length equal to what a split header collected", withLength(good, 10), 10, 23},
        {"16385 bytes missing", withLength(good, 16385), good.size(), 23},
        {"longer than the receive buffer", withLength(good, 1001), good.size(), 23, 1000},
        {"shorter than its own header", withLength(good, 20), good.size(), 23},
        {"level 6 on a level-7 connection", withLevel(good, 6), good.size(), 94},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        delivered.clear();
        std::fclose(debugFile);
        dbgfp = debugFile = std::tmpfile();
        vaskDebug = 2;
        TcpBucket* bucket = tcpBucket(c.bufferLength);
        feedTcp(c.packet, 0, c.firstChunk);
        feedTcp(c.packet, c.firstChunk, c.packet.size());
        feedTcp(good, 0, good.size());  // nothing more from this connection
        EXPECT_TRUE(delivered.empty());
        EXPECT_EQ(bucket->closeFlag, -1);
        EXPECT_NE(debugText().find(std::string("tcp data packet : ") + cc2str(c.code) + " :"), std::string::npos)
            << debugText();
        vaskDebug = 0;
        freeBucket(sck, 0);
    }
}

class StreamReassembly : public Reassembly {
protected:
    TcpBucket* streamBucket(int bufferLength)
    {
        TcpBucket* b = getBucket(sck, bufferLength, 16384, transportSTREAM, 7, 1);
        EXPECT_NE(b, nullptr);
        return b;
    }
};

TEST_F(StreamReassembly, APacketLongerThanTheBufferGrowsItAndArrivesWhole)
{
    const Bytes small = reply(1, 8, 3);
    const Bytes big = reply(3, 15000, 9);  // about 45 kB: three collector loads
    const Bytes stream = concat({small, big, small});
    TcpBucket* bucket = streamBucket(100);
    for (std::size_t at = 0; at < stream.size();) {
        const std::size_t chunk = std::min<std::size_t>(16384, stream.size() - at);
        feedStream(bucket, stream, at, at + chunk);
        at += chunk;
    }
    ASSERT_EQ(delivered.size(), 3u);
    EXPECT_EQ(delivered[1].packet, big);
    EXPECT_EQ(delivered[1].length, static_cast<int>(big.size()));
    EXPECT_EQ(delivered[2].packet, small);
    EXPECT_EQ(bucket->bufSize, static_cast<int>(big.size()) + 16384);
    EXPECT_EQ(bucket->closeFlag, 0);
}

TEST_F(StreamReassembly, UnusableLengthsAndLevelsFlagTheConnectionAndGrowNothing)
{
    const Bytes good = reply(1, 20, 7);
    const int maximum = gMaxTcpMsgSize;
    gMaxTcpMsgSize = 50000;
    struct Case {
        const char* name;
        Bytes packet;
    };
    const Case cases[] = {
        {"above the largest message", withLength(good, 50001)},
        {"length 0", withLength(good, 0)},
        {"shorter than its own header", withLength(good, 31)},
        {"a negative length as 32 bits", withLength(good, 0x80000000u)},
        {"level 6 on a level-7 connection", withLevel(good, 6)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        delivered.clear();
        TcpBucket* bucket = streamBucket(64);
        feedStream(bucket, c.packet, 0, c.packet.size());
        feedStream(bucket, good, 0, good.size());
        EXPECT_TRUE(delivered.empty());
        EXPECT_EQ(bucket->closeFlag, -1);
        EXPECT_EQ(bucket->bufSize, 64);
        freeBucket(sck, 0);
    }
    gMaxTcpMsgSize = maximum;
}

} // namespace
