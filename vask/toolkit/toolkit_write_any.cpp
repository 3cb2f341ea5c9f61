// A caller's array of any format and stride written into link data, and data objects made to
// describe a slice of a caller's buffer.
#include <cstring>

#include "runtime/codes.h"
#include "runtime/formats.h"
#include "toolkit_numbers.h"
#include "vask/swaplib.h"
#include "vask/toolkit.h"

namespace {

using namespace vask::numbers;

using namespace vask::codes;

// Calls use with a zero of the input's numeric type: isSigned chooses between the signed and
// unsigned 16- and 32-bit integers (and 64-bit ones where wide64 is set); false for others.
template <typename Use>
bool withInputType(int code, int isSigned, bool wide64, Use&& use)
{
    // The value handed to use only carries a type. Both codes of a pair share a case, so isSigned
    // outranks the code: the bits 0xFFFF under 513 with isSigned 0 are read as 65535, and under
    // 576 with isSigned 1 as -1.
    switch (code) {
    case 514: use(std::uint8_t{}); return true;
    case 513: case 576:
        if (isSigned) use(std::int16_t{}); else use(std::uint16_t{});
        return true;
    case 515: case 577:
        if (isSigned) use(std::int32_t{}); else use(std::uint32_t{});
        return true;
    case 518: case 578:
        // With wide64 false a 64-bit input is signed whatever isSigned says; putPacked asks for
        // that, putStrided passes true.
        if (isSigned || !wide64) use(std::int64_t{}); else use(std::uint64_t{});
        return true;
    case 517: use(float{}); return true;
    case 512: use(double{}); return true;
    default:
        return false;
    }
}

int putTyped(DTYPE* d, const std::uint8_t* v, int n, int s) { return PutValuesFromByteEx(d, v, n, s); }
int putTyped(DTYPE* d, const std::int16_t* v, int n, int s) { return PutValuesFromShortEx(d, v, n, s); }
int putTyped(DTYPE* d, const std::uint16_t* v, int n, int s) { return PutValuesFromUnsignedShortEx(d, v, n, s); }
int putTyped(DTYPE* d, const std::int32_t* v, int n, int s) { return PutValuesFromLongEx(d, v, n, s); }
int putTyped(DTYPE* d, const std::uint32_t* v, int n, int s) { return PutValuesFromUnsignedLongEx(d, v, n, s); }
int putTyped(DTYPE* d, const std::int64_t* v, int n, int s) { return PutValuesFromDLongEx(d, v, n, s); }
// Needed for putPacked to compile: wide64 is tested at run time, so the unsigned 64-bit branch is
// instantiated there too.
int putTyped(DTYPE* d, const std::uint64_t* v, int n, int s) { return PutValuesFromUnsignedDLongEx(d, v, n, s); }
int putTyped(DTYPE* d, const float* v, int n, int s) { return PutValuesFromFloatEx(d, v, n, s); }
int putTyped(DTYPE* d, const double* v, int n, int s) { return PutValuesFromDoubleEx(d, v, n, s); }

// Values of the input's own size.
int putPacked(DTYPE* dst, const char* src, int srcFormat, int isSigned, int n, int start)
{
    const int code = vask::fmt::reduced(srcFormat);
    int cc = vask::cc_illegal_format;
    const bool number = withInputType(code, isSigned, false, [&](auto zero) {
        cc = putTyped(dst, reinterpret_cast<const decltype(zero)*>(src), n, start);
    });
    if (number)
        return cc;
    if (isTextArrayFormat(code))
        return PutValuesFromString(dst, src, srcFormat, n, start);
    if (!_formatsEqual(srcFormat, dst->format))
        return vask::cc_illegal_format;
    // Every element of dst, cycling through the values.
    const std::size_t size = arrayElementSize(srcFormat);
    char* to = static_cast<char*>(dst->data);
    int from = start;
    // Unlike the numeric writers, which stop after n values, this fills the whole destination: n =
    // 3, start = 1 and five elements give values 1, 2, 0, 1, 2.
    for (std::uint32_t i = 0; i < dst->elemCount; ++i) {
        std::memcpy(to + i * size, src + static_cast<std::size_t>(from) * size, size);
        if (++from == n)
            from = 0;
    }
    return vask::cc_success;
}

// Values wider than their format (records): value (start + i) mod n into element i.
int putStrided(DTYPE* dst, const char* src, int srcFormat, int isSigned, int srcSize, int n, int start)
{
    const int code = vask::fmt::reduced(srcFormat);
    const int count = static_cast<int>(dst->elemCount);
    const int m = count < n ? count : n;
    // Returns before any format check, so an empty destination succeeds even with a format that
    // could not be converted.
    if (m < 1)
        return vask::cc_success;
    const Ring values{const_cast<char*>(src), static_cast<std::size_t>(srcSize), start, n};
    int cc = vask::cc_success;
    const bool number = withInputType(code, isSigned, true, [&](auto zero) {
        Layout to{};
        // A char destination would offer the text one character per element.
        if (vask::fmt::reduced(dst->format) == vask::fmt::char_)
            cc = vask::cc_dimension_error;
        else if ((cc = destinationLayout(dst, 0, &to)) == vask::cc_success)
            runInto<decltype(zero)>(to.type, ringOf(to, m), values, m);
    });
    if (number)
        return cc;
    // Source and destination advance by different distances: values.stride over the caller's
    // records, step over the elements of dst.
    const std::size_t step = arrayElementSize(dst->format);
    char* elements = static_cast<char*>(dst->data);
    // A working copy of the descriptor: its count and data pointer are changed below while the
    // caller's dst keeps its own.
    DTYPE texts = *dst;
    texts.elemCount = static_cast<std::uint32_t>(m);
    if (code == vask::fmt::char_ || code == vask::fmt::string)
        return PutValuesFromString(&texts, src + static_cast<std::size_t>(start) * values.stride, srcFormat, m, 0);
    const bool text = isTextArrayFormat(code);
    if (!text && !_formatsEqual(srcFormat, dst->format))
        return vask::cc_illegal_format;
    const std::size_t size = arrayElementSize(srcFormat);
    int from = start;
    // The first failure ends the loop, and elements written before it stay. m never exceeds n, so
    // no value is used twice.
    for (int i = 0; i < m && cc == vask::cc_success; ++i) {
        char* to = elements + static_cast<std::size_t>(i) * step;
        const char* p = src + static_cast<std::size_t>(from) * values.stride;
        if (text) {
            texts.data = to;
            cc = PutValuesFromString(&texts, p, srcFormat, 1, 0);
        } else {
            std::memcpy(to, p, size);
        }
        if (++from == n)
            from = 0;
    }
    return cc;
}

} // namespace

