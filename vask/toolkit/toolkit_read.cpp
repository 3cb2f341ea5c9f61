// Link data read into caller arrays of the nine numeric types.
#include <cstring>

#include "runtime/codes.h"
#include "runtime/formats.h"
#include "toolkit_numbers.h"
#include "vask/toolkit.h"

namespace {

using namespace vask::numbers;

// Copies or converts the numbers of a data object into a caller's array of one numeric type. Each
// public function passes its element type and the matching format code to readValues, which moves
// the bytes unchanged when the source has that format and otherwise finds the numbers with
// sourceLayout and converts them with runFrom. The underscored forms take a flag that settles the
// width of BOOLEAN data; the plain forms pass 0.
template <typename T>
int readValues(const DTYPE* src, T* out, int n, int flag, int ownFormat)
{
    int m = 0;
    int cc = valuesToRead(src, out, n, &m);
    // Having nothing to read is not an error in itself: the code from valuesToRead is returned and
    // out stays untouched.
    if (cc != vask::cc_success || m < 1)
        return cc;
    if (vask::fmt::reduced(src->format) == ownFormat) {
        // The caller may read in place or into an overlapping area, hence the pointer test and
        // memmove.
        if (out != src->data)
            std::memmove(out, src->data, static_cast<std::size_t>(m) * sizeof(T));
        return vask::cc_success;
    }
    Layout from{};
    if ((cc = sourceLayout(src, flag, &from)) != vask::cc_success)
        return cc;
    // Both rings start at 0, which convertRun needs before it honours downward; in-place widening
    // would otherwise overwrite values not yet read.
    runFrom<T>(from.type, plainArray(out, sizeof(T), m), ringOf(from, m), m, from.downward);
    return vask::cc_success;
}

} // namespace

// Larger values keep their low 8 bits: 300.7 is truncated to 300 and stored as 44.
int _GetValuesAsByte(const DTYPE* src, std::uint8_t* out, int n, int flag)
{
    return readValues(src, out, n, flag, 514);
}

int _GetValuesAsShort(const DTYPE* src, std::int16_t* out, int n, int flag)
{
    return readValues(src, out, n, flag, 513);
}

int _GetValuesAsUnsignedShort(const DTYPE* src, std::uint16_t* out, int n, int flag)
{
    return readValues(src, out, n, flag, 576);
}

int _GetValuesAsLong(const DTYPE* src, std::int32_t* out, int n, int flag)
{
    return readValues(src, out, n, flag, 515);
}

// Floating values pass through a 64-bit intermediate, so 3000000000.0 arrives intact, where
// _GetValuesAsLong would give INT32_MIN.
int _GetValuesAsUnsignedLong(const DTYPE* src, std::uint32_t* out, int n, int flag)
{
    return readValues(src, out, n, flag, 577);
}

int _GetValuesAsDLong(const DTYPE* src, std::int64_t* out, int n, int flag)
{
    return readValues(src, out, n, flag, 518);
}

// Negative values keep their two's-complement bits: -1.0 becomes 18446744073709551615.
int _GetValuesAsUnsignedDLong(const DTYPE* src, std::uint64_t* out, int n, int flag)
{
    return readValues(src, out, n, flag, 578);
}

int _GetValuesAsFloat(const DTYPE* src, float* out, int n, int flag)
{
    return readValues(src, out, n, flag, 517);
}

int _GetValuesAsDouble(const DTYPE* src, double* out, int n, int flag)
{
    return readValues(src, out, n, flag, 512);
}

int GetValuesAsByte(const DTYPE* src, std::uint8_t* out, int n)
{
    return _GetValuesAsByte(src, out, n, 0);
}

int GetValuesAsShort(const DTYPE* src, std::int16_t* out, int n)
{
    return _GetValuesAsShort(src, out, n, 0);
}

int GetValuesAsUnsignedShort(const DTYPE* src, std::uint16_t* out, int n)
{
    return _GetValuesAsUnsignedShort(src, out, n, 0);
}

int GetValuesAsLong(const DTYPE* src, std::int32_t* out, int n)
{
    return _GetValuesAsLong(src, out, n, 0);
}

int GetValuesAsUnsignedLong(const DTYPE* src, std::uint32_t* out, int n)
{
    return _GetValuesAsUnsignedLong(src, out, n, 0);
}

int GetValuesAsDLong(const DTYPE* src, std::int64_t* out, int n)
{
    return _GetValuesAsDLong(src, out, n, 0);
}

int GetValuesAsUnsignedDLong(const DTYPE* src, std::uint64_t* out, int n)
{
    return _GetValuesAsUnsignedDLong(src, out, n, 0);
}

int GetValuesAsFloat(const DTYPE* src, float* out, int n)
{
    return _GetValuesAsFloat(src, out, n, 0);
}

int GetValuesAsDouble(const DTYPE* src, double* out, int n)
{
    return _GetValuesAsDouble(src, out, n, 0);
}
