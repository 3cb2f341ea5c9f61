#ifndef VASK_SYSLIB_CLIENT_MUTEX_H
#define VASK_SYSLIB_CLIENT_MUTEX_H

// A client start's or stop's hold of the client mutex (hSystemClientMutex), under which the
// client's sockets open and close. A client pass holds that mutex across its poll (up to the
// client time-out, or the empty set's sleeps), and a cycle that loops in a thread of its own
// tries it again as soon as it has let it go, before the waiter that the release woke has run:
// pass after pass the waiter would find it taken again, for seconds on end. A claim therefore
// counts itself from before its wait to its end; meanwhile a pass under way ends its poll and
// polls without waiting, and the cycle begins no pass (clientMutexClaimed), so the claim has
// the mutex at its holder's next release.

namespace vask {

class ClientMutexClaim {
public:
    // Whether the claim wakes the receive loop (a pass's poll, the cycle thread's sleep) even
    // when it finds the mutex free.
    enum class WakeReceiveLoop { always, whenBusy };
    // ms as WaitForMutex takes it: negative without limit. The mutex is recursive: a claim from a
    // callback that a pass runs has it at once.
    explicit ClientMutexClaim(int ms, WakeReceiveLoop wake = WakeReceiveLoop::always);
    ~ClientMutexClaim();
    ClientMutexClaim(const ClientMutexClaim&) = delete;
    ClientMutexClaim& operator=(const ClientMutexClaim&) = delete;
    bool held() const { return held_; }

private:
    bool held_;
};

// Whether a claim waits for the mutex or holds it: a client pass then leaves the mutex be.
bool clientMutexClaimed();

} // namespace vask

#endif
