#ifndef VASK_SRVIP_INTERNAL_H
#define VASK_SRVIP_INTERNAL_H

// State shared by the files of the server transport; only the intake pass, the start and the
// closing paths change it.

#include <poll.h>

#include <atomic>
#include <initializer_list>

#include "vask/iplib_bucket.h"

namespace vask::srvip {

constexpr short failureEvents = POLLERR | POLLHUP | POLLNVAL;
constexpr int consoleLine = 256;
// A pass's poll set: the most entries it reads of a connection table.
constexpr int pollSetSize = 256;

// The capacities the connection tables were allocated with (0 before the start).
extern int tcpTableCapacity;
extern int dbgTableCapacity;

// The transport of this process's address family: the IPv4 kind or its IPv6 twin.
int familyTransport(int ipv4Kind);
bool isConnectionKind(int transport);
// Lists the outside descriptors into the set from start up to end: the next free index.
int addExternalDescriptors(pollfd* set, int start, int end);
// Opens the console pipe listener of the name: the listener, or pipeListen's negative code.
int listenOnPipe(const char* name);
// The stop's close of the console's listener a start opened (its pipe file too): the next
// start opens its own.
void closeConsoleListener();
// Closes the remote consoles and local sessions the console's output gave up (a socket that
// took nothing for too long), logging why; a pass's first step, before the poll set is made.
void closeStalledConsoles();

// The connection tables (tcpSckTbl, dbgSckTbl) as they stand, read under the bucket mutex under
// which they change and a start makes them anew: the used count, and a copy of at most room
// used entries of the table *table names then (the number copied).
int usedEntries(const int* used);

// A connection table as a start left it: where it is, how many entries it has room for, and
// how many it uses. A table and its capacity are named by address, since a start in another
// thread may make them anew between a read and the next.
struct ConnectionTable {
    SrvSckEntry* const* entries;
    const int* capacity;
    int* used;
};
extern const ConnectionTable tcpConnections;
extern const ConnectionTable remoteConsoles;
// Under the bucket mutex: a copy of at most room used entries of the table in force (the number
// copied).
int copyEntries(const ConnectionTable& table, SrvSckEntry* into, int room);

// Under the bucket mutex: the table in force, its capacity and the entries it uses.
struct TableInForce {
    const SrvSckEntry* entries;
    int capacity;
    int used;
};
TableInForce tableInForce(const ConnectionTable& table);
// Under the bucket mutex: the entry goes at the end of the table in force; its index, or -1
// when that table has no room (a start made it anew meanwhile and could not allocate it).
int appendEntry(const ConnectionTable& table, SrvSckEntry entry);

// Takes the server's sockets out (0) and closes them, or, while another thread's use holds
// their numbers (watchServerSockets, ServerSocketsHeld), shuts them down and leaves their
// closing to the end of the last such use.
void closeListeningSockets(std::initializer_list<int*> sockets);

// A connection socket a stop closes from its own thread: shut down at once, and closed as
// closeListeningSockets closes a listening one, since the server cycle's pass and the client
// cycle's watch copy the connections' numbers from the tables and may poll or read them still.
void closeOnceUnwatched(int sck);

// The stop's close of the connections still in the tables, each as the server closes one it
// drops (CloseConnectionSocket), its number closed once no use holds it (closeOnceUnwatched).
void closeConnectionsOfAStop();

// A start's sockets are open: their numbers are the server's again. The other numbers stops
// took out stay refused, since a copy of a client's entry that a run left to its own thread
// keeps may still name one, whatever descriptor has it now.
void serverSocketsOpened(std::initializer_list<const int*> sockets);

// Within a hold: the entries of a polled set whose socket a stop took out meanwhile are made
// inert (no descriptor, no events): what a shut-down socket reports is the stop's doing, not a
// failure of the network, and its number is the stop's.
void skipSocketsTakenOut(pollfd* set, int count);

} // namespace vask::srvip

#endif
