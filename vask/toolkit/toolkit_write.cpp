// Caller arrays of the nine numeric types written into link data.
#include "runtime/codes.h"
#include "runtime/formats.h"
#include "toolkit_numbers.h"
#include "vask/toolkit.h"

namespace {

using namespace vask::numbers;

// A char destination takes all n values as text from value 0; its count is the capacity in
// and the text length out.
template <typename In>
int writeText(DTYPE* dst, const In* in, int n, int ownFormat)
{
    // Describes the caller's array in place as a source DTYPE, so this function copies no values;
    // the const_cast is there only because the data pointer of a DTYPE is not const.
    DTYPE values{};
    values.elemCount = static_cast<std::uint32_t>(n);
    values.format = static_cast<std::int16_t>(ownFormat);
    values.data = const_cast<In*>(in);
    int length = static_cast<int>(dst->elemCount);
    const int cc = GetValuesAsString(&values, static_cast<char*>(dst->data), &length);
    // The count is replaced whatever cc says, so a descriptor used for a second write needs its
    // capacity set again first.
    dst->elemCount = static_cast<std::uint32_t>(length);
    return cc;
}

// Common body of the typed writers. In fixes how the source is read, while ownFormat matters only
// to the text branch. A numeric destination gets min(elemCount, n) values, taken round the source
// from start: with n = 5, start = 3 and elemCount = 4 it receives values 3, 4, 0, 1. Elements past
// n keep what they held.
template <typename In>
int writeValues(DTYPE* dst, const In* in, int n, int start, int flag, int ownFormat)
{
    if (dst == nullptr || in == nullptr || dst->data == nullptr)
        return vask::cc_argument_list_error;
    const bool text = vask::fmt::reduced(dst->format) == vask::fmt::char_;
    // A text destination may come with capacity 0, which is left to GetValuesAsString to judge;
    // start must be in range even there, although the text branch does not use it.
    if ((!text && dst->elemCount == 0) || n < 1 || start < 0 || start >= n)
        return vask::cc_dimension_error;
    // Has to come before destinationLayout: text is one run of characters, not one element per
    // value, and neither start nor flag applies to it.
    if (text)
        return writeText(dst, in, n, ownFormat);
    Layout to{};
    if (destinationLayout(dst, flag, &to) != vask::cc_success)
        return vask::cc_illegal_format;
    // An elemCount above INT_MAX turns negative here, so m is negative, nothing is written and the
    // call still succeeds.
    const int count = static_cast<int>(dst->elemCount);
    const int m = count < n ? count : n;
    if (m > 0)
        runInto<In>(to.type, ringOf(to, m), {reinterpret_cast<char*>(const_cast<In*>(in)), sizeof(In), start, n}, m);
    return vask::cc_success;
}

} // namespace

int _PutValuesFromByteEx(DTYPE* dst, const std::uint8_t* in, int n, int start, int flag)
{
    return writeValues(dst, in, n, start, flag, 514);
}

int _PutValuesFromShortEx(DTYPE* dst, const std::int16_t* in, int n, int start, int flag)
{
    return writeValues(dst, in, n, start, flag, 513);
}

int _PutValuesFromUnsignedShortEx(DTYPE* dst, const std::uint16_t* in, int n, int start, int flag)
{
    return writeValues(dst, in, n, start, flag, 576);
}

int _PutValuesFromLongEx(DTYPE* dst, const std::int32_t* in, int n, int start, int flag)
{
    return writeValues(dst, in, n, start, flag, 515);
}

int _PutValuesFromUnsignedLongEx(DTYPE* dst, const std::uint32_t* in, int n, int start, int flag)
{
    return writeValues(dst, in, n, start, flag, 577);
}

int _PutValuesFromDLongEx(DTYPE* dst, const std::int64_t* in, int n, int start, int flag)
{
    return writeValues(dst, in, n, start, flag, 518);
}

// Into every integer format the bits are those of the signed value; into float and double the
// value converts as signed.
int _PutValuesFromUnsignedDLongEx(DTYPE* dst, const std::uint64_t* in, int n, int start, int flag)
{
    // The cast makes In a signed 64-bit integer, so a value of all one bits reaches a double as
    // -1; 578 still goes along as the array's format for the text branch.
    return writeValues(dst, reinterpret_cast<const std::int64_t*>(in), n, start, flag, 578);
}

int _PutValuesFromFloatEx(DTYPE* dst, const float* in, int n, int start, int flag)
{
    return writeValues(dst, in, n, start, flag, 517);
}

int _PutValuesFromDoubleEx(DTYPE* dst, const double* in, int n, int start, int flag)
{
    return writeValues(dst, in, n, start, flag, 512);
}

int PutValuesFromByteEx(DTYPE* dst, const std::uint8_t* in, int n, int start)
{
    // flag is handed on only to destinationLayout, so a char destination is written the same with
    // or without it.
    return _PutValuesFromByteEx(dst, in, n, start, 0);
}

int PutValuesFromShortEx(DTYPE* dst, const std::int16_t* in, int n, int start)
{
    return _PutValuesFromShortEx(dst, in, n, start, 0);
}

int PutValuesFromUnsignedShortEx(DTYPE* dst, const std::uint16_t* in, int n, int start)
{
    return _PutValuesFromUnsignedShortEx(dst, in, n, start, 0);
}

int PutValuesFromLongEx(DTYPE* dst, const std::int32_t* in, int n, int start)
{
    return _PutValuesFromLongEx(dst, in, n, start, 0);
}

int PutValuesFromUnsignedLongEx(DTYPE* dst, const std::uint32_t* in, int n, int start)
{
    return _PutValuesFromUnsignedLongEx(dst, in, n, start, 0);
}

int PutValuesFromDLongEx(DTYPE* dst, const std::int64_t* in, int n, int start)
{
    return _PutValuesFromDLongEx(dst, in, n, start, 0);
}

int PutValuesFromUnsignedDLongEx(DTYPE* dst, const std::uint64_t* in, int n, int start)
{
    return _PutValuesFromUnsignedDLongEx(dst, in, n, start, 0);
}

int PutValuesFromFloatEx(DTYPE* dst, const float* in, int n, int start)
{
    return _PutValuesFromFloatEx(dst, in, n, start, 0);
}

int PutValuesFromDoubleEx(DTYPE* dst, const double* in, int n, int start)
{
    return _PutValuesFromDoubleEx(dst, in, n, start, 0);
}
