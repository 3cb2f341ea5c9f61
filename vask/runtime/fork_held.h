#ifndef VASK_RUNTIME_FORK_HELD_H
#define VASK_RUNTIME_FORK_HELD_H

// A short-held lock that another thread may hold at the moment of a fork, and that a forked
// child takes: the forking thread holds it across the fork (taken before it, let go after it
// in both processes), so that the child finds it free and what it guards whole. Only for a lock
// that the forking thread never holds as it forks (no callback runs under it) and under which
// no other lock so held is taken: then the handlers' order does not matter. Registered as the
// library is loaded, by a constant at namespace scope of the file that owns the lock:
//     [[maybe_unused]] const int heldOverForks = vask::holdOverForks<theLock>();
// (vask/LOCKS.md, "A forked child").

#include <pthread.h>

namespace vask {

template <auto& lock>
int holdOverForks()
{
    return pthread_atfork([] { lock.lock(); }, [] { lock.unlock(); }, [] { lock.unlock(); });
}

} // namespace vask

#endif
