// The block state of links whose deliveries may be longer than their declared size.

#include <cstdio>
#include <cstdlib>

#include "runtime/codes.h"
#include "runtime/formats.h"
#include "vask/client_contbl.h"
#include "vask/client_deliver.h"
#include "vask/client_linkdata.h"
#include "vask/client_recv.h"
#include "vask/swaplib.h"

namespace {

using namespace vask::codes;

// The registry is asked with the link's output tag under the key "/context/expName". A structure
// it does not know counts as fixed in length, and assertBufferCapacity then leaves the link as it
// is.
bool isVariableStructure(const ConTblEntry* e)
{
    char tag[16 + 1], key[66 + 1];
    std::snprintf(tag, sizeof tag, "%.16s", e->strTagOut);
    std::snprintf(key, sizeof key, "/%.32s/%.32s", e->context, e->expName);
    const StructRegistryEntry* s = findstructEx(tag, key);
    return s != nullptr && s->variableLength;
}

} // namespace

int assertBufferCapacity(ConTblEntry* link, int numBlocks, int mtu, int volatileSize)
{
    if (link == nullptr || numBlocks < 1)
        return cc_out_of_client_memory;
    if (vask::fmt::reduced(link->formatOut) == vask::fmt::struct_ && !vask::clientRecvHooks.isENSCall(link->linkKey) &&
        !isVariableStructure(link))
        return 0;
    // Worked out in 64 bits so that the product cannot wrap: 100 blocks of 1400 give 140000 bytes
    // before the extra.
    const std::int64_t bytes = static_cast<std::int64_t>(numBlocks) * static_cast<std::uint32_t>(mtu) + blockAssemblyExtra;
    if (volatileSize && link->sizeOut < bytes) {
        if (bytes > maxAnnouncedTransfer)
            return cc_buffer_too_small;
        link->sizeOut = static_cast<std::uint32_t>(bytes);
        // The old block buffer was sized for the smaller sizeOut. Pointer and byte count are
        // cleared together, so neither describes freed memory.
        std::free(link->blockBuffer);
        link->blockBuffer = nullptr;
        link->blockBufferBytes = 0;
    }
    const auto requested = static_cast<std::uint32_t>(numBlocks);
    // A request for no more blocks than before keeps the map, contents included; a larger one gets
    // a zeroed map.
    if (link->numBlocks < requested) {
        std::free(link->blockMap);
        link->blockMap = static_cast<unsigned char*>(std::calloc(blockMapBytes(requested), 1));
        if (link->blockMap == nullptr) {
            // With the count at 0, the next request allocates again instead of relying on a null
            // map.
            link->numBlocks = 0;
            return cc_out_of_client_memory;
        }
    }
    link->numBlocks = requested;
    return 0;
}
