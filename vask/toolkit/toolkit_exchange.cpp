// An equipment module's property buffer moved to or from a call's data objects.
#include <cstdint>
#include <cstring>

#include "toolkit_query.h"
#include "vask/toolkit.h"
#include "runtime/codes.h"
#include "runtime/formats.h"

using namespace vask::query;

namespace {

using namespace vask::codes;
// Tested as a bit, so access may carry other bits beside it.
constexpr int writeAccess = 0x2;
namespace fmt = vask::fmt;

// The input's values converted into count values of format: the conversion's code, or 1 when
// format is none of the six numeric ones.
int convertInto(void* buffer, int format, int count, const DTYPE* input)
{
    switch (format) {
    case fmt::double_:
        return GetValuesAsDouble(input, static_cast<double*>(buffer), count);
    case fmt::int16:
        return GetValuesAsShort(input, static_cast<std::int16_t*>(buffer), count);
    case fmt::int32:
        return GetValuesAsLong(input, static_cast<std::int32_t*>(buffer), count);
    case fmt::float_:
        return GetValuesAsFloat(input, static_cast<float*>(buffer), count);
    case fmt::uint16:
        return GetValuesAsUnsignedShort(input, static_cast<std::uint16_t*>(buffer), count);
    case fmt::uint32:
        return GetValuesAsUnsignedLong(input, static_cast<std::uint32_t*>(buffer), count);
    default:
        // Not reached from PropertyDataExchange, which asks numeric() first.
        return 1;
    }
}

// The reverse of convertInto: count values of format in buffer are put into the output, with the
// same 1 for a format outside the six.
int convertFrom(const void* buffer, int format, int count, DTYPE* output)
{
    switch (format) {
    case fmt::double_:
        return PutValuesFromDoubleEx(output, static_cast<const double*>(buffer), count, 0);
    case fmt::int16:
        return PutValuesFromShortEx(output, static_cast<const std::int16_t*>(buffer), count, 0);
    case fmt::int32:
        return PutValuesFromLongEx(output, static_cast<const std::int32_t*>(buffer), count, 0);
    case fmt::float_:
        return PutValuesFromFloatEx(output, static_cast<const float*>(buffer), count, 0);
    case fmt::uint16:
        return PutValuesFromUnsignedShortEx(output, static_cast<const std::uint16_t*>(buffer), count, 0);
    case fmt::uint32:
        return PutValuesFromUnsignedLongEx(output, static_cast<const std::uint32_t*>(buffer), count, 0);
    default:
        return 1;
    }
}

// Has to name the same formats as the two switches above. One listed only here would end in their
// code 1, and one listed only there would be copied raw and never converted.
bool numeric(int format)
{
    switch (format) {
    case fmt::double_:
    case fmt::int16:
    case fmt::int32:
    case fmt::float_:
    case fmt::uint16:
    case fmt::uint32:
        return true;
    default:
        return false;
    }
}

} // namespace

// Moves data one way per call. An input with elements wins: its branch returns in every case, so
// the output is then left alone. A null buffer moves nothing and gives 0.
int PropertyDataExchange(void* buffer, short format, short count, DTYPE* output, DTYPE* input, short access)
{
    const int size = GetFormatSize(format);
    if (input != nullptr && input->elemCount > 0 && buffer != nullptr) {
        // Checked only once there is input to store, so a plain read needs no write bit.
        if ((access & writeAccess) == 0)
            return cc_illegal_read_write;
        // The input's own format is not compared here: the numbers are converted to the buffer's
        // format.
        if (numeric(format))
            return convertInto(buffer, format, count, input);
        // Anything else is copied as bytes, which makes sense only if both sides have the same
        // element format.
        if (input->format != format)
            return cc_illegal_format;
        // The smaller count wins: 10 elements sent to a buffer of 4 store 4. A count of 0 or less
        // copies nothing and still returns 0.
        const int n = static_cast<int>(input->elemCount) < count ? static_cast<int>(input->elemCount) : count;
        if (n > 0 && input->data != nullptr)
            std::memcpy(buffer, input->data, static_cast<std::size_t>(n) * static_cast<std::size_t>(size));
        return 0;
    }
    if (output != nullptr && output->elemCount > 0 && buffer != nullptr) {
        if (numeric(format))
            return convertFrom(buffer, format, count, output);
        if (output->format != format)
            return cc_illegal_format;
        // The same limit in the other direction, so neither the property buffer nor the caller's
        // array is overrun. With 8 elements asked for and a count of 5, five are written.
        const int n = static_cast<int>(output->elemCount) < count ? static_cast<int>(output->elemCount) : count;
        if (n > 0 && output->data != nullptr)
            std::memcpy(output->data, buffer, static_cast<std::size_t>(n) * static_cast<std::size_t>(size));
    }
    // Also the result when there was neither input nor output to serve.
    return 0;
}
