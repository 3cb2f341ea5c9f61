// The join of a thread whose handle more than one thread may join: the globals and multicast
// receivers, which a client stop, a second stop at the same time, the process cycle's end and
// the mutex set's close all wait for. A thread joined twice is undefined behaviour, so one
// caller takes the handle out and joins; the others wait for that join to end and then see
// what it left (the handle put back when its wait ran out).

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "vask/syslib_thread.h"

namespace {

std::mutex joinsMutex;  // a leaf
std::condition_variable joinEnded;
std::vector<const pthread_t*> joining;  // the handles taken out for a join in progress

bool inJoin(const pthread_t* handle)
{
    return std::find(joining.begin(), joining.end(), handle) != joining.end();
}

// A forked child has none of its parent's joins in progress (the forking thread is in none):
// they would hold its own joins of those handles up for good. Its waiters are not there either,
// and a notification would wait for them: the condition is made anew.
[[maybe_unused]] const int forkHandlersRegistered = pthread_atfork([] { joinsMutex.lock(); },
                                                                   [] { joinsMutex.unlock(); },
                                                                   [] {
                                                                       joining.clear();
                                                                       new (&joinEnded) std::condition_variable;
                                                                       joinsMutex.unlock();
                                                                   });

} // namespace

int joinSharedThread(pthread_t* handle, int ms)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(ms, 0));
    std::unique_lock<std::mutex> lock(joinsMutex);
    while (inJoin(handle)) {
        if (ms < 0)
            joinEnded.wait(lock);
        else if (joinEnded.wait_until(lock, deadline) == std::cv_status::timeout && inJoin(handle))
            return ETIMEDOUT;
    }
    const pthread_t thread = std::exchange(*handle, pthread_t{});
    if (thread == 0)
        return 0;
    joining.push_back(handle);
    lock.unlock();
    int left = -1;
    if (ms >= 0)
        left = static_cast<int>(std::max<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count(), 0));
    const int result = WaitForThreadTerminationEx(thread, left);
    lock.lock();
    joining.erase(std::find(joining.begin(), joining.end(), handle));
    if (result != 0 && *handle == 0)
        *handle = thread;
    joinEnded.notify_all();
    return result;
}
