// Adjustable-length formats: the delivery is kept in a copy of the link's own, and the caller's
// records (images, spectra) or text pointers point into it until the next delivery.

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "client_deliver_internal.h"
#include "runtime/formats.h"
#include "vask/client_contbl.h"
#include "vask/syslib_formats.h"

namespace {

namespace fmt = vask::fmt;

std::uint32_t read32(const unsigned char* p)
{
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// AIMAGE and ASPECTRUM: a run of (header, body offset, body length) records before the bodies,
// rebuilt as native records of the caller whose bodies point into the copy.
std::uint32_t bodyRecords(unsigned char* destination, const unsigned char* copy, std::uint32_t capacity,
                          std::uint32_t length, int format, std::uint32_t count)
{
    const std::uint32_t header = static_cast<std::uint32_t>(GetFormatHeaderSize(format));
    const std::uint32_t wireRecord = header + 8;
    const std::uint32_t nativeRecord = static_cast<std::uint32_t>(GetFormatTypeSize(format));
    const std::uint32_t lengthDivisor = format == fmt::aspectrum ? 4 : 1;
    if (length < wireRecord)
        return 0;
    count = std::min({count, capacity / nativeRecord, read32(copy + header) / wireRecord});
    std::uint32_t built = 0;
    for (; built < count; ++built) {
        const unsigned char* wire = copy + static_cast<std::size_t>(built) * wireRecord;
        const std::uint64_t offset = read32(wire + header);
        const std::uint64_t bodyLength = read32(wire + header + 4);
        if (offset + bodyLength > length)
            break;  // a body outside the delivery ends the records
        unsigned char* native = destination + static_cast<std::size_t>(built) * nativeRecord;
        std::memcpy(native, wire, header);
        const unsigned int stored = static_cast<unsigned int>(bodyLength / lengthDivisor);
        std::memcpy(GetFormatBodyBufferSizeAddr(native, format), &stored, sizeof stored);
        const void* body = copy + offset;
        std::memcpy(GetFormatBodyPtrAddr(native, format), &body, sizeof body);
    }
    return built;
}

} // namespace

namespace vask::deliver {

const unsigned char* keepCopy(ConTblEntry* e, const unsigned char* source, std::uint32_t bytes)
{
    if (e == nullptr)
        return source;
    std::free(e->adjustableBuffer);
    e->adjustableBuffer = std::calloc(static_cast<std::size_t>(bytes) + 1, 1);
    if (e->adjustableBuffer == nullptr)
        return source;
    std::memcpy(e->adjustableBuffer, source, bytes);
    return static_cast<const unsigned char*>(e->adjustableBuffer);
}

std::uint32_t taggedCount(const char* tag)
{
    char text[16 + 1];
    std::memcpy(text, tag, 16);
    text[16] = '\0';
    const long n = std::strtol(text, nullptr, 10);
    return n > 0 && n <= 0x7FFFFFFF ? static_cast<std::uint32_t>(n) : 0;
}

std::uint32_t adjustable(void* destination, const unsigned char* source, std::uint32_t capacity, std::uint32_t length,
                         int format, ConTblEntry* link)
{
    const std::uint32_t count = link != nullptr ? taggedCount(link->strTagOut) : 0;
    if (count == 0)
        return 0;
    const std::uint32_t bytes = std::min(length, capacity);
    const unsigned char* copy = keepCopy(link, source, bytes);
    if (format == fmt::aimage || format == fmt::aspectrum)
        return bodyRecords(static_cast<unsigned char*>(destination), copy, capacity, bytes, format, count);
    const std::size_t slots = std::min<std::size_t>(count, capacity / sizeof(char*));
    return textPointers(static_cast<char**>(destination), slots, reinterpret_cast<const char*>(copy), bytes);
}

} // namespace vask::deliver
