#ifndef VASK_IPLIB_H
#define VASK_IPLIB_H

// IP settings, UDP sockets, multicast groups, the own address and socket-address helpers.

#include <atomic>
#include <cstdint>
#include <ctime>
#include <sys/socket.h>

#include "vask/syslib_clntbl.h"  // SckAddr

// Reports a failed socket or thread operation: "in <where> (socket: n): <what> : <error
// text>" with the system's last error, logged as an ERROR once per error, text and second;
// repeats go to the debug output when level is at most the debug level. Written into out
// (256 bytes) when given. Nothing while the process exits.
void rprtSckErr(const char* where, const char* what, int socket, int level, char* out);

// Settings.
extern int gAfInet;    // 2 or 10
extern int gInAdrLen;  // 4 or 16
extern char gLoopbackAddr[40 + 1];
extern int gtUDPPort, gtTCPPort, gtStrmPort, gtPipePort, gtNetSrvPort, gtGCastPort, gtMCastPort,
    gtUDPClnPort;
extern const char* gtNetSrvAddr;
extern const char* gtMCastAddr;
extern int gMCastAddrAssigned;  // -1 once SetMCastAddr set the base
extern const char* gtMCastAddrLegacy;
extern int gMultiCastUseLegacyRules;
extern int gtMCastTTL;
extern int gPacketMtu;
extern int max_clnrcvbuf, max_srvrcvbuf, max_srvsndbuf, max_clnsndbuf, max_udpsndbuf;
extern int inhibitReattachToServiceGroup;
extern int gIsCyclePollingMode;
extern int gInitIPClientDone;  // set once the client transport started
// The remote address whose route tells the own address when nothing else does; nothing is
// sent to it.
extern char gRouteProbeAddr[40 + 1];

void SetAfInet(int family);
int GetAfInet();
int SetSrvUDPPort(int port);
int GetSrvUDPPort();
int SetSrvTCPPort(int port);
int GetSrvTCPPort();
int SetGCastPort(int port);
int GetGCastPort();
int SetMCastPort(int port);
int GetMCastPort();
int SetClnUDPPort(int port);
int GetClnUDPPort();
int SetNetSrvAddr(const char* text);
const char* GetNetSrvAddr();
int SetMCastAddr(const char* text);
const char* GetMCastAddr();
int SetGCastAddr(const char* text);
const char* GetGCastAddr();
int SetMCastAddrLegacy(const char* text);
const char* GetMCastAddrLegacy();
void SetUseMCastLegacyRules(int flag);
int GetUseMCastLegacyRules();
int SetMCastTTL(int ttl);
int GetMCastTTL();
int SetPacketMTU(int mtu);
int GetPacketMTU();
void SetSufferInSilence(int flag);
// Clamps to 1..86400 s: how long a client connection no link uses stays open.
int SetIdleConnectionDuration(int seconds);
int _SystemAssignBufferSpaceEx(int clientReceive, int serverReceive, int clientSend, int serverSend);
int _SystemAssignBufferSpace(int clientReceive, int serverSend);
int _SystemAssignUdpSendBufferSpace(int size);

// 0 valid, 20 null or empty, 72 invalid.
int isInvalidIpV4Addr(const char* text);
int isInvalidIpV6Addr(const char* text);

// The multicast mapping: host addresses matching a pattern take their group from ADDRESS.
struct McastMaskEntry {
    unsigned char group[16];
    unsigned char pattern[16];
    char addressText[40];
    char patternText[40];
};
extern McastMaskEntry* gtMCastAddrLst;
extern int nMCastAddrLstEntries;
// "ADDRESS|PATTERN,..." (a pair without a pattern stands for this host): 0, 20, 26, 60.
int SetMCastMask(const char* text);
int SetGCastMask(const char* text);
const char* GetMCastMask(const char* hostText);
const char* GetGCastMask(const char* hostText);

// Reads the environment and the address files once per process.
void initIpFromEnv();
void initSockBufferSizeFromEnv();
void initAddrPortsFromCsv();
void initAddrPortsFromEnv();

int dumpMCastAddrList();
int dumpSocketSettings();
void dumpSckSettings(int socket);
// "%d" of the socket in a per-thread buffer.
const char* getSckStr(int socket);
void FD_MERGE(void* target, const void* source);
// Logs once per distinct text when the socket's buffer (SO_RCVBUF or SO_SNDBUF) is below the
// request.
void checkSckBufferSpace(int socket, int requested, int option, const char* label);

// Address texts.
int getInetFamilyFromAddressString(const char* text);
int getProtocolFromAddressString(const char* text);
char* toIpv6Addr(const char* text, char* out);
char* toIpv4Addr(const char* text, char* out);
int isIpv4on6(const char* text);

// Socket addresses: SckAddr (syslib_clntbl.h).
int sckadr_in(SckAddr* sa, const unsigned char* address, int port, int family);
int ip4adr(SckAddr* sa, const unsigned char* address, int port);
int ip6adr(SckAddr* sa, const unsigned char* address, int port);
unsigned char* getInAddr(SckAddr* sa);
int getInAddrLen(int family);
int sckadrcmp(const SckAddr* a, const SckAddr* b);
int inetStrAdr(const SckAddr* sa, char* text, int withPort);
int GetInetAddress(const SckAddr* sa, char* text);
int inetPort(const SckAddr* sa);
void setInAddrAny(SckAddr* sa);
void setInAddrLoopback(SckAddr* sa);
int isInAddrAny(const SckAddr* sa);
int isInAddrLoopback(const SckAddr* sa);
// Binary form (16 bytes, zeros on failure) of an address text in the family.
void inetAddrFromText(const char* text, int family, unsigned char* out);

// UDP sockets and groups.
// The socket of the synchronous calls: loaded and stored whole (a stop closes it beside a
// module's call, which holds it for the call).
extern int udpSyncSck;
// udpSyncSck, made in this process's family when there is none yet (a server's start makes it
// as a call does): 0, or setupUdpSocket's code.
int openSyncSocket();
int setupUdpSocket(int* slot, int family, int port, int initAddresses, int receiveSize, int sendSize);
int attachPortToMulticastGroup(int socket, int port, const unsigned char* group, const char* name);
int detachPortFromMulticastGroup(int socket, int port, const unsigned char* group, const char* name);
int reAttachToServiceGroup();
struct McastGroup {
    unsigned char bytes[16];
};
McastGroup fixMcastHaddr(const unsigned char* host, int legacy);
int isMCastPort(int port);
int applyMcstAddr(int family, unsigned char* group, const unsigned char* host);
int applyBcstAddr(int family, const unsigned char* address, unsigned char* out);
extern unsigned char tMCastAddr[16], tMCastAddrLegacy[16], tGCastAddrLegacy[16], tNetSrvAddr[16],
    tEthrAddr[16];
extern SckAddr tGCastSckAddr;

// Own addresses.
extern char gtEthrAddr[40 + 1];
int getSrvIPAddr();
const unsigned char* getmyipaddr();
const char* getmyipaddrstr();
const char* GetMyIpAddress();
int GetThisFecAddresses(void* entry);
int getThisFecMacAddress(unsigned char* out);
int isLoopback(const unsigned char* address, int family);

// RFC 868 time; the local clock for a null host, 0 on failure. The service port is 37.
std::uint32_t getUnixTime(const char* host);
void setTimeServicePort(int port);

#endif
