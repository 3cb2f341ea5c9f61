#ifndef VASK_DBLIB_ENS_H
#define VASK_DBLIB_ENS_H

// Questions to the equipment name server and the address cache files.

#include "vask/addrtbl.h"

// The answer size asked for: 200, then 168 or 122 for older name servers; never grows.
extern int gEnsAddrPktSize;
extern int ens_errcnt;

// 0 or a completion code (20, 92, 85, or the answer's).
int queryNameServerForAddress(const char* context, const char* serverName, FecTblEntry* fecOut, SrvTblEntry* srvOut);
int queryNameServerForFec(const char* fecName, FecTblEntry* fecOut);
// Converts an answer of the size (200, 168 or 122) in place: 0, or 20 without fecOut.
int prepIncomingAddress(int size, unsigned char* answer, FecTblEntry* fecOut, SrvTblEntry* srvOut);
// The name server's answer on a server: FEC index (its name into fecNameOut, 17 bytes), or
// the negated completion code.
int GetAddressFromNameServer(const char* context, const char* serverName, char* fecNameOut, int* serverIndexOut);

// The address cache directory (ends with '/').
extern char gAddrCacheFilePath[128 + 1];
void establishAddrCacheFilePath();
// Looks the server up in "eqpdbase.csv" and "fecaddr.csv" of the directory: FEC index or the
// negated completion code.
int GetAddressFromNameFile(const char* directory, const char* context, const char* serverName,
                           char* fecNameOut, const char* device, int* serverIndexOut);
// -1 when the cache directory's files hold the server on that FEC, else 0.
int isAddressInCacheFile(const SrvTblEntry* server, const FecTblEntry* fec);
int addAddressToCacheFile(const SrvTblEntry* server, const FecTblEntry* fec);

#endif
