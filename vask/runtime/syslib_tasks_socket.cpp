#include <cstdlib>

#include "transport/iplib_bucket_internal.h"
#include "transport/iplib_read_sockets.h"
#include "syslib_neighbours.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_tasks.h"

namespace {

// Takes the thread's own bucket over, and with it the writing of its socket, unless the
// connection was closed before the thread ran (the bucket then stopped and unlinked, and its
// socket's number perhaps already another connection's).
bool takeOver(TcpBucket* bucket)
{
    if (WaitForMutex(hTcpBucketMutex, -1) != 0)
        return false;
    const bool running = bucket->threadState == 1 && vask::isLinkedBucket(bucket);
    if (running) {
        bucket->threadState = 2;
        vask::adoptSocket(bucket->sck, vask::thisThread());
    }
    ReleaseSystemMutex(hTcpBucketMutex);
    return running;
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
    TcpBucket* bucket = record.bucket;
    if (bucket == nullptr) {
        feclogEx(2, "cannot start sckSendThreadTask : socket %d no has no buffer space", record.sck);
        --gTransportThreads;
        return nullptr;
    }
    if (takeOver(bucket)) {
        while (!ServerExitCondition && bucket->threadState == 2) {
            WaitForSemaphore(record.semaphore, -1);
            if (bucket->threadState == 3 || !sendReadySlots(bucket, record.transport))
                break;
        }
    }
    // Ending, unlinking and freeing in one step: nobody sees the bucket half gone.
    WaitForMutex(hTcpBucketMutex, -1);
    bucket->threadState = 4;
    removeBucketFromList(bucket);
    freeBucketThreadMemory(bucket);
    ReleaseSystemMutex(hTcpBucketMutex);
    // The socket's number can go to a new connection only now, when a close asked for it.
    vask::releaseSocket(record.sck, vask::thisThread());
    --gTransportThreads;
    return nullptr;
}
