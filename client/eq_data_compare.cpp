// EqData comparison: header and payload, or the payload alone.

#include "kavro/eq_data.h"

#include <cstring>
#include <type_traits>

#include "eq_data_layout.h"
#include "kavro/c_strings.h"
#include "kavro/eq_record_equality.h"

namespace {

// Same count and pairwise equal elements; count 0 is equal.
template <class T>
bool same_elements(const T* a, const T* b, int count)
{
    // With count 0 neither pointer is read, so null arrays are fine. Floating-point elements
    // follow ==, so one NaN makes two arrays differ.
    for (int i = 0; i < count; ++i)
        if (!(a[i] == b[i]))
            return false;
    return true;
}

} // namespace

bool EqData::operator==(const EqData& other) const
{
    // Besides saving work, this makes an object equal to itself even when it holds a NaN, which
    // data_equal would report as different.
    if (this == &other)
        return true;
    const EqDataBlock& a = block();
    const EqDataBlock& b = other.block();
    // The cheap header fields come first, so payloads are compared only when time, error and event
    // number agree.
    return a.time == b.time && a.microseconds == b.microseconds && a.error == b.error &&
           a.event_low == b.event_low && a.event_high == b.event_high && data_equal(other);
}

bool EqData::operator!=(const EqData& other) const
{
    return !(*this == other);
}

// Compares payloads and ignores the header. Types must match exactly: an "INT" 1 differs from a
// "BOOL" 1, and a "STRING" differs from a "TEXT" with the same characters.
bool EqData::data_equal(const EqData& other) const
{
    const int type = this->type();
    if (type != other.type())
        return false;
    const EqPayload& a = payload();
    const EqPayload& b = other.payload();
    const int count = array_length();
    // Equal counts are settled here for types with a capacity, so the element loops below can use
    // one count for both sides.
    if (eq_layout::array_shape(type).capacity != 0 && count != other.array_length())
        return false;

    switch (type) {
    case DATA_NULL: return true;
    case DATA_INT:
    // set(bool) stores its 0 or 1 in int_value, so both types share this comparison.
    case DATA_BOOL: return a.int_value == b.int_value;
    case DATA_UINT: return a.uint_value == b.uint_value;
    case DATA_SHORT: return a.short_value == b.short_value;
    case DATA_USHORT: return a.ushort_value == b.ushort_value;
    case DATA_LONG: return a.long_value == b.long_value;
    case DATA_ULONG: return a.ulong_value == b.ulong_value;
    // This is numeric equality, not a comparison of bits: 0.0 equals -0.0, and NaN differs from
    // itself.
    case DATA_FLOAT: return a.float_value == b.float_value;
    case DATA_DOUBLE: return a.double_value == b.double_value;
    case DATA_TDS: return a.tds == b.tds;
    case DATA_XY: return a.xy == b.xy;
    case DATA_IIII: return a.iiii == b.iiii;
    case DATA_IFFF: return a.ifff == b.ifff;
    case DATA_TTII: return a.ttii == b.ttii;
    case DATA_IMAGE: return a.image == b.image;
    case DATA_A_BYTE: return a.a_byte == b.a_byte;
    case DATA_USTR: return a.ustr == b.ustr;
    case DATA_XYZS: return a.xyzs == b.xyzs;
    case DATA_SPECTRUM: return a.spectrum == b.spectrum;
    case DATA_GSPECTRUM: return a.gspectrum == b.gspectrum;
    case DATA_MDA_FLOAT: return a.mda_float == b.mda_float;
    case DATA_MDA_DOUBLE: return a.mda_double == b.mda_double;
    case DATA_STRING:
    case DATA_TEXT:
    case DATA_XML:
        return kavro::are_c_strings_equal(get_char_array(), std::size_t(count),
                                          other.get_char_array(), std::size_t(count));
    case DATA_STRUCTURE: {
        // A null pointer counts as zero bytes whatever its count says, so it equals an empty
        // structure. memcmp is then skipped, as it must not be given null pointers.
        const uint32_t n = a.structure.data == nullptr ? 0 : a.structure.count;
        const uint32_t m = b.structure.data == nullptr ? 0 : b.structure.count;
        return n == m && (n == 0 || std::memcmp(a.structure.data, b.structure.data, n) == 0);
    }
    // These records contain text pointers, so comparing their raw bytes would compare addresses;
    // the == of the record type is used instead.
    case DATA_A_USTR: return same_elements(a.a_ustr.data, b.a_ustr.data, count);
    case DATA_A_XYZS: return same_elements(a.a_xyzs.data, b.a_xyzs.data, count);
    default: break;
    }
    // Numeric and record arrays, time-stamped types and "KEYVAL". For integers == is the
    // comparison of the element bytes.
    bool equal = false;
    const auto compare = [&](const auto& array) {
        using Array = std::remove_reference_t<decltype(array)>;
        // The visitor only passes the member of a. Its counterpart in b is reached through the
        // address of b, which relies on the payload members being union members that all start at
        // offset 0, and on both types being equal, as checked above.
        const Array& others = *reinterpret_cast<const Array*>(&b);
        equal = same_elements(array.data, others.data, count);
    };
    // The second visitor runs only if the first does not know the type. Whichever matches has set
    // equal through compare.
    if (eq_layout::visit_flat_array(a, type, compare) ||
        eq_layout::visit_fixed_elements(a, type, compare))
        return equal;
    // Unnamed ids have no payload to compare.
    return false;
}
