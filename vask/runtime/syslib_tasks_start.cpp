#include <cstdlib>

#include "vask/iplib_bucket.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_tasks.h"
#include "vask/syslib_thread.h"

using vask::ThreadKind;

namespace {

pthread_t startSocketThread(ThreadKind kind, vask::ThreadBody body, int sck, int transport, SemaphoreHandle semaphore,
                            TcpBucket* bucket)
{
    auto* record = static_cast<SckThreadRecord*>(std::malloc(sizeof(SckThreadRecord)));
    if (record == nullptr) {
        feclogEx(2, "cannot allocate memory for SckSend Thread");
        return 0;
    }
    *record = SckThreadRecord{sck, transport, semaphore, bucket};
    const pthread_t thread = vask::startThread(kind, body, record);
    if (thread == 0)
        std::free(record);
    return thread;
}

// The socket's bucket, held under the bucket mutex for the transport thread about to start;
// null (logged for the task, mutex released) without one.
TcpBucket* claimBucket(int sck, const char* task)
{
    TcpBucket* bucket = findBucket(sck, -1);
    if (bucket == nullptr)
        feclogEx(2, "cannot start %s : socket %d no has no buffer space", task, sck);
    return bucket;
}

// The claimed bucket belongs to its receive thread from here on: marked so before the thread
// can run, so that nobody else frees it, and handed to it in its record, so that the thread
// frees it even when a stop unlinked it before it ran. Counted from here, so that a wait for
// the transport threads cannot miss it. Releases the bucket mutex.
pthread_t startReceiver(ThreadKind kind, vask::ThreadBody body, void* record, TcpBucket* bucket)
{
    bucket->threadState = 1;
    ++gTransportThreads;
    const pthread_t thread = vask::startThread(kind, body, record);
    if (thread == 0) {
        std::free(record);
        --gTransportThreads;
        bucket->threadState = 4;
    }
    bucket->rcvThread = thread;
    ReleaseSystemMutex(hTcpBucketMutex);
    return thread;
}

} // namespace

pthread_t bkgCreateThread(BkgTaskRecord* record)
{
    return vask::startThread(ThreadKind::background, bkgThreadTask, record);
}

pthread_t recvStreamCreateThread(int sck, int value)
{
    auto* record = static_cast<StreamThreadRecord*>(std::malloc(sizeof(StreamThreadRecord)));
    if (record == nullptr) {
        feclogEx(2, "could not allocate memory for recv stream thread for socket %d", sck);
        return 0;
    }
    TcpBucket* bucket = claimBucket(sck, "recvStreamThreadTask");
    if (bucket == nullptr) {
        std::free(record);
        return 0;
    }
    *record = StreamThreadRecord{sck, value, bucket};
    return startReceiver(ThreadKind::recvStream, recvStreamThreadTask, record, bucket);
}

pthread_t clnCycleCreateThread(void*)
{
    return vask::startThread(ThreadKind::clientCycle, clnThreadTask, nullptr);
}

pthread_t srvCycleCreateThread(void*)
{
    return vask::startThread(ThreadKind::serverCycle, srvThreadTask, nullptr);
}

pthread_t reinitCreateThread()
{
    return vask::startThread(ThreadKind::reinit, reinitThreadTask, nullptr);
}

pthread_t schCreateThread(void*)
{
    if (hSchedulerSemaphore == nullptr)
        hSchedulerSemaphore = CreateSystemSemaphore("sched");
    if (hSchedulerSemaphore == nullptr)
        return 0;
    return vask::startThread(ThreadKind::scheduler, schThreadTask, nullptr);
}

pthread_t sckSendCreateThread(int sck, int transport, SemaphoreHandle* semaphore)
{
    if (semaphore == nullptr) {
        feclogEx(2, "parameter error (NULL semaphore pointer)");
        return 0;
    }
    TcpBucket* bucket = claimBucket(sck, "sckSendThreadTask");
    if (bucket == nullptr)
        return 0;
    if (*semaphore == nullptr && (*semaphore = CreateSystemSemaphore("sckSend")) == nullptr) {
        ReleaseSystemMutex(hTcpBucketMutex);
        return 0;
    }
    // Counted from here, so that a wait for the transport threads cannot miss it; the bucket
    // is the thread's from here, marked so before anybody else can look at it.
    ++gTransportThreads;
    const pthread_t thread =
        startSocketThread(ThreadKind::tcpSend, sckSendThreadTask, sck, transport, *semaphore, bucket);
    if (thread == 0)
        --gTransportThreads;
    bucket->sndThread = thread;
    ReleaseSystemMutex(hTcpBucketMutex);
    return thread;
}

pthread_t sckRecvCreateThread(int sck, int transport)
{
    auto* record = static_cast<SckThreadRecord*>(std::malloc(sizeof(SckThreadRecord)));
    if (record == nullptr) {
        feclogEx(2, "cannot allocate memory for SckSend Thread");
        return 0;
    }
    TcpBucket* bucket = claimBucket(sck, "sckRecvThreadTask");
    if (bucket == nullptr) {
        std::free(record);
        return 0;
    }
    *record = SckThreadRecord{sck, transport, nullptr, bucket};
    return startReceiver(ThreadKind::tcpRecv, sckRecvThreadTask, record, bucket);
}

pthread_t glbRecvCreateThread(void* arg)
{
    return vask::startThread(ThreadKind::globals, glbRecvThreadTask, arg);
}

pthread_t mcstRecvCreateThread(void* arg)
{
    return vask::startThread(ThreadKind::multicast, mcstRecvThreadTask, arg);
}
