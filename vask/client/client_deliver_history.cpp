// HISTORY deliveries: records of the format carried in the link's output tag, each behind a
// time prefix; image frames and texts vary in size and are walked one by one.

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "client_deliver_internal.h"
#include "runtime/formats.h"
#include "vask/client_contbl.h"
#include "vask/swaplib.h"
#include "vask/syslib_formats.h"
#include "vask/ttycmd.h"

namespace {

namespace fmt = vask::fmt;

constexpr std::uint32_t timePrefix = 16;
constexpr std::uint32_t frameHeader = 204;  // the time, the image header and its body length
constexpr std::uint32_t frameLengthAt = 200;

// Each frame is copied to the same offset it has in the source. The offset never passes length,
// because a frame larger than what remains ends the walk, so length - at cannot wrap.
std::uint32_t imageFrames(unsigned char* destination, const unsigned char* source, std::uint32_t capacity,
                          std::uint32_t length, const char* carried)
{
    std::uint32_t at = 0;
    std::uint32_t frames = 0;
    while (length - at >= frameHeader) {
        std::uint32_t body;
        std::memcpy(&body, source + at + frameLengthAt, sizeof body);
        // The sum is 64 bits wide: a body length of 0xFFFFFFFF gives 4294967499, where 32 bits
        // would wrap to 203 and pass the check below.
        const std::uint64_t size = std::uint64_t{frameHeader} + body;
        if (size > length - at) {
            if (vaskDebug)
                dbglog("invalid image frame save in history call!");
            break;
        }
        // A frame that does not fit the destination whole, or fails to convert, is not counted;
        // the frames before it stand.
        if (at + size > capacity || cfHistorySwap(carried, source + at, destination + at, 0, static_cast<int>(size)) != 0)
            break;
        ++frames;
        at += static_cast<std::uint32_t>(size);
    }
    return frames;
}

} // namespace

namespace vask::deliver {

std::uint32_t history(void* destination, const unsigned char* source, std::uint32_t capacity, std::uint32_t length,
                      const ConTblEntry* link)
{
    if (link == nullptr)
        return 0;
    char carried[16 + 1];
    // The tag may fill its 16 characters without a zero byte, so it is copied with a bound before
    // it is used as text.
    std::snprintf(carried, sizeof carried, "%.16s", link->strTagOut);
    auto* out = static_cast<unsigned char*>(destination);
    switch (ftoi(carried)) {
    case fmt::image:
        return imageFrames(out, source, capacity, length, carried);
    case fmt::string:
    case fmt::keyvalue:
        return historyTexts(out, source, capacity, length, carried);
    default: {
        const int carriedSize = getCarriedFormatSize(carried);
        const std::uint32_t bytes = std::min(length, capacity);
        if (carriedSize < 0 || cfHistorySwap(carried, source, out, 0, static_cast<int>(bytes)) != 0)
            return 0;
        // With a carried size of 4, a record takes 20 bytes, so 110 bytes count as 5 records and
        // the 10 left over are not counted.
        return bytes / (static_cast<std::uint32_t>(carriedSize) + timePrefix);
    }
    }
}

} // namespace vask::deliver
