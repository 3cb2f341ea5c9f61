// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
#include <gtest/gtest.h>

#include <future>

#include "transport_fixture.h"

namespace {

struct QueueState {
    int head, tail, mark, waitMark;
};

class SendQueue : public TransportFixture {
protected:
    void SetUp() override
    {
        TransportFixture::SetUp();
        pair = connectPair();
        bucket = getBucket(pair.server, streamSlotBytes, 0, transportTCP, 0, 2);
        ASSERT_NE(bucket, nullptr);
        ASSERT_EQ(bucket->qSize, 8);
        ASSERT_TRUE(vasktest::eventually([&] { return bucket->threadState.load() == 2; }));
        peer = peerOf(pair.server, transportTCP);
    }

    void TearDown() override
    {
        SetStreamTransportRetryLimit(0);
        SetStreamQueueOverwriteEager(0);
        TransportFixture::TearDown();
    }

    // A packet of tag + 10 bytes, each the tag.
    int put(unsigned char tag, bool marked)
    {
        const std::vector<unsigned char> packet(tag + 10u, tag);
        return putStreamParams(&peer, packet.data(), static_cast<int>(packet.size()), marked ? -1 : 0);
    }

    void putAll(const std::vector<std::pair<unsigned char, bool>>& puts)
    {
        for (const auto& [tag, marked] : puts)
            ASSERT_EQ(put(tag, marked), 0) << int(tag);
    }

    QueueState state()
    {
        WaitForMutex(hTcpBucketMutex, -1);
        const QueueState s{bucket->qHead, bucket->qTail, bucket->qMark, bucket->qWaitMark};
        ReleaseSystemMutex(hTcpBucketMutex);
        return s;
    }

    // The tag in a slot, or -1 when the slot is free.
    int slotTag(int index)
    {
        WaitForMutex(hTcpBucketMutex, -1);
        const StreamParams& slot = bucket->queue[index];
        const int tag = slot.busy ? (slot.len == slot.data[0] + 10 ? slot.data[0] : -2) : -1;
        ReleaseSystemMutex(hTcpBucketMutex);
        return tag;
    }

    // Wakes the sender while its bucket is there: once the peer has gone, the sender frees the
    // bucket under the buckets' lock, which a kept look-up holds.
    void wakeSender()
    {
        if (TcpBucket* held = findBucket(pair.server, -1); held != nullptr) {
            ReleaseSystemSemaphore(held->semaphore);
            ReleaseSystemMutex(hTcpBucketMutex);
        }
    }

    // Repeats of a line are folded into one with a count after it: a line is known by its
    // beginning.
    static bool hasMessageBeginning(const std::string& text)
    {
        for (const std::string& m : messages())
            if (m.compare(0, text.size(), text) == 0)
                return true;
        return false;
    }

