#ifndef VASK_DBLIB_ENS_H
#define VASK_DBLIB_ENS_H

// Questions to the equipment name server and the address cache files.

#include <atomic>
#include <cstdio>

#include "vask/addrtbl.h"

// The answer size asked for: 200, then 168 or 122 for older name servers; never grows.
extern int gEnsAddrPktSize;
extern int ens_errcnt;
// Link id of the pending asynchronous address query, -1 when none.
extern std::atomic<int> fecAddrAcqId;

// 0 or a completion code (20, 92, 85, or the answer's).
int queryNameServerForAddress(const char* context, const char* serverName, FecTblEntry* fecOut, SrvTblEntry* srvOut);
int queryNameServerForFec(const char* fecName, FecTblEntry* fecOut);
// Converts an answer of the size (200, 168 or 122) in place: 0, or 20 without fecOut.
int prepIncomingAddress(int size, unsigned char* answer, FecTblEntry* fecOut, SrvTblEntry* srvOut);
// The name server's answer on a server: FEC index (its name into fecNameOut, 17 bytes), or
// the negated completion code. The address tables' lock is taken only to look the name up and
// to enter the answer, never across the query; this process's queries take turns on hEnsMutex.
int GetAddressFromNameServer(const char* context, const char* serverName, char* fecNameOut, int* serverIndexOut);

// The asynchronous query of a re-acquisition for the link's server: the id of the query's
// link, -29 when one is pending or no name server is loaded, or the code of a failed attach.
int asyncRelocateExport(int linkId);
// The query's callback (callback id: the re-acquired link): enters the answer and points the
// server's links at its front end; on failure falls back to the cache files.
void fecAddrAcqCb(int linkId, int code);

// The address cache directory: VASK_CACHE, else /var/lib when /var/lib/vask exists, else
// /var/tmp, followed by vask/cache/ (created once; the root itself when that fails).
extern char gAddrCacheFilePath[128 + 1];
const char* getVaskCacheRoot();
void establishAddrCacheFilePath();
// Looks the server up in "eqpdbase.csv" and "fecaddr.csv" of the directory (the cache
// directory or the home database) and enters it into the tables: FEC index or the negated
// code (4 ambiguous without context, 8 unknown server, 87 unknown FEC, 42 no file, 50 column
// missing, 25 table full). Without a server name the FEC name given is looked up. The files
// are read without the address tables' lock, which is taken only to enter what they say.
int GetAddressFromNameFile(const char* directory, const char* context, const char* serverName,
                           char* fecNameInOut, const char* device, int* serverIndexOut);
// -1 when the directory's file holds the table entry's line, else 0 (or 37, 20, 42, 50).
int isInSrvFile(const char* directory, int serverIndex);
int isInFecFile(const char* directory, int fecIndex);
int isAddressInCacheFile(const char* directory, int serverIndex, int fecIndex);
// Replaces or appends the entries' lines through ".tmp" files; files 0644. 0, 20, 63, 97
// (another writer's fresh ".tmp"), 21, 50, 132.
int addAddressToCacheFile(const char* directory, int serverIndex, int fecIndex);
int writeLineToCacheFile(FILE* file, int fecIndex);

#endif
