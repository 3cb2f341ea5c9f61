/*
 * Wraps POSIX semaphores as heap-allocated handles that are created, waited on, released and
 * freed. A handle starts with a count of zero, so a wait blocks until some thread has released it.
 * Waits and releases accept a null handle, which lets callers go on after a failed creation.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "syslib_neighbours.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_time.h"
#include "vask/ttycmd.h"

SemaphoreHandle hNotificationSemaphore = nullptr;
SemaphoreHandle hSchedulerSemaphore = nullptr;

SemaphoreHandle CreateSystemSemaphore(const char* name)
{
    auto* semaphore = static_cast<SemaphoreHandle>(std::malloc(sizeof(sem_t)));
    // The error is kept in a local because the clean-up and the log call could change errno.
    const int error = semaphore == nullptr ? ENOMEM : sem_init(semaphore, 0, 0) == 0 ? 0 : errno;
    if (error != 0) {
        std::free(semaphore);
        feclogEx(2, "could not initialize %s semaphore : %s", name != nullptr ? name : "", std::strerror(error));
        return nullptr;
    }
    return semaphore;
}

// Gives 0 once the semaphore is taken, -1 for a null handle, otherwise the errno value, such as
// EAGAIN from a poll with ms at 0 or ETIMEDOUT after a timed wait. A negative ms waits without
// limit.
int WaitForSemaphore(SemaphoreHandle handle, int ms)
{
    if (handle == nullptr)
        return -1;
    int result;
    if (ms < 0) {
        while ((result = sem_wait(handle)) != 0 && errno == EINTR) {
        }
    } else if (ms == 0) {
        result = sem_trywait(handle);
    } else {
        // Against the monotonic clock, so that a step of the time of day does not change the
        // wait; ThreadSanitizer intercepts only the wall-clock form.
#if defined(__SANITIZE_THREAD__)
        const timespec deadline = vask::realtimeDeadline(ms);
        while ((result = sem_timedwait(handle, &deadline)) != 0 && errno == EINTR) {
        }
#else
        // The deadline is absolute and computed once, so a wait resumed after a signal does not
        // start its time again.
        const timespec deadline = vask::monotonicDeadline(ms);
        while ((result = sem_clockwait(handle, CLOCK_MONOTONIC, &deadline)) != 0 && errno == EINTR) {
        }
#endif
    }
    return result == 0 ? 0 : errno;
}

int ReleaseSystemSemaphore(SemaphoreHandle handle)
{
    if (handle == nullptr)
        return 0;
    const int result = sem_post(handle);
    if (result != 0 && !ServerExitCondition && (vaskDebug > 1 || errorDebug))
        dbglog("ReleaseSemaphore failed : %d", errno);
    return result;
}

// No thread may still be waiting on the handle, and the caller's own copy of it dangles
// afterwards.
void FreeSystemSemaphore(SemaphoreHandle handle)
{
    if (handle == nullptr)
        return;
    sem_destroy(handle);
    std::free(handle);
}

// Repeated calls keep the existing semaphore, and a failed creation is tried again on the next
// call.
int initNotifierSemaphore()
{
    if (hNotificationSemaphore == nullptr)
        hNotificationSemaphore = CreateSystemSemaphore("notifier");
    return hNotificationSemaphore != nullptr ? 0 : 81;
}
