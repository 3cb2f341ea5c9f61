#include <cstdlib>

#include "transport/iplib_bucket_internal.h"
#include "syslib_neighbours.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_tasks.h"

namespace {

// This thread's own bucket: the socket's, made with this queue semaphore; held on return.
TcpBucket* ownBucket(const SckThreadRecord& record)
{
    TcpBucket* bucket = findBucket(record.sck, -1);
    if (bucket != nullptr && bucket->semaphore != record.semaphore) {
        ReleaseSystemMutex(hTcpBucketMutex);
        return nullptr;
    }
    return bucket;
}

// Sends the ready slots from the tail on: false after a send failure that ends the
// connection (the bucket is then unlinked).
bool sendReadySlots(TcpBucket* bucket, int transport)
{
    for (;;) {
        if (WaitForMutex(hTcpBucketMutex, -1) != 0)
            return true;
        StreamParams* slot = &bucket->queue[bucket->qTail];
        if (bucket->threadState != 2 || !slot->ready) {
            ReleaseSystemMutex(hTcpBucketMutex);
            return true;
        }
        // The latest transmission is being sent now and can no longer be replaced.
        if (bucket->qMark == bucket->qTail + 1)
            bucket->qMark = 0;
        ReleaseSystemMutex(hTcpBucketMutex);
        const int cc = sendIpData(&slot->peer, slot->data, slot->len, 2, transport, 0, 0);
        if (cc == 85 || cc == 127)
            continue;
        if (cc != 0) {
            removeBucketFromList(bucket);
            return false;
        }
        WaitForMutex(hTcpBucketMutex, -1);
        vask::releaseTailSlot(bucket);
        ReleaseSystemMutex(hTcpBucketMutex);
    }
}

} // namespace

// Counted by its starter.
void* sckSendThreadTask(void* argument)
{
    if (argument == nullptr) {
        feclogEx(2, "invalid information passed to socket send thread");
        --gTransportThreads;
        return nullptr;
    }
    const SckThreadRecord record = *static_cast<SckThreadRecord*>(argument);
    std::free(argument);
    TcpBucket* bucket = ownBucket(record);
    if (bucket == nullptr) {
        feclogEx(2, "cannot start sckSendThreadTask : socket %d no has no buffer space", record.sck);
        --gTransportThreads;
        return nullptr;
    }
    bucket->threadState = 2;
    ReleaseSystemMutex(hTcpBucketMutex);
    while (!ServerExitCondition && bucket->threadState == 2) {
        WaitForSemaphore(record.semaphore, -1);
        if (bucket->threadState == 3 || !sendReadySlots(bucket, record.transport))
            break;
    }
    // Ending, unlinking and freeing in one step: nobody sees the bucket half gone.
    WaitForMutex(hTcpBucketMutex, -1);
    bucket->threadState = 4;
    removeBucketFromList(bucket);
    freeBucketThreadMemory(bucket);
    ReleaseSystemMutex(hTcpBucketMutex);
    --gTransportThreads;
    return nullptr;
}
