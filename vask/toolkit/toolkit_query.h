#ifndef VASK_TOOLKIT_QUERY_H
#define VASK_TOOLKIT_QUERY_H

// What the toolkit's server, property and archive queries share: their access words, data
// objects and the success test of a query's code.

#include <cstdint>

#include "vask/syslib_formats.h"
#include "runtime/codes.h"
#include "runtime/formats.h"

namespace vask::query {

// Read plus the synchronous call's options: 0x80 callbacks held back, 0x100 FORCEOUTPUT,
// 0x4000 the output's count becomes the number delivered, 0x400 flag bits in the result.
namespace fmt = vask::fmt;
constexpr short readHeld = 129;
constexpr short readForced = 385;
constexpr short readCounted = 16513;
constexpr short readForcedCounted = 16769;
constexpr short readCountedFlagged = 17537;
constexpr short writeHeld = 130;
constexpr short timeoutMs = 500;
constexpr short archiveTimeoutMs = 200;

constexpr int receivedCountFlag = 0x4000;
constexpr int countDiffersFlag = 0x2000;

using namespace vask::codes;

inline DTYPE object(std::uint32_t count, int format, void* data, const char* tag = "")
{
    DTYPE d{count, static_cast<std::int16_t>(format), 0, 0, 0, 0, "", data};
    for (int k = 0; k < 16 && tag[k] != '\0'; ++k)
        d.tag[k] = tag[k];
    return d;
}

// A text as char input (its length in elements).
DTYPE textInput(const char* text);

// 0, or a code carrying 0x4000 (the data came).
inline bool delivered(int cc)
{
    return cc == 0 || (cc & receivedCountFlag) != 0;
}

// The capacity a count argument holds when it is read as a signed 16-bit value.
inline int shortCapacity(const int* count)
{
    return static_cast<std::int16_t>(*count);
}

// ExecLinkEx with the format falling back to fallback once when the server answers 2; format
// holds the format used.
int queryNames(const char* device, const char* property, int* format, int fallback, void* names,
               std::uint32_t count, DTYPE* input, short access, std::uint32_t* received);

} // namespace vask::query

#endif
