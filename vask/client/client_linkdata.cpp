/*
 * Sizes, copies and compares the data a link sends and receives. Structure tags are resolved
 * through the registry under a "/context/server" key, and the structure then decides between the
 * native layout in memory and the packed one that travels. Input is copied into the link's own
 * buffer, output is assembled through a block map sized by the transport's payload, and a finished
 * delivery is described to the caller without copying it. The comparisons tell whether two
 * requests match; those on table entries and descriptors answer -1 for a match and 0 otherwise,
 * while structcmp answers 0 for equal.
 */
#include "vask/client_linkdata.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/codes.h"
#include "runtime/formats.h"
#include "vask/addrtbl.h"
#include "vask/client_contbl.h"
#include "vask/client_relink.h"
#include "vask/dblib_addr.h"
#include "vask/errlist.h"
#include "vask/syslib_log.h"
#include "vask/swaplib.h"
#include "vask/syslib_mda.h"

namespace {

using namespace vask::codes;

bool isStruct(int format) { return vask::fmt::base(format) == vask::fmt::base(vask::fmt::struct_); }

// The registered structure of a DTYPE's tag under /context/server, sealed, or none.
const StructRegistryEntry* structOf(const DTYPE* dtype, const char* context, const char* server)
{
    // The precision bounds the read as well as the copy, so a tag that fills all 16 bytes without
    // a NUL is handled.
    char tag[16 + 1];
    std::snprintf(tag, sizeof tag, "%.16s", dtype->tag);
    char key[66 + 1];
    // Two names of 32 characters and two slashes make 66, which fills the buffer exactly with its
    // NUL.
    std::snprintf(key, sizeof key, "/%.32s/%.32s", context ? context : "", server ? server : "");
    return findstructEx(tag, key);
}

// Formats whose elements keep their body elsewhere, behind a pointer, so that a plain copy or
// comparison of the element would miss it.
bool hasBody(int base)
{
    return base == vask::fmt::base(vask::fmt::image) || base == vask::fmt::base(vask::fmt::aspectrum) ||
           base == vask::fmt::base(vask::fmt::aimage);
}

bool isText(int base)
{
    return base == vask::fmt::base(vask::fmt::string) || base == vask::fmt::base(vask::fmt::keyvalue);
}

std::size_t bodyBytes(const void* element, int format)
{
    return static_cast<std::size_t>(GetFormatBodyBufferSize(element, format)) *
           static_cast<std::size_t>(GetFormatSize(GetFormatDataType(format)));
}

// A code of 0 means no error yet. The tag is borrowed from the field entry and may lack a NUL,
// hence the bounded print in fixStructExtendedSpace.
struct SizeError {
    const char* tag;
    int code;
};

// Travelling bytes of count records of a structure with variable fields; the first error
// stops the walk.
std::size_t variableRecordBytes(const StructRegistryEntry* s, const char* key, const char* records, std::uint32_t count,
                                SizeError& error)
{
    std::size_t total = 0;
    for (std::uint32_t i = 0; i < count && error.code == 0; ++i) {
        // The walk steps by the native record size, while what it adds up are travelling sizes;
        // the two need not agree.
        const char* record = records + static_cast<std::size_t>(i) * static_cast<std::size_t>(s->recordSize);
        // A field list ends at a null pointer or at an entry with count 0.
        for (const StructFieldEntry* f = s->fields; f != nullptr && f->count != 0 && error.code == 0; f = f->next) {
            const int base = vask::fmt::base(f->format);
            const std::size_t n = static_cast<std::size_t>(f->count);
            const char* at = record + f->nativeOffset;
            if (base == vask::fmt::base(vask::fmt::struct_)) {
                char tag[16 + 1];
                std::snprintf(tag, sizeof tag, "%.16s", f->nestedTag);
                const StructRegistryEntry* nested = findstructEx(tag, key);
                if (nested == nullptr)
                    error = {f->nestedTag, vask::cc_invalid_structure_tag};
                else if (nested->variableLength)
                    total += variableRecordBytes(nested, key, at, static_cast<std::uint32_t>(n), error);
                else
                    total += n * static_cast<std::size_t>(nested->size);
            } else if (hasBody(base)) {
                const std::size_t elementSize = static_cast<std::size_t>(GetFormatTypeSize(f->format));
                // Each element travels as its header, 8 bytes more and then its body, whose length
                // is read from the element itself.
                total += n * (static_cast<std::size_t>(GetFormatHeaderSize(f->format)) + 8);
                for (std::size_t j = 0; j < n; ++j)
                    total += bodyBytes(at + j * elementSize, f->format);
            } else if (isText(base)) {
                // Each text costs 8 bytes besides its characters and NUL: "ab" and "c" give 16 + 3
                // + 2 = 21.
                total += n * 8;
                for (std::size_t j = 0; j < n; ++j) {
                    const char* text = nullptr;
                    // Text pointers are copied out rather than dereferenced in place, so the field
                    // needs no particular alignment.
                    std::memcpy(&text, at + j * sizeof text, sizeof text);
                    // A null text has no length to count, so it ends the whole walk, and the total
                    // must not be used.
                    if (text == nullptr) {
                        error = {f->name, vask::cc_invalid_data};
                        break;
                    }
                    total += std::strlen(text) + 1;
                }
            } else {
                total += n * static_cast<std::size_t>(GetFormatSize(f->format));
            }
        }
    }
    return total;
}

// 0 when count records of a structure with variable fields equal the stored ones.
int compareVariableRecords(const StructRegistryEntry* s, const char* key, const char* mine, const char* stored,
                           std::uint32_t count)
{
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t offset = static_cast<std::size_t>(i) * static_cast<std::size_t>(s->recordSize);
        for (const StructFieldEntry* f = s->fields; f != nullptr && f->count != 0; f = f->next) {
            const int base = vask::fmt::base(f->format);
            const std::size_t n = static_cast<std::size_t>(f->count);
            const char* a = mine + offset + f->nativeOffset;
            const char* b = stored + offset + f->nativeOffset;
            if (base == vask::fmt::base(vask::fmt::struct_)) {
                char tag[16 + 1];
                std::snprintf(tag, sizeof tag, "%.16s", f->nestedTag);
                if (findstructEx(tag, key) == nullptr)
                    return -1;
            } else if (hasBody(base)) {
                const std::size_t elementSize = static_cast<std::size_t>(GetFormatTypeSize(f->format));
                const std::size_t header = static_cast<std::size_t>(GetFormatHeaderSize(f->format));
                for (std::size_t j = 0; j < n; ++j) {
                    const char* x = a + j * elementSize;
                    const char* y = b + j * elementSize;
                    const std::size_t body = bodyBytes(x, f->format);
                    // Header and body length must agree before the bodies are read, so the memcmp
                    // below stays within both.
                    if (std::memcmp(x, y, header) != 0 || body != bodyBytes(y, f->format))
                        return -1;
                    const void* xb = GetFormatBodyPtr(x, f->format);
                    const void* yb = GetFormatBodyPtr(y, f->format);
                    // Two empty bodies are equal whatever their pointers; with a length, a null on
                    // either side counts as different.
                    if (body > 0 && (xb == nullptr || yb == nullptr || std::memcmp(xb, yb, body) != 0))
                        return -1;
                }
            } else if (isText(base)) {
                for (std::size_t j = 0; j < n; ++j) {
                    const char *x = nullptr, *y = nullptr;
                    std::memcpy(&x, a + j * sizeof x, sizeof x);
                    std::memcpy(&y, b + j * sizeof y, sizeof y);
                    // A null text equals nothing, not even another null.
                    if (x == nullptr || y == nullptr || std::strcmp(x, y) != 0)
                        return -1;
                }
            } else if (std::memcmp(a, b, n * static_cast<std::size_t>(GetFormatSize(f->format))) != 0) {
                return -1;
            }
        }
    }
    return 0;
}

} // namespace

