/*
 * Keeps a ring of outgoing packets for each socket's bucket, guarded by the bucket mutex.
 * putStreamParams copies a packet into the slot at qHead, and the send thread takes ready slots
 * from qTail and releases each after sending it. A marked packet begins a transmission; when the
 * ring is full, the latest one that has not begun to be sent can be discarded to make room. The
 * rest are helpers for freeing buckets, sizing stream buffers and waiting for transport threads to
 * end.
 */
#include <climits>
#include <cstdlib>
#include <cstring>

#include "transport/iplib_bucket_internal.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_tasks.h"
#include "vask/syslib_time.h"
#include "vask/ttycmd.h"
#include "wire_bytes.h"

int gSdtBusyCeiling = 0;
int streamQueueOverwriteEager = 0;
std::atomic<int> gTransportThreads{0};

namespace {

constexpr int eagerLag = 5;
constexpr int streamGrowth = 65536;

int nextSlot(const TcpBucket* bucket, int index)
{
    return (index + 1) % bucket->qSize;
}

// Waits one tick on a full queue without holding the bucket mutex, so that the sender can
// release slots meanwhile; the socket's bucket afterwards, the mutex held again, or null.
TcpBucket* waitForFreeSlot(int sck)
{
    msglog(0, "stream data queue full (socket %d) -> wait %d msec", sck, gSystemTick);
    ReleaseSystemMutex(hTcpBucketMutex);
    millisleep(gSystemTick);
    return findBucket(sck, -1);
}

// Puts into the socket's queue, the bucket mutex held: 0, 77 or 92; *bucketOut is the bucket
// still held at the end (null when it went away during a wait).
int putLocked(TcpBucket** bucketOut, const ClnTblEntry* peer, const void* data, int length, int marked)
{
    TcpBucket* bucket = *bucketOut;
    // Slots are taken in ring order, so a busy slot at the head means that the ring is full.
    if (bucket->queue[bucket->qHead].busy) {
        if (bucket->qMark > 0) {
            if (vaskDebug > 0)
                dbglog("stream data queue full (socket %d): reset next transmission mark", bucket->sck);
            // Goes back to where the latest transmission began. With 8 slots, head and tail at 2
            // and qMark 4, the head moves to slot 3 and slots 3 to 7, 0 and 1 are emptied; slot 2,
            // next to be sent, stays.
            bucket->qHead = bucket->qMark - 1;
            resetStreamQueueBusyHeadToTail(bucket, bucket->qHead);
            // The discarded transmission has lost its beginning, so its remaining unmarked packets
            // must be refused until a marked one comes.
            bucket->qWaitMark = -1;
        } else {
            if (vaskDebug > 0)
                dbglog("stream data queue full (socket %d) with no next transmission mark !!", bucket->sck);
            // The mutex is given up during each wait, so the bucket is looked up again every time.
            // A ceiling of 0 means no wait and an immediate 77.
            for (int tries = 0; tries < gSdtBusyCeiling && bucket->queue[bucket->qHead].busy; ++tries)
                if ((bucket = *bucketOut = waitForFreeSlot(peer->socket)) == nullptr || bucket->queue == nullptr)
                    return 12;
            if (bucket->queue[bucket->qHead].busy)
                return 77;
        }
    }
    if (marked) {
        // Counts the slots from the tail up to and including the marked one, across the wrap: with
        // 8 slots, tail 2 and qMark 1 it is (1 - 2 + 8) % 8 = 7, above eagerLag, so in eager mode
        // the new transmission replaces the waiting one.
        const int lag = (bucket->qMark - bucket->qTail + bucket->qSize) % bucket->qSize;
        if (bucket->qMark > 0 && streamQueueOverwriteEager && lag > eagerLag) {
            bucket->qHead = bucket->qMark - 1;
            resetStreamQueueBusyHeadToTail(bucket, bucket->qHead);
        }
        // Stored as index plus one, so that 0 can mean no mark; the sender clears it on reaching
        // that slot.
        bucket->qMark = bucket->qHead + 1;
        bucket->qWaitMark = 0;
    }
    if (bucket->qWaitMark)
        return 92;
    StreamParams& slot = bucket->queue[bucket->qHead];
    // Stays set while the sender transmits without the mutex, which keeps the head from
    // overwriting the data.
    slot.busy = -1;
    slot.peer = *peer;
    std::memcpy(slot.data, data, static_cast<std::size_t>(length));
    slot.len = length;
    slot.ready = -1;
    bucket->qHead = nextSlot(bucket, bucket->qHead);
    return 0;
}

} // namespace

