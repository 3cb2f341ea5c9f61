// interim: minimal stand-ins for the bucket list and the named starters of the receive
// threads, weak so that the bucket and thread-start code replaces them when it is linked.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "vask/clnip.h"
#include "vask/client_contbl.h"
#include "vask/iplib_bucket.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_tasks.h"
#include "vask/syslib_thread.h"

#define INTERIM __attribute__((weak))

INTERIM TcpBucket* bcktList = nullptr;
INTERIM int gMaxTcpMsgSize = 100000000;
INTERIM int gRunTransportInSeparateThread = -1;
INTERIM std::atomic<int> gTransportThreads{0};

namespace {

// Marks a bucket that no receive thread uses, so that freeBucket() may free it at once.
constexpr int no_thread = 4;

// The bucket must already be off the list. A buffer that could not be allocated is null, which
// free() accepts.
void discard(TcpBucket* bucket)
{
    std::free(bucket->buf);
    std::free(bucket->col);
    std::free(bucket);
}

// Unlinks the socket's bucket under the held mutex; the bucket or null.
TcpBucket* unlink(int sck)
{
    // Walks the links rather than the buckets, so the head of the list is removed like any other
    // entry.
    for (TcpBucket** at = &bcktList; *at != nullptr; at = &(*at)->next)
        if ((*at)->sck == sck) {
            TcpBucket* bucket = *at;
            *at = bucket->next;
            return bucket;
        }
    return nullptr;
}

// The record is on the heap because the thread outlives this call. It is freed here only if the
// start fails; otherwise it is left to the thread's body. Returns 0 on failure.
pthread_t startSocketThread(vask::ThreadKind kind, vask::ThreadBody body, int sck, int transport)
{
    auto* record = static_cast<SocketThreadRecord*>(std::malloc(sizeof(SocketThreadRecord)));
    if (record == nullptr)
        return 0;
    *record = SocketThreadRecord{sck, transport, nullptr};
    const pthread_t thread = vask::startThread(kind, body, record);
    if (thread == 0)
        std::free(record);
    return thread;
}

} // namespace

INTERIM int getInetFamily(int transport)
{
    // A single IPv6 bit in the transport mask is enough to select AF_INET6.
    return transport & (transportTCP6 | transportUDP6 | transportSTREAM6 | transportDBGPIPE6) ? AF_INET6 : AF_INET;
}

// With keep set, a bucket that is found comes back with the bucket mutex still held, and the
// caller must release it. In the other cases the mutex is free on return.
INTERIM TcpBucket* findBucket(int sck, int keep)
{
    if (sck == 0 || WaitForMutex(hTcpBucketMutex, -1) != 0)
        return nullptr;
    TcpBucket* bucket = bcktList;
    while (bucket != nullptr && bucket->sck != sck)
        bucket = bucket->next;
    if (!keep || bucket == nullptr)
        ReleaseSystemMutex(hTcpBucketMutex);
    return bucket;
}

// Returns the socket's existing bucket unchanged, whatever lengths are asked for, or makes a new
// one. Null means that the client is closing or the bucket itself could not be allocated.
INTERIM TcpBucket* getBucket(int sck, int bufferLength, int collectorLength, int transport, int protocol, int role)
{
    if (gClientIsClosing)
        return nullptr;
    if (TcpBucket* found = findBucket(sck, 0))
        return found;
    auto* bucket = static_cast<TcpBucket*>(std::calloc(1, sizeof(TcpBucket)));
    if (bucket == nullptr)
        return nullptr;
    bucket->buf = static_cast<unsigned char*>(std::calloc(1, static_cast<std::size_t>(bufferLength)));
    // One zero byte more than colSize admits to, so a full collector is still followed by a zero.
    bucket->col = static_cast<unsigned char*>(std::calloc(1, static_cast<std::size_t>(collectorLength) + 1));
    // A failed buffer does not fail the call: its size of 0 tells users that there is no room.
    bucket->bufSize = bucket->buf != nullptr ? bufferLength : 0;
    bucket->colSize = bucket->col != nullptr ? collectorLength : 0;
    bucket->sck = sck;
    bucket->transport = transport;
    bucket->protocol = protocol;
    bucket->threadState = no_thread;
    const bool receiveThread = role != 2 && !(transport & threadlessTransports);
    WaitForMutex(hTcpBucketMutex, -1);
    bucket->next = bcktList;
    bcktList = bucket;
    // The thread starts under the mutex, so its own lookup through findBucket() waits until the
    // bucket is complete.
    if (receiveThread) {
        bucket->threadState = 1;
        bucket->rcvThread = sckRecvCreateThread(sck, transport);
    }
    ReleaseSystemMutex(hTcpBucketMutex);
    return bucket;
}

