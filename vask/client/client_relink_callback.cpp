// The callback installed on relinked links: what the real property delivered is cut back to
// what the caller asked for, in the caller's buffer, before the caller's own callback runs.

#include <algorithm>
#include <cstring>
#include <vector>

#include "runtime/codes.h"
#include "runtime/formats.h"
#include "transport/dblib_lock.h"
#include "runtime/syslib_dump_internal.h"
#include "vask/client_relink.h"
#include "vask/syslib_dump.h"
#include "vask/syslib_formats.h"
#include "vask/toolkit_client.h"

namespace {

namespace fmt = vask::fmt;

// The delivery in the caller's format and count, at most what both sides hold, into the link's
// caller's buffer (another link of the record has its own, and its own format and count).
void copyToCaller(const ConTblEntry* e)
{
    void* const to = e->callerBuffer;
    if (to == nullptr || e->dataOut == nullptr || to == e->dataOut)
        return;
    const int count = std::min(e->callerSize, static_cast<int>(e->sizeOut));
    if (count <= 0)
        return;
    vask::ScopedSystemMutex lock(hLinkDataMutex);
    if (!lock.held())
        return;
    if (callerKeepsBooleanBytes(e)) {
        // Converted into 32-bit values, then narrowed into the caller's bytes.
        std::vector<std::int32_t> words(static_cast<std::size_t>(count));
        vask::reformatWithin(words.data(), fmt::boolean, e->dataOut, e->formatOut, count, static_cast<int>(e->sizeOut));
        auto* bytes = static_cast<unsigned char*>(to);
        for (int k = 0; k < count; ++k)
            bytes[k] = words[static_cast<std::size_t>(k)] != 0 ? 1 : 0;
        return;
    }
    if (fmt::base(e->callerFormat) != fmt::base(e->formatOut)) {
        vask::reformatWithin(to, e->callerFormat, e->dataOut, e->formatOut, count, static_cast<int>(e->sizeOut));
        return;
    }
    const std::size_t bytes = static_cast<std::size_t>(count) * static_cast<std::size_t>(GetFormatSize(e->formatOut)) +
                              static_cast<std::size_t>(GetFormatHeaderSize(e->formatOut));
    std::memcpy(to, e->dataOut, bytes);
}

} // namespace

void mapAndCallbackData(ConTblEntry* e)
{
    const RelinkItem* r = e != nullptr ? e->reLnkItem : nullptr;
    if (r == nullptr)
        return;
    copyToCaller(e);
    runRelinkCallback(e);
}

void _relinkXrefCb(int linkId, int)
{
    ConTblEntry* e = conTblEntry(linkId);
    const RelinkItem* r = e != nullptr ? e->reLnkItem : nullptr;
    if (r == nullptr)
        return;
    switch (r->code) {
    case vask::cc_has_bitfield_tag:
        mapAndCallbackBitfield(e);
        break;
    case vask::cc_has_structure_tag:
        // Before the link was re-attached to the structure (or when that failed) there is no
        // field to cut out, yet the caller must still learn the link's status.
        if (fmt::reduced(e->formatOut) == fmt::struct_)
            mapAndCallbackStructField(e);
        else
            runRelinkCallback(e);
        break;
    case vask::cc_invalid_data_request:
        mapAndCallbackData(e);
        break;
    default:
        break;
    }
}
