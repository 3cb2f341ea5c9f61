#include <cstdlib>
#include <cstring>

#include "transport/iplib_bucket_internal.h"
#include "transport/iplib_read_sockets.h"
#include "vask/errlist.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_tasks.h"
#include "vask/syslib_thread.h"

namespace {

// The stream semaphore holds one token while no message is in transit; the stream mutex
// guards the message. Both are made at the first hand-over. False when either is missing.
bool prepareStreamGuards(TcpBucket* bucket)
{
    if (bucket->semaphore == nullptr) {
        bucket->semaphore = CreateSystemSemaphore("sckStrm");
        if (bucket->semaphore == nullptr)
            return false;
        ReleaseSystemSemaphore(bucket->semaphore);
    }
    if (bucket->strmMutex == nullptr) {
        MutexHandle handle = &bucket->strmMutexObject;
        const int result = InitMutex(&handle);
        if (result != 0) {
            feclogEx(2, "cannot create stream mutex : %s", std::strerror(result));
            return false;
        }
        bucket->strmMutex = handle;
    }
    return true;
}

// Ends a message's transit: the socket is let go (and closed when its connection was closed
// meanwhile), the token goes back, and a bucket unlinked meanwhile is freed now, since its
// unlinker left it to this sender.
void endStreamTransit(TcpBucket* bucket)
{
    WaitForMutex(hTcpBucketMutex, -1);
    vask::releaseSocket(bucket->sck, bucket);
    ReleaseSystemSemaphore(bucket->semaphore);
    if (!vask::isLinkedBucket(bucket))
        vask::freeUnownedBucket(bucket);
    ReleaseSystemMutex(hTcpBucketMutex);
}

// Copies the message into the bucket's stream buffer: 0, 103 or 74.
int holdMessage(TcpBucket* bucket, const ClnTblEntry* peer, const void* data, int length)
{
    if (length <= 0)
        return 103;
    if (bucket->strmBuf == nullptr || bucket->strmCapacity < length) {
        const int capacity = getStreamCapacity(length);
        void* grown = std::realloc(bucket->strmBuf, static_cast<std::size_t>(capacity));
        if (grown == nullptr)
            return 74;
        bucket->strmBuf = static_cast<unsigned char*>(grown);
        bucket->strmCapacity = capacity;
    }
    bucket->strmPeer = *peer;
    std::memcpy(bucket->strmBuf, data, static_cast<std::size_t>(length));
    bucket->strmLen = length;
    return 0;
}

} // namespace

pthread_t sendStreamCreateThread(ClnTblEntry* peer, const void* data, int length)
{
    bool inTransit = false;
    return startStreamSend(peer, data, length, &inTransit);
}

pthread_t startStreamSend(ClnTblEntry* peer, const void* data, int length, bool* inTransit)
{
    *inTransit = false;
    const int sck = peer != nullptr ? peer->socket : 0;
    TcpBucket* bucket = findBucket(sck, -1);
    if (bucket == nullptr) {
        feclogEx(2, "cannot create sendStreamCreateThread : socket %d no has no buffer space", sck);
        return 0;
    }
    // The token keeps the bucket from being freed once the list mutex is let go, and the
    // message in transit is the socket's user: a close meanwhile leaves its number taken until
    // the sender let go, so the rest of the message cannot reach another connection.
    const bool taken = prepareStreamGuards(bucket) && WaitForSemaphore(bucket->semaphore, 0) == 0;
    if (taken)
        vask::adoptSocket(sck, bucket);
    ReleaseSystemMutex(hTcpBucketMutex);
    if (!taken) {
        *inTransit = true;
        return 0;
    }
    int cc = WaitForMutex(bucket->strmMutex, gSystemTick) == 0 ? 0 : 85;
    const bool locked = cc == 0;
    if (cc == 0)
        cc = holdMessage(bucket, peer, data, length);
    pthread_t thread = 0;
    if (cc == 0) {
        // Counted from here, so that a wait for the transport threads cannot miss it.
        ++gTransportThreads;
        thread = vask::startThread(vask::ThreadKind::sendStream, sendStreamThreadTask, bucket);
        if (thread == 0)
            --gTransportThreads;
    }
    if (locked)
        ReleaseSystemMutex(bucket->strmMutex);
    if (thread != 0)
        return thread;
    if (cc != 0)
        feclogEx(2, "cannot send stream : %.32s", cc2str(cc));
    endStreamTransit(bucket);
    return 0;
}

void* sendStreamThreadTask(void* argument)
{
    auto* bucket = static_cast<TcpBucket*>(argument);
    if (WaitForMutex(bucket->strmMutex, -1) == 0) {
        sendStreamData(&bucket->strmPeer, bucket->strmBuf, bucket->strmLen);
        ReleaseSystemMutex(bucket->strmMutex);
    }
    endStreamTransit(bucket);
    --gTransportThreads;
    return nullptr;
}
