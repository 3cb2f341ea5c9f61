// Import of arrays of records, "A_BYTE" and the multi-dimensional arrays.

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "eq_data_import.h"
#include "kavro/Error.h"
#include "kavro/Field.h"
#include "tovel/cat.h"

namespace eq_import {

namespace {

using kavro::Field;
using kavro::Structure;
using kavro::Timestamp;

// Three parallel columns become n records. Kinds, equal lengths and the limit are tested before
// the first data.set, so a Structure refused by these tests leaves data as it was.
void set_tds_array(EqData& data, const Structure& s)
{
    verify_num_fields(s, 3);
    const auto times = s[0].span<Timestamp>();
    const auto values = s[1].span<float>();
    const auto status = s[2].span<uint8_t>();
    const std::size_t n = times.size();
    if (values.size() != n || status.size() != n)
        throw kavro::Error(tovel::cat("Deserialization: TDS array length mismatch (", n, " timestamps, ",
                                      values.size(), " data entries, ", status.size(), " status entries)"));
    if (n > eq_limits::a_tds)
        throw kavro::Error(
            tovel::cat("Deserialization: TDS array too large (", n, " > ", eq_limits::a_tds, ")"));
    for (std::size_t i = 0; i < n; ++i)
        data.set(TDS{times[i].to_time_t(), values[i], status[i]}, int(i));
}

void set_xy_array(EqData& data, const Structure& s)
{
    verify_num_fields(s, 2);
    const auto x = s[0].span<float>();
    const auto y = s[1].span<float>();
    const std::size_t n = x.size();
    // The x column sets n, and the equal length is what makes y[i] valid in the loop below.
    if (y.size() != n)
        throw kavro::Error(tovel::cat("Deserialization: XY array length mismatch (", n, " x values, ",
                                      y.size(), " y values)"));
    if (n > eq_limits::a_xy)
        throw kavro::Error(
            tovel::cat("Deserialization: XY array too large (", n, " > ", eq_limits::a_xy, ")"));
    for (std::size_t i = 0; i < n; ++i)
        data.set(XY{x[i], y[i]}, int(i));
}

// The count comes from the texts; they are converted one by one, so a text position of
// another kind fails at element 0, before anything is stored.
void set_ustr_array(EqData& data, const Structure& s)
{
    verify_num_fields(s, 5);
    const auto integers = s[0].span<int32_t>();
    const auto floats1 = s[1].span<float>();
    const auto floats2 = s[2].span<float>();
    const auto times = s[3].span<Timestamp>();
    const std::size_t n = s[4].size();
    if (integers.size() != n || floats1.size() != n || floats2.size() != n || times.size() != n)
        throw kavro::Error(tovel::cat("Deserialization: USTR array length mismatch (", integers.size(),
                                      " integer values, ", floats1.size(), " float1 values, ", floats2.size(),
                                      " float2 values, ", times.size(), " timestamps, ", n, " strings)"));
    if (n > eq_limits::a_ustr)
        throw kavro::Error(
            tovel::cat("Deserialization: USTR array too large (", n, " > ", eq_limits::a_ustr, ")"));
    for (std::size_t i = 0; i < n; ++i) {
        // The view borrows the Structure's characters without a copy. A view promises no
        // terminator, so the record carries the bare length, 3 for "abc".
        const tovel::string_view text = s[4].as<tovel::string_view>(unsigned(i));
        const USTR record{integers[i],
                          floats1[i],
                          floats2[i],
                          times[i].to_time_t(),
                          {uint32_t(text.size()), const_cast<char*>(text.data())}};
        data.set(record, int(i));
    }
}

// The number of location names sets n, and the four numeric columns must match it because the loop
// reads them at the same index.
void set_xyzs_array(EqData& data, const Structure& s)
{
    verify_num_fields(s, 5);
    const auto x = s[0].span<float>();
    const auto y = s[1].span<float>();
    const auto z = s[2].span<float>();
    const auto status = s[3].span<int32_t>();
    const std::size_t n = s[4].size();
    if (x.size() != n || y.size() != n || z.size() != n || status.size() != n)
        throw kavro::Error(tovel::cat("Deserialization: XYZS array length mismatch (", x.size(),
                                      " x values, ", y.size(), " y values, ", z.size(), " z values, ",
                                      status.size(), " status values, ", n, " location names)"));
    if (n > eq_limits::a_xyzs)
        throw kavro::Error(
            tovel::cat("Deserialization: XYZS array too large (", n, " > ", eq_limits::a_xyzs, ")"));
    for (std::size_t i = 0; i < n; ++i) {
        // A std::string supplies the terminator that the record counts: "abc" is passed with a
        // count of 4. The string lives for one pass of the loop, so its pointer must not be used
        // after that pass.
        const std::string location = s[4].as<std::string>(unsigned(i));
        // The status leads in the record although it is the fourth Field of the Structure.
        const XYZS record{status[i],
                          x[i],
                          y[i],
                          z[i],
                          {uint32_t(location.size() + 1), const_cast<char*>(location.c_str())}};
        data.set(record, int(i));
    }
}

// The limit is that of the type and its wire form; it is tested before the counts.
void set_thumbnail_array(EqData& data, const Structure& s)
{
    verify_num_fields(s, 8);
    const auto average = s[0].span<double>();
    const auto deviation = s[1].span<double>();
    const auto count = s[2].span<uint32_t>();
    const auto time_sec_0 = s[3].span<uint32_t>();
    const auto time_sec_min = s[4].span<uint32_t>();
    const auto time_sec_max = s[5].span<uint32_t>();
    const auto data_min = s[6].span<double>();
    const auto data_max = s[7].span<double>();
    const std::size_t n = average.size();
    if (n > eq_limits::a_thumbnail)
        throw kavro::Error(tovel::cat("Deserialization: Thumbnail array too large (", n, " > ",
                                      eq_limits::a_thumbnail, ")"));
    // The average column sets n; the other seven must match it, since the loop reads all eight at
    // the same index.
    if (deviation.size() != n || count.size() != n || time_sec_0.size() != n || time_sec_min.size() != n ||
        time_sec_max.size() != n || data_min.size() != n || data_max.size() != n)
        throw kavro::Error(tovel::cat("Deserialization: Thumbnail array length mismatch (", n, "x average, ",
                                      deviation.size(), "x deviation, ", count.size(), "x count, ",
                                      time_sec_0.size(), "x time_sec_0, ", time_sec_min.size(),
                                      "x time_sec_min, ", time_sec_max.size(), "x time_sec_max, ",
                                      data_min.size(), "x data_min, ", data_max.size(), "x data_max)"));
    for (std::size_t i = 0; i < n; ++i) {
        const THUMBNAIL record{average[i],      deviation[i],    count[i],    time_sec_0[i],
                               time_sec_min[i], time_sec_max[i], data_min[i], data_max[i]};
        data.set_thumbnail(record, int(i));
    }
}

// Exactly one int32 element at the given position (the caller has tested the Field count).
const int& get_single_element_field(const Structure& s, uint32_t index)
{
    const Field& field = s[index];
    // Tested before the element is read, which makes index 0 valid below.
    if (field.size() != 1)
        throw kavro::Error(tovel::cat("Deserialization: Field '",
                                      std::string(field.get_name().data(), field.get_name().size()), "' has ",
                                      field.size(), " elements, expected 1"));
    // The reference points at the Structure's element, not into the temporary span, so it holds as
    // long as the Structure's data does.
    return field.span<int>()[0];
}

// Declared without a body: the float and double forms below are the ones that exist, so another
// element type fails to build instead of taking some default. The result is what set_mda passes to
// the setter of the dimensions.
template <class Element>
Element unfilled();
template <>
float unfilled<float>()
{
    return FLT_MAX;
}
template <>
double unfilled<double>()
{
    return DBL_MAX;
}

// The dimensions are set first, and the values are then copied in one block into the storage that
// the getter reports. The tests on the Fields come before both, so a throw from them leaves data
// unchanged.
template <class Element>
void set_mda(EqData& data, const Structure& s)
{
    verify_num_fields(s, 3);
    const std::string comment = s[0].as<std::string>(0);
    const auto dims = s[1].span<int32_t>();
    const auto values = s[2].span<Element>();
    const std::size_t n = values.size();
    if (n > eq_limits::mda_elements)
        throw kavro::Error(tovel::cat("Deserialization: Multi-dimensional array too large (", n, " > ",
                                      eq_limits::mda_elements, ")"));
    if (dims.size() < 1 || dims.size() > 6)
        throw kavro::Error(tovel::cat("Deserialization: Invalid number of dimensions in MDA: ", dims.size()));
    // Dimensions 2, 3 and 4 give 2, 6 and 24, which must equal the number of values. Each factor
    // is at least 1, so a Structure without values cannot match.
    uint64_t product = 1;
    bool overflow = false;
    for (int32_t d : dims) {
        // Refused before the cast below, where -1 would become 2^64 - 1.
        if (d <= 0)
            throw kavro::Error("Deserialization: Invalid dimension in multi-dimensional array");
        // The multiplication stands left of the || so that it runs for each dimension, and a
        // raised flag stays raised. Four dimensions of 65536 make 2^64, which wraps to 0; the
        // product alone would then match an array without values.
        overflow = __builtin_mul_overflow(product, uint64_t(d), &product) || overflow;
    }
    if (overflow || product != n)
        throw kavro::Error(
            tovel::cat("Deserialization: Mismatch between array size (", n, ") and dimensions"));

    // Both keep these values when the getter gives null, and the copy at the end is then skipped.
    Element* stored = nullptr;
    std::size_t held = 0;
    // The float and double arrays have separate setters and getters; if constexpr keeps the branch
    // with the wrong pointer type from being compiled.
    if constexpr (std::is_same_v<Element, float>) {
        data.set_dims(dims.data(), int(dims.size()), comment.c_str(), unfilled<float>());
        if (MDA_FLOAT* mda = data.get_mda())
            stored = mda->data.data, held = mda->data.count;
    } else {
        data.set_dimsd(dims.data(), int(dims.size()), comment.c_str(), unfilled<double>());
        if (MDA_DOUBLE* mda = data.get_mdad())
            stored = mda->data.data, held = mda->data.count;
    }
    // The copy is bounded by held, the count that the value itself reports. memcpy needs source
    // and target apart; EqData::set sees to that by first copying a Structure that views its own
    // payload.
    if (stored != nullptr && n > 0)
        std::memcpy(stored, values.data(), std::min(n, held) * sizeof(Element));
}

} // namespace

// False tells EqData::set that the type is not of this family; a known type returns true or leaves
// by exception.
bool set_record_array(EqData& data, const Structure& structure, int type)
{
    switch (type) {
    case DATA_A_TDS: set_tds_array(data, structure); return true;
    case DATA_A_XY: set_xy_array(data, structure); return true;
    case DATA_A_USTR: set_ustr_array(data, structure); return true;
    case DATA_A_XYZS: set_xyzs_array(data, structure); return true;
    case DATA_A_THUMBNAIL: set_thumbnail_array(data, structure); return true;
    default: return false;
    }
}

void set_byte_array(EqData& data, const Structure& s)
{
    verify_num_fields(s, 6);
    const int x = get_single_element_field(s, 0);
    const int y = get_single_element_field(s, 1);
    const int x_offset = get_single_element_field(s, 2);
    const int y_offset = get_single_element_field(s, 3);
    const int options = get_single_element_field(s, 4);
    const auto bytes = s[5].span<uint8_t>();
    // Widened before multiplying: 65536 * 65536 is 4294967296, which does not fit in 32 bits.
    const int64_t product = int64_t(x) * y;
    // The signs are tested as well, since -2 * -3 would match 6 bytes. From here on the product is
    // zero or more, which the signed comparison with the limit relies on.
    if (x < 0 || y < 0 || uint64_t(product) != bytes.size())
        throw kavro::Error(tovel::cat("Deserialization: Byte array length mismatch (", x, " * ", y,
                                      " != ", bytes.size(), ")"));
    if (product > int64_t(eq_limits::a_byte_bytes))
        throw kavro::Error(tovel::cat("Deserialization: Byte array too large (", long(product), " > ",
                                      eq_limits::a_byte_bytes, ")"));
    data.set_byte(x, y, x_offset, y_offset, options, bytes.data());
}

// A type other than DATA_MDA_FLOAT is read as double, so the caller must pass one of the two
// types, as EqData::set does.
void set_multi_dimensional(EqData& data, const Structure& structure, int type)
{
    if (type == DATA_MDA_FLOAT)
        set_mda<float>(data, structure);
    else
        set_mda<double>(data, structure);
}

} // namespace eq_import
