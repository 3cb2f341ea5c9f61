/*
 * Renders typed data as text for dumps, compares two arrays with an optional tolerance, and
 * converts arrays between formats. DataDump prints a title line and passes a line buffer to
 * prepDataDump, which renders the elements one by one or a whole block at once. datacmp settles
 * what it can by bytes and turns to numbers only when a tolerance is given. reformat is
 * reformatWithin without a bound on the source; both hand the source to the toolkit's getters in a
 * DTYPE.
 */
#include "vask/syslib_dump.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include "codes.h"
#include "formats.h"
#include "syslib_dump_internal.h"
#include "vask/syslib_formats.h"
#include "vask/toolkit.h"
#include "vask/ttycmd.h"

namespace {

// A dump shows at most this many elements of a block, however many entries the caller names.
constexpr int max_block_entries = 256;
constexpr int element_text_size = 256;
constexpr int simple_line_width = 16;
constexpr int compound_line_width = 4;
// One printed line: sixteen element texts with their separators.
constexpr int dump_text_size = simple_line_width * (element_text_size + 2);
// Passed to the renderer and to the numeric getters alike, so that dumps and conversions treat
// booleans the same way.
constexpr int boolean_as_int32 = vask::true_flag;

// Formats that prepDataDump renders with a single call for the whole block, in place of one call
// per element.
bool isBlockFormat(int format)
{
    switch (vask::fmt::reduced(format)) {
    case vask::fmt::char_:
    case vask::fmt::spectrum:
    case vask::fmt::image:
    case 568:  // HISTORY
    case vask::fmt::aspectrum:
    case vask::fmt::aimage:
    case vask::fmt::mda:
    case vask::fmt::gspectrum:
        return true;
    default:
        return false;
    }
}

// Copies the bytes out rather than casting the pointer, so data may lie at an address that is not
// aligned for T.
template <typename T>
T elementAt(const void* data, int index)
{
    T value;
    const char* at = static_cast<const char*>(data) + static_cast<std::size_t>(index) * sizeof value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// Element index as a number; false for a format that is only compared by its bytes.
bool numberAt(int format, const void* data, int index, double* number)
{
    switch (vask::fmt::reduced(format)) {
    case 512:
        *number = elementAt<double>(data, index);
        return true;
    case 513:
        *number = elementAt<std::int16_t>(data, index);
        return true;
    case 514:
        *number = elementAt<std::uint8_t>(data, index);
        return true;
    case 515:
        *number = elementAt<std::int32_t>(data, index);
        return true;
    case 517:
        *number = elementAt<float>(data, index);
        return true;
    case 518:
    case 578:
        *number = static_cast<double>(elementAt<std::int64_t>(data, index));
        return true;
    case 576:
        *number = elementAt<std::uint16_t>(data, index);
        return true;
    case 577:
        *number = elementAt<std::uint32_t>(data, index);
        return true;
    default:
        return false;
    }
}

// Appends a text of at most one element's length at length; the new length.
std::size_t append(char* buffer, std::size_t length, const char* text)
{
    // Longer texts are cut to 255 characters. The caller's buffer must have room for these and the
    // terminator behind length, since nothing here knows its size.
    const std::size_t added = strnlen(text, element_text_size - 1);
    std::memcpy(buffer + length, text, added);
    buffer[length + added] = '\0';
    return length + added;
}

// NAME8 to NAME64.
bool isNameFormat(int code)
{
    return isSimpleStringFormat(code) && code != vask::fmt::char_;
}

} // namespace

// With print set, buffer holds one line at a time, and dump_text_size is enough. Without it every
// element stays in buffer, which must then hold up to 257 bytes for each entry and the terminator.
void prepDataDump(char* buffer, const void* data, int entries, int format, int print)
{
    if (buffer == nullptr)
        return;
    // Done before any return, so that the caller finds a terminated text even when there are no
    // entries.
    buffer[0] = '\0';
    char element[element_text_size] = "";
    if (isBlockFormat(format)) {
        if (entries < 1)
            return;  // a count below 1 would ask the renderer for its default width
        const int count = entries < max_block_entries ? entries : max_block_entries;
        dataValueToString(element, data, 0, format, nullptr, count, boolean_as_int32);
        append(buffer, 0, element);
        if (print)
            ttyoutput("%s", buffer);
        return;
    }
    const bool simple = isSimpleFormat(format) != 0;
    const int lineWidth = simple ? simple_line_width : compound_line_width;
    const char* separator = simple ? " " : "  ";
    std::size_t length = 0;
    for (int i = 0; i < entries; ++i) {
        // Cleared for each entry, so that one for which the renderer writes nothing does not
        // repeat the text before it.
        element[0] = '\0';
        dataValueToString(element, data, i, format, nullptr, 0, boolean_as_int32);
        length = append(buffer, length, element);
        // A full line goes out without a trailing separator and the buffer starts afresh: 20
        // simple entries print as a line of 16 and, after the loop, one of 4.
        if (print && (i + 1) % lineWidth == 0) {
            ttyoutput("%s", buffer);
            buffer[0] = '\0';
            length = 0;
        } else {
            length = append(buffer, length, separator);
        }
    }
    // Length is 0 when the last line was full, so no empty line follows it.
    if (print && length > 0)
        ttyoutput("%s", buffer);
}

void DataDump(const char* title, const void* data, int entries, int format, int direction)
{
    // Only the low 16 bits of direction choose the word; higher bits have no effect.
    ttyoutput("%s %d entries %s", title != nullptr ? title : "", entries,
              (direction & 0xFFFF) != 0 ? "returned" : "received");
    char text[dump_text_size];
    prepDataDump(text, data, entries, format, vask::true_flag);
}

// Answers 0 for equal and true_flag for different, with no ordering between them. Two null
// pointers, or a count of 0 or less, compare as equal.
int datacmp(const void* a, const void* b, int count, int format, double tolerance)
{
    if (a == b || count <= 0)
        return 0;
    if (a == nullptr || b == nullptr)
        return vask::true_flag;
    const std::size_t bytes =
        static_cast<std::size_t>(count) * static_cast<std::size_t>(GetFormatSize(format));
    if (std::memcmp(a, b, bytes) == 0)
        return 0;
    // Without a tolerance the bytes decide alone: 0.0 and -0.0 differ as floating-point values
    // here.
    if (tolerance == 0)
        return vask::true_flag;
    for (int i = 0; i < count; ++i) {
        double x;
        double y;
        // A format without a numeric reading, such as a name, is different as soon as its bytes
        // are, whatever the tolerance.
        if (!numberAt(format, a, i, &x) || !numberAt(format, b, i, &y))
            return vask::true_flag;
        // The bounds belong to the range: with a tolerance of 0.5, 10 equals 10.5 but differs from
        // 10.6.
        if (x < y - tolerance || x > y + tolerance)
            return vask::true_flag;
    }
    return 0;
}

// For a numeric target count is the number of elements, for a char target the text size offered.
// When a char source becomes a name, count is not used: the name's width and sourceCount set the
// limits.
int vask::reformatWithin(void* destination, int destinationFormat, const void* source, int sourceFormat, int count,
                         int sourceCount)
{
    const int target = vask::fmt::reduced(destinationFormat);
    if (target == vask::fmt::reduced(sourceFormat))
        return vask::cc_success;  // the caller has the data in place already
    DTYPE values{};
    values.elemCount = static_cast<std::uint32_t>(count);
    values.format = static_cast<std::int16_t>(sourceFormat);
    // The const is cast away only to fit the DTYPE's pointer.
    values.data = const_cast<void*>(source);
    constexpr int flag = boolean_as_int32;
    switch (target) {
    case 512:
        return _GetValuesAsDouble(&values, static_cast<double*>(destination), count, flag);
    case 513:
        return _GetValuesAsShort(&values, static_cast<std::int16_t*>(destination), count, flag);
    case 515:
    case 545:  // BOOLEAN
        return _GetValuesAsLong(&values, static_cast<std::int32_t*>(destination), count, flag);
    case 517:
        return _GetValuesAsFloat(&values, static_cast<float*>(destination), count, flag);
    case 576:
        return _GetValuesAsUnsignedShort(&values, static_cast<std::uint16_t*>(destination), count,
                                         flag);
    case 577:
        return _GetValuesAsUnsignedLong(&values, static_cast<std::uint32_t*>(destination), count,
                                        flag);
    default:
        break;
    }
    if (target != vask::fmt::char_ && !isNameFormat(target))
        return vask::cc_illegal_format;
    int textSize = count;
    // One text becomes one name, of at most the characters the source holds: the rest of the
    // name is cleared, not left from an earlier value.
    if (isNameFormat(target) && vask::fmt::reduced(sourceFormat) == vask::fmt::char_) {
        if (destination != nullptr)
            std::memset(destination, 0, static_cast<std::size_t>(GetFormatSize(target)));
        // For a name of 8 characters and a sourceCount of 5, textSize is 8 and elemCount 5, and
        // the cleared bytes fill the rest. A negative sourceCount counts as 0.
        textSize = GetFormatSize(target);
        values.elemCount = static_cast<std::uint32_t>(std::max(0, std::min(textSize, sourceCount)));
    }
    return GetValuesAsString(&values, static_cast<char*>(destination), &textSize);
}

int reformat(void* destination, int destinationFormat, const void* source, int sourceFormat,
             int count)
{
    // The source's own size is not known here: a text is read up to its end, a name's width at
    // most.
    return vask::reformatWithin(destination, destinationFormat, source, sourceFormat, count,
                                std::numeric_limits<int>::max());
}
