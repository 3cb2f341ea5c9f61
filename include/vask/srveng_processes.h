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

// A process id and word (those of a request, or those kept for the client's address and port)
// name another process than the known ones (kept for the port, or an entry's): an id or a word
// they tell (not 0) that is not the known one. What they do not tell says nothing either way;
// an identity nobody told (an entry or a request of a packet without an id) is that of no
// process that tells its own, and the other way round.
inline bool otherProcesses(std::int32_t knownPid, std::uint16_t knownWord, std::int32_t pid, std::uint16_t word)
{
    return (pid > 0 && pid != knownPid) || (word != 0 && word != knownWord) || (pid <= 0 && knownPid > 0);
}

// Takes the process id and word of a request from the client's address and port, once the
// packet has read as a request; a packet without an id (a legacy header) changes neither (its
// own links are of no process that tells an id: it may take over such a process's links, see
// endLinksTakenOver), nor does a word of 0 under the id kept (another id keeps its word untold). When
// the process has no entries there yet and another process has, the other's subscriptions are
// asked to be renewed (now: the cycle's clock): at most one round a window, since a second live
// process's one-time calls find it without entries each time. A round that comes within the
// window is kept for the pass at the window's end, so that a process that ended meanwhile has
// its subscriptions end still.
void noteRequestingProcess(ClnTblEntry* client, std::int32_t pid, std::uint16_t word, double now);
// Ends the contract's entries whose renewal was asked and has not come by its time, and asks
// again, once a second, those still waiting; asks those whose round was kept once its time came.
// An ask not sent yet is counted for the pass's deliveries (StaleData) each pass until it goes:
// one marked by the intake is not sent by that request's own pass if that pass serves only a
// call's contract.
void endEntriesNotRenewed(Contract* contract, double now);

#endif
