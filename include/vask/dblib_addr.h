#ifndef VASK_DBLIB_ADDR_H
#define VASK_DBLIB_ADDR_H

// Address resolution: the name servers and the address tables of front ends and servers.
// Functions returning an index give the negated completion code on failure.

#include "vask/addrtbl.h"

struct ConTblEntry;
struct CsvDb;

// The configured name servers (FecTblEntry layout); slot 0 of the FEC table is the current
// one, slot 1 its group name server at port offset + 101.
extern FecTblEntry* NameServer;
extern int numNameServers;
extern int curNameServer;
extern int gotNameServerAddress;
extern int NameServerLoaded;
extern SrvTblEntry NameServerData;
extern ConTblEntry* connNameServer;
extern char vaskHomePath[128 + 1];  // empty (working directory) or ending with '/'
extern char _ensAddrIpv4_[16 + 1];
extern CsvDb csvNameServerDb;  // "cshosts.csv"
// The installation's well-known name-server hosts: primary, its alternative, secondary, its
// alternative; empty by default.
extern char gNameServerHostNames[4][64 + 1];
extern int gVaskProtocol;  // this process's protocol level
extern int gPortOffset;    // this FEC's port offset, added to every server port

int GetNameServerAddress();
// A comma-separated list of address[:port offset]; nothing once the addresses are known.
int SetNameServerAddress(const char* list);
int csvNameServerFromHost(const char* hostName);
int csvNameServerFillIpv4Adr(const char* text);
int csvNameServerFillNetAdr(const char* text);
void fixVaskHome();
int GetHostNameFromAddress(const char* addressText, char* name, int capacity);
int ToggleNameServer();
int addNameServerToTables();
void isEquipmentNameServer(int flag);
void isGroupNameServer(int flag);
void SetAllowNetworkAddressResolution(int flag);
// Without a configured name server: the net-service group of the local network is asked
// for the name server, which is asked for the others (at most 4). 0 at once when the
// addresses are known; 97 while a search runs.
extern int gEnsAddrResolutionInProgess;
int FindNameServerOnNetwork();
// Asks the net-service group for a server by any of the names (each may be null); the
// first answer fills the entries (each may be null).
int FindServerOnNetwork(const char* context, const char* module, const char* server,
                        FecTblEntry* fecOut, SrvTblEntry* srvOut);
// The names of the name servers that the current one knows: up to *count, which becomes
// the number received.
int getKnownENSes(char (*names)[32], int* count);
// Forgets the name servers and the tables (tests and client stop).
void resetNameServers();

// Resolution and look-up.
int locateExport(const char* serverName, const char* context, const char* device, int* serverIndexOut);
int getFecIndex(const char* fecName);
// Copies of one entry taken under the tables' lock, for threads that read the tables while
// another appends to them or rewrites an entry: false for an index not in the table, or when
// the lock was not had within waitMs (-1: no limit). A thread that other threads' links wait on
// (the reception, the client cycle) gives a limit.
bool copyServerEntry(int serverIndex, SrvTblEntry* out, int waitMs = -1);
bool copyFecEntry(int fecIndex, FecTblEntry* out, int waitMs = -1);
// That limit: one tick of the system clock.
int addressTablesWaitMs();
int GetServerAddr(const char* context, const char* serverName, SrvTblEntry* serverOut, FecTblEntry* fecOut);
int GetServerHostAddress(const char* context, const char* serverName, char* hostNameOut,
                         char* addressOut, char* fecNameOut);
int GetHostFromFecName(const char* fecName, char* hostOut);
int GetFecAddr(const char* fecName, FecTblEntry* entryOut);
int GetFECAddr(const char* fecName, FecData* fecDataOut);
FecTblEntry* GetFecAddrFromCache(const char* context, const char* serverName);
FecData* GetFecDataFromCache(const char* context, const char* serverName);
int GetENSAddr(char* nameOut, char* addressOut);
int GetConnectionAddr(char* context, char* server, char* device, char* property);

// Table maintenance.
int reserveFecAddressSpace();
int initFecTable();
int appendAddressToCache(const char* fecName, const char* addressText, int portOffset);
int appendServerToCache(const char* fecName, const char* context, const char* serverName, const char* module);
int addStandAloneEntryToAddressCache(const char* context, const char* serverName, const char* module,
                                     int* fecIndexOut, int* serverIndexOut);
int addNetworkEntryToAddressCache(int* fecIndexOut, int* serverIndexOut);
void FlushFecAddrCache();
void flushFecAddrCache();
int addServerLinksToBlackList(int serverIndex);

// Fitting an entry to the process's address family.
int fixInetProtocol(FecTblEntry* entry, int protocol);
int fixFecProtocol(int fecIndex);
void toFecAddr(FecTblEntry* entry, const FecData* fecData);
void toFecData(FecData* fecData, const FecTblEntry* entry);

#endif
