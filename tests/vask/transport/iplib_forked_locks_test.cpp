// Short-held locks of the library that another thread holds at the moment of a fork: the
// forked child, whose only thread is the forking one, finds them free. Those taken over the fork
// (vask::holdOverForks: the fork waits for the holder's release), plain and recursive, and the
// connections' send locks, made anew in the child. The children make no thread.
#include <gtest/gtest.h>

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "child_exit.h"
#include "runtime/fork_held.h"
#include "transport/iplib_connection_lock.h"

namespace {

using namespace std::chrono_literals;

std::mutex heldLock;
std::recursive_mutex heldRecursiveLock;
[[maybe_unused]] const int heldOverForks[] = {vask::holdOverForks<heldLock>(),
                                              vask::holdOverForks<heldRecursiveLock>()};

// The child's exit code once it ended: 0 when what it tried it had at once, -1 when it hung.
template <class Try>
int childsTry(Try attempt)
{
    const pid_t child = fork();
    if (child == 0)
        _exit(attempt() ? 0 : 1);
    if (child < 0)
        return -1;
    int status = 0;
    if (!vasktest::childEnded(child, &status))
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Another thread holds the lock while the fork begins; the child tries it at once.
template <class Lock>
void heldByAnotherThreadAtTheFork(Lock& lock)
{
    std::atomic<bool> holding{false}, forked{false};
    std::thread holder([&] {
        {
            const std::lock_guard<Lock> held(lock);
            holding = true;
            std::this_thread::sleep_for(50ms);
        }
        // Alive until the fork is over: a thread that had ended unjoined would be a leak of the
        // child's to a sanitizer.
        while (!forked)
            std::this_thread::sleep_for(1ms);
    });
    while (!holding)
        std::this_thread::sleep_for(1ms);
    // The child has it at once, and again once it let it go.
    EXPECT_EQ(childsTry([&lock] {
                  if (!lock.try_lock())
                      return false;
                  lock.unlock();
                  return lock.try_lock();
              }),
              0);
    forked = true;
    holder.join();
}

TEST(ForkedLocks, ALockHeldOverForksIsFreeInAChildForkedWhileAnotherThreadHeldIt)
{
    heldByAnotherThreadAtTheFork(heldLock);
    heldByAnotherThreadAtTheFork(heldRecursiveLock);
}

// Another thread's send holds its connection's lock at the fork; the child's connection that
// gets the same socket number sends at once.
TEST(ForkedLocks, AConnectionsSendLockOfAnotherThreadsSendIsFreeInAChild)
{
    constexpr int socketNumber = 1021;  // a number no other lock of this test names
    std::atomic<bool> sending{false}, sent{false};
    std::thread sender([&] {
        vask::ConnectionSendLock lock{socketNumber, true};
        if (!lock.take(-1))
            return;
        sending = true;
        while (!sent)
            std::this_thread::sleep_for(1ms);
    });
    while (!sending)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(childsTry([] {
                  vask::ConnectionSendLock lock{socketNumber, true};
                  return lock.take(0);
              }),
              0);
    sent = true;
    sender.join();
}

} // namespace
