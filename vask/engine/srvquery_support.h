#ifndef VASK_SRVQUERY_SUPPORT_H
#define VASK_SRVQUERY_SUPPORT_H

// What the access-list and administration stock handlers share: the caller of a contract and
// the reading of their small inputs.

#include <cstdint>
#include <string>

#include "srvquery_access_bits.h"
#include "vask/syslib_access_types.h"
#include "vask/srveng_tables.h"

namespace vask::srvquery {

struct Name16 {
    char name[16];
};
struct Name64 {
    char name[64];
};

// A one-time write: write access with the last-call bit the scheduler sets for it.
inline bool isCommand(const ContractHeader& h)
{
    return (h.access & accessWrite) && (h.access & accessLastCall);
}

// The contract's first client, or null.
const ClnTblEntry* callerOf(const Contract* c);
// Its user name (16 characters at most), "" without one.
std::string callerName(const Contract* c);

// At most width characters of text, up to its terminator, without surrounding blanks.
std::string trimmed(const char* text, int width);
void trimInPlace(char* text);
const AccessList& emptyList();

// The first value of an integer input in one of the formats given (format bytes, ending with
// -1), widened with its sign (unsigned formats unsigned): 0 or 2.
int readInteger(const ContractHeader& h, const void* dataIn, const int* formats, std::int32_t* value);
// Two values of an "INT16", "UINT16", "INT32" or "UINT32" input: 0 or 2.
int readTwoIntegers(const ContractHeader& h, const void* dataIn, std::int32_t* values);

// Refuses a caller that is no administrator: the explanation goes into the module's
// completion text and the contract's status; 105. 0 for an administrator.
int refuseNonAdministrator(Contract* c);
// A change of the server as a whole (its files, logging, debug level, idle state, exports) as
// the remote exit takes it: 92 while remote management is off or no administrator is
// registered (an absent "admins.csv" makes everybody an administrator, so it admits nobody
// here), else refuseNonAdministrator's answer.
int refuseUnlessRemoteAdministrator(Contract* c);

} // namespace vask::srvquery

// Whether a client may read the named file at the server's file-scan level: 2 any name, 0
// "fec.log" alone, 1 relative names and names in the log directory or the server home, none
// with a ".." step. TRUE (-1) or FALSE (0).
int isAllowedLogFileAccess(const char* name);
// A time (seconds since 1970) in the header's output format: one "INT32", or the local-time
// text ("char" of the output's width, "NAME16", "NAME32" to "NAME64" of 32): 0, 73, 2 or 23.
int getServerTimeStr(const ContractHeader* header, void* dataOut, std::int64_t seconds);

#endif
