/*
 * Converts cell text to binary values and back, driven by a numeric format code and an element
 * count. Several elements in a cell are separated by blanks or tabs on reading and joined by
 * single blanks on writing. Both directions step through memory by elementSize, where the width of
 * a boolean depends on the internal flag and on gMarshallBooleanAsByte, so data must be written
 * and read under the same setting. The entry points return 0, 20 for a null text or 2 for an
 * unknown format, and take a null data pointer as nothing to do.
 */
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "vask/csvlib_text.h"
#include "vask/dbtools.h"
#include "vask/srvdbase.h"

namespace {

enum CellFormat {
    cellDouble = 512, cellInt16 = 513, cellByte = 514, cellInt32 = 515, cellChar = 516,
    cellFloat = 517, cellBoolean = 545, cellUint16 = 576, cellUint32 = 577, cellNull = 767
};
// Bounds generated text: 120 bytes give 240 hex digits, and for number lists the length is tested
// before an element is added, not after.
constexpr int text_limit = 240;

// Looks only at the text up to the first blank, in either case of letters. Anything but TRUE or
// YES is false, including 1.
bool isTrue(const char* element)
{
    const std::size_t length = std::strcspn(element, " \t");
    return (length == 4 && strncasecmp(element, "TRUE", 4) == 0) ||
           (length == 3 && strncasecmp(element, "YES", 3) == 0);
}

bool booleanIsWide(int internal)
{
    return internal || !gMarshallBooleanAsByte;
}

// The next element after the next blank, or null when none follows.
const char* nextElement(const char* element)
{
    const char* blank = std::strpbrk(element, " \t");
    if (blank == nullptr)
        return nullptr;
    while (*blank == ' ' || *blank == '\t')
        ++blank;
    return *blank != '\0' ? blank : nullptr;
}

int elementSize(int format, int internal)
{
    switch (format) {
    case cellDouble: return 8;
    case cellInt16: case cellUint16: return 2;
    case cellInt32: case cellUint32: case cellFloat: return 4;
    case cellBoolean: return booleanIsWide(internal) ? 4 : 1;
    default: return 1;
    }
}

void assignElement(unsigned char* at, int format, const char* text, int internal)
{
    switch (format) {
    case cellDouble: { const double v = std::strtod(text, nullptr); std::memcpy(at, &v, sizeof v); break; }
    case cellFloat: { const float v = std::strtof(text, nullptr); std::memcpy(at, &v, sizeof v); break; }
    case cellInt16: case cellUint16: {
        // Signed and unsigned share this path because only the low 16 bits count: 65535 is stored
        // as the bit pattern of -1. Base 0 accepts hexadecimal with 0x and takes a leading 0 as
        // octal, so 010 gives 8.
        const auto v = static_cast<std::int16_t>(std::strtol(text, nullptr, 0));
        std::memcpy(at, &v, sizeof v);
        break;
    }
    case cellInt32: case cellUint32: {
        // The wider parse lets 4294967295 through even where long has 32 bits; the low 32 bits are
        // then kept.
        const auto v = static_cast<std::int32_t>(std::strtoll(text, nullptr, 0));
        std::memcpy(at, &v, sizeof v);
        break;
    }
    case cellBoolean:
        if (booleanIsWide(internal)) {
            // The wide form stores true as -1, all bits set, while the byte form stores 1. Reading
            // back accepts any non-zero value.
            const std::int32_t v = isTrue(text) ? -1 : 0;
            std::memcpy(at, &v, sizeof v);
        } else {
            *at = isTrue(text) ? 1 : 0;
        }
        break;
    // Single bytes are parsed in base 10, unlike the wider integers, so 010 gives 10 here.
    default: *at = static_cast<unsigned char>(std::strtol(text, nullptr, 10)); break;
    }
}

// Values are copied out with memcpy because the source need not be aligned for its type. Floating
// values print with the six significant digits of %g, so 1234567 becomes 1.23457e+06.
void appendElement(char* text, const unsigned char* at, int format, int internal)
{
    char element[64] = "";
    switch (format) {
    case cellDouble: { double v; std::memcpy(&v, at, sizeof v); std::snprintf(element, sizeof element, "%g", v); break; }
    case cellFloat: { float v; std::memcpy(&v, at, sizeof v); std::snprintf(element, sizeof element, "%g", v); break; }
    case cellInt16: { std::int16_t v; std::memcpy(&v, at, sizeof v); std::snprintf(element, sizeof element, "%d", v); break; }
    case cellUint16: { std::uint16_t v; std::memcpy(&v, at, sizeof v); std::snprintf(element, sizeof element, "%d", v); break; }
    // Unsigned 32-bit values print as signed: 4294967295 appears as -1, and reading -1 back
    // restores the same bits.
    case cellInt32: case cellUint32: { std::int32_t v; std::memcpy(&v, at, sizeof v); std::snprintf(element, sizeof element, "%d", v); break; }
    case cellBoolean: {
        std::int32_t v = 0;
        if (booleanIsWide(internal))
            std::memcpy(&v, at, sizeof v);
        else
            v = *at;
        std::snprintf(element, sizeof element, "%s", v != 0 ? "TRUE" : "FALSE");
        break;
    }
    default: break;
    }
    std::strcat(text, element);
}

bool isCellFormat(int format)
{
    switch (format) {
    case cellDouble: case cellInt16: case cellByte: case cellInt32: case cellChar:
    case cellFloat: case cellBoolean: case cellUint16: case cellUint32: case cellNull: return true;
    default: return false;
    }
}

} // namespace

