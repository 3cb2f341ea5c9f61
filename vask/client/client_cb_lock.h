#ifndef VASK_CLIENT_CB_LOCK_H
#define VASK_CLIENT_CB_LOCK_H

// The link-callback mutex (hLinkCbMutex) as the link code holds it: the notification walk,
// the reception and the watchdog change and read link fields under it, and callbacks run
// inside it. Each thread counts what it holds, so that a synchronous call made inside a
// callback can give the mutex up while it waits: its answer is taken in under the same
// mutex, possibly by another thread.

class LinkCallbackHold {
public:
    // ms as WaitForMutex takes it: negative without limit.
    explicit LinkCallbackHold(int ms);
    ~LinkCallbackHold();
    LinkCallbackHold(const LinkCallbackHold&) = delete;
    LinkCallbackHold& operator=(const LinkCallbackHold&) = delete;
    bool held() const { return held_; }

private:
    bool held_;
};

// Gives up what the calling thread holds of the mutex for a scope, and takes it back after.
class LinkCallbackRelease {
public:
    LinkCallbackRelease();
    ~LinkCallbackRelease();
    LinkCallbackRelease(const LinkCallbackRelease&) = delete;
    LinkCallbackRelease& operator=(const LinkCallbackRelease&) = delete;

private:
    int depth_;
};

// Whether the calling thread holds the mutex.
bool linkCallbackHeldHere();

// Wakes the synchronous callers' wait (the notification semaphore, and the caller that waits on
// the consumer socket) once the calling thread holds the mutex no more, at once when it holds
// none: a woken caller takes the mutex first.
void releaseSyncCaller();

#endif
