/*
 * Reverses the byte order of data in place, with the format code deciding which bytes are touched.
 * _swapBytes tries three groups in turn: formats described by the element_units table, formats of
 * single bytes that need no change, and formats with a header. Headers are converted through their
 * registered field layouts, and what follows them is reversed as plain units where the format
 * calls for it. cfHistorySwap stands apart: it checks a format name or tag and copies the bytes
 * unchanged.
 */
#include <algorithm>
#include <cstring>
#include <iterator>

#include "codes.h"
#include "formats.h"
#include "vask/swaplib.h"
#include "vask/syslib_formats.h"
#include "vask/ttycmd.h"

namespace {

// The units of one element whose byte order is reversed: unitCount units of unitBytes from
// firstUnit on, one after another.
struct ElementUnits {
    // Places not filled in the table are 0, so a search for 0 would hit the first row with a free
    // place; _swapBytes adds 512 to the base format before it searches.
    int formats[6];
    int elementBytes;
    int firstUnit;
    int unitBytes;
    int unitCount;
};

// Bytes of an element outside its units stay as they are. For the row {522, 554}, element 1 starts
// at byte 24 and its units at 24 + 16 = 40, so bytes 40 to 43 and 44 to 47 are each reversed and
// 24 to 39 are left alone.
const ElementUnits element_units[] = {
    {{512, 518}, 8, 0, 8, 1},
    {{515, 517, 523, 545, 564, 577}, 4, 0, 4, 1},
    {{513, 563, 576}, 2, 0, 2, 1},
    {{526, 527, 543}, 8, 0, 4, 2},
    {{530, 537, 538, 555}, 12, 0, 4, 3},
    {{539, 541, 542, 546, 547}, 16, 0, 4, 4},
    {{536}, 96, 0, 4, 4},
    {{558}, 32, 0, 4, 4},
    {{522, 554}, 24, 16, 4, 2},
    {{532}, 12, 8, 4, 1},
    {{533}, 20, 16, 4, 1},
    {{534}, 36, 32, 4, 1},
    {{535}, 52, 48, 4, 1},
    {{549}, 68, 64, 4, 1},
    {{552, 573}, 16, 0, 8, 2},
    {{560}, 24, 0, 8, 3},
    {{553}, 32, 16, 8, 2},
    {{556}, 48, 32, 8, 2},
    {{557}, 80, 64, 8, 2},
    {{561}, 88, 64, 8, 3},
    {{566, 574}, 72, 64, 8, 1},
};

// Formats of single bytes, texts or structures, left as they are.
const int byte_formats[] = {514, 516, 519, 520, 521, 525, 531, 559, 562, 568, 569, 572, 767};

constexpr int float_bytes = 4;
// convertHeader copies a whole header into a buffer of this size, so a format with a larger header
// needs this raised first.
constexpr int largest_header = 376;
// Packed elements of the adjustable formats: header, then body offset and length.
constexpr int aspectrum_element = 96 + 8;
constexpr int aimage_element = 188 + 8;

const ElementUnits* findUnits(int format)
{
    for (const ElementUnits& units : element_units)
        if (std::find(std::begin(units.formats), std::end(units.formats), format) != std::end(units.formats))
            return &units;
    return nullptr;
}

void reverseUnits(char* at, int unitBytes, int unitCount)
{
    for (int i = 0; i < unitCount; ++i)
        memrev(at + i * unitBytes, unitBytes);
}

StructFieldEntry* headerLayout(int format)
{
    switch (format) {
    case vask::fmt::spectrum:
    case vask::fmt::aspectrum:
        return SpectrumHeaderStruct;
    case vask::fmt::image:
    case vask::fmt::aimage:
        return ImageHeaderStruct;
    case vask::fmt::gspectrum:
        return GSpectrumHeaderStruct;
    case vask::fmt::mda:
        return MDAHeaderStruct;
    default:
        return nullptr;
    }
}

// A header converts field by field with its layout, from a copy of itself.
void convertHeader(char* at, int format, int direction)
{
    const int size = GetFormatHeaderSize(format);
    char copy[largest_header];
    // The conversion writes over the header while reading it, so it needs a source that does not
    // change under it.
    std::memcpy(copy, at, static_cast<std::size_t>(size));
    _structSwap(headerLayout(format), at, 0, nullptr, copy, direction, size);
}

bool swapWithHeader(char* buffer, int count, int format, int direction)
{
    switch (format) {
    case vask::fmt::spectrum:
    case vask::fmt::gspectrum:
        convertHeader(buffer, format, direction);
        // Here count is the number of floats after the single header, not the number of headers.
        reverseUnits(buffer + GetFormatHeaderSize(format), float_bytes, count);
        return true;
    case vask::fmt::aspectrum:
    case vask::fmt::aimage: {
        const int element = format == vask::fmt::aspectrum ? aspectrum_element : aimage_element;
        // Here count is the number of elements, each with its own header. Behind each header two
        // 4-byte units are reversed, the body offset and length; the body itself is not touched.
        for (int i = 0; i < count; ++i) {
            char* at = buffer + static_cast<long long>(i) * element;
            convertHeader(at, format, direction);
            reverseUnits(at + GetFormatHeaderSize(format), 4, 2);
        }
        return true;
    }
    case vask::fmt::image:
    case vask::fmt::mda:
        // Only the header is converted; count plays no part and the data behind it stays as it is.
        convertHeader(buffer, format, direction);
        return true;
    default:
        return false;
    }
}

} // namespace

void memrev(void* buffer, int length)
{
    if (buffer != nullptr && length > 1)
        std::reverse(static_cast<char*>(buffer), static_cast<char*>(buffer) + length);
}

// Direction matters only for headers, since reversing units is its own inverse. A null buffer or a
// count of zero or less changes nothing but still returns the code for the format, so such a call
// tests whether a format is known.
int _swapBytes(void* buffer, int count, int format, int direction)
{
    const int code = 512 + vask::fmt::base(format);
    char* bytes = static_cast<char*>(buffer);
    const bool act = bytes != nullptr && count > 0;
    if (const ElementUnits* units = findUnits(code)) {
        // The index is widened before the multiplication, so that offsets in large arrays do not
        // overflow an int.
        for (int i = 0; act && i < count; ++i)
            reverseUnits(bytes + static_cast<long long>(i) * units->elementBytes + units->firstUnit,
                         units->unitBytes, units->unitCount);
        return vask::cc_success;
    }
    if (std::find(std::begin(byte_formats), std::end(byte_formats), code) != std::end(byte_formats))
        return vask::cc_success;
    if (GetFormatHeaderSize(code) > 0) {
        if (act)
            swapWithHeader(bytes, count, code, direction);
        return vask::cc_success;
    }
    if (vaskDebug > 1 || errorDebug)
        dbglog("_swapBytes : format %d is unknown", format);
    return vask::cc_illegal_format;
}

// Formats other than structures and 568 are accepted by name; any other text must be a registered
// tag. The fourth argument is not used.
int cfHistorySwap(const char* formatOrTag, const void* source, void* destination, int, int length)
{
    const int format = GetFormatFromString(formatOrTag);
    if (format == vask::fmt::struct_ || format == 568)  // HISTORY
        return vask::cc_illegal_format;
    if (format == vask::fmt::null && findstruct(formatOrTag) == nullptr)
        return vask::cc_invalid_structure_tag;
    // memmove allows the two areas to overlap, and nothing is copied when they are the same.
    if (source != destination && length > 0)
        std::memmove(destination, source, static_cast<std::size_t>(length));
    return vask::cc_success;
}