// Gives the travelling size of a structure with variable fields. 0 stands for missing arguments,
// an unknown nested tag, a null text and a size beyond a signed 32-bit int alike; only the errors
// met in the walk are logged.
int fixStructExtendedSpace(const StructRegistryEntry* structure, const DTYPE* dtype, const char* context,
                           const char* server)
{
    if (structure == nullptr || dtype == nullptr || dtype->data == nullptr)
        return 0;
    char key[66 + 1];
    std::snprintf(key, sizeof key, "/%.32s/%.32s", context ? context : "", server ? server : "");
    SizeError error{nullptr, 0};
    const std::size_t bytes =
        variableRecordBytes(structure, key, static_cast<const char*>(dtype->data), dtype->elemCount, error);
    if (error.code != 0) {
        feclog("fixStructExtendedSpace: structure %.16s -> %.32s", error.tag, cc2str(error.code));
        return 0;
    }
    return bytes > 0x7FFFFFFF ? 0 : static_cast<int>(bytes);
}

// Gives 0 for equal and -1 for different or not comparable. With variable fields, stored must hold
// native records whose pointers can still be followed, and storedSize is not consulted; otherwise
// storedSize must be exactly the packed size.
int structcmp(const StructRegistryEntry* structure, const char* key, const DTYPE* dtype, const void* stored,
              std::uint32_t storedSize)
{
    if (structure == nullptr || dtype == nullptr || dtype->data == nullptr || stored == nullptr)
        return -1;
    const auto* mine = static_cast<const char*>(dtype->data);
    const auto* kept = static_cast<const char*>(getStructPtr(structure, key, dtype, const_cast<void*>(stored)));
    if (structure->variableLength)
        return compareVariableRecords(structure, key, mine, kept, dtype->elemCount);
    // Multiplied in 64 bits, so a product too large for 32 bits cannot wrap round to match
    // storedSize.
    const std::uint64_t packedSize = static_cast<std::uint64_t>(dtype->elemCount) * static_cast<std::uint64_t>(structure->size);
    if (packedSize != storedSize)
        return -1;
    const std::size_t native = static_cast<std::size_t>(dtype->elemCount) * static_cast<std::size_t>(structure->recordSize);
    // Five records of 12 native and 10 packed bytes need 60 bytes, but only 50 are stored, so they
    // take the packed route below. When the native size is no larger, the bytes are compared
    // directly.
    if (native <= storedSize)
        return std::memcmp(mine, kept, native) == 0 ? 0 : -1;
    // The stored input is packed and shorter than the native records: compare packed forms
    // rather than read past it.
    std::vector<char> packed(storedSize);
    if (_systemStructSwap(structure->fields, packed.data(), const_cast<char*>(mine), 1,
                          static_cast<int>(dtype->elemCount), structure->recordSize, static_cast<int>(storedSize)) < 0)
        return -1;
    return std::memcmp(packed.data(), kept, storedSize) == 0 ? 0 : -1;
}

