/*
 * Starts the program's threads by pairing a thread kind with its body and handing both to
 * vask::startThread; a result of 0 means that no thread was started. Stream and socket threads get
 * their parameters in an allocated record, because the starter's arguments are gone once it
 * returns. The other threads get the caller's pointer or null. Semaphores made here exist before
 * the thread that uses them.
 */
#include <cstdlib>

#include "vask/iplib_bucket.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_tasks.h"
#include "vask/syslib_thread.h"

using vask::ThreadKind;

namespace {

// After a successful start the record is left to the thread, so it must not be touched or freed
// here. If the start fails no thread will take it, and it is freed at once.
pthread_t startSocketThread(ThreadKind kind, vask::ThreadBody body, int sck, int transport, SemaphoreHandle semaphore)
{
    auto* record = static_cast<SckThreadRecord*>(std::malloc(sizeof(SckThreadRecord)));
    if (record == nullptr) {
        feclogEx(2, "cannot allocate memory for SckSend Thread");
        return 0;
    }
    *record = SckThreadRecord{sck, transport, semaphore};
    const pthread_t thread = vask::startThread(kind, body, record);
    if (thread == 0)
        std::free(record);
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
    *record = StreamThreadRecord{sck, value};
    // The bucket is marked as owned by its receive thread before that thread can look it up,
    // so that nobody else frees it.
    TcpBucket* bucket = findBucket(sck, -1);
    if (bucket != nullptr)
        bucket->threadState = 1;
    const pthread_t thread = vask::startThread(ThreadKind::recvStream, recvStreamThreadTask, record);
    if (thread == 0)
        std::free(record);
    // The bucket mutex is given back only if a bucket was found, and only after its thread and
    // state are stored. A return added between the lookup and this point would skip that release.
    if (bucket != nullptr) {
        bucket->rcvThread = thread;
        if (thread == 0)
            bucket->threadState = 4;
        ReleaseSystemMutex(hTcpBucketMutex);
    }
    return thread;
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
    // Made on the first call and kept in the global, so a later call reuses it.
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
    // A semaphore the caller already has is reused. A new one is written back through the pointer
    // and stays there even if the thread then fails to start.
    if (*semaphore == nullptr && (*semaphore = CreateSystemSemaphore("sckSend")) == nullptr)
        return 0;
    return startSocketThread(ThreadKind::tcpSend, sckSendThreadTask, sck, transport, *semaphore);
}

pthread_t sckRecvCreateThread(int sck, int transport)
{
    return startSocketThread(ThreadKind::tcpRecv, sckRecvThreadTask, sck, transport, nullptr);
}

pthread_t glbRecvCreateThread(void* arg)
{
    return vask::startThread(ThreadKind::globals, glbRecvThreadTask, arg);
}

pthread_t mcstRecvCreateThread(void* arg)
{
    return vask::startThread(ThreadKind::multicast, mcstRecvThreadTask, arg);
}

pthread_t clCreateThread(Contract* contract)
{
    return vask::startThread(ThreadKind::contract, clThreadTask, contract);
}
