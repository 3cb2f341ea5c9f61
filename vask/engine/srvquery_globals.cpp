// "SRVGLOBALS": the network globals the server broadcasts, in registration order, as names or
// as names with their format and element count.

#include <cstdint>
#include <cstring>
#include <mutex>

#include "vask/srvdbase_globals.h"
#include "srveng_handlers.h"
#include "vask/srveng_stock.h"
#include "vask/srveng_tables.h"
#include "runtime/codes.h"
#include "runtime/formats.h"

namespace {

using namespace vask::codes;
namespace fmt = vask::fmt;

// Copies the broadcast table into the caller's output as fixed-size records. The output format
// picks a stride, which also decides whether the format is supported, and each table entry is then
// cleared and filled into the next free slot. The table lock is held for the whole walk, so the
// table pointer, count and entries are read under one lock.
struct Name16IntInt {
    char name[16];
    std::int32_t format;
    std::int32_t count;
};
static_assert(sizeof(Name16IntInt) == 24, "NAME16INTINT is 24 bytes");

// Same content as the 24-byte record, with the full 64-byte name and both numbers widened to
// double, which holds any 32-bit integer exactly.
struct Name64DblDbl {
    char name[64];
    double format;
    double count;
};
// strideOf hands out this size, so padding would shift every record after the first: 64 + 8 + 8 =
// 80.
static_assert(sizeof(Name64DblDbl) == 80, "NAME64DBLDBL is 80 bytes");

// One element of the global at slot (stride bytes, cleared).
void fill(int formatByte, const GCastTableEntry& g, unsigned char* slot, std::size_t stride)
{
    if (formatByte == fmt::base(fmt::name16intint)) {
        // Built locally and copied bytewise, so the slot needs no alignment. Names longer than 16
        // bytes are cut and then have no terminator.
        Name16IntInt e{};
        std::memcpy(e.name, g.name, sizeof e.name);
        e.format = g.format;
        e.count = g.count;
        std::memcpy(slot, &e, sizeof e);
    } else if (formatByte == fmt::base(fmt::name64dbldbl)) {
        Name64DblDbl e{};
        std::memcpy(e.name, g.name, sizeof e.name);
        e.format = g.format;
        e.count = g.count;
        std::memcpy(slot, &e, sizeof e);
    } else {
        std::memcpy(slot, g.name, stride);  // a name format: its width, at most the name's 64
    }
}

std::size_t strideOf(int formatByte)
{
    switch (formatByte) {
    case fmt::base(fmt::name16): return 16;
    case fmt::base(fmt::name32): return 32;
    case fmt::base(fmt::name64): return 64;
    case fmt::base(fmt::name16intint): return sizeof(Name16IntInt);
    case fmt::base(fmt::name64dbldbl): return sizeof(Name64DblDbl);
    default: return 0;
    }
}

} // namespace

int globalsRecordsQuery(Contract* contract, void*, void* dataOut)
{
    touchStkMetaData(contract);
    const ContractHeader& h = contract->header;
    const std::size_t stride = strideOf(h.outputFormat);
    // A stride of 0 marks an unsupported format and must stop here, before slots are computed.
    if (stride == 0)
        return cc_illegal_format;
    auto* out = static_cast<unsigned char*>(dataOut);
    int written = 0;
    {
        std::lock_guard<std::mutex> table(gcastTblMutex);
        for (int i = 0; gcastTbl != nullptr && out != nullptr && i < ngcasts && written < h.outputSize; ++i) {
            // An empty entry uses no output slot: with entries 0 and 2 set and 1 empty, the
            // records land in slots 0 and 1.
            if (gcastTbl[i] == nullptr)
                continue;
            unsigned char* slot = out + static_cast<std::size_t>(written) * stride;
            std::memset(slot, 0, stride);
            fill(h.outputFormat, *gcastTbl[i], slot, stride);
            ++written;
        }
    }
    assignStkMetaData(contract, 0, 0, 0, written);
    return 0;
}
