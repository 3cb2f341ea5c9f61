#ifndef VASK_CLNIP_H
#define VASK_CLNIP_H

// The client side of the transport: the consumer, multicast and globals sockets, a link's
// TCP or STREAM connection, the lists of open and idle client connections, reassembly of
// reply packets out of byte streams, and the client's receive loop.

#include <poll.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "transport/clnip_closing.h"
#include "vask/iplib.h"
#include "vask/iplib_bucket.h"

struct ConTblEntry;

constexpr int clnWorkAreaSize = 65536;

// The consumer, multicast and globals sockets; 0 while closed. The multicast and globals
// sockets belong to their receive threads (glbRecvThreadTask, mcstRecvThreadTask) from
// setupGlobalsSocket, before the thread runs, until the thread ends: the client's close
// (closeIPClients) only shuts them down and clears the slots, and the receiver closes its socket
// as it ends, so that a receiver a stop could not wait for never reads a number another
// descriptor took meanwhile. Without a receiver (its start failed) the close closes it.
extern int udpClnSck, mcastClnSck, glbClnSck;
extern int gListenForMCasts;    // 0
extern int gListenForGlobals;   // -1
extern int defaultClientTimeout;  // ms, 10
extern int clientTimeout, clientTimeoutMsec;
extern timeval conto;
extern int gClientBurstLimit;  // 1000
extern std::atomic<unsigned> ReturnToClientCycle;
extern std::atomic<int> gWaitingOnSelect;
extern unsigned char clnWorkArea[clnWorkAreaSize];
extern unsigned char mcstWorkArea[clnWorkAreaSize];
// The sender of the last packet taken in, as text ("local pipe" for a local socket). The
// receive loop and a caller that took the consumer socket both write it: only through these,
// under one lock (an address is made text when it is copied).
extern char gFecAddrBuffer[64];
void noteSenderAddress(const SckAddr* from);
void noteSenderText(const char* text);
// A copy of it (at most size - 1 characters and a terminator), read under the same lock.
void copySenderAddress(char* out, std::size_t size);
extern int gTcpAllowedIdleTime;  // ms, 300000
extern unsigned char fecAddrMcGrp[16];
// The server engine's (srveng_settings.cpp); the client start caps both at 1000 ms.
extern int MaxPollingRate, gSystemCycleDeadband;
// Set while the client closes (client_start.h, client_stop.h).
extern ClosingFlag gClientIsClosing;

struct TcpClnSck {
    std::int32_t sck;
    std::int32_t transport;
    std::int32_t fecIdx;
    TcpClnSck* next;
};
extern TcpClnSck* tcpClnSckTbl;

struct IdleConnection {
    std::int32_t fecIdx;
    std::int32_t sck;
    std::int32_t transport;
    std::int32_t idleTime;  // ms left
    IdleConnection* prev;
    IdleConnection* next;
};
extern IdleConnection* tcpIdleConnectionList;

int initIPClient(int port);
pthread_t setupGlobalsSocket(int* slot, int port, int isGlobals);
int ListenForIPMulticasts();
int ListenForIPNetGlobals();
int connectTCP(ConTblEntry* link, int basePort, int transport);
TcpClnSck* getTcpClnSck(int sck, int fecIdx, int transport);
// The front end of a listed connection, else -1; read under the list's mutex, as a client
// stop frees the list meanwhile.
int getTcpClnSckFec(int sck);
void rmvTcpClnSck(int sck);
void rmvTcpClnSckList();
void closeIPConnectionToFec(int fecIdx, int sck);
void closeIPClients();
// The stop's close of the client's sockets between two client passes: it makes a pass in
// another thread end at once and closes them under the client mutex, had within waitMs
// (recursive: also from a callback that a pass runs); not had, closes them without it.
void closeIPClientsBetweenPasses(int waitMs);
int processTCPDataPacket(int sck, unsigned char* data, int len, int transport, SckAddr* peer);
int processTCPDataStream(TcpBucket* bucket, int len);
int reallocBucket(TcpBucket* bucket, int packetLength);
void doIPConsumer();

// The consumer socket has one reader at a time: the receive loop, or a synchronous caller that
// waits there for its own answer while the receive loop sleeps on (it is not woken for the
// answer). The receive loop polls the watch in the socket's place; the caller turns the
// socket's events in that watch off and on again, whereupon a datagram already waiting wakes
// the loop.
// Opened by initIPClient, closed by closeIPClients; without it, callers never take the socket.
void openConsumerWatch();
// Closes the watch and the consumer socket under the readers' mutex.
void closeConsumerSocket();
// What the receive loop polls for the consumer socket: the watch, else the socket itself (0
// once closed).
int consumerWatchFd();
// After a poll: the watch's entry becomes the consumer socket's, with the socket's events.
void resolveConsumerWatch(pollfd* set, int count);
// One datagram, without waiting, by the reader that has the socket (asCaller: the caller that
// took it): its bytes, or -1 (errno EAGAIN when the other reader has the socket). The sender is
// noted as the last one (copySenderAddress), and the kernel's receive time as the calling
// thread's datagram arrival.
int readConsumerSocket(unsigned char* buffer, int size, SckAddr* from, bool asCaller);
// When the datagram that the calling thread read last from the consumer socket reached it: the
// kernel's receive time (CLOCK_REALTIME), {0, 0} when the kernel gave none. The reception reads
// it while the datagram is handed on; forgetDatagramArrival clears it after, so that a packet
// of another path (a connection, a pipe) has none.
timespec datagramArrival();
void forgetDatagramArrival();
// Asks the kernel for the receive times of the socket's datagrams (a setting of the socket).
void stampConsumerDatagrams(int socket);
// False when another caller has it or there is no watch.
bool takeConsumerSocket();
void returnConsumerSocket();
// The caller that has the socket marks itself polling, checks what it waits for, then polls:
// 1 when a datagram (or an error) waits, 0 after ms or a wake. Its wake: wakeConsumerSocketCaller.
void markCallerPolling(bool polling);
int pollConsumerSocket(int ms);
void wakeConsumerSocketCaller();
// Ends the receive loop's poll.
void wakeReceiveLoop();
// Reads one datagram as the caller that has the socket, gives the socket back and hands the
// datagram to the reception: what the reception consumed, or -1 when nothing was read.
int takeInAsCaller(unsigned char* buffer, int size);

int addClientSocketsToSet(pollfd* set, int start, int end);
void recvIpData(pollfd* entry, int* socketVariable, int transport);
void recvIncomingIPDataErr(int sck, int transport, int bytes);
int getFdsIdx(const pollfd* set, int count, int fd);
pollfd* getFds(pollfd* set, int count, int fd);
int fdsContains(const pollfd* set, int count, int fd);
int isBadSocket(int sck);
IdleConnection* AddIdleConnection(int sck, int fecIdx, int transport);
IdleConnection* GetIdleConnection(int fecIdx, int transport);
IdleConnection* GetIdleConnectionBySocket(int sck, int transport);
IdleConnection* RemoveIdleConnection(IdleConnection* record);
void rmvIdleConnections();
int SetIdleConnectionDuration(int seconds);

#endif
