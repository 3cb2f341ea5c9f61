#ifndef VASK_CLIENT_CB_LOCK_H
#define VASK_CLIENT_CB_LOCK_H

// The link-callback mutex (hLinkCbMutex) as the link code holds it: the notification walk,
// the reception and the watchdog change and read link fields under it, and callbacks run
// inside it. Each thread counts what it holds, so that a synchronous call made inside a
// callback can give the mutex up while it waits: its answer is taken in under the same
// mutex, possibly by another thread.

class LinkCallbackHold {
public:
    // ms as WaitForMutex takes it: negative without limit. The mutex is recursive: a thread
    // that holds it already has it at once, whatever the bound.
    explicit LinkCallbackHold(int ms);
    // A reception's hold: waited for without limit unless the client closes meanwhile (see
    // client_closing_wait.h); not held then, and the datagram is given up.
    static LinkCallbackHold unlessClientCloses();
    ~LinkCallbackHold();
    LinkCallbackHold(const LinkCallbackHold&) = delete;
    LinkCallbackHold& operator=(const LinkCallbackHold&) = delete;
    bool held() const { return held_; }

private:
    struct Taken {
        bool held;
    };
    explicit LinkCallbackHold(Taken taken);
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

// Runs action once the calling thread is out of every hold of the mutex (at once when it holds
// none; a hold given up for a wait, LinkCallbackRelease, still counts): the notification walk and
// the reception that ran a callback still read the link they called it for, so what a callback
// ends (a client stop's connection table) is freed only after them. One action per thread; a
// later one replaces it.
void afterLinkCallbacks(void (*action)());

// Wakes the synchronous callers' wait (the notification semaphore, and the caller that waits on
// the consumer socket) once the calling thread holds the mutex no more, at once when it holds
// none: a woken caller takes the mutex first.
void releaseSyncCaller();

#endif
