/*
 * Converts between element counts, stored sizes and buffers for connection table entries and
 * DTYPEs, and keeps the memory in which a link's output blocks are assembled. Structure sizes come
 * from the registry, looked up by tag and by a /context/server key, so storing a size and reading
 * it back depend on finding the same entry. The block map's length follows from the output size
 * and the transport's payload, so it has to be rebuilt when a front end's transport changes. The
 * comparison helpers answer -1 for a match and 0 for a difference.
 */
#include "vask/client_linkdata.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codes.h"
#include "vask/addrtbl.h"
#include "vask/client_contbl.h"
#include "vask/swaplib.h"
#include "vask/syslib_mda.h"

namespace {

constexpr int cc_out_of_memory = 51;

bool isStruct(int format) { return vask::fmt::base(format) == vask::fmt::base(vask::fmt::struct_); }

// The registered structure of a DTYPE's tag under /context/server, sealed, or none.
const StructRegistryEntry* structOf(const DTYPE* dtype, const char* context, const char* server)
{
    char tag[16 + 1];
    // The precision bounds the read as well as the copy, so a tag without a terminator is read no
    // further than 16 characters.
    std::snprintf(tag, sizeof tag, "%.16s", dtype->tag);
    // A slash, 32 characters, a slash and 32 more make 66, plus the terminator.
    char key[66 + 1];
    std::snprintf(key, sizeof key, "/%.32s/%.32s", context ? context : "", server ? server : "");
    return findstructEx(tag, key);
}

} // namespace

int packetPayload(int transport)
{
    switch (transport) {
    case fecTransportIpx: return 1378;
    case fecTransportPipe: return 64912;
    case fecTransportTcp: return 16296;
    default: return 1384;
    }
}

// Three entries per packet, with the packet count rounded up: 1385 bytes to assemble at a payload
// of 1384 need two packets, so 6 entries.
std::uint32_t blockMapEntries(std::uint32_t outputBytes, int transport)
{
    const std::uint32_t payload = static_cast<std::uint32_t>(packetPayload(transport));
    const std::uint32_t bytes = outputBytes + blockAssemblyExtra;
    return (bytes + payload - 1) / payload * 3;
}

// Rounds to a multiple of eight strictly greater than the count: 6 gives 8, and 8 gives 16.
std::uint32_t blockMapBytes(std::uint32_t entries) { return (entries & ~7u) + 8; }

// Both blocks are allocated before either old one is freed, so on failure the entry keeps its old
// map, buffer and count.
int makeOutputBlocks(ConTblEntry* e, int transport)
{
    const std::uint32_t entries = blockMapEntries(e->outputBytes, transport);
    auto* map = static_cast<unsigned char*>(std::calloc(blockMapBytes(entries), 1));
    void* buffer = std::calloc(static_cast<std::size_t>(e->outputBytes) + blockAssemblyExtra, 1);
    if (map == nullptr || buffer == nullptr) {
        std::free(map);
        std::free(buffer);
        return cc_out_of_memory;
    }
    std::free(e->blockMap);
    std::free(e->blockBuffer);
    e->blockMap = map;
    e->blockBuffer = buffer;
    e->numBlocks = entries;
    return 0;
}

void resetOutputBlocks(int fec)
{
    if (FecTbl == nullptr || fec < 0 || fec >= numFecTblEntries)
        return;
    const int transport = FecTbl[fec].transport;
    for (int i = 0; i < nConnectionTableEntries; ++i) {
        ConTblEntry* e = conTblEntry(i);
        if (e == nullptr || e->fecIdx != fec)
            continue;
        // The assembly buffer depends on the output size alone, so a new transport touches just
        // the map. A new map starts zeroed; a link whose count is unchanged keeps its map and the
        // marks in it.
        const std::uint32_t entries = blockMapEntries(e->outputBytes, transport);
        if (entries == e->numBlocks || entries == 0)
            continue;
        auto* map = static_cast<unsigned char*>(std::calloc(blockMapBytes(entries), 1));
        if (map == nullptr)
            continue;  // the old map stays and still matches its count
        std::free(e->blockMap);
        e->blockMap = map;
        // The count follows the map, so no delivery marks entries beyond it.
        e->numBlocks = entries;
    }
}

// Stores the element count, multiplied by the registered size for a known structure: 3 elements of
// size 20 store 60. An unregistered structure keeps the bare element count.
void setConTblSize(std::uint32_t* target, const DTYPE* dtype, const char* context, const char* server)
{
    if (target == nullptr)
        return;
    if (dtype == nullptr) {
        *target = 0;
        return;
    }
    *target = dtype->elemCount;
    if (!isStruct(dtype->format))
        return;
    if (const StructRegistryEntry* s = structOf(dtype, context, server))
        *target = dtype->elemCount * static_cast<std::uint32_t>(s->size);
}

// Reverses setConTblSize: a stored 60 with a structure size of 20 comes back as 3. Without a
// registered size above 0, the stored value is returned undivided.
int getAssignedDataLength(const ConTblEntry* e, int input)
{
    if (e == nullptr)
        return 0;
    const std::uint32_t size = input ? e->sizeIn : e->sizeOut;
    const int format = input ? e->formatIn : e->formatOut;
    if (isStruct(format)) {
        char tag[16 + 1];
        std::snprintf(tag, sizeof tag, "%.16s", input ? e->strTagIn : e->strTagOut);
        char key[66 + 1];
        std::snprintf(key, sizeof key, "/%.32s/%.32s", e->context, e->expName);
        const StructRegistryEntry* s = findstructEx(tag, key);
        if (s != nullptr && s->size > 0)
            return static_cast<int>(size / static_cast<std::uint32_t>(s->size));
    }
    return static_cast<int>(size);
}

