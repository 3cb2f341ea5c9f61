#ifndef VASK_CLIENT_CYCLE_SLEEP_H
#define VASK_CLIENT_CYCLE_SLEEP_H

// Between two passes the cycle timer's thread of a client-only process sleeps until the client
// has work: a datagram or a console line comes in, another thread marks a link to be sent or
// notified or raises ReturnToClientCycle, the process becomes a server, a console break comes,
// the timer is killed, or the next link falls due (its time-out, or the watchdog's
// once-per-second work).
// While a pass leaves work behind, the next pass follows at once.

namespace vask {

// Sleeps as above when the calling thread runs the system cycle of a client-only process that
// has links or listens for network globals, and nothing is pending; else returns at once.
void sleepUntilClientWork();
// Ends that sleep, or makes the next one end at once: given after a kill or a raise of
// ReturnToClientCycle on another thread.
void wakeSleepingCycle();
// Called after a link was marked to be sent or notified: ends the sleep unless the marking
// thread sees to its links itself.
void wakeCycleForMarkedLink();
// Called after a new link raised ReturnToClientCycle: wakes as wakeSleepingCycle does unless
// the attaching thread sees to its links itself.
void wakeCycleForNewLink();

// While one lives in a thread, the links that thread makes or marks do not end the sleep: a
// synchronous caller sends its own request and takes in its own answer, and wakes the cycle for
// what its reception leaves to it.
class CallerSeesToOwnLinks {
public:
    CallerSeesToOwnLinks();
    ~CallerSeesToOwnLinks();
    CallerSeesToOwnLinks(const CallerSeesToOwnLinks&) = delete;
    CallerSeesToOwnLinks& operator=(const CallerSeesToOwnLinks&) = delete;
};

} // namespace vask

#endif
