#ifndef VASK_DBLIB_INTERNAL_H
#define VASK_DBLIB_INTERNAL_H

// Helpers the address-resolution sources share.

#include <cstddef>
#include <cstdio>

struct FecTblEntry;
struct SrvTblEntry;

namespace vask::dblib {

constexpr int csvLineSize = 256;

// UDP6 (512) in an IPv6 process, else UDP (8).
int processUdpKind();
// Zero-fills the field and copies the text into it (terminated only when shorter).
void setField(char* field, std::size_t width, const char* text);
// The server-table slot of a server name (32 characters, any case) and, when a non-empty
// context is given, context; -1 when absent.
int findServerIndex(const char* context, const char* serverName);
// No context, an empty one or "DEFAULT" (any case): a local address file's row of any context
// fits.
bool anyContext(const char* context);
// After a failed name-server query, under the tables' lock: the next name server, until five
// failures in a row or the primary comes back. The name server switched to, or -1: the
// caller logs it (logNameServerSwitch) once it let the tables go.
int switchNameServer();
// Under the tables' lock: the next name server (the current one's index, and *switched, when
// there is none to switch to).
int toggleNameServerLocked(bool* switched);
// The log lines of a switch to the name server of the index; nothing for -1.
void logNameServerSwitch(int index);
// Enters the network's services into the tables, under their lock: 0, or 51 when they are
// full (logNetworkEntry writes the log line once the lock is let go).
int enterNetworkEntry(int* fecIndexOut, int* serverIndexOut);
void logNetworkEntry(int cc);
// fixFecProtocol for a caller that holds the tables' lock, without its debug output.
int fixFecProtocolLocked(int fecIndex);
// The next trimmed line of a CSV file that is neither blank nor a comment (csvLineSize).
bool nextCsvLine(FILE* file, char* line);
// A name used as a part of a cache path that is empty or could leave its directory ('/',
// '\\' or "..").
bool unsafePathPart(const char* name);
// The position of a column in a header line, or -1; the line is left untouched.
int headerColumn(const char* header, const char* name);

// The cache directory's address files checked and written from copies of table entries, so
// that the address tables are not held across the file work (isInSrvFile, isInFecFile,
// isAddressInCacheFile and addAddressToCacheFile with the entries instead of their indexes).
int srvLineInCacheFile(const char* directory, const SrvTblEntry& server);
int fecLineInCacheFile(const char* directory, const FecTblEntry& fec);
int entriesInCacheFile(const char* directory, const SrvTblEntry& server, const FecTblEntry& fec);
int addEntriesToCacheFile(const char* directory, const SrvTblEntry& server, const FecTblEntry& fec);

} // namespace vask::dblib

#endif
