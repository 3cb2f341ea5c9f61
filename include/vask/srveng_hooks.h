#ifndef VASK_SRVENG_HOOKS_H
#define VASK_SRVENG_HOOKS_H

// What the server transport uses of the server engine: the client table and the hand-over of
// one complete request packet. Tests may point a hook elsewhere and must restore it.

#include <atomic>

#include "vask/iplib_udpcall.h"

// The client table, guarded by hClientTableMutex: nconsumers used entries of
// ClientListCapacity, the later entries moving up when one is removed; null until
// allocServerTables (srveng_records.h) made it.
extern int ClientListCapacity;
extern ClnTblEntry** ClnTbl;
extern int nconsumers;
extern std::atomic<int> nBusyContractProgress;  // contracts being set up keep entries alive
extern std::atomic<int> StaleData;              // deliveries still to be made
extern std::atomic<unsigned> UDPcount;          // datagram requests read
extern std::atomic<unsigned> TCPcount;          // stream requests read
// Set by the intake (getConsumerRequest) when the packet handed on did not read as a request of
// a level the server answers, and cleared once it did: the transport then puts back the socket
// and transport it wrote into the sender's entry for the hand-on. Under the kernel mutex, in the
// intake's thread; a hook pointed elsewhere leaves it clear (every packet taken).
extern bool requestRefused;
// Removes the client from all contracts and from the table: 0; 63 bad index; 66 empty slot.
int removeClientTableEntry(int index);
// A client in no contract while no long request is being assembled; local clients stay.
bool isDisposableClient(const ClnTblEntry* client);
// Client entries that hold the closed socket get socket 0 and leave their contracts, under
// the kernel mutex and then the client table's, as the scheduler's pass holds them.
void dropClientTableSocket(int sck);
// Publishes the counts a module reads of the contract table without its hold, for the slots
// changed since the last publishing (engine/srveng_contract_counts.h): every section that
// changes the contract or client table calls it under the kernel mutex before it lets that go.
void publishContractChanges();

namespace vask {

struct ServerEngineHooks {
    // One complete request packet of the client (length bytes at packet); mtu is the packet
    // size replies keep to.
    int (*getConsumerRequest)(ClnTblEntry* client, unsigned char* packet, int length, int mtu);
    // The server's resources at start-up: 0 or a code (74 out of memory).
    int (*initResources)();
    // The modules' background tasks that are due.
    void (*checkTasklist)();
    // Schedules a module's property for immediate delivery (the cycle trigger's stamp).
    int (*scheduleProperty)(const char* module, const char* property);
};

// Requests go to the engine's intake (srveng_intake.h), background tasks to the modules'
// (srveng_eqm.h), the resources and property scheduling to the engine's own
// (srveng_resources.h, syslib_system.h).
extern ServerEngineHooks serverEngineHooks;

} // namespace vask

#endif