// Bytes of output one packet carries; transports without a case of their own share the default.
int packetPayload(int transport)
{
    switch (transport) {
    case fecTransportIpx: return 1378;
    case fecTransportPipe: return 64912;
    case fecTransportTcp: return 16296;
    default: return 1384;
    }
}

// Three map entries for each packet, with the packets rounded up: if output and extra make 3000
// bytes, a payload of 1384 needs 3 packets and so 9 entries.
std::uint32_t blockMapEntries(std::uint32_t outputBytes, int transport)
{
    const std::uint32_t payload = static_cast<std::uint32_t>(packetPayload(transport));
    const std::uint32_t bytes = outputBytes + blockAssemblyExtra;
    return (bytes + payload - 1) / payload * 3;
}

// Always larger than the number of entries and a multiple of 8: 9 gives 16, and 16 gives 24.
std::uint32_t blockMapBytes(std::uint32_t entries) { return (entries & ~7u) + 8; }

// Both blocks are allocated before the old ones are freed, so a failure leaves the entry with its
// old map, buffer and counts.
int makeOutputBlocks(ConTblEntry* e, int transport)
{
    const std::uint32_t entries = blockMapEntries(e->outputBytes, transport);
    auto* map = static_cast<unsigned char*>(std::calloc(blockMapBytes(entries), 1));
    void* buffer = std::calloc(static_cast<std::size_t>(e->outputBytes) + blockAssemblyExtra, 1);
    if (map == nullptr || buffer == nullptr) {
        std::free(map);
        std::free(buffer);
        return cc_out_of_client_memory;
    }
    std::free(e->blockMap);
    std::free(e->blockBuffer);
    e->blockMap = map;
    e->blockBuffer = buffer;
    e->blockBufferBytes = e->outputBytes + blockAssemblyExtra;
    e->numBlocks = entries;
    return 0;
}

