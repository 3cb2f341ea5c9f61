// interim: the plain numeric readers that the format converter needs; the client toolkit
// replaces this file with its complete readers (compound, boolean and text data).
#include "vask/toolkit_values.h"

#include <cstring>
#include <type_traits>

#include "codes.h"

namespace {


struct Value {
    bool floating;
    double d;
    std::int64_t i;
};

template <typename T>
T readAt(const void* data, int index)
{
    T value;
    const char* at = static_cast<const char*>(data) + static_cast<std::size_t>(index) * sizeof value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// Element index of a plain numeric format; false for any other format. The unsigned formats
// read as signed, BYTE as unsigned.
bool readNumber(int format, const void* data, int index, Value* value)
{
    value->floating = false;
    switch (vask::fmt::reduced(format)) {
    case 512:
        *value = {true, readAt<double>(data, index), 0};
        return true;
    case 517:
        *value = {true, readAt<float>(data, index), 0};
        return true;
    case 514:
    case 562:
        value->i = readAt<std::uint8_t>(data, index);
        return true;
    case 513:
    case 563:
    case 576:
        value->i = readAt<std::int16_t>(data, index);
        return true;
    case 515:
    case 564:
    case 577:
        value->i = readAt<std::int32_t>(data, index);
        return true;
    case 518:
    case 578:
        value->i = readAt<std::int64_t>(data, index);
        return true;
    default:
        return false;
    }
}

bool isIntegerClass(int format)
{
    const int code = vask::fmt::reduced(format);
    return code != 512 && code != 517;
}

// Truncation toward zero; a value outside the range gives the lowest value, as the
// processor's own conversion does.
std::int32_t truncateToInt32(double d)
{
    return d > -2147483649.0 && d < 2147483648.0 ? static_cast<std::int32_t>(d) : INT32_MIN;
}

std::int64_t truncateToInt64(double d)
{
    return d >= -9223372036854775808.0 && d < 9223372036854775808.0 ? static_cast<std::int64_t>(d)
                                                                     : INT64_MIN;
}

// Integer targets take the low bits of the truncated value.
template <typename T>
T convert(const Value& value)
{
    if constexpr (std::is_floating_point<T>::value)
        return value.floating ? static_cast<T>(value.d) : static_cast<T>(value.i);
    else if (!value.floating)
        return static_cast<T>(value.i);
    else if constexpr (std::is_same<T, std::uint32_t>::value)
        return static_cast<T>(truncateToInt64(value.d));
    else
        return static_cast<T>(truncateToInt32(value.d));
}

template <typename T>
int getValuesAs(const DTYPE* src, T* out, int n, int ownFormat)
{
    if (src == nullptr || out == nullptr || src->data == nullptr)
        return vask::cc::argument_list_error;
    if (src->elemCount == 0 || n < 1)
        return vask::cc::dimension_error;
    // Compared as signed counts: a count above INT_MAX converts nothing.
    const int count = static_cast<int>(src->elemCount) < n ? static_cast<int>(src->elemCount) : n;
    if (count < 1)
        return vask::cc::success;
    if (vask::fmt::reduced(src->format) == ownFormat) {
        if (out != src->data)
            std::memmove(out, src->data, static_cast<std::size_t>(count) * sizeof(T));
        return vask::cc::success;
    }
    Value value;
    if (!readNumber(src->format, src->data, 0, &value))
        return vask::cc::illegal_format;
    // Integers run from the last element down, so that an output that overlaps the source
    // from its start is not read after being written.
    const bool downward = isIntegerClass(src->format);
    for (int k = 0; k < count; ++k) {
        const int i = downward ? count - 1 - k : k;
        readNumber(src->format, src->data, i, &value);
        out[i] = convert<T>(value);
    }
    return vask::cc::success;
}

} // namespace

// interim
int _GetValuesAsDouble(const DTYPE* src, double* out, int n, int)
{
    return getValuesAs(src, out, n, 512);
}

// interim
int _GetValuesAsFloat(const DTYPE* src, float* out, int n, int)
{
    return getValuesAs(src, out, n, 517);
}

// interim
int _GetValuesAsShort(const DTYPE* src, std::int16_t* out, int n, int)
{
    return getValuesAs(src, out, n, 513);
}

// interim
int _GetValuesAsUnsignedShort(const DTYPE* src, std::uint16_t* out, int n, int)
{
    return getValuesAs(src, out, n, 576);
}

// interim
int _GetValuesAsLong(const DTYPE* src, std::int32_t* out, int n, int)
{
    return getValuesAs(src, out, n, 515);
}

// interim
int _GetValuesAsUnsignedLong(const DTYPE* src, std::uint32_t* out, int n, int)
{
    return getValuesAs(src, out, n, 577);
}