// Flattens the caller's input into dataIn, which must have room for length bytes.
void cpyInputDataBytes(ConTblEntry* e, const DTYPE* dtype, int length)
{
    if (e == nullptr || dtype == nullptr || e->dataIn == nullptr || dtype->data == nullptr || length <= 0)
        return;
    auto* out = static_cast<char*>(e->dataIn);
    const std::size_t room = static_cast<std::size_t>(length);
    const int format = dtype->format;
    if (isStruct(format)) {
        const StructRegistryEntry* s = structOf(dtype, e->context, e->expName);
        if (s != nullptr) {
            char tag[16 + 1];
            std::snprintf(tag, sizeof tag, "%.16s", dtype->tag);
            char key[66 + 1];
            std::snprintf(key, sizeof key, "/%.32s/%.32s", e->context, e->expName);
            _taggedStructSwap(tag, key, out, static_cast<char*>(dtype->data), 1,
                              static_cast<int>(dtype->elemCount), s->recordSize, length);
            return;
        }
    }
    // An MDA holds its body behind a pointer, so header and body are joined here. The header is
    // cut to the room, the body to what the header leaves.
    if (vask::fmt::base(format) == vask::fmt::base(vask::fmt::mda)) {
        const auto* object = static_cast<const MDAObject*>(dtype->data);
        const std::size_t header = std::min(room, sizeof(MDAHeader));
        std::memcpy(out, &object->hdr, header);
        const std::size_t body = static_cast<std::size_t>(dtype->elemCount) *
                                 static_cast<std::size_t>(GetFormatSize(object->hdr.fmt));
        if (object->data != nullptr)
            std::memcpy(out + header, object->data, std::min(body, room - header));
        return;
    }
    // Here the body copy fills all the remaining room, so the body must hold that many bytes.
    if (const void* body = GetFormatBodyPtr(dtype->data, format)) {
        const std::size_t header = std::min(room, static_cast<std::size_t>(GetFormatHeaderSize(format)));
        std::memcpy(out, dtype->data, header);
        std::memcpy(out + header, body, room - header);
        return;
    }
    // The length is also the number of bytes read, so it must not exceed what the source holds.
    std::memcpy(out, dtype->data, room);
}

void* getStructPtr(const StructRegistryEntry*, const char*, const DTYPE*, void* stored) { return stored; }

// The DTYPE borrows the link's buffer instead of copying it, so its data lasts as long as that
// buffer does. A user buffer takes precedence over dataOut.
void makeOutputDTYPEFromConTblEntry(const ConTblEntry* e, DTYPE* dtype)
{
    if (e == nullptr || dtype == nullptr)
        return;
    dtype->elemCount = e->receivedSize;
    dtype->format = e->formatOut;
    std::memcpy(dtype->tag, e->strTagOut, sizeof dtype->tag);
    dtype->data = e->userBuffer != nullptr ? e->userBuffer : e->dataOut;
    dtype->timeStamp = e->dtimestamp + e->dtimestampUsec / 1e6;
    dtype->dataStamp = static_cast<std::int32_t>(e->dataStamp);
    dtype->sysStamp = static_cast<std::int32_t>(e->sysStamp);
    dtype->xferFlag = static_cast<std::uint16_t>(e->xferReason);
}

int feccmp(int a, int b)
{
    if (FecTbl == nullptr)
        return 0;
    // Equal indices match before the range check, so the same out-of-range index on both sides
    // still counts as a match.
    if (a == b)
        return -1;
    if (a < 0 || b < 0 || a >= numFecTblEntries || b >= numFecTblEntries)
        return 0;
    const FecTblEntry& x = FecTbl[a];
    const FecTblEntry& y = FecTbl[b];
    if (strncasecmp(x.fecName, y.fecName, sizeof x.fecName) == 0)
        return -1;
    return std::memcmp(x.inAddr, y.inAddr, sizeof x.inAddr) == 0 && x.portOffset == y.portOffset ? -1 : 0;
}

int eqmcmp(int a, int b)
{
    if (SrvTbl == nullptr)
        return 0;
    if (a == b)
        return -1;
    if (a < 0 || b < 0 || a >= numSrvTblEntries || b >= numSrvTblEntries)
        return 0;
    return std::strncmp(SrvTbl[a].eqpModule, SrvTbl[b].eqpModule, 6) == 0 ? -1 : 0;
}

int dtypecmp(const DTYPE* a, const DTYPE* b, int withData)
{
    if (a == nullptr || b == nullptr)
        return a == b ? -1 : 0;
    if (a->elemCount != b->elemCount || a->format != b->format ||
        std::strncmp(a->tag, b->tag, sizeof a->tag) != 0)
        return 0;
    if (withData == 0)
        return -1;
    // Header bytes count too, so formats that carry a header are compared from its first byte.
    const std::size_t bytes = static_cast<std::size_t>(a->elemCount) * static_cast<std::size_t>(GetFormatSize(a->format)) +
                              static_cast<std::size_t>(GetFormatHeaderSize(a->format));
    if (bytes == 0 || a->data == b->data)
        return -1;
    if (a->data == nullptr || b->data == nullptr)
        return 0;
    return std::memcmp(a->data, b->data, bytes) == 0 ? -1 : 0;
}
