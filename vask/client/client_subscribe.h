#ifndef VASK_CLIENT_SUBSCRIBE_H
#define VASK_CLIENT_SUBSCRIBE_H

// The subscription pass: links mark themselves for sending through their heartbeat, and the
// pass packs the marked links of one front end into one request packet, sends it over the
// links' transport and readies each link for its next send. Here too: the connection a TCP
// or STREAM link shares with the other links to its front end, and the front end a packet
// came from.

#include <atomic>
#include <cstdint>

#include "vask/iplib.h"
#include "vask/iplib_udpcall.h"

struct ConTblEntry;
struct FecTblEntry;

// The socket value that sends a packet to the network service instead of a front end.
constexpr int netServiceSocket = 6565;

// Counts request packets; published before each send, taken in by the reception before it
// reads the links that the answers name.
extern std::atomic<unsigned> gRequestsSent;

// Sends every pending request, one packet per front end and pass.
void checkSubscriptions(int onlyFirst);
// Whether links were marked for sending since a pass found none to send.
bool linksMarkedForSending();
// Builds and sends one packet: the front-end index it served, or -1 when nothing was pending
// or the send failed. A non-zero onlyFirst lets only link 0 be sent. The caller holds
// hLinkTblMutex.
int prepSubRequest(int onlyFirst);
// Sends one packet to the front end (its entry as the packet was built): 0, 106 no IP, 107 no
// IPX, 9 no usable transport, 55 no address, or the send's code.
int sendSubRequest(const FecTblEntry& fec, int socket, int transport, const unsigned char* packet, int length);
// The link's TCP or STREAM socket: an existing connection to its front end is joined, else a
// new one opened; 0 when none could be had.
int getTcpConTblSocket(ConTblEntry* entry, int transport);
// The 16-byte user name a request header carries once a sub-request to the module joined it.
const char* checkUserName(const char* current, const char* eqmName);
// The peer's address as text for log lines (at most 40 characters and the terminator).
char* getPeerAddrStr(char* buffer, const ClnTblEntry* peer);
// The index of the front end a packet came from, or -1.
int getIncomingFecIndex(const SckAddr* source, int transport);
// The same; *tablesBusy tells a -1 of address tables whose lock was not had within a tick.
int getIncomingFecIndex(const SckAddr* source, int transport, bool* tablesBusy);

#endif
