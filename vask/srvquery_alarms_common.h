#ifndef VASK_SRVQUERY_ALARMS_COMMON_H
#define VASK_SRVQUERY_ALARMS_COMMON_H

// What the alarm server's stock handlers share: the request's names as terminated texts, the
// formats and the tag test.

#include <cstring>

#include "vask/srveng_tables.h"

namespace srvquery {

constexpr int fStruct = 519 - 512;
constexpr int fChar = 516 - 512;
constexpr int writeBit = 0x02;

struct Names {
    char module[6 + 1] = "";
    char device[64 + 1] = "";
    char property[64 + 1] = "";
    explicit Names(const ContractHeader& h)
    {
        std::memcpy(module, h.eqm, 6);
        std::memcpy(device, h.device, 64);
        std::memcpy(property, h.property, 64);
    }
};

inline bool tagIs(const char* tag, const char* name)
{
    return std::strncmp(tag, name, 16) == 0;
}

} // namespace srvquery

#endif
