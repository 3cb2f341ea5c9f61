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

#include <mutex>
#include <new>
#include <type_traits>

namespace vask {

template <auto& lock>
int holdOverForks()
{
    return pthread_atfork([] { lock.lock(); }, [] { lock.unlock(); },
                          [] {
                              lock.unlock();
                              // The kernel gives the child's thread a new id, by which a recursive
                              // mutex knows its holder: the release above does not free it (it is
                              // there for a sanitizer that follows the locks), so it is made anew.
                              using Lock = std::remove_reference_t<decltype(lock)>;
                              if constexpr (std::is_same_v<Lock, std::recursive_mutex>)
                                  new (&lock) Lock;
                          });
}

} // namespace vask

#endif
