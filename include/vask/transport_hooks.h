#ifndef VASK_TRANSPORT_HOOKS_H
#define VASK_TRANSPORT_HOOKS_H

// Where the transport and its threads hand over to the client's reception, the network
// globals, the cycles and the server engine. Each hook points at its owner's function; tests
// may point one elsewhere and must restore it.

#include <poll.h>

#include "vask/iplib.h"

struct Contract;

namespace vask {

struct TransportHooks {
    // One received packet; received is the byte count at data (never read past it). length
    // is 0 for datagrams and TCP packets, the packet length for a STREAM packet. The bytes
    // of the packet consumed.
    int (*processData)(int length, unsigned char* data, SckAddr* from, int transport, const char* label,
                       int received);
    // One datagram of the globals socket.
    void (*globalUpdate)(SckAddr* from, unsigned char* packet, int received);
    void (*clientCycle)();
    void (*serverCycle)();
    void (*scheduler)(double cycleTime, int tick, int mode);
    // Serves one contract in its own thread: sets its status to 29, then to the result.
    void (*serveContract)(Contract* contract);
    void (*reinit)(int idleTime);
    // The server's sockets for the client's receive loop (the next free index), held open
    // until the loop lets them go once its poll has returned.
    int (*watchServerSockets)(pollfd* set, int start, int end);
    void (*unwatchServerSockets)();
    // Serves the local console sessions of a client process.
    void (*serveConsoleSessions)(pollfd* set, int count);
    // The server engine forgets a closed socket in its client table and contracts.
    void (*dropServerClientSocket)(int sck);
};

// processData is the client's reception, globalUpdate the network globals', the server's
// sockets and console sessions are the server transport's, the cycles and the scheduler their
// owners'.
extern TransportHooks transportHooks;

} // namespace vask

// The server engine's time of the current cycle (seconds; 0 before the first pass). Threads
// beside the cycle read it (receptions, modules' own threads, the scheduler and client cycle
// threads): it is stored and loaded whole, through the two functions below.
extern double thisCycleTime;

namespace vask {

inline double cycleTime()
{
    double at = 0;
    __atomic_load(&thisCycleTime, &at, __ATOMIC_RELAXED);
    return at;
}

inline void setCycleTime(double at)
{
    __atomic_store(&thisCycleTime, &at, __ATOMIC_RELAXED);
}

} // namespace vask

#endif
