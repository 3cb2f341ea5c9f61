// Link data read into a caller's array of any format and stride.
#include <cstring>

#include "runtime/codes.h"
#include "runtime/formats.h"
#include "toolkit_numbers.h"
#include "vask/swaplib.h"
#include "vask/toolkit.h"

namespace {

using namespace vask::numbers;

// Calls use with a zero of the caller's numeric type of format (BOOLEAN by the flag's width);
// false for a format that is no number.
template <typename Use>
bool withNumberType(int code, int flag, Use&& use)
{
    switch (code) {
    case 512: use(double{}); return true;
    case 513: use(std::int16_t{}); return true;
    case 514: use(std::uint8_t{}); return true;
    case 515: use(std::int32_t{}); return true;
    case 517: use(float{}); return true;
    case 518: use(std::int64_t{}); return true;
    case 576: use(std::uint16_t{}); return true;
    case 577: use(std::uint32_t{}); return true;
    case 578: use(std::uint64_t{}); return true;
    // BOOLEAN has no width of its own: the flag decides between 1 and 4 bytes, and the caller's
    // slots must be laid out to match.
    case 545:
        if (vask::text::booleanIsByte(flag))
            use(std::uint8_t{});
        else
            use(std::int32_t{});
        return true;
    default:
        return false;
    }
}

// Chooses the reader by the pointer's type, so that generic lambdas can call it. The general
// template has no body; a type without a specialisation below fails to link.
template <typename T>
int readTyped(const DTYPE* src, T* out, int n, int flag);
template <> int readTyped(const DTYPE* s, double* o, int n, int f) { return _GetValuesAsDouble(s, o, n, f); }
template <> int readTyped(const DTYPE* s, float* o, int n, int f) { return _GetValuesAsFloat(s, o, n, f); }
template <> int readTyped(const DTYPE* s, std::uint8_t* o, int n, int f) { return _GetValuesAsByte(s, o, n, f); }
template <> int readTyped(const DTYPE* s, std::int16_t* o, int n, int f) { return _GetValuesAsShort(s, o, n, f); }
template <> int readTyped(const DTYPE* s, std::uint16_t* o, int n, int f) { return _GetValuesAsUnsignedShort(s, o, n, f); }
template <> int readTyped(const DTYPE* s, std::int32_t* o, int n, int f) { return _GetValuesAsLong(s, o, n, f); }
template <> int readTyped(const DTYPE* s, std::uint32_t* o, int n, int f) { return _GetValuesAsUnsignedLong(s, o, n, f); }
template <> int readTyped(const DTYPE* s, std::int64_t* o, int n, int f) { return _GetValuesAsDLong(s, o, n, f); }
template <> int readTyped(const DTYPE* s, std::uint64_t* o, int n, int f) { return _GetValuesAsUnsignedDLong(s, o, n, f); }

// Slots of the format's own size: filled from slot start up to the array's end.
int readPacked(const DTYPE* src, char* out, int outFormat, int n, int start, int flag)
{
    const int code = vask::fmt::reduced(outFormat);
    int cc = vask::cc_illegal_format;
    // The zero carries only its type. The lambda leaves its result in cc, which counts only if
    // withNumberType knew the format.
    const bool number = withNumberType(code, flag, [&](auto zero) {
        using T = decltype(zero);
        // The start is applied in elements of T and the room shrinks with it: n = 10 and start = 4
        // fill slots 4 to 9 at most, with no wrap to slot 0.
        cc = readTyped(src, reinterpret_cast<T*>(out + static_cast<std::size_t>(start) * sizeof(T)), n - start, flag);
    });
    if (number)
        return cc;
    if (isTextArrayFormat(code))
        return GetValuesAsStringEx(src, out, outFormat, n, start);
    // What is neither number nor text can only be copied as bytes, so both formats must agree.
    if (!_formatsEqual(outFormat, src->format))
        return vask::cc_illegal_format;
    const std::size_t size = arrayElementSize(src->format);
    const int room = n - start;
    // A count above INT_MAX turns negative in the cast, wins the comparison and copies nothing.
    const int m = static_cast<int>(src->elemCount) < room ? static_cast<int>(src->elemCount) : room;
    if (m > 0)
        std::memmove(out + static_cast<std::size_t>(start) * size, src->data, static_cast<std::size_t>(m) * size);
    return vask::cc_success;
}

// The record size of a STRUCT source whose structure is outSize bytes: 0, 2, 62 or 153.
int structureRecords(const DTYPE* src, int outSize)
{
    if (vask::fmt::reduced(src->format) != vask::fmt::struct_)
        return vask::cc_illegal_format;
    // One byte more than the field, because a tag that uses its full width has no terminator.
    char tag[sizeof src->tag + 1] = {};
    std::memcpy(tag, src->tag, sizeof src->tag);
    const StructRegistryEntry* entry = findstruct(tag);
    if (entry == nullptr)
        return vask::cc_invalid_structure_tag;
    // The sizes must match exactly, since readStrided uses outSize both as the step through the
    // source and as the number of bytes copied.
    return entry->recordSize == outSize ? vask::cc_success : vask::cc_invalid_structure_size;
}

// Slots wider than the format (records): value i into slot (i + start) mod n.
int readStrided(const DTYPE* src, char* out, int outFormat, int outSize, int n, int start, int flag)
{
    const int code = vask::fmt::reduced(outFormat);
    // Distance between source elements for the byte and text copies below; for structures it
    // becomes the record size just checked.
    std::size_t step = arrayElementSize(src->format);
    if (code == vask::fmt::struct_) {
        const int cc = structureRecords(src, outSize);
        if (cc != vask::cc_success)
            return cc;
        step = static_cast<std::size_t>(outSize);
    }
    int m = 0;
    // The limit is all n slots and not n - start, because this path wraps; with m at most n no
    // slot is written twice.
    int cc = valuesToRead(src, out, n, &m);
    if (cc != vask::cc_success || m < 1)
        return cc;
    // With n = 5 and start = 3, four values land in slots 3, 4, 0 and 1.
    const Ring slots{out, static_cast<std::size_t>(outSize), start, n};
    const bool number = withNumberType(code, flag, [&](auto zero) {
        Layout from{};
        if ((cc = sourceLayout(src, flag, &from)) == vask::cc_success)
            runFrom<decltype(zero)>(from.type, slots, ringOf(from, m), m, false);
    });
    if (number)
        return cc;
    const char* values = static_cast<const char*>(src->data);
    const bool text = isTextArrayFormat(code);
    if (!text && !_formatsEqual(outFormat, src->format))
        return vask::cc_illegal_format;
    // A one-element view of the source, pointed at each value in turn, lets the text-array copy
    // fill a single slot per call.
    DTYPE element{};
    element.elemCount = 1;
    element.format = src->format;
    int slot = start;
    // Stops at the first text that fails to convert; slots filled before it keep their new values.
    for (int i = 0; i < m && cc == vask::cc_success; ++i) {
        char* to = out + static_cast<std::size_t>(slot) * slots.stride;
        const char* from = values + static_cast<std::size_t>(i) * step;
        if (text) {
            element.data = const_cast<char*>(from);
            cc = GetValuesAsStringEx(&element, to, outFormat, 1, 0);
        } else {
            // Only the element's own bytes are written; the rest of a wider slot keeps what it
            // held.
            std::memcpy(to, from, step);
        }
        if (++slot == n)
            slot = 0;
    }
    return cc;
}

} // namespace

