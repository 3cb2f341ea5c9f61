#ifndef VASK_SRVIP_H
#define VASK_SRVIP_H

// The network side of a server process: its listeners and request sockets, one intake pass
// per server cycle that hands every request to the server engine, the local and remote
// console sessions, and the sending of network globals. Booleans are -1 or 0.

#include <poll.h>
#include <sys/time.h>

#include <atomic>
#include <cstdint>

#include "vask/iplib.h"
#include "vask/iplib_bucket.h"
#include "vask/iplib_udpcall.h"

// Settings.
extern int gRespondToServiceRequests;  // open the net-service socket at start-up (0)
extern int gAllowRemoteDebugging;      // open and serve the remote-console listener (-1)
extern int gSndIpBroadcastsOnly;       // globals go to the broadcast networks only (0)
void SetRespondToServiceRequests(int flag);
int GetRespondToServiceRequests();
void SetAllowRemoteDebugging(int flag);
int GetAllowRemoteDebugging();
// Below 8 becomes 8; takes effect at the next start.
int SetTcpConnectionTableSize(int size);
int GetTcpConnectionTableSize();
void SetRunServerCycleInSeparateThread(int flag);
int GetRunServerCycleInSeparateThread();
void SetRunTransportInSeparateThread(int flag);
int GetRunTransportInSeparateThread();
void SetSendGlobalsAsBroadcastOnly(int flag);

// The server's sockets (0: not open) and the console pipe's name. Whole words: this
// process's client cycle reads them beside the server cycle and a stop.
extern int tcpSrvSck, tcpStrmSck, dbgSrvSck, udpSrvSck, netSrvSck;
extern char gSrvPipeName[32 + 1];
extern int gInitIPServicesDone;
extern int gStartupDebug;  // -1: start-up notes on the terminal

// Shared with the server cycle.
extern std::atomic<int> gSelectOnSysPoll;  // -1 after a poll, 0 once one found something
extern std::atomic<int> gTimeFdIdle;       // ms the last poll waited
extern std::atomic<long long> gTimeFdIdleUs;  // the same wait in µs of the monotonic clock, for the statistics
extern std::atomic<int> gServerCycleNeedsScheduler;
extern std::atomic<unsigned> ReturnToServerCycle;
// ms the last server cycle had left of its interval; the console's statistics read it beside the cycle
extern int gSystemCycleIdleTime;
extern std::atomic<int> hasServerEvents, hasClientEvents;
extern void (*socketAcceptEntryFcn)();
extern int disallowSingleDelivery;  // -1 while more requests follow in the same TCP read

namespace vask::srvip {

// Holds the numbers of the server's sockets (the listening ones and udpSyncSck) for a use on
// a thread beside a stop: a number loaded from its slot while held stays open until the hold
// ends (a stop shuts it down at once and leaves its close to the end of the holds under way
// then). A count under a leaf lock: holding it waits for nothing.
class ServerSocketsHeld {
public:
    ServerSocketsHeld();
    ~ServerSocketsHeld();
    ServerSocketsHeld(const ServerSocketsHeld&) = delete;
    ServerSocketsHeld& operator=(const ServerSocketsHeld&) = delete;

private:
    std::uint64_t generation_;  // of the closes: the hold keeps what closes from this one on leave
};

// Whether a stop took a socket of this number out and no start made it a socket of the server
// again: a number loaded earlier (a client's entry keeps the socket its request came in on) is
// no longer the server's then, whatever descriptor has it now. Within a hold it stays so.
bool wasTakenOutByAStop(int sck);

} // namespace vask::srvip

// Start and stop: 0; 132 kernel mutex; 83 a fatal socket error while told not to die.
int initIPServer();
int setupTcpServerSocket(int family, int basePort);  // the listener, or 0
void closeIPServer();

// One intake pass; now is updated to the time at its end.
void AcceptIP(timeval* now);
void CleanupIP(timeval* now);
timeval getNextCycleTimeout(const timeval* now);
int addServerSocketsToSet(pollfd* set, int start, int end);
// The same for a poll of another thread than the server cycle's: the numbers it adds stay open
// (a stop shuts them down, which ends the poll, and leaves their closing) until the watch ends.
int watchServerSockets(pollfd* set, int start, int end);
void unwatchServerSockets();
int isServerSocket(int sck);
// Outside descriptors that only wake the poll: 0; 60 no memory; 92 a server socket; 77 full.
int PollExternalDescriptor(int sck, short events);
int IsInForeground();

// Accepts on the listener into the table: the new entry's index, or -1. The table, its
// capacity and its count are read and written under hTcpBucketMutex through their addresses:
// a start in another thread may make the table anew meanwhile.
int AssignConnectionSocket(int listener, int transport, int* count, SrvSckEntry* const* table, const int* capacity);
// Reads and hands on what the socket holds: the client entry served, or null.
ClnTblEntry* getConsumerIPAddress(int sck, int transport);
// The peer's client entry, found or added; null when the table is full.
ClnTblEntry* LocateConsumerInList(const SckAddr* address);
ClnTblEntry* getNetworkClientFromList();

// Console sessions.
void chkIpcClnLst(pollfd* set, int count);
void chkDbgClnLst(pollfd* set, int count);
int OpenIpcPipe(const char* name);  // 0; 43 a pipe is open; 21 listen failed
int openIPCPipe(const char* name);
int CloseIpcPipe(const char* name);  // 0; 20 no name; 92 refused; 173 close failed
int GetIpcPipeName(char* name);      // 32 characters: 0; 152 no pipe open

// Network globals to the broadcast networks and the globals group: 0; 106 IP not loaded;
// 85 send mutex; 131 socket not writable; 110 send failed; 111 no destination.
int sendIPgcast(const void* packet, int length);

// Local sockets and retired calls.
int isUnixSocket(int sck);
const char* whichUnixAddr(int sck);
int AcceptIPC();  // 38
int loadIP();     // 0

#endif