int PutValuesFromAny(DTYPE* dst, const void* src, int srcFormat, int isSigned, int srcSize, int n, int start)
{
    if (dst == nullptr || src == nullptr || dst->data == nullptr)
        return vask::cc_argument_list_error;
    const std::size_t size = arrayElementSize(srcFormat);
    // The sign is tested first because a negative srcSize cast to size_t would pass as a huge
    // stride.
    if (srcSize < 0 || static_cast<std::size_t>(srcSize) < size)
        return vask::cc_argument_list_error;
    // As the typed writers: no value to start from writes nothing.
    if (n < 1 || start < 0 || start >= n)
        return vask::cc_dimension_error;
    const char* values = static_cast<const char*>(src);
    // srcSize is the distance in bytes between values. For a 4-byte format, 4 means a packed
    // array, while 20 picks a 4-byte value out of each 20-byte record, so value 2 lies at byte 40.
    if (static_cast<std::size_t>(srcSize) == size)
        return putPacked(dst, values, srcFormat, isSigned, n, start);
    return putStrided(dst, values, srcFormat, isSigned, srcSize, n, start);
}

// Makes dst a view of the caller's buffer: nothing is copied, so the buffer must outlive the use
// of dst and hold at least index + count elements.
int AssignDataToDTYPE(DTYPE* dst, void* buffer, int index, int format, int count, const char* tag)
{
    if (dst == nullptr || buffer == nullptr)
        return vask::cc_argument_list_error;
    if (index < 0 || count < 1)
        return vask::cc_invalid_data;
    // Up to here dst is untouched; after the reset that follows, a refused tag leaves it with only
    // part of its fields set.
    if (GetFormatHeaderSize(format) > 0)
        return cc_not_supported;
    *dst = DTYPE{};
    dst->format = static_cast<std::int16_t>(format);
    if (vask::fmt::reduced(format) == vask::fmt::null)
        return vask::cc_success;
    std::size_t size = static_cast<std::size_t>(GetFormatSize(format));
    if (vask::fmt::reduced(format) == vask::fmt::struct_) {
        if (tag == nullptr)
            return vask::cc_invalid_structure_tag;
        // strnlen keeps the copy inside the field. A tag that fills it is stored without a
        // terminator, so the size look-up uses the caller's tag instead.
        std::memcpy(dst->tag, tag, strnlen(tag, sizeof dst->tag));
        const int packed = GetStructSize(tag);
        if (packed <= 0)
            return vask::cc_invalid_structure_tag;
        size = static_cast<std::size_t>(packed);
    }
    dst->elemCount = static_cast<std::uint32_t>(count);
    // With 4-byte elements, index 2 and count 3 give data = buffer + 8 and elemCount 3.
    dst->data = static_cast<char*>(buffer) + static_cast<std::size_t>(index) * size;
    return vask::cc_success;
}
