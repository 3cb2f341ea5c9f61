// What every stock and meta handler uses to read its input and to answer and stamp its
// output.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "vask/srveng_contract.h"
#include "vask/srveng_stock.h"
#include "vask/srveng_tables.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_system.h"
#include "vask/syslib_time.h"
#include "vask/toolkit.h"
#include "runtime/codes.h"
#include "runtime/formats.h"

namespace {

using namespace vask::codes;
namespace fmt = vask::fmt;
// Format bytes (format minus 512).

// The width of a fixed name format byte, 0 for other formats.
int nameWidth(int formatByte, bool withName48)
{
    switch (formatByte) {
    case fmt::base(fmt::name8): return 8;
    case fmt::base(fmt::name16): return 16;
    case fmt::base(fmt::name32): return 32;
    // The 48-character name counts as a name only for callers that ask: getStringFormatLength
    // accepts it, while getStringFromInputField gets 0 and refuses the format.
    case fmt::base(fmt::name48): return withName48 ? 48 : 0;
    case fmt::base(fmt::name64): return 64;
    default: return 0;
    }
}

void stampTime(Contract* contract, double stamp)
{
    // Rounding down, not toward zero, keeps the microseconds from going negative: 12.25 gives 12 s
    // and 250000 us, -0.25 gives -1 s and 750000 us.
    const double seconds = std::floor(stamp);
    contract->tv_sec = static_cast<std::int32_t>(seconds);
    contract->tv_usec = static_cast<std::int32_t>((stamp - seconds) * 1000000.0);
}

} // namespace

int getStringFromInputField(const ContractHeader* header, const void* dataIn, char* dest, int length)
{
    if (header == nullptr || dataIn == nullptr || dest == nullptr || length <= 0)
        return cc_argument_list_error;
    if (header->inputSize == 0)
        return cc_illegal_read_write;
    // Clearing comes before the format checks, so a refused format still leaves dest empty. A text
    // that fills all length bytes has no terminating zero.
    std::memset(dest, 0, static_cast<std::size_t>(length));
    if (header->inputFormat == fmt::base(fmt::char_)) {
        // For characters inputSize is the text length, so 80 characters into a dest of 64 are cut
        // to 64. A negative size is caught by the next test.
        const int n = std::min(header->inputSize, length);
        if (n <= 0)
            return cc_illegal_read_write;
        std::memcpy(dest, dataIn, static_cast<std::size_t>(n));
        return 0;
    }
    const int width = nameWidth(header->inputFormat, false);
    if (width == 0)
        return cc_illegal_format;
    // For a fixed name inputSize counts names, not characters, and just one is taken.
    if (header->inputSize != 1)
        return cc_illegal_read_write;
    std::memcpy(dest, dataIn, static_cast<std::size_t>(std::min(length, width)));
    return 0;
}

// Answers a width in characters or a negated error code, so callers must test the sign before
// using it as a length.
int getStringFormatLength(int formatByte, int count, int limit)
{
    // The remainder drops the 512 offset, so a full format and its bare format byte give the same
    // result.
    const int format = formatByte % 256;
    if (format == fmt::base(fmt::char_)) {
        if (limit == 0)
            return -cc_illegal_format;
        if (count <= 0)
            return -cc_dimension_error;
        return std::min(count, limit);
    }
    const int width = nameWidth(format, true);
    if (width == 0)
        return -cc_illegal_format;
    // A positive limit demands a single name but does not shorten it: name64 with count 1 and
    // limit 32 still gives 64. With limit 0 the count is ignored.
    return limit > 0 && count != 1 ? -cc_dimension_error : width;
}

int T_numQuery(const ContractHeader* header, void* dataOut, std::int32_t value)
{
    if (header == nullptr || dataOut == nullptr)
        return cc_argument_list_error;
    if (header->outputSize != 1)
        return cc_illegal_read_write;
    switch (header->outputFormat) {
    case fmt::base(fmt::double_): {
        const double v = value;
        std::memcpy(dataOut, &v, sizeof v);
        return 0;
    }
    case fmt::base(fmt::int16):
    case fmt::base(fmt::uint16): {
        // Both 16-bit formats take the same low 16 bits: 40000 is stored as a negative int16, and
        // a uint16 reader gets 40000 back.
        const auto v = static_cast<std::int16_t>(value);
        std::memcpy(dataOut, &v, sizeof v);
        return 0;
    }
    case fmt::base(fmt::int32):
    case fmt::base(fmt::uint32):
        std::memcpy(dataOut, &value, sizeof value);
        return 0;
    case fmt::base(fmt::float_): {
        const auto v = static_cast<float>(value);
        std::memcpy(dataOut, &v, sizeof v);
        return 0;
    }
    default:
        return cc_illegal_format;
    }
}

int getInputInt32(const ContractHeader* header, const void* dataIn, std::int32_t* value)
{
    if (header == nullptr || value == nullptr)
        return cc_argument_list_error;
    DTYPE input{};
    input.elemCount = static_cast<std::uint32_t>(header->inputSize);
    // The header holds the bare format byte, while DTYPE takes the full format, so the offset is
    // added back.
    input.format = static_cast<std::int16_t>(fmt::byte_offset + header->inputFormat);
    input.data = const_cast<void*>(dataIn);
    return GetValuesAsLong(&input, value, 1);
}

void touchStkMetaData(Contract* contract)
{
    if (contract == nullptr)
        return;
    stampTime(contract, runDataStamp(contract));
    contract->sysStamp = gSystemDataStamp;
}

void assignStkMetaData(Contract* contract, double timeStamp, std::int32_t sysStamp, std::int32_t userStamp,
                       std::int32_t size)
{
    if (contract == nullptr)
        return;
    // Zero is a real size and is stored; a negative one keeps the current size. For the stamps
    // below, zero also means keep.
    if (size >= 0)
        contract->sizeElements = static_cast<std::uint32_t>(size);
    if (timeStamp > 1.0)
        stampTime(contract, timeStamp);
    if (sysStamp > 0)
        contract->sysStamp = sysStamp;
    if (userStamp > 0)
        contract->userStamp = userStamp;
}