int SetStreamTransportRetryLimit(int ticks)
{
    gSdtBusyCeiling = ticks < 0 ? 0 : ticks;
    return gSdtBusyCeiling;
}

int GetStreamTransportRetryLimit()
{
    return gSdtBusyCeiling;
}

void SetStreamQueueOverwriteEager(int flag)
{
    streamQueueOverwriteEager = flag;
}

int GetStreamQueueOverwriteEager()
{
    return streamQueueOverwriteEager;
}

int putStreamParams(ClnTblEntry* peer, const void* data, int length, int marked)
{
    // A slot holds one packet of at most its size.
    if (length < 0 || length > streamSlotBytes || (data == nullptr && length > 0))
        return 22;
    if (peer == nullptr)
        return 12;
    TcpBucket* bucket = findBucket(peer->socket, -1);
    if (bucket == nullptr)
        return 12;
    // putLocked sets bucket to null if it vanished during a wait; the mutex is then not held and
    // must not be released.
    const int cc = bucket->queue != nullptr ? putLocked(&bucket, peer, data, length, marked) : 12;
    if (bucket != nullptr)
        ReleaseSystemMutex(hTcpBucketMutex);
    return cc;
}

int freeStreamParams(int sck)
{
    TcpBucket* bucket = findBucket(sck, -1);
    if (bucket == nullptr) {
        msglog(8, "could not find bucket for socket %d", sck);
        return 12;
    }
    vask::releaseTailSlot(bucket);
    ReleaseSystemMutex(hTcpBucketMutex);
    return 0;
}

// Needs the bucket mutex held. With 8 slots, tail 2 and from 6, it empties slots 6, 7, 0 and 1.
int resetStreamQueueBusyHeadToTail(TcpBucket* bucket, int from)
{
    if (bucket == nullptr || bucket->queue == nullptr)
        return 0;
    // From the tail itself the whole ring is the discarded transmission: the sender has not
    // taken its first slot, or it would have cleared the mark.
    int index = from;
    do {
        bucket->queue[index].busy = 0;
        bucket->queue[index].ready = 0;
        index = nextSlot(bucket, index);
    } while (index != bucket->qTail);
    return bucket->qTail;
}

// The bucket must be unlinked already or the bucket mutex held, so that no lookup returns it once
// freed.
void freeBucketThreadMemory(TcpBucket* bucket)
{
    if (bucket == nullptr)
        return;
    msglog(0, "freeing bucket thread memory for socket %d", bucket->sck);
    FreeSystemSemaphore(bucket->semaphore);
    if (bucket->strmMutex != nullptr)
        pthread_mutex_destroy(bucket->strmMutex);
    std::free(bucket->buf);
    std::free(bucket->col);
    std::free(bucket->queue);
    std::free(bucket->strmBuf);
    std::free(bucket);
}

int getMsgSizeFromStream(const void* message)
{
    return message != nullptr ? static_cast<int>(vask::getLe32(static_cast<const unsigned char*>(message))) : 0;
}

int getStreamCapacity(int length)
{
    if (length <= 0)
        return 0;
    // Rounding up this close to INT_MAX would overflow, so the length is returned unrounded.
    if (length > INT_MAX - streamGrowth)
        return length;
    // Rounds up to whole steps: 1 and 65536 give 65536, 65537 gives 131072.
    return (length + streamGrowth - 1) / streamGrowth * streamGrowth;
}

// A counted transport thread must not call this: it would wait for itself until the time is up.
int waitForTransportThreads(int ms)
{
    const timespec start = vask::monotonicNow();
    while (gTransportThreads.load() > 0) {
        if (vask::elapsedMilliseconds(start, vask::monotonicNow()) >= ms)
            return -1;
        millisleep(1);
    }
    return 0;
}

namespace vask {

void releaseTailSlot(TcpBucket* bucket)
{
    if (bucket->queue == nullptr)
        return;
    StreamParams& slot = bucket->queue[bucket->qTail];
    slot.ready = 0;
    slot.busy = 0;
    bucket->qTail = nextSlot(bucket, bucket->qTail);
}

} // namespace vask
