#ifndef VASK_SRVENG_PROCESSES_H
#define VASK_SRVENG_PROCESSES_H

// Processes behind one client address and port. A process that ended without cancelling its
// subscriptions leaves them at the server, and the next process to bind that port (a program
// restarted by its supervisor) gets their deliveries; a second live process may share the
// socket (a forked child). The server tells them apart by the process id and the process word
// of the request headers, asks the other processes' subscriptions to be renewed once a new one
// comes, and ends those that are not. All under the system kernel mutex.

#include <cstdint>

#include "vask/srveng_tables.h"

// Seconds a process has to renew its subscriptions once another process came to its address
// and port; it is asked again each second meanwhile. Also the window in which one address and
// port has at most one round of such asks, whatever its requests.
constexpr double otherProcessRenewalSeconds = 5.0;
// The counter a delivery shows while its subscription waits for that renewal: below half of
// any link's renewal cutoff, so that the link asks again at once.
constexpr int renewalAskedCounter = 3;

// Two requests' process ids and words name other processes: ids both told and unequal, or
// words both told and unequal (0 is not told).
inline bool otherProcesses(std::int32_t pidA, std::uint16_t wordA, std::int32_t pidB, std::uint16_t wordB)
{
    return (pidA > 0 && pidB > 0 && pidA != pidB) || (wordA != 0 && wordB != 0 && wordA != wordB);
}

// Takes the process id and word of a request from the client's address and port, once the
// packet has read as a request; a packet without an id (a legacy header) changes nothing. When
// the process has no entries there yet and another process has, the other's subscriptions are
// asked to be renewed (now: the cycle's clock): at most one round a window, since a second live
// process's one-time calls find it without entries each time. A round that comes within the
// window is kept for the pass at the window's end, so that a process that ended meanwhile has
// its subscriptions end still.
void noteRequestingProcess(ClnTblEntry* client, std::int32_t pid, std::uint16_t word, double now);
// Ends the contract's entries whose renewal was asked and has not come by its time, and asks
// again, once a second, those still waiting; asks those whose round was kept once its time came.
void endEntriesNotRenewed(Contract* contract, double now);

#endif
