#ifndef VASK_SYSLIB_ACCESS_TYPES_H
#define VASK_SYSLIB_ACCESS_TYPES_H

// The records of write access control that module, property and device entries embed; the
// server database fills and checks them (srvdbase_access.h).

#include <cstdint>

#include "vask/syslib_clntbl.h"

struct IpNetEntry;

// Who may write to a module, a property or a device (or who is refused everything): user
// names, user groups (resolved through the server's group cache) and networks. Names are
// 16 characters, not terminated when full.
struct AccessList {
    char (*users)[16];
    char (*groups)[16];
    char (*groupSources)[64];  // the source each group entry named; empty when none
    IpNetEntry* nets;
    std::int32_t numUsers;
    std::int32_t numGroups;
    std::int32_t numNets;
};

// One module's access lock: all zero while none is held.
struct EqmAccessLock {
    ClnTblEntry holder;
    std::int32_t type;      // 1 others may replace it, 2 only the holder may change it
    std::int32_t duration;  // seconds, 0 to 60; negative never expires
    std::uint32_t start;    // seconds since 1970
};

#endif