    vasktest::TcpPair pair;
    TcpBucket* bucket = nullptr;
    ClnTblEntry peer{};
};

TEST_F(SendQueue, AFullQueueWithoutMarkRefusesAtOnceWithoutRetries)
{
    for (unsigned char tag = 1; tag <= 8; ++tag)
        ASSERT_EQ(put(tag, false), 0);
    EXPECT_EQ(put(9, false), 77);
    EXPECT_EQ(put(9, true), 77);
    // Refused at once: a put that waits for a slot logs each wait.
    EXPECT_FALSE(hasMessageBeginning("stream data queue full (socket"));
    const QueueState s = state();
    EXPECT_EQ(s.head, 0);
    EXPECT_EQ(s.mark, 0);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(slotTag(i), i + 1);
}

TEST_F(SendQueue, AFullQueueWithAMarkDiscardsTheLatestTransmission)
{
    putAll({{1, true}, {2, false}, {3, false}, {4, false}, {5, true}, {6, false}, {7, false}, {8, false}});
    EXPECT_EQ(state().mark, 5);

    EXPECT_EQ(put(9, false), 92);
    QueueState s = state();
    EXPECT_EQ(s.head, 4);
    EXPECT_NE(s.waitMark, 0);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(slotTag(i), i + 1);
    for (int i = 4; i < 8; ++i)
        EXPECT_EQ(slotTag(i), -1);
    EXPECT_EQ(put(10, false), 92) << "the rest of a discarded transmission is dropped";

    EXPECT_EQ(put(11, true), 0);
    EXPECT_EQ(put(12, false), 0);
    s = state();
    EXPECT_EQ(slotTag(4), 11);
    EXPECT_EQ(slotTag(5), 12);
    EXPECT_EQ(s.mark, 5);
    EXPECT_EQ(s.head, 6);
    EXPECT_EQ(s.waitMark, 0);
}

TEST_F(SendQueue, ATransmissionFillingTheWholeRingIsDiscardedWhole)
{
    putAll({{1, true}, {2, false}, {3, false}, {4, false}, {5, false}, {6, false}, {7, false}, {8, false}});
    EXPECT_EQ(put(9, false), 92);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(slotTag(i), -1) << i;
    EXPECT_EQ(put(10, true), 0);
    EXPECT_EQ(put(11, false), 0);
    EXPECT_EQ(slotTag(0), 10);
    EXPECT_EQ(slotTag(1), 11);
    EXPECT_EQ(slotTag(2), -1) << "a packet of the discarded transmission would follow the new one";
}

TEST_F(SendQueue, EagerOverwriteReplacesOnlyATransmissionMoreThanFiveSlotsBehind)
{
    struct Case {
        int eager;
        unsigned char markSlot;  // where the second transmission starts
        int newSlot;             // where the next marked put lands
        bool replaced;
    };
    for (const Case c : {Case{-1, 5, 5, true}, Case{-1, 4, 6, false}, Case{0, 5, 7, false}}) {
        SCOPED_TRACE(testing::Message() << "eager " << c.eager << " mark slot " << int(c.markSlot));
        SetStreamQueueOverwriteEager(c.eager);
        WaitForMutex(hTcpBucketMutex, -1);
        bucket->qHead = bucket->qTail = bucket->qMark = bucket->qWaitMark = 0;
        resetStreamQueueBusyHeadToTail(bucket, 0);
        ReleaseSystemMutex(hTcpBucketMutex);
        ASSERT_EQ(put(1, true), 0);
        for (unsigned char tag = 2; tag <= c.markSlot; ++tag)
            ASSERT_EQ(put(tag, false), 0);
        ASSERT_EQ(put(50, true), 0);
        ASSERT_EQ(put(51, false), 0);
        ASSERT_EQ(put(60, true), 0);
        EXPECT_EQ(slotTag(c.newSlot), 60);
        EXPECT_EQ(state().mark, c.newSlot + 1);
        EXPECT_EQ(state().head, (c.newSlot + 1) % 8);
        EXPECT_EQ(slotTag(c.markSlot), c.replaced ? 60 : 50);
        EXPECT_EQ(slotTag(c.markSlot + 1), c.replaced ? -1 : 51);
    }
}

TEST_F(SendQueue, PacketsLargerThanASlotOrWithoutBucketAreRefused)
{
    std::vector<unsigned char> packet(streamSlotBytes + 1, 1);
    EXPECT_EQ(putStreamParams(&peer, packet.data(), streamSlotBytes + 1, -1), 22);
    EXPECT_EQ(putStreamParams(&peer, packet.data(), -1, -1), 22);
    EXPECT_EQ(state().head, 0);
    EXPECT_EQ(putStreamParams(&peer, packet.data(), streamSlotBytes, -1), 0);
    ClnTblEntry stranger = peer;
    stranger.socket = pair.peer;
    EXPECT_EQ(putStreamParams(&stranger, packet.data(), 10, -1), 12);
    EXPECT_EQ(freeStreamParams(pair.peer), 12);
    EXPECT_TRUE(hasMessage("could not find bucket for socket " + std::to_string(pair.peer)));
}

TEST_F(SendQueue, APutWaitingOnAFullQueueLetsTheSenderReleaseSlots)
{
    for (unsigned char tag = 1; tag <= 8; ++tag)
        ASSERT_EQ(put(tag, false), 0);
    // Room enough for a slow sender (a loaded machine, ThreadSanitizer): what counts is that the
    // waiting put gets its slot once the sender frees one, not how soon.
    SetStreamTransportRetryLimit(1000);
    auto waitingPut = std::async(std::launch::async, [&] { return put(9, false); });
    // The sender is woken only once the put waits, so the slot the put gets is one the sender
    // freed while the put waited; the peer has room for all nine packets.
    const std::string waitLine = "stream data queue full (socket " + std::to_string(pair.server) + ") -> wait " +
                                 std::to_string(gSystemTick) + " msec";
    ASSERT_TRUE(vasktest::eventually([&] { return hasMessageBeginning(waitLine); }));
    wakeSender();
    EXPECT_EQ(waitingPut.get(), 0);
    wakeSender();
    std::vector<unsigned char> expected;
    for (unsigned char tag = 1; tag <= 9; ++tag)
        expected.insert(expected.end(), tag + 10u, tag);
    EXPECT_EQ(vasktest::readBytes(pair.peer, expected.size()), expected);
}

TEST_F(SendQueue, TheSenderSendsInOrderClearsTheMarkAndEndsWhenThePeerGoes)
{
    putAll({{1, true}, {2, false}, {3, false}});
    EXPECT_EQ(state().mark, 1);
    wakeSender();
    const std::vector<unsigned char> got = vasktest::readBytes(pair.peer, 11 + 12 + 13);
    std::vector<unsigned char> expected;
    for (unsigned char tag = 1; tag <= 3; ++tag)
        expected.insert(expected.end(), tag + 10u, tag);
    EXPECT_EQ(got, expected);
    ASSERT_TRUE(vasktest::eventually([&] { return state().tail == 3; }));
    EXPECT_EQ(state().mark, 0) << "the transmission being sent can no longer be discarded";
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(slotTag(i), -1);

    close(pair.peer);
    const std::string freed = "freeing bucket thread memory for socket " + std::to_string(pair.server);
    for (int i = 0; i < 100 && !hasMessage(freed); ++i) {
        if (put(4, true) == 0)
            wakeSender();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(hasMessage(freed));
    EXPECT_EQ(findBucket(pair.server, 0), nullptr);
    EXPECT_EQ(waitForTransportThreads(3000), 0);
}

} // namespace
