/*
 * Starts a thread that takes the given mutex and keeps it until release() or destruction. The
 * constructor returns once that thread has the mutex or has failed to get it, so a test asks
 * isHeld() before relying on it.
 */
#ifndef TESTS_VASK_HELD_MUTEX_H
#define TESTS_VASK_HELD_MUTEX_H

// A system mutex held by another thread, as a pass in progress holds it, until released.

#include <atomic>
#include <chrono>
#include <thread>

#include "vask/syslib_mutex.h"

class HeldMutex {
public:
    explicit HeldMutex(MutexHandle handle)
        : thread_([this, handle] {
              if (WaitForMutex(handle, -1) != 0) {
                  stage_ = failed;
                  return;
              }
              stage_ = held;
              while (stage_ == held)
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              ReleaseSystemMutex(handle);
          })
    {
        while (stage_ == starting)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~HeldMutex() { release(); }
    bool isHeld() const { return stage_ == held; }
    void release()
    {
        if (stage_ == held)
            stage_ = releasing;
        // A second release, as from the destructor, finds nothing to join.
        if (thread_.joinable())
            thread_.join();
    }

private:
    static constexpr int starting = 0, held = 1, releasing = 2, failed = 3;
    // Declared before thread_, so it is initialised before the thread uses it.
    std::atomic<int> stage_{starting};
    std::thread thread_;
};

#endif
