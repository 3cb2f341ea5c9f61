#include <gtest/gtest.h>

#include <algorithm>
#include <netinet/in.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "client/client_recv_early.h"
#include "client_recv_fixture.h"
#include "held_mutex.h"
#include "vask/client_deliver.h"
#include "vask/client_renewal.h"
#include "vask/errlist.h"
#include "vask/iplib.h"
#include "vask/iplib_bucket.h"
#include "vask/srvdbase.h"
#include "vask/swaplib.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mda.h"

namespace {

using Bytes = std::vector<unsigned char>;

std::vector<std::int32_t> counting(int from, int count)
{
    std::vector<std::int32_t> v(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        v[static_cast<std::size_t>(i)] = from + i;
    return v;
}

Bytes bytesOf(const std::vector<std::int32_t>& v)
{
    const auto* p = reinterpret_cast<const unsigned char*>(v.data());
    return Bytes(p, p + v.size() * 4);
}

// Whether another thread can take the transfer mutex now (the mutexes are recursive, so the
// test's own thread could always).
bool xferMutexFree()
{
    int cc = -1;
    std::thread other([&] {
        cc = WaitForMutex(hXferMutex, 0);
        if (cc == 0)
            ReleaseSystemMutex(hXferMutex);
    });
    other.join();
    return cc == 0;
}

std::vector<wirepeer::Delivery> blocksOf(const wirepeer::Delivery& base, const Bytes& payload, std::size_t mtu)
{
    return wirepeer::splitBlocks(base, payload, mtu);
}

TEST_F(Reception, BlocksOutOfOrderAreAssembledAtTheirPlaceAndDeliveredOnce)
{
    ConTblEntry* e = link(1, int32, 30);
    e->heartbeat = 0x3FFF;  // the transfer mutex is taken while a send is pending
    const std::vector<std::int32_t> data = counting(100, 30);
    std::vector<wirepeer::Delivery> blocks = blocksOf(delivery(1, {}, 50), bytesOf(data), 40);
    ASSERT_EQ(blocks.size(), 3u);

    EXPECT_GT(feed(blocks[1]), 0);
    EXPECT_GT(feed(blocks[1]), 0);  // a repeated block
    EXPECT_TRUE(xferMutexFree());
    EXPECT_NE(debugText().find("phantom block"), std::string::npos);
    EXPECT_GT(feed(blocks[0]), 0);
    EXPECT_TRUE(notifications().empty());
    EXPECT_EQ(e->partialCount, 2);
    EXPECT_GT(feed(blocks[2]), 0);

    ASSERT_EQ(notifications().size(), 1u);
    EXPECT_EQ(notifications()[0], std::make_pair(1, 0));
    EXPECT_EQ(values(e, 30), data);
    EXPECT_EQ(e->receivedSize, 30u);
    EXPECT_EQ(e->linkStatus, 0);
    EXPECT_STREQ(e->statusText, "success");
    EXPECT_EQ(e->partialCount, 0);
    EXPECT_EQ(e->counter, 50);
    EXPECT_EQ(e->dtimestamp, start + 10);

    // A single-block delivery repeated with the counter already taken is a phantom too.
    ConTblEntry* one = link(2, int32, 2);
    const wirepeer::Delivery single = delivery(2, bytesOf({7, 8}), 40);
    feed(single);
    feed(single);
    EXPECT_EQ(std::count_if(notifications().begin(), notifications().end(), [](auto n) { return n.first == 2; }), 1);
    EXPECT_EQ(values(one, 2), (std::vector<std::int32_t>{7, 8}));
}

TEST_F(Reception, CountersAboveTheTransferAreOldBlocksAndLowerOnesRestartIt)
{
    ConTblEntry* e = link(1, int32, 30);
    e->heartbeat = 0x3FFF;
    const std::vector<std::int32_t> old = counting(0, 30), fresh = counting(500, 30);
    const auto first = blocksOf(delivery(1, {}, 50), bytesOf(old), 40);
    feed(first[0]);
    ASSERT_EQ(e->partialCount, 1);

    const unsigned before = nPartialTransfers;
    for (int counter : {51, 65, 80}) {
        feed(blocksOf(delivery(1, {}, counter), bytesOf(old), 40)[1]);
        EXPECT_EQ(e->partialCount, 1) << counter;
        EXPECT_EQ(e->counter, 50) << counter;
    }
    EXPECT_EQ(nPartialTransfers.load(), before + 3);
    EXPECT_NE(debugText().find("old data block"), std::string::npos);
    EXPECT_TRUE(xferMutexFree());

    // A lower counter (a newer contract transfer) restarts the assembly with its blocks.
    const auto next = blocksOf(delivery(1, {}, 49), bytesOf(fresh), 40);
    feed(next[2]);
    EXPECT_EQ(e->counter, 49);
    EXPECT_EQ(e->partialCount, 1);
    feed(next[0]);
    feed(next[1]);
    ASSERT_EQ(notifications().size(), 1u);
    EXPECT_EQ(values(e, 30), fresh);
}

TEST_F(Reception, PayloadOneByteOverAnOddSizeIsTakenTwoBytesFailWithTen)
{
    constexpr int byteFormat = 514;
    struct Case {
        std::size_t payload;
        int status;
    } cases[] = {{5, 0}, {6, 0}, {7, 10}};
    int id = 1;
    for (const Case& c : cases) {
        ConTblEntry* e = link(id, byteFormat, 5);
        const Bytes data(c.payload, 0x11);
        feed(delivery(id, data, 40, byteFormat));
        EXPECT_EQ(e->linkStatus, c.status) << c.payload;
        if (c.status == 0) {
            EXPECT_EQ(std::memcmp(e->dataOut, data.data(), 5), 0);
            EXPECT_EQ(static_cast<unsigned char*>(e->dataOut)[5], 0xAA) << "written past the output";
        } else {
            EXPECT_STREQ(e->statusText, "data size mismatch");
            EXPECT_NE(debugText().find("/CTX/SRV/DEV[PROP] data size mismatch: 5 vs 7"), std::string::npos);
        }
        ++id;
    }
}

TEST_F(Reception, OutsideBytesThatDoNotFitAreRejectedCleanly)
{
    ConTblEntry* e = link(1, int32, 4);
    const Bytes status(300, 'x');

    // A status text longer than the status area.
    wirepeer::Delivery longStatus = delivery(1, status);
    longStatus.compCode = 37;
    longStatus.statusSize = 300;
    feed(longStatus);
    EXPECT_EQ(e->linkStatus, 147);
    EXPECT_NE(debugText().find("corrupt status message"), std::string::npos);

    // A second block whose place lies far beyond the assembly buffer.
    wirepeer::Delivery far = delivery(1, bytesOf({1, 2}));
    far.numBlks = 2;
    far.blkNum = 2;
    far.mtu = 60000;
    feed(far);
    EXPECT_EQ(e->partialCount, 0);
    EXPECT_NE(debugText().find("unexpected block"), std::string::npos);

    // A delivery claiming more bytes than the packet has: the walk ends there.
    Bytes packet = wirepeer::response("TESTFEC", {delivery(1, bytesOf({1, 2, 3, 4}))});
    wirepeer::put32(packet, 32, 5000);
    EXPECT_EQ(feed(packet), 0);
    EXPECT_EQ(e->linkStatus, 147);

    // A response header claiming more than arrived, or a header beyond its total.
    Bytes shortened = wirepeer::response("TESTFEC", {delivery(1, bytesOf({1, 2, 3, 4}))});
    shortened.resize(shortened.size() - 8);
    EXPECT_EQ(feed(shortened), 0);
    Bytes inverted = wirepeer::response("TESTFEC", {delivery(1, bytesOf({1, 2, 3, 4}))});
    wirepeer::put32(inverted, 8, 200);
    EXPECT_EQ(feed(inverted), 0);
    EXPECT_EQ(e->linkStatus, 147);

    // Two deliveries, the second cut short: the first is taken, the walk stops at the second.
    Bytes two = wirepeer::response("TESTFEC", {delivery(1, bytesOf({5, 6, 7, 8}), 58), delivery(1, bytesOf({9}), 57)});
    wirepeer::put32(two, 32 + 72, 200);
    EXPECT_EQ(feed(two), 72);
    EXPECT_EQ(values(e, 4), (std::vector<std::int32_t>{5, 6, 7, 8}));
}

TEST_F(Reception, QueueDepthCountsTheBufferedDelivery)
{
    ConTblEntry* e = link(1, int32, 2);
    e->queueDepth = 3;
    for (int i = 0; i < 4; ++i)
        feed(delivery(1, bytesOf({i, i}), 50 - i));
    EXPECT_EQ(values(e, 2), (std::vector<std::int32_t>{0, 0}));
    EXPECT_EQ(e->queueLength, 3);
    ASSERT_NE(e->queueHead, nullptr);
    ASSERT_NE(e->queueHead->next, nullptr);
    EXPECT_EQ(e->queueHead->next->next, nullptr);
    std::int32_t queued[2];
    std::memcpy(queued, e->queueHead->data, 8);
    EXPECT_EQ(queued[0], 1);
    std::memcpy(queued, e->queueHead->next->data, 8);
    EXPECT_EQ(queued[0], 2);
    EXPECT_EQ(e->queueHead->next->tvSec, start + 10);
    EXPECT_NE(debugText().find("queue full"), std::string::npos);
    EXPECT_EQ(e->partialCount, 0);
}

TEST_F(Reception, DefaultOutputAdoptsTheFirstFormatAndKeepsIt)
{
    ConTblEntry* e = link(1, 766, 100);
    feed(delivery(1, bytesOf({3, 4, 5})));
    EXPECT_EQ(e->formatOut, int32);
    EXPECT_EQ(e->sizeOut, 3u);
    EXPECT_EQ(values(e, 3), (std::vector<std::int32_t>{3, 4, 5}));

    // A later delivery in another format is read as the adopted one.
    const Bytes doubles(16, 0);
    feed(delivery(1, doubles, 59, 512));
    EXPECT_EQ(e->formatOut, int32);
    EXPECT_EQ(e->linkStatus, 10);  // 16 bytes are more than 3 INT32
}

TEST_F(Reception, DefaultOutputTooSmallLearnsFormatAndCountOnly)
{
    constexpr int doubleFormat = 512, name64 = 548;
    // One block of a NAME64 into 16 bytes; 1000 doubles in blocks of 1384 bytes (more blocks
    // than a 16-byte output was given room for).
    constexpr int single = 1 | 0x8000;
    ConTblEntry* text = link(1, 766, 16, single);
    feed(delivery(1, Bytes(64, 'A'), 40, name64));
    EXPECT_EQ(text->linkStatus, 0);
    EXPECT_EQ(text->formatOut, name64);
    EXPECT_EQ(text->sizeOut, 1u);
    EXPECT_EQ(text->receivedSize, 0u);
    EXPECT_EQ(Bytes(buffers[0].begin(), buffers[0].end()), Bytes(32, 0xAA)) << "nothing is written";

    ConTblEntry* array = link(2, 766, 16, single);
    const auto blocks = blocksOf(delivery(2, Bytes(8000, 0x3F), 40, doubleFormat), Bytes(8000, 0x3F), 1384);
    ASSERT_GT(blocks.size(), static_cast<std::size_t>(array->numBlocks));
    for (const auto& block : blocks)
        feed(block);
    EXPECT_EQ(array->formatOut, doubleFormat);
    EXPECT_EQ(array->sizeOut, 1000u);
    EXPECT_EQ(array->linkStatus, 0);
    EXPECT_EQ(std::count(notifications().begin(), notifications().end(), std::make_pair(2, 0)), 1);
    EXPECT_EQ(Bytes(buffers[1].begin(), buffers[1].end()), Bytes(32, 0xAA));

    // A subscriber needs the data: a buffer too small for them fails.
    ConTblEntry* subscriber = link(3, 766, 16);
    feed(delivery(3, Bytes(64, 'A'), 40, name64));
    EXPECT_EQ(subscriber->linkStatus, 10);
    EXPECT_EQ(Bytes(buffers[2].begin(), buffers[2].end()), Bytes(32, 0xAA));
}

TEST_F(Reception, StructureRecordsThatReachTheCallerNotAtAllAreNoSuccess)
{
    // A 12-byte structure of three INT32 fields, registered once per process.
    constexpr int structure = 519;
    if (findstruct("RcvXYZ") == nullptr) {
        for (int k = 0; k < 3; ++k)
            ASSERT_EQ(AddFieldToStruct("RcvXYZ", 4 * k, 1, int32, std::string(1, static_cast<char>('x' + k)).c_str()), 0);
        ASSERT_EQ(SealTaggedStruct("RcvXYZ", 12, 1), 0);
    }
    struct Case {
        std::uint32_t outputBytes;  // the caller's buffer as its link was attached
        std::size_t sent;           // bytes of the delivery
        int status;
    };
    const Bytes record = bytesOf({1, 2, 3});
    for (const Case& c : {Case{12, 12, 0}, Case{1, 12, 25}, Case{12, 8, 153}}) {
        SCOPED_TRACE(c.status);
        notifications().clear();
        ConTblEntry* e = link(1, structure, 12);  // one record: 12 packed bytes
        std::memcpy(e->strTagOut, "RcvXYZ", 6);
        e->outputBytes = c.outputBytes;
        feed(delivery(1, Bytes(record.begin(), record.begin() + static_cast<long>(c.sent)), 60, structure));
        EXPECT_EQ(e->linkStatus, c.status);
        ASSERT_EQ(notifications().size(), 1u);
        EXPECT_EQ(notifications()[0], std::make_pair(1, c.status));
        if (c.status == 0) {
            EXPECT_EQ(values(e, 3), (std::vector<std::int32_t>{1, 2, 3}));
            EXPECT_EQ(e->receivedSize, 1u);
        } else {
            EXPECT_STREQ(e->statusText, cc2str(c.status));
            EXPECT_EQ(e->receivedSize, 0u);
        }
    }
}

TEST_F(Reception, RenewalMarksFollowTheCounter)
{
    ConTblEntry* e = link(1, int32, 1, 2);  // DATACHANGE, notified by the client cycle
    const int cutoff = getSubsRenewalCutoff(e);
    ASSERT_EQ(cutoff, 10);
    needToAcknowledge = 0;
    // Below half the cutoff: the send mark on every delivery.
    for (int counter : {4, 3}) {
        e->heartbeat = 62;
        feed(delivery(1, bytesOf({counter}), counter));
        EXPECT_EQ(e->heartbeat, 0x3FFF) << counter;
    }
    EXPECT_EQ(needToAcknowledge.load(), -1);
    // Between half the cutoff and the cutoff: the renewal mark once, until above it again.
    struct Step {
        int counter, heartbeat;
    } steps[] = {{9, 0x7FFF}, {8, 62}, {7, 62}, {30, 62}, {10, 0x7FFF}};
    for (const Step& s : steps) {
        feed(delivery(1, bytesOf({s.counter}), s.counter));
        EXPECT_EQ(e->heartbeat, s.heartbeat) << s.counter;
        e->heartbeat = 62;
    }
    EXPECT_EQ(e->needsNotification, -1);
    EXPECT_TRUE(notifications().empty());
}

TEST_F(Reception, CodesTheCoercionLeftEndAsFailures)
{
    // The walk alone: the coercion hands every packet back.
    auto saved = vask::clientRecvHooks.requestIsCoerced;
    vask::clientRecvHooks.requestIsCoerced = [](const RspHdrSummary*, const unsigned char*, const SckAddr*, int, int) {
        return 0;
    };
    for (int code : {121, 130, 140, 180, 84}) {
        ConTblEntry* e = link(1, int32, 1);
        wirepeer::Delivery d = delivery(1, Bytes(192, 0));
        d.compCode = code;
        d.statusSize = 192;
        std::memcpy(d.data.data(), "sent text", 9);
        feed(d);
        EXPECT_EQ(e->linkStatus, code);
        EXPECT_STREQ(e->statusText, code == 84 ? "sent text" : "redirection error") << code;
        EXPECT_EQ(e->mode & 7, 3);
    }
    // A coercion that consumes the packet leaves the links alone.
    vask::clientRecvHooks.requestIsCoerced = [](const RspHdrSummary* s, const unsigned char*, const SckAddr*, int,
                                                int received) {
        // The coercion is told how many delivery bytes arrived.
        return s->compCode == 146 && received == 56 + 192 ? -1 : 0;
    };
    ConTblEntry* e = link(1, int32, 1);
    wirepeer::Delivery d = delivery(1, Bytes(192, 0));
    d.compCode = 146;
    d.statusSize = 192;
    EXPECT_EQ(feed(d), 0);
    EXPECT_EQ(e->linkStatus, 147);
    vask::clientRecvHooks.requestIsCoerced = saved;
}

TEST_F(Reception, OlderLevelsReachTheirLinks)
{
    // Level 6: a 16-bit size, then the 44-byte delivery header.
    ConTblEntry* e6 = link(1, int32, 2);
    Bytes p6(2 + 44 + 8, 0);
    wirepeer::put16(p6, 0, static_cast<std::uint32_t>(p6.size()));
    wirepeer::put16(p6, 2, 44 + 8);  // msgSize
    wirepeer::put16(p6, 4, 1);       // subId
    wirepeer::put16(p6, 8, 1);       // numBlks
    wirepeer::put16(p6, 10, 1);      // blkNum
    wirepeer::put16(p6, 12, 1384);   // mtu
    wirepeer::put16(p6, 14, 3);      // format
    wirepeer::put16(p6, 16, 20);     // counter
    wirepeer::put16(p6, 18, 6);      // level
    wirepeer::put32(p6, 22, start);
    wirepeer::put32(p6, 30, start + 1);
    wirepeer::put32(p6, 46, 11);
    wirepeer::put32(p6, 50, 12);
    EXPECT_EQ(feed(p6), 52);
    EXPECT_EQ(values(e6, 2), (std::vector<std::int32_t>{11, 12}));
    EXPECT_EQ(e6->dtimestamp, start + 1);

    // Level 5: the 24-byte header; a non-zero code brings 32 bytes of status text.
    ConTblEntry* e5 = link(2, int32, 2);
    Bytes p5(2 + 24 + 32, 0);
    wirepeer::put16(p5, 0, static_cast<std::uint32_t>(p5.size()));
    wirepeer::put16(p5, 2, 24 + 32);
    wirepeer::put16(p5, 4, 2);
    wirepeer::put16(p5, 6, 36);  // code
    wirepeer::put16(p5, 8, 1);
    wirepeer::put16(p5, 10, 1);
    wirepeer::put16(p5, 12, 1384);
    wirepeer::put32(p5, 18, start + 2);
    wirepeer::put32(p5, 22, start);
    std::memcpy(p5.data() + 26, "illegal property", 16);
    EXPECT_EQ(feed(p5), 56);
    EXPECT_EQ(e5->linkStatus, 36);
    EXPECT_STREQ(e5->statusText, "illegal property");
}

TEST_F(Reception, LevelWordsBelowFiveAreRefused)
{
    ConTblEntry* e = link(1, int32, 1);
    const std::vector<std::int32_t> before = values(e, 1);
    for (std::uint32_t level : {0u, 1u, 4u}) {
        SCOPED_TRACE(level);
        Bytes packet = wirepeer::response("TESTFEC", {delivery(1, bytesOf({7}))});
        wirepeer::put32(packet, 0, level);  // otherwise a sound level-7 packet
        EXPECT_EQ(feed(packet), 0);
        EXPECT_EQ(values(e, 1), before);
        EXPECT_EQ(e->linkStatus, 147);
        EXPECT_TRUE(notifications().empty());
        EXPECT_NE(debugText().find("doProcessData <94> :"), std::string::npos);
    }
    // The same packet at its own level is taken.
    EXPECT_EQ(feed(delivery(1, bytesOf({7}))), 60);
    EXPECT_EQ(values(e, 1)[0], 7);
}

TEST_F(Reception, DeliveriesForNoLinkOrAnotherStartAreCounted)
{
    ConTblEntry* e = link(1, int32, 1);
    const int bad = gBadPacketCnts;
    wirepeer::Delivery other = delivery(1, bytesOf({1}));
    other.starttime = static_cast<std::int32_t>(start + 1);
    EXPECT_EQ(feed(wirepeer::response("TESTFEC", {delivery(1, bytesOf({2}), 30), other, delivery(7, bytesOf({3}))})),
              3 * 60);
    EXPECT_EQ(gBadPacketCnts, bad + 2);
    EXPECT_EQ(values(e, 1)[0], 2);
    EXPECT_EQ(feed(wirepeer::response("TESTFEC", {delivery(9, bytesOf({1}))})), 0);  // first link unknown

    e->mode = 0;  // canceled
    e->counter = 10;
    e->heartbeat = 0;
    feed(delivery(1, bytesOf({5}), 20));
    EXPECT_EQ(e->heartbeat, 0x3FFF);  // the server is told again
    EXPECT_EQ(values(e, 1)[0], 2);
}

// A DEFAULT output is plain bytes: a format whose record points to its body (IMAGE, GSPECTRUM)
// would have the body copied to whatever address those bytes hold: such a delivery is refused
// with code 2, the buffer untouched.
TEST_F(Reception, DefaultOutputRefusesFormatsWhoseBodyLiesApart)
{
    constexpr int image = 567, gspectrum = 579;
    int id = 1;
    for (const int format : {image, gspectrum}) {
        ConTblEntry* e = link(id, 766, 400);
        // Bytes that read as a body of 64 elements at memory of the test's own.
        Bytes elsewhere(256, 0x55);
        void* target = elsewhere.data();
        const unsigned int room = 64;
        auto* out = static_cast<unsigned char*>(e->dataOut);
        std::memcpy(GetFormatBodyBufferSizeAddr(out, format), &room, sizeof room);
        std::memcpy(GetFormatBodyPtrAddr(out, format), &target, sizeof target);
        feed(delivery(id, Bytes(static_cast<std::size_t>(GetFormatHeaderSize(format)) + 16, 0x77), 40, format));
        EXPECT_EQ(elsewhere, Bytes(256, 0x55)) << format;
        EXPECT_EQ(e->formatOut, 766) << format;
        EXPECT_EQ(e->sizeOut, 400u) << format;
        EXPECT_EQ(e->receivedSize, 0u) << format;
        ++id;
    }
    // Refused at once with the code, not left to time out.
    EXPECT_EQ(notifications(), (std::vector<std::pair<int, int>>{{1, 2}, {2, 2}}));

    // A format without a body elsewhere is still adopted.
    ConTblEntry* plain = link(3, 766, 400);
    feed(delivery(3, bytesOf({9, 8})));
    EXPECT_EQ(plain->formatOut, int32);
    EXPECT_EQ(values(plain, 2), (std::vector<std::int32_t>{9, 8}));
}

// The body size and pointer of a caller's record are the caller's: a delivery into a record
// without a body writes its header only, so a pointer carried by the peer's bytes is never
// followed by the next delivery.
TEST_F(Reception, ARecordWithoutABodyNeverTakesItsPointerFromThePeer)
{
    constexpr int image = 567;
    const auto header = static_cast<std::size_t>(GetFormatHeaderSize(image));
    const auto element = static_cast<std::size_t>(std::max(GetFormatSize(image), 1));
    ConTblEntry* e = link(1, image, 32);
    unsigned char* record = static_cast<unsigned char*>(e->dataOut);
    void* none = nullptr;
    const unsigned noRoom = 0;
    std::memcpy(GetFormatBodyPtrAddr(record, image), &none, sizeof none);
    std::memcpy(GetFormatBodyBufferSizeAddr(record, image), &noRoom, sizeof noRoom);
    Bytes elsewhere(64, 0x55);
    Bytes hostile(header + 32 * element, 0x77);
    void* target = elsewhere.data();
    const unsigned room = 64;
    std::memcpy(GetFormatBodyBufferSizeAddr(hostile.data(), image), &room, sizeof room);
    std::memcpy(GetFormatBodyPtrAddr(hostile.data(), image), &target, sizeof target);
    for (int counter : {60, 59}) {
        feed(delivery(1, hostile, counter, image));
        EXPECT_EQ(e->linkStatus, 0) << counter;
        EXPECT_EQ(GetFormatBodyPtr(record, image), nullptr) << counter;
        EXPECT_EQ(GetFormatBodyBufferSize(record, image), 0u) << counter;
    }
    EXPECT_EQ(elsewhere, Bytes(64, 0x55));
    EXPECT_EQ(Bytes(record, record + header), Bytes(header, 0x77));
    EXPECT_EQ(e->receivedSize, 0u);
}

// A DEFAULT output taking a multi-dimensional array gets a data block from the library: every
// later delivery fits in it, and a buffer without room for its pointer refuses the array.
TEST_F(Reception, DefaultOutputTakingAnArrayKeepsEveryDeliveryInItsBlock)
{
    constexpr int mda = 575;
    ASSERT_EQ(initControlStructs(), 0);
    const auto array = [](std::size_t values) {
        Bytes b(376 + values * 4, 0);
        b[80] = 1;  // one dimension
        wirepeer::put32(b, 84, static_cast<std::uint32_t>(int32));
        for (std::size_t i = 0; i < values; ++i)
            wirepeer::put32(b, 376 + i * 4, static_cast<std::uint32_t>(i + 1));
        return b;
    };
    ConTblEntry* e = link(1, 766, 600);
    // The first delivery brings 2 of the 50 values it announces; the next brings all 50.
    wirepeer::Delivery first = delivery(1, array(2), 50, mda);
    first.dataSize = 50;
    feed(first);
    ASSERT_EQ(e->formatOut, mda);
    ASSERT_EQ(e->linkStatus, 0);
    wirepeer::Delivery all = delivery(1, array(50), 49, mda);
    all.dataSize = 50;
    feed(all);
    EXPECT_EQ(e->linkStatus, 0);
    EXPECT_EQ(e->receivedSize, 50u);
    const auto* object = static_cast<const MDAObject*>(e->dataOut);
    std::vector<std::uint32_t> block(50);
    std::memcpy(block.data(), object->data, 200);
    EXPECT_EQ(block[0], 1u);
    EXPECT_EQ(block[49], 50u);
    std::free(object->data);  // the caller's, as the block of an MDA record is

    ConTblEntry* small = link(2, 766, static_cast<std::uint32_t>(sizeof(MDAObject)) - 4);
    feed(delivery(2, array(1), 50, mda));
    EXPECT_EQ(small->formatOut, 766);
    EXPECT_EQ(small->linkStatus, 2);
}

// The texts of a KEYVALUE delivery point into the link's copy of it: a delivery arriving before
// the first one's callback must leave that copy to the texts in the caller's buffer.
TEST_F(Reception, DeliveriesWaitingForTheCallbackKeepTheTextsInTheBuffer)
{
    constexpr int keyvalue = 572;
    ConTblEntry* e = link(1, keyvalue, 256);
    std::snprintf(e->strTagOut, sizeof e->strTagOut, "2");
    e->queueDepth = 3;
    const std::string first("a=1\0b=2\0", 8), second("c=3\0d=4\0", 8);
    feed(delivery(1, Bytes(first.begin(), first.end()), 50, keyvalue));
    feed(delivery(1, Bytes(second.begin(), second.end()), 49, keyvalue));
    char* texts[2];
    std::memcpy(texts, e->dataOut, sizeof texts);
    EXPECT_EQ(e->receivedSize, 2u);
    const auto* copy = static_cast<const char*>(e->adjustableBuffer);
    ASSERT_NE(copy, nullptr);
    for (const char* t : texts) {
        ASSERT_GE(t, copy) << "a text outside the library's copy";
        ASSERT_LT(t, copy + first.size()) << "a text outside the library's copy";
    }
    EXPECT_STREQ(texts[0], "a=1");
    EXPECT_STREQ(texts[1], "b=2");
}

TEST_F(Reception, ReceivedSizeCountsOnlyWhatTheBufferTook)
{
    // Three blocks of 48 bytes (36 values) for 30 values.
    ConTblEntry* e = link(1, int32, 30);
    for (const auto& block : blocksOf(delivery(1, {}, 50), bytesOf(counting(1, 36)), 48))
        feed(block);
    ASSERT_EQ(notifications().size(), 1u);
    EXPECT_EQ(values(e, 30), counting(1, 30));
    EXPECT_EQ(e->receivedSize, 30u);
    EXPECT_EQ(buffers[0][120], 0xAA);
}

TEST_F(Reception, AnnouncedSizesStopAtTheCeiling)
{
    constexpr int stringFormat = 569;
    // The largest data of the system, 32 MiB and a header, in blocks of a TCP packet.
    ConTblEntry* e = link(1, stringFormat, 512);
    const int blocks = (32 << 20) / 16384 + 1;
    EXPECT_EQ(assertBufferCapacity(e, blocks, 16384, -1), 0);
    EXPECT_EQ(e->sizeOut, static_cast<std::uint32_t>(blocks) * 16384u + 192u);
    EXPECT_EQ(assertBufferCapacity(e, 2, static_cast<int>(maxAnnouncedTransfer / 2), -1), 25);
    EXPECT_EQ(e->sizeOut, static_cast<std::uint32_t>(blocks) * 16384u + 192u);

    // One small block announcing five of 16 MiB: refused, nothing grows.
    ConTblEntry* s = link(2, stringFormat, 512);
    std::snprintf(s->strTagOut, sizeof s->strTagOut, "4");
    const std::string text("one\0", 4);
    wirepeer::Delivery d = delivery(2, Bytes(text.begin(), text.end()), 50, stringFormat);
    d.numBlks = 5;
    d.mtu = 16 << 20;
    feed(d);
    EXPECT_EQ(s->sizeOut, 512u);
    EXPECT_LT(s->blockBufferBytes, 4096u);
    EXPECT_EQ(s->partialCount, 0);
    EXPECT_NE(debugText().find("no data buffer capacity"), std::string::npos);
}

// A block whose size or count disagrees with the first of its transfer, or that lies past the
// count, drops the transfer: nothing is delivered with holes where blocks never came.
TEST_F(Reception, BlocksThatDisagreeWithTheirTransferDropIt)
{
    constexpr int stringFormat = 569;
    struct Block {
        int blkNum, numBlks, mtu;
        std::size_t from, to;  // bytes of the payload
    };
    struct Case {
        const char* name;
        int format;
        std::vector<Block> blocks;
    } cases[] = {
        {"a larger block size", int32, {{1, 3, 40, 0, 40}, {2, 3, 40, 40, 80}, {3, 3, 48, 96, 120}}},
        {"a block past the count", int32, {{1, 2, 40, 0, 40}, {3, 2, 40, 80, 120}}},
        {"a smaller count", int32, {{1, 3, 40, 0, 40}, {2, 2, 40, 40, 80}}},
        {"a variable size grown by a later block", stringFormat,
         {{1, 3, 40, 0, 40}, {2, 3, 40, 40, 80}, {3, 3, 1000, 80, 120}}},
    };
    const Bytes payload = [] {
        Bytes b(120, 'x');
        for (std::size_t i = 7; i < b.size(); i += 8)
            b[i] = '\0';
        return b;
    }();
    int id = 1;
    for (const Case& c : cases) {
        ConTblEntry* e = link(id, c.format, c.format == int32 ? 30 : 512);
        std::snprintf(e->strTagOut, sizeof e->strTagOut, "%s", c.format == int32 ? "" : "15");
        for (const Block& b : c.blocks) {
            wirepeer::Delivery d = delivery(id, Bytes(payload.begin() + static_cast<long>(b.from),
                                                      payload.begin() + static_cast<long>(b.to)),
                                            50, c.format);
            d.blkNum = b.blkNum;
            d.numBlks = b.numBlks;
            d.mtu = b.mtu;
            feed(d);
        }
        EXPECT_EQ(std::count_if(notifications().begin(), notifications().end(), [id](auto n) { return n.first == id; }),
                  0)
            << c.name;
        EXPECT_EQ(e->partialCount, 0) << c.name;
        EXPECT_EQ(e->linkStatus, 147) << c.name;

        // The next transfer that agrees with itself is delivered whole.
        for (const auto& block : blocksOf(delivery(id, {}, 49, c.format), payload, 40))
            feed(block);
        EXPECT_EQ(std::count_if(notifications().begin(), notifications().end(), [id](auto n) { return n.first == id; }),
                  1)
            << c.name;
        EXPECT_EQ(e->linkStatus, 0) << c.name;
        ++id;
    }
    EXPECT_NE(debugText().find("unexpected block"), std::string::npos);
}

// A NETWORK subscription waits for the id under which the server sends its data to the group,
// and so keeps the group's deliveries no link claims yet, unless it depends on another link
// (which asks for it), the one in the first slot included.
TEST_F(Reception, OnlyAnIndependentNetworkSubscriptionAwaitsItsId)
{
    constexpr int dataChange = 2, single = 1, network = 0x200;
    struct Case {
        const char* name;
        int mode;
        std::int32_t parentLink;
        std::int16_t serverSubId;
        bool awaits;
    };
    const Case cases[] = {
        {"independent", dataChange | network, 0, 0, true},
        {"its id known", dataChange | network, 0, 7, false},
        {"a single call", single | network, 0, 0, false},
        {"not over the group", dataChange, 0, 0, false},
        {"dependent of the first slot", dataChange | network, parentInFirstSlot, 0, false},
        {"dependent of slot 1", dataChange | network, parentLinkFor(1), 0, false},
    };
    int id = 2;
    for (const Case& c : cases) {
        ConTblEntry* e = link(id++, int32, 1, c.mode);
        e->parentLink = c.parentLink;
        e->serverSubId = c.serverSubId;
        EXPECT_EQ(vask::recv::linkAwaitsSubscriptionId(0), c.awaits) << c.name;
        EXPECT_EQ(vask::recv::linkAwaitsSubscriptionId(-1), c.awaits) << c.name << ", any front end";
        EXPECT_FALSE(vask::recv::linkAwaitsSubscriptionId(1)) << c.name << ", another front end";
        e->mode = 0;  // cancelled: it waits for nothing
    }
}

// The group's deliveries kept for links that await their ids or the address tables, and the
// answers held while the tables were busy: every link has a place for the latest of its own
// (it replaces the older from the same sender, for the same subscription and block, or the
// same link), and a peer's flood grows neither store beyond what the links bound (the
// deliveries' in bytes: the links' own sizes and a small spare); what goes for want of room is
// logged.
TEST_F(Reception, KeptDeliveriesAndHeldAnswersHaveAPlaceForEachLinkAndNoMore)
{
    constexpr int dataChange = 2, network = 0x200, subscriptionId = 119;
    constexpr int links = 24, flood = 2000;
    for (int id = 0; id < links; ++id)
        link(id, int32, 1, dataChange | network)->numBlocks = 1;  // each awaits its id
    SckAddr from{};
    auto& v4 = reinterpret_cast<sockaddr_in&>(from);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(9001);
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto keep = [&](int subId, unsigned char mark, int fecIdx = 0) {
        vask::recv::EarlyBroadcast what;
        what.fecIdx = fecIdx;
        what.subId = static_cast<std::int16_t>(subId);
        what.from = from;
        what.transport = 8;
        what.size = 4;
        const unsigned char bytes[4] = {mark, mark, mark, mark};
        vask::recv::keepEarlyBroadcast(what, bytes);
    };
    // The marks of the deliveries of these subscriptions that are kept, each taken out.
    const auto takeAll = [](int subIds) {
        std::vector<int> marks;
        vask::recv::EarlyBroadcast out;
        for (int subId = 1; subId <= subIds; ++subId)
            while (vask::recv::takeEarlyBroadcast(0, static_cast<std::int16_t>(subId), &out)) {
                marks.push_back(out.bytes[0]);
                std::free(out.bytes);
            }
        return marks;
    };
    const auto hold = [&](int linkId, unsigned char mark) {
        RspHdrSummary summary{};
        summary.linkId = static_cast<std::int16_t>(linkId);
        summary.compCode = subscriptionId;
        const unsigned char bytes[4] = {mark, mark, mark, mark};
        vask::recv::holdAnswer(summary, bytes, sizeof bytes, from, 8);
    };
    const auto takeHeld = [] {
        std::vector<std::pair<int, int>> answers;  // link, mark
        vask::recv::HeldAnswer out;
        while (vask::recv::takeHeldAnswer(&out)) {
            answers.emplace_back(out.summary.linkId, out.bytes[0]);
            std::free(out.bytes);
        }
        return answers;
    };

    for (const unsigned char mark : {1, 2})
        for (int subId = 1; subId <= links; ++subId)
            keep(subId, mark);
    EXPECT_EQ(takeAll(links), std::vector<int>(links, 2));
    for (const unsigned char mark : {1, 2})
        for (int id = 0; id < links; ++id)
            hold(id, mark);
    std::vector<std::pair<int, int>> latest;
    for (int id = 0; id < links; ++id)
        latest.emplace_back(id, 2);
    EXPECT_EQ(takeHeld(), latest);

    ClearMsgTable();
    std::int64_t most = 0;
    for (int subId = 1; subId <= flood; ++subId) {
        keep(subId, 3);
        most = std::max(most, vask::recv::keptEarlyBroadcasts().bytes);
    }
    EXPECT_LE(most, links * 1024 + 512 * 1024);
    const std::size_t keptOfFlood = takeAll(flood).size();
    EXPECT_GE(keptOfFlood, static_cast<std::size_t>(links));
    EXPECT_LT(keptOfFlood, static_cast<std::size_t>(flood));
    for (int id = 0; id < flood; ++id)
        hold(id, 3);
    const std::size_t heldOfFlood = takeHeld().size();
    EXPECT_GE(heldOfFlood, static_cast<std::size_t>(links));
    EXPECT_LT(heldOfFlood, static_cast<std::size_t>(2 * links));
    char messages[8192] = {};
    ASSERT_EQ(GetMessageList(messages, sizeof messages), 0);
    EXPECT_NE(std::string(messages).find("deliveries kept for links"), std::string::npos) << messages;
    EXPECT_NE(std::string(messages).find("answers held for the address tables"), std::string::npos) << messages;

    // Once every link knows its id, a delivery from a sender not placed yet is kept only for
    // a link that knows the id it carries.
    for (int id = 0; id < links; ++id)
        conTblEntry(id)->serverSubId = static_cast<std::int16_t>(100 + id);
    keep(999, 4, -1);
    EXPECT_FALSE(vask::recv::waitingForTables());
    keep(100, 4, -1);
    EXPECT_TRUE(vask::recv::waitingForTables());
    vask::recv::dropEarlyBroadcasts();
    EXPECT_FALSE(vask::recv::waitingForTables());
}


// Deliveries of the group from the front end, fed to the reception as they come, while NETWORK
// links of it await their ids. The front end stands at 127.0.0.1 with its datagram port.
class GroupReception : public Reception {
protected:
    static constexpr int dataChange = 2, network = 0x200, synchronous = 0x8000;
    static constexpr std::int32_t groupStart = 255;  // the start time of the group's deliveries

    void SetUp() override
    {
        Reception::SetUp();
        const unsigned char loopback[4] = {127, 0, 0, 1};
        std::memcpy(fec.inAddr, loopback, sizeof loopback);
        fec.portOffset = 0;
        ip4adr(&frontEnd, loopback, gtUDPPort);
    }

    void TearDown() override
    {
        vask::recv::dropEarlyBroadcasts();
        Reception::TearDown();
    }

    // A DATACHANGE link over the group of count INT32 that awaits its id.
    ConTblEntry* awaitingLink(int id, std::uint32_t count)
    {
        ConTblEntry* e = link(id, int32, count, dataChange | network | synchronous);
        e->transport = transportUDP;
        return e;
    }

    // One delivery of the group as the front end sends it, under the server's subscription id.
    static wirepeer::Delivery groupDelivery(int serverSubId, std::size_t payload, int blkNum = 1, int numBlks = 1,
                                            std::int32_t mtu = 1384)
    {
        wirepeer::Delivery d = delivery(serverSubId, Bytes(payload, 0x5A), 600);
        d.starttime = groupStart;
        d.blkNum = blkNum;
        d.numBlks = numBlks;
        d.mtu = mtu;
        return d;
    }

    int fromFrontEnd(const wirepeer::Delivery& d)
    {
        Bytes packet = wirepeer::response("TESTFEC", {d});
        packet.shrink_to_fit();
        return doProcessData(0, packet.data(), &frontEnd, transportUDP, "MCAST", static_cast<int>(packet.size()));
    }

    SckAddr frontEnd{};
};

// A front end (or anyone sending with its address) floods the group with deliveries of other
// subscriptions and blocks, each a datagram of 60,000 bytes, while a link of 1 MB awaits its
// id: the store keeps no more than about the link's own size (its blocks' headers and a small
// spare for other processes' subscriptions on the group beside), and the link's own transfer,
// coming after the flood, is still kept whole and taken in once its id is known.
TEST_F(GroupReception, AFloodIsKeptWithinTheAwaitingLinksOwnSizeAndTheLinksTransferStillReachesIt)
{
    constexpr std::uint32_t count = 262144;
    constexpr std::int64_t linkBytes = count * 4;
    constexpr int flood = 500, ownId = 0x777;
    constexpr std::size_t datagram = 60000, headers = 32 + 56;
    ConTblEntry* e = awaitingLink(1, count);
    const std::int64_t bound = linkBytes + linkBytes / 2 + 512 * 1024;

    std::int64_t most = 0;
    for (int i = 0; i < flood; ++i) {
        // Each of another subscription, in one of 17 blocks of its size: blocks a link of
        // 1 MB could take.
        fromFrontEnd(groupDelivery(1000 + i, datagram - headers, 1 + i % 17, 17, datagram - headers));
        most = std::max(most, vask::recv::keptEarlyBroadcasts().bytes);
    }
    EXPECT_GT(vask::recv::keptEarlyBroadcasts().deliveries, 0);
    EXPECT_LE(most, bound) << "bytes kept for a link of " << linkBytes;

    const std::vector<std::int32_t> data = counting(7, count);
    const auto blocks = blocksOf(groupDelivery(ownId, 0), bytesOf(data), 1384);
    ASSERT_GT(blocks.size(), 700u);
    for (const wirepeer::Delivery& block : blocks) {
        fromFrontEnd(block);
        most = std::max(most, vask::recv::keptEarlyBroadcasts().bytes);
    }
    EXPECT_LE(most, bound);
    EXPECT_TRUE(notifications().empty());

    e->serverSubId = ownId;
    takeEarlyBroadcasts(0, ownId);
    ASSERT_EQ(notifications().size(), 1u);
    EXPECT_EQ(notifications()[0], std::make_pair(1, 0));
    EXPECT_TRUE(values(e, count) == data);
}

// Another sender on the group floods it, past the room, with blocks a large link of this
// process could take, while a small link awaits its id and its front end's first delivery is
// kept (as it came, or after it met busy address tables): the flooder pushes out its own, and
// the link still takes its first value once its id is known. The flood comes from another
// front end a link awaits an id from, or from anyone while the tables are busy.
TEST_F(GroupReception, AnotherSendersFloodLeavesALinksKeptFirstDelivery)
{
    constexpr std::uint32_t large = 262144;
    constexpr int flood = 100, ownId = 0x321;
    constexpr std::int64_t datagram = 60000, payload = datagram - (32 + 56);
    struct Case {
        const char* name;
        bool ownMetBusyTables;
        int floodFec;  // -1: the flood met busy tables
    };
    const Case cases[] = {
        {"another front end", false, 1},
        {"anyone while the tables are busy", false, -1},
        {"anyone while the tables are busy, the first delivery too", true, -1},
    };
    int id = 1;
    for (const Case& c : cases) {
        notifications().clear();
        const int own = id++;
        ConTblEntry* e = awaitingLink(own, 30);
        ConTblEntry* other = awaitingLink(id++, large);
        other->fecIdx = 1;  // the other front end's, which may claim the flood
        if (c.ownMetBusyTables) {
            const HeldMutex busy(hSrvTblMutex);
            fromFrontEnd(groupDelivery(ownId, 120));
        } else {
            fromFrontEnd(groupDelivery(ownId, 120));
        }
        ASSERT_EQ(vask::recv::keptEarlyBroadcasts().deliveries, 1) << c.name;

        SckAddr flooder{};
        const unsigned char flooderAddress[4] = {127, 0, 0, 2};
        ip4adr(&flooder, flooderAddress, gtUDPPort);
        const Bytes junk(datagram, 0x11);
        const std::int64_t bound = large * 4 + large * 4 / 2 + 512 * 1024;
        std::int64_t most = 0;
        for (int i = 0; i < flood; ++i) {
            vask::recv::EarlyBroadcast what;
            what.fecIdx = c.floodFec;
            what.subId = static_cast<std::int16_t>(1000 + i);
            what.block = 1 + i % 17;
            what.blocks = 17;
            what.blockSize = payload;
            what.payload = payload;
            what.from = flooder;
            what.transport = transportUDP;
            what.size = datagram;
            vask::recv::keepEarlyBroadcast(what, junk.data());
            most = std::max(most, vask::recv::keptEarlyBroadcasts().bytes);
        }
        EXPECT_LT(vask::recv::keptEarlyBroadcasts().deliveries, flood) << c.name << ": the flood fitted the room";
        EXPECT_LE(most, bound) << c.name;

        e->serverSubId = ownId;
        takeEarlyBroadcasts(0, ownId);
        EXPECT_EQ(notifications(), (std::vector<std::pair<int, int>>{{own, 0}})) << c.name;
        EXPECT_EQ(values(e, 30), std::vector<std::int32_t>(30, 0x5A5A5A5A)) << c.name;
        vask::recv::dropEarlyBroadcasts();
        e->mode = other->mode = 0;  // cancelled: they await nothing
    }
}

// The link learns its id while another thread holds the address tables (a look-up of a server
// of this process): its kept first delivery, whose front end the store knows, is taken in at
// once and not lost to a second look-up of its sender.
TEST_F(GroupReception, AKeptDeliveryIsTakenInThoughTheTablesAreBusyWhenItsLinkLearnsItsId)
{
    constexpr int ownId = 0x123;
    ConTblEntry* e = awaitingLink(1, 30);
    fromFrontEnd(groupDelivery(ownId, 120));
    ASSERT_EQ(vask::recv::keptEarlyBroadcasts().deliveries, 1);
    {
        const HeldMutex busy(hSrvTblMutex);
        ASSERT_TRUE(busy.isHeld());
        e->serverSubId = ownId;
        takeEarlyBroadcasts(0, ownId);
    }
    EXPECT_EQ(notifications(), (std::vector<std::pair<int, int>>{{1, 0}}));
    EXPECT_EQ(values(e, 30), std::vector<std::int32_t>(30, 0x5A5A5A5A));
}

// A delivery is kept only when it fits a block of a link that may claim it: no larger than
// the link's buffer, its block within its transfer, a transfer of no more blocks than the
// link takes, and the block's place within the link's buffer.
TEST_F(GroupReception, OnlyDeliveriesThatFitABlockOfAnAwaitingLinkAreKept)
{
    // 30 INT32: 120 bytes of data, and the block map of one 1384-byte block (three entries).
    ConTblEntry* e = awaitingLink(1, 30);
    ASSERT_EQ(e->numBlocks, 3u);
    struct Case {
        const char* name;
        std::size_t payload;
        int blkNum, numBlks;
        std::int32_t mtu;
        bool kept;
    };
    const Case cases[] = {
        {"the link's whole data in one block", 120, 1, 1, 1384, true},
        {"a later block within the link's buffer", 100, 3, 3, 100, true},
        {"one block larger than the link's buffer", 4000, 1, 1, 4000, false},
        {"a block past its transfer's count", 40, 3, 2, 40, false},
        {"a transfer of more blocks than the link takes", 40, 1, 4, 40, false},
        {"a block that lies past the link's buffer", 200, 2, 3, 200, false},
        {"a block larger than its block size", 100, 1, 2, 40, false},
        {"a block of no block size", 40, 3, 3, 0, false},
    };
    int subId = 100;
    for (const Case& c : cases) {
        fromFrontEnd(groupDelivery(subId++, c.payload, c.blkNum, c.numBlks, c.mtu));
        EXPECT_EQ(vask::recv::keptEarlyBroadcasts().deliveries, c.kept ? 1 : 0) << c.name;
        vask::recv::dropEarlyBroadcasts();
    }
    EXPECT_TRUE(notifications().empty());
}

// A delivery is kept while the wait for its first data of some link that awaited its id when
// it came goes on. Two links whose front end never answers time out in turn and ask again:
// each time-out lets go what neither link's present wait could claim, so the two do not keep
// each other's store for ever.
TEST_F(GroupReception, KeptDeliveriesGoOnceEveryWaitTheyCameInHasEnded)
{
    awaitingLink(1, 30);
    awaitingLink(2, 30);
    const auto keep = [&](int from, int n) {
        for (int subId = from; subId < from + n; ++subId)
            fromFrontEnd(groupDelivery(subId, 120));
    };
    const auto kept = [] { return vask::recv::keptEarlyBroadcasts().deliveries; };

    keep(100, 5);
    vask::recv::endIdWait(1);  // the first link times out: the second may claim them
    EXPECT_EQ(kept(), 5);
    keep(200, 3);
    EXPECT_EQ(kept(), 8);
    vask::recv::endIdWait(2);  // the first five came in no wait that goes on
    EXPECT_EQ(kept(), 3);
    keep(300, 2);
    vask::recv::endIdWait(1);  // the three came in the first link's ended wait and the second's last
    EXPECT_EQ(kept(), 2);
    vask::recv::endIdWait(2);
    EXPECT_EQ(kept(), 0);

    // Both still await their ids: what comes now is kept for them.
    keep(400, 1);
    EXPECT_EQ(kept(), 1);
}

// A peer on the group (or any sender while the tables are busy) may fill the store up to its
// room: for a link of a large array that is tens of thousands of small deliveries. Each further one,
// and each one taken out, costs no walk of everything kept per delivery (nor of the link
// table for each kept one): the reception does it under the link-callback mutex, beside every
// callback and synchronous call of the process.
TEST_F(Reception, AFullStoreOfDeliveriesCostsLittlePerDelivery)
{
    constexpr int dataChange = 2, network = 0x200, otherLinks = 200, blocks = 1000, subIds = 20;
    for (int id = 0; id < otherLinks; ++id)
        link(id, int32, 1, dataChange);  // links that take no broadcasts
    // 16 MB, awaiting its id, in blocks of 4 bytes.
    link(otherLinks, int32, 1u << 22, dataChange | network)->numBlocks = blocks;
    SckAddr from{};
    auto& v4 = reinterpret_cast<sockaddr_in&>(from);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(9001);
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto keep = [&](int subId, int block, int fecIdx) {
        vask::recv::EarlyBroadcast what;
        what.fecIdx = fecIdx;
        what.subId = static_cast<std::int16_t>(subId);
        what.block = block;
        what.blocks = blocks;
        what.blockSize = 4;
        what.payload = 4;
        what.from = from;
        what.transport = 8;
        what.size = 4;
        const unsigned char bytes[4] = {1, 2, 3, 4};
        vask::recv::keepEarlyBroadcast(what, bytes);
    };
    // Tens of thousands, from a placed sender and from one not placed yet; ten seconds are far
    // more than a linear pass needs in any build (the walks per delivery took minutes).
    const auto start = std::chrono::steady_clock::now();
    const auto late = [&] { return std::chrono::steady_clock::now() - start > std::chrono::seconds(10); };
    int kept = 0;
    for (int subId = 1; subId <= subIds && !late(); ++subId)
        for (int block = 1; block <= blocks && !late(); ++block, ++kept)
            keep(subId, block, subId % 2 == 0 ? 0 : -1);
    EXPECT_EQ(kept, subIds * blocks) << "deliveries kept within ten seconds";
    EXPECT_GT(vask::recv::keptEarlyBroadcasts().deliveries, 10000);
    int taken = 0;
    vask::recv::EarlyBroadcast out;
    for (int subId = 1; subId <= subIds && !late(); ++subId)
        while (!late() && vask::recv::takeEarlyBroadcast(0, static_cast<std::int16_t>(subId), &out)) {
            std::free(out.bytes);
            ++taken;
        }
    EXPECT_GT(taken, 0);
    EXPECT_FALSE(late()) << taken << " deliveries taken out";
    vask::recv::dropEarlyBroadcasts();
}

} // namespace