// Takes the bucket off the list in either case, but frees it only when it has no thread. Otherwise
// the thread may still be using the memory, so the bucket is just marked with state 3 if the
// threads are to stop.
INTERIM void freeBucket(int sck, int stopThreads)
{
    if (WaitForMutex(hTcpBucketMutex, -1) != 0)
        return;
    TcpBucket* bucket = unlink(sck);
    const bool threadless = bucket != nullptr && bucket->threadState == no_thread;
    if (bucket != nullptr && !threadless && stopThreads)
        bucket->threadState = 3;
    ReleaseSystemMutex(hTcpBucketMutex);
    if (threadless)
        discard(bucket);
}

INTERIM void freeBucketList()
{
    // Ends because each call unlinks the current head.
    while (bcktList != nullptr)
        freeBucket(bcktList->sck, -1);
}

// Only unlinks: the memory stays with the caller, who can pass it to freeBucketThreadMemory().
INTERIM void removeBucketFromList(TcpBucket* bucket)
{
    if (WaitForMutex(hTcpBucketMutex, -1) != 0)
        return;
    for (TcpBucket** at = &bcktList; *at != nullptr; at = &(*at)->next)
        if (*at == bucket) {
            *at = bucket->next;
            break;
        }
    ReleaseSystemMutex(hTcpBucketMutex);
}

INTERIM void freeBucketThreadMemory(TcpBucket* bucket)
{
    if (bucket != nullptr)
        discard(bucket);
}

INTERIM void CloseConnectionSocket(int sck, int, int stopThreads)
{
    freeBucket(sck, stopThreads);
    if (const TcpClnSck* record = getTcpClnSck(sck, -1, -1))
        closeIPConnectionToFec(record->fecIdx, sck);
}

// Closes at most one flagged bucket per call, so several flagged ones need several calls. Buckets
// without a thread are passed over.
INTERIM void removeFlaggedBuckets()
{
    if (WaitForMutex(hTcpBucketMutex, -1) != 0)
        return;
    TcpBucket* bucket = bcktList;
    while (bucket != nullptr && !(bucket->closeFlag && bucket->threadState != no_thread))
        bucket = bucket->next;
    // Copied while the mutex is held, since the bucket may be freed once it is released. Socket 0
    // means that none was found.
    const int sck = bucket != nullptr ? bucket->sck : 0;
    const int transport = bucket != nullptr ? bucket->transport : 0;
    ReleaseSystemMutex(hTcpBucketMutex);
    if (sck != 0)
        CloseConnectionSocket(sck, transport, -1);
}

INTERIM pthread_t sckRecvCreateThread(int sck, int transport)
{
    return startSocketThread(vask::ThreadKind::tcpRecv, sckRecvThreadTask, sck, transport);
}

INTERIM pthread_t recvStreamCreateThread(int sck, int value)
{
    return startSocketThread(vask::ThreadKind::recvStream, recvStreamThreadTask, sck, value);
}

// Passes the argument straight on, with no SocketThreadRecord to allocate or free.
INTERIM pthread_t glbRecvCreateThread(void* arg)
{
    return vask::startThread(vask::ThreadKind::globals, glbRecvThreadTask, arg);
}

INTERIM pthread_t mcstRecvCreateThread(void* arg)
{
    return vask::startThread(vask::ThreadKind::multicast, mcstRecvThreadTask, arg);
}