// Fits the maps of a server's links to its present transport. Only the map depends on the payload;
// the assembly buffer depends on the output size alone and is kept.
void resetOutputBlocks(int fec)
{
    // The entry is rewritten under the tables' lock by a re-acquisition on another thread. Busy
    // beyond a tick, the maps stay as they are: each still matches its own count.
    FecTblEntry entry{};
    if (!copyFecEntry(fec, &entry, addressTablesWaitMs()))
        return;
    const int transport = entry.transport;
    for (int i = 0; i < nConnectionTableEntries; ++i) {
        ConTblEntry* e = conTblEntry(i);
        if (e == nullptr || e->fecIdx != fec)
            continue;
        const std::uint32_t entries = blockMapEntries(e->outputBytes, transport);
        // An unchanged count keeps the map with whatever is marked in it; a replaced map starts
        // zeroed.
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

// The stored size is in bytes for a registered structure and in elements otherwise: 5 records of a
// structure of 20 bytes store 100. An unregistered structure keeps its element count.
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

// The way back from setConTblSize: 100 stored bytes of a structure of 20 give 5 records. When the
// structure is not found or has no size, the stored number is returned undivided.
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

// Fills the link's input buffer with the form that travels. The length is taken as the room in
// dataIn, so the caller must have allocated at least that much.
void cpyInputDataBytes(ConTblEntry* e, const DTYPE* dtype, int length)
{
    if (e == nullptr || dtype == nullptr || e->dataIn == nullptr || dtype->data == nullptr || length <= 0)
        return;
    auto* out = static_cast<char*>(e->dataIn);
    const std::size_t room = static_cast<std::size_t>(length);
    const int format = dtype->format;
    if (isStruct(format)) {
        const StructRegistryEntry* s = structOf(dtype, e->context, e->expName);
        // A structure that is not registered falls through and is copied as it lies in memory.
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
    if (vask::fmt::base(format) == vask::fmt::base(vask::fmt::mda)) {
        const auto* object = static_cast<const MDAObject*>(dtype->data);
        // The header is never longer than the room, so room - header below cannot wrap. The data
        // follows directly behind the header and is cut to what room is left.
        const std::size_t header = std::min(room, sizeof(MDAHeader));
        std::memcpy(out, &object->hdr, header);
        const std::size_t body = static_cast<std::size_t>(dtype->elemCount) *
                                 static_cast<std::size_t>(GetFormatSize(object->hdr.fmt));
        if (object->data != nullptr)
            std::memcpy(out + header, object->data, std::min(body, room - header));
        return;
    }
    if (const void* body = GetFormatBodyPtr(dtype->data, format)) {
        // One element is written as header and body together. The body fills all the remaining
        // room, so it must hold at least length less the header.
        const std::size_t header = std::min(room, static_cast<std::size_t>(GetFormatHeaderSize(format)));
        std::memcpy(out, dtype->data, header);
        std::memcpy(out + header, body, room - header);
        return;
    }
    // Reads length bytes from the caller's data, which must therefore be that long.
    std::memcpy(out, dtype->data, room);
}

// Hands the stored pointer back unchanged and ignores the other arguments, so structcmp compares
// against the stored bytes themselves.
void* getStructPtr(const StructRegistryEntry*, const char*, const DTYPE*, void* stored) { return stored; }

// Describes the link's latest output without copying it: data points into a buffer of the caller
// or the link, and is good only while that buffer is.
void makeOutputDTYPEFromConTblEntry(const ConTblEntry* e, DTYPE* dtype)
{
    if (e == nullptr || dtype == nullptr)
        return;
    dtype->elemCount = e->receivedSize;
    if (const RelinkItem* r = e->reLnkItem; r != nullptr && e->callerBuffer != nullptr) {
        // The caller sees what it asked for, in its own buffer (a caller without one sees what
        // the link holds, in the library's).
        dtype->format = e->callerFormat;
        if (r->code == vask::cc_invalid_data_request)
            dtype->elemCount = static_cast<std::uint32_t>(e->callerSize);
        // The link's tag goes with the link's own format, not with the caller's set above, so it
        // is not passed on.
        std::memset(dtype->tag, 0, sizeof dtype->tag);
        dtype->data = e->callerBuffer != nullptr ? e->callerBuffer : e->userBuffer != nullptr ? e->userBuffer : e->dataOut;
    } else {
        dtype->format = e->formatOut;
        std::memcpy(dtype->tag, e->strTagOut, sizeof dtype->tag);
        // A buffer given by the user comes before the library's own.
        dtype->data = e->userBuffer != nullptr ? e->userBuffer : e->dataOut;
    }
    // Seconds with the microseconds as a fraction: 10 and 250000 give 10.25.
    dtype->timeStamp = e->dtimestamp + e->dtimestampUsec / 1e6;
    dtype->dataStamp = static_cast<std::int32_t>(e->dataStamp);
    dtype->sysStamp = static_cast<std::int32_t>(e->sysStamp);
    dtype->xferFlag = static_cast<std::uint16_t>(e->xferReason);
}

// The entries are compared as copies: a server of this process resolving a name appends to the
// tables meanwhile. The caller may hold the link table: the copies wait one tick at most, and a
// busy table compares unequal (the link is then not shared, it is attached on its own).
int feccmp(int a, int b)
{
    if (FecTbl == nullptr)
        return 0;
    // The same index matches without a copy, so a busy table cannot make an entry differ from
    // itself.
    if (a == b)
        return -1;
    FecTblEntry x{}, y{};
    if (!copyFecEntry(a, &x, addressTablesWaitMs()) || !copyFecEntry(b, &y, addressTablesWaitMs()))
        return 0;
    if (strncasecmp(x.fecName, y.fecName, sizeof x.fecName) == 0)
        return -1;
    // Entries with different names still match when address and port offset are both the same.
    return std::memcmp(x.inAddr, y.inAddr, sizeof x.inAddr) == 0 && x.portOffset == y.portOffset ? -1 : 0;
}

// Gives -1 for a match and 0 otherwise, and like feccmp treats a table that stays busy as no
// match.
int eqmcmp(int a, int b)
{
    if (SrvTbl == nullptr)
        return 0;
    if (a == b)
        return -1;
    SrvTblEntry x{}, y{};
    if (!copyServerEntry(a, &x, addressTablesWaitMs()) || !copyServerEntry(b, &y, addressTablesWaitMs()))
        return 0;
    // Only the first six characters count, so module names that differ later are the same here.
    return std::strncmp(x.eqpModule, y.eqpModule, 6) == 0 ? -1 : 0;
}

// Gives -1 for a match and 0 otherwise; two null descriptors match. Without withData only count,
// format and tag are compared.
int dtypecmp(const DTYPE* a, const DTYPE* b, int withData)
{
    if (a == nullptr || b == nullptr)
        return a == b ? -1 : 0;
    if (a->elemCount != b->elemCount || a->format != b->format ||
        std::strncmp(a->tag, b->tag, sizeof a->tag) != 0)
        return 0;
    if (withData == 0)
        return -1;
    const std::size_t bytes = static_cast<std::size_t>(a->elemCount) * static_cast<std::size_t>(GetFormatSize(a->format)) +
                              static_cast<std::size_t>(GetFormatHeaderSize(a->format));
    // Tested before the null check, so two null data pointers match, as does data of no length.
    if (bytes == 0 || a->data == b->data)
        return -1;
    if (a->data == nullptr || b->data == nullptr)
        return 0;
    return std::memcmp(a->data, b->data, bytes) == 0 ? -1 : 0;
}
