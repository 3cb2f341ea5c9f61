#ifndef VASK_DBLIB_ENS_H
#define VASK_DBLIB_ENS_H

// Questions to the equipment name server and the address cache files.

#include "vask/addrtbl.h"

// The name server's answer on a server: FEC index (the FEC name written to fecNameOut, 16
// bytes), or the negated completion code.
int GetAddressFromNameServer(const char* context, const char* serverName, char* fecNameOut, int* serverIndexOut);
// The FEC entry of a FEC name from the name server: its index or the negated code.
int queryNameServerForFec(const char* fecName);

// The address cache directory (ends with '/').
extern char gAddrCacheFilePath[128 + 1];
void establishAddrCacheFilePath();
// Looks the server up in "eqpdbase.csv" and "fecaddr.csv" of the directory: FEC index or the
// negated completion code.
int GetAddressFromNameFile(const char* directory, const char* context, const char* serverName,
                           char* fecNameOut, const char* device, int* serverIndexOut);

#endif