// Two formats are equal if their reduced codes match or form one of the pairs 552/573 and 566/574,
// in either order. Such pairs are copied byte for byte by the readers above.
int _formatsEqual(int a, int b)
{
    const int x = vask::fmt::reduced(a);
    const int y = vask::fmt::reduced(b);
    const auto paired = [](int p, int q) { return (p == 552 && q == 573) || (p == 566 && q == 574); };
    return x == y || paired(x, y) || paired(y, x) ? vask::true_flag : 0;
}

// Checks the arguments and picks the path by slot size. Slots of exactly the element's size go to
// readPacked, which stops at the array's end; wider slots go to readStrided, which wraps round to
// slot 0. The same start can therefore deliver fewer values in the first case.
int _GetValuesAsAny(const DTYPE* src, void* out, int outFormat, int outSize, int n, int start, int flag)
{
    if (src == nullptr || out == nullptr || src->data == nullptr)
        return vask::cc_argument_list_error;
    // The start must name an existing slot, which keeps n - start at 1 or more for both paths.
    if (src->elemCount == 0 || n < 1 || start < 0 || start >= n)
        return vask::cc_dimension_error;
    const std::size_t size = arrayElementSize(outFormat);
    // A slot narrower than its element would make each value run into the next slot.
    if (outSize < 0 || static_cast<std::size_t>(outSize) < size)
        return vask::cc_argument_list_error;
    char* slots = static_cast<char*>(out);
    if (static_cast<std::size_t>(outSize) == size)
        return readPacked(src, slots, outFormat, n, start, flag);
    return readStrided(src, slots, outFormat, outSize, n, start, flag);
}

// Uses flag 0 for the width of BOOLEAN elements, in the source as well as in the caller's array.
int GetValuesAsAny(const DTYPE* src, void* out, int outFormat, int outSize, int n, int start)
{
    return _GetValuesAsAny(src, out, outFormat, outSize, n, start, 0);
}