int _csvAssignValue(void* destination, int format, int count, const char* text, int internal)
{
    if (destination == nullptr)
        return 0;
    if (text == nullptr)
        return 20;
    if (!isCellFormat(format))
        return 2;
    auto* at = static_cast<unsigned char*>(destination);
    if (format == cellNull)
        return 0;
    if (format == cellChar) {
        if (count <= 0) {
            *at = '\0';
            return 0;
        }
        std::memset(at, 0, static_cast<std::size_t>(count));
        // Text of count characters or more fills the field without a terminator; shorter text is
        // padded with zeros by the memset.
        std::memcpy(at, text, std::min(std::strlen(text), static_cast<std::size_t>(count)));
        return 0;
    }
    // For a count of 4, the text 0A1B2C3D is long enough to be taken as hex digits, while 12 is
    // too short and is stored as one decimal byte below.
    if (format == cellByte && count >= 2 && static_cast<int>(std::strlen(text)) >= count) {
        HexToBytes(text, at, count);
        return 0;
    }
    const int size = elementSize(format, internal);
    const char* element = text;
    // Elements missing from the text leave their places unchanged: with a count of 4, the text 1 2
    // sets two values. Empty text still sets the first element to zero.
    for (int i = 0; i < std::max(count, 1) && element != nullptr; ++i, at += size) {
        assignElement(at, format, element, internal);
        if (format == cellByte)
            break;
        element = nextElement(element);
    }
    return 0;
}

int csvAssignValue(void* destination, int format, int count, const char* text)
{
    return _csvAssignValue(destination, format, count, text, 0);
}

// No buffer size is passed, so the caller must provide the room: count + 1 bytes for characters,
// and for number lists 240 plus a blank, one more element and the terminator.
int _csvGetValue(const void* source, int format, int count, char* text, int internal)
{
    if (source == nullptr)
        return 0;
    if (text == nullptr)
        return 20;
    text[0] = '\0';
    if (!isCellFormat(format))
        return 2;
    const auto* at = static_cast<const unsigned char*>(source);
    if (format == cellNull)
        return 0;
    if (format == cellChar) {
        // The precision stops the read after count characters, which a field without a terminator
        // needs.
        std::snprintf(text, static_cast<std::size_t>(std::max(count, 0)) + 1, "%.*s", count, reinterpret_cast<const char*>(at));
        return 0;
    }
    if (format == cellByte) {
        BytesToHex(at, text, std::min(count, text_limit / 2));
        return 0;
    }
    const int size = elementSize(format, internal);
    for (int i = 0; i < std::max(count, 1); ++i, at += size) {
        if (std::strlen(text) > text_limit)
            break;
        if (i > 0)
            std::strcat(text, " ");
        appendElement(text, at, format, internal);
    }
    return 0;
}

int csvGetValue(const void* source, int format, int count, char* text)
{
    return _csvGetValue(source, format, count, text, 0);
}
