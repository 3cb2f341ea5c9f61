#ifndef VASK_TOOLKIT_NUMBERS_H
#define VASK_TOOLKIT_NUMBERS_H

// What the toolkit's numeric readers and writers share: the conversion of one value between
// the numeric types, and runs of such conversions between two strided arrays.

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "toolkit_text.h"
#include "vask/syslib_formats.h"

namespace vask::numbers {

// Truncation toward zero into the intermediate integer. NaN and values outside its range give
// its minimum, as the processor's own conversion does, without undefined behaviour.
inline std::int32_t truncateToInt32(double d)
{
    return d > -2147483649.0 && d < 2147483648.0 ? static_cast<std::int32_t>(d) : INT32_MIN;
}

inline std::int64_t truncateToInt64(double d)
{
    return d >= -9223372036854775808.0 && d < 9223372036854775808.0 ? static_cast<std::int64_t>(d) : INT64_MIN;
}

// Below 2^63 as signed (negative values keep their two's-complement bits); from 2^63 on,
// 2^63 is taken off before truncation and bit 63 set.
inline std::uint64_t truncateToUint64(double d)
{
    constexpr double two63 = 9223372036854775808.0;
    if (d >= two63)
        return static_cast<std::uint64_t>(truncateToInt64(d - two63)) | (std::uint64_t{1} << 63);
    return static_cast<std::uint64_t>(truncateToInt64(d));
}

// A BOOLEAN byte element: 1 for any value that is not zero (NaN included).
enum class TruthByte : std::uint8_t {};

// One value as T: floating values truncated through the intermediate of T (32-bit signed for
// the types up to 32 bits signed and 16 bits unsigned, 64-bit signed for UINT32 and INT64),
// integers cut to T's low bits or extended by their own signedness.
template <typename T, typename S>
T convert(S value)
{
    if constexpr (std::is_same<T, TruthByte>::value) {
        return TruthByte{static_cast<std::uint8_t>(value != 0 ? 1 : 0)};
    } else if constexpr (std::is_floating_point<S>::value && std::is_integral<T>::value) {
        const double d = static_cast<double>(value);
        if constexpr (std::is_same<T, std::uint64_t>::value)
            return truncateToUint64(d);
        else if constexpr (sizeof(T) == 8 || std::is_same<T, std::uint32_t>::value)
            return static_cast<T>(truncateToInt64(d));
        else
            return static_cast<T>(truncateToInt32(d));
    } else {
        return static_cast<T>(value);
    }
}

// A strided array read or written as a ring: value i at data + ((i + start) mod n) * stride.
struct Ring {
    char* data;
    std::size_t stride;
    int start;  // 0 .. n-1
    int n;
};

inline Ring plainArray(const void* data, std::size_t stride, int n)
{
    return {static_cast<char*>(const_cast<void*>(data)), stride, 0, n};
}

// m values (m at most both rings' n) from in to out, as T from S. Unwrapped runs with
// downward set go from the last value down, so that an output overlapping the input from its
// start is read before it is written.
template <typename T, typename S>
void convertRun(Ring out, Ring in, int m, bool downward)
{
    using vask::text::readAt;
    using vask::text::writeAt;
    if (downward && out.start == 0 && in.start == 0) {
        for (int i = m - 1; i >= 0; --i) {
            const auto k = static_cast<std::size_t>(i);
            writeAt<T>(out.data, k * out.stride, convert<T>(readAt<S>(in.data, k * in.stride)));
        }
        return;
    }
    int to = out.start;
    int from = in.start;
    for (int i = 0; i < m; ++i) {
        writeAt<T>(out.data, static_cast<std::size_t>(to) * out.stride,
                   convert<T>(readAt<S>(in.data, static_cast<std::size_t>(from) * in.stride)));
        if (++to == out.n)
            to = 0;
        if (++from == in.n)
            from = 0;
    }
}

// The numeric element types of data and caller arrays.
enum class Type { f64, f32, u8, s16, u16, s32, u32, s64, u64, truthByte };

// Where the numbers of a data object are: their type, the first one and the step to the next,
// and whether a reader runs from the last one down.
struct Layout {
    Type type;
    char* data;
    std::size_t stride;
    bool downward;
};

// The numbers that the readers take from src (the value member of compound records, the body
// of spectra; BOOLEAN by the flag's width): 0, 2 a format without numbers, 20 a GSPECTRUM
// without body.
int sourceLayout(const DTYPE* src, int flag, Layout* layout);
// Where the writers put numbers into dst: 0, or 2 for a format that takes none (char too).
int destinationLayout(const DTYPE* dst, int flag, Layout* layout);

// The readers' common checks: 0 with the number of values to read in m (elemCount compared
// as a signed count, so that one above INT_MAX reads nothing), 20 no src, data or out, 23 no
// elements or n below 1.
int valuesToRead(const DTYPE* src, const void* out, int n, int* m);

// The text formats that the any-format forms hand to the text-array copies.
bool isTextArrayFormat(int code);
// Bytes of one element of a caller's array of format: a STRING element is one text pointer.
std::size_t arrayElementSize(int format);

inline Ring ringOf(const Layout& layout, int n)
{
    return {layout.data, layout.stride, 0, n};
}

// m values of the source type into the caller's T.
template <typename T>
void runFrom(Type source, Ring out, Ring in, int m, bool downward)
{
    switch (source) {
    case Type::f64: convertRun<T, double>(out, in, m, downward); break;
    case Type::f32: convertRun<T, float>(out, in, m, downward); break;
    case Type::u8: convertRun<T, std::uint8_t>(out, in, m, downward); break;
    case Type::s16: convertRun<T, std::int16_t>(out, in, m, downward); break;
    case Type::s32: convertRun<T, std::int32_t>(out, in, m, downward); break;
    case Type::s64: convertRun<T, std::int64_t>(out, in, m, downward); break;
    default: break;  // sourceLayout gives no other type
    }
}

// m of the caller's S into the destination type.
template <typename S>
void runInto(Type destination, Ring out, Ring in, int m)
{
    switch (destination) {
    case Type::f64: convertRun<double, S>(out, in, m, false); break;
    case Type::f32: convertRun<float, S>(out, in, m, false); break;
    case Type::u8: convertRun<std::uint8_t, S>(out, in, m, false); break;
    case Type::s16: convertRun<std::int16_t, S>(out, in, m, false); break;
    case Type::s32: convertRun<std::int32_t, S>(out, in, m, false); break;
    case Type::u32: convertRun<std::uint32_t, S>(out, in, m, false); break;
    case Type::s64: convertRun<std::int64_t, S>(out, in, m, false); break;
    case Type::u64: convertRun<std::uint64_t, S>(out, in, m, false); break;
    case Type::truthByte: convertRun<TruthByte, S>(out, in, m, false); break;
    default: break;  // destinationLayout gives no other type
    }
}

} // namespace vask::numbers

#endif
