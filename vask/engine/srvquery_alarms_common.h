#ifndef VASK_SRVQUERY_ALARMS_COMMON_H
#define VASK_SRVQUERY_ALARMS_COMMON_H

// What the alarm and history servers' stock handlers share: the request's names as terminated
// texts, the formats, the tag test, the name check and the check of one written record.

#include <cstddef>
#include <cstring>

#include "srvquery_access_bits.h"
#include "vask/srveng_tables.h"
#include "runtime/formats.h"

namespace srvquery {

using vask::srvquery::accessWrite;
namespace fmt = vask::fmt;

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

// A name with a line break or another control character: it would break the manifest's lines.
// Within width characters of text (its terminator ends it sooner).
inline bool hasControlCharacter(const char* text, std::size_t width = static_cast<std::size_t>(-1))
{
    for (const char* c = text; static_cast<std::size_t>(c - text) < width && *c != '\0'; ++c)
        if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7F)
            return true;
    return false;
}

// A name or text a row of a manifest cannot keep as one field: a control character or a ','
// (the manifests write them unquoted). Within width characters, as hasControlCharacter.
inline bool unfitForRow(const char* text, std::size_t width = static_cast<std::size_t>(-1))
{
    if (hasControlCharacter(text, width))
        return true;
    for (const char* c = text; static_cast<std::size_t>(c - text) < width && *c != '\0'; ++c)
        if (*c == ',')
            return true;
    return false;
}

// One written record of the tag: 0, or the code.
inline int writtenRecord(const ContractHeader& h, const void* dataIn, const char* tag, int size)
{
    if (h.inputFormat != fmt::base(fmt::struct_))
        return 2;
    if (!tagIs(h.inputTag, tag))
        return 62;
    if (h.inputSize / size != 1 || dataIn == nullptr)
        return 23;
    return 0;
}

} // namespace srvquery

#endif
