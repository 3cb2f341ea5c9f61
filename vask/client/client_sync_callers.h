#ifndef VASK_CLIENT_SYNC_CALLERS_H
#define VASK_CLIENT_SYNC_CALLERS_H

// A synchronous call keeps its link's entry across its wait without the table's lock, and a
// call made inside a callback gives the link-callback mutex up for that wait. A client stop in
// another thread leaves the connection table to the last such call to end rather than free it
// under the call. A thread's outermost call is counted in under hLinkCbMutex, under which the
// stop looks at the count and frees the table, had within the attach's bound (else the call is
// not counted and answers busy); a call's end counts out without it.
//
// The stop closes the table's links and counts its slots from 0 again, and the next start hands
// them out to its own links: a call that a stop met takes nothing more from the entries it had
// found (nor writes them), and ends unanswered. It tells by the stops' counts, the ended ones
// noted as its thread's outermost call counts itself in, before it looks an entry up.

// The scope of one synchronous call: it looks its entries up after its start, and only when
// counted().
class SyncCallInside {
public:
    SyncCallInside();
    ~SyncCallInside();
    SyncCallInside(const SyncCallInside&) = delete;
    SyncCallInside& operator=(const SyncCallInside&) = delete;
    bool counted() const { return counted_; }

private:
    bool counted_ = false;
};

// Under hLinkCbMutex, where the table would be freed: true when synchronous calls are inside;
// then the last of them to end runs freeLater once its thread is out of its holds of the mutex
// (afterLinkCallbacks).
bool syncCallsKeepTable(void (*freeLater)());
// At a start: a free an earlier stop left to the calls inside is not run any more.
void syncCallsForgetTableFree();
// A pass of the client that a call's wait runs in its own thread (the cycle, or the reception of
// what it took in): the calls of the callbacks it runs are not the waiting call's, and each notes
// the stops as an outermost call does. The waiting call's note is its own again after the pass.
class PassInsideACall {
public:
    PassInsideACall();
    ~PassInsideACall();
    PassInsideACall(const PassInsideACall&) = delete;
    PassInsideACall& operator=(const PassInsideACall&) = delete;

private:
    int outerBase_;
    unsigned outerNote_;
};
// Whether a stop began since the calling thread's outermost call counted itself in, or was under
// way then (false outside a call). Asked under hLinkCbMutex, under which the stop closes the
// links and a start's links are made, it holds until the mutex is let go.
bool syncCallMetAStop();

#endif
