/*
 * Defines equality for the data records, member by member. Small helpers compare texts, counted
 * arrays and raw bytes, and the larger records are built from them and from the operators of the
 * records they contain. Floating-point members use ==, so a record holding a NaN is not equal even
 * to itself, while 0.0 and -0.0 count as equal. Arrays are compared by content, not by address.
 */
#include "kavro/eq_record_equality.h"

#include <cstring>

#include "kavro/c_strings.h"

namespace {

// The rules for null and empty texts lie in are_c_strings_equal(), so a change there affects every
// record here that has a text member.
bool same_text(const Counted<char>& a, const Counted<char>& b)
{
    return kavro::are_c_strings_equal(a.data, a.count, b.data, b.count);
}

// Arrays of numbers: equal when both are null, or both have the same count and pairwise
// equal elements (floating-point == for floats and doubles).
template <class T>
bool same_elements(const Counted<T>& a, const Counted<T>& b)
{
    // The counts are not looked at when both pointers are null. A null array and a non-null array
    // of count 0 are different, though both hold no elements.
    if (a.data == nullptr || b.data == nullptr)
        return a.data == nullptr && b.data == nullptr;
    if (a.count != b.count)
        return false;
    // Written as a negated == so that a NaN on either side ends in "not equal".
    for (uint32_t i = 0; i < a.count; ++i)
        if (!(a.data[i] == b.data[i]))
            return false;
    return true;
}

bool same_bytes(const Counted<unsigned char>& a, const Counted<unsigned char>& b)
{
    if (a.data == nullptr || b.data == nullptr)
        return a.data == nullptr && b.data == nullptr;
    // The count is tested first, so memcmp() never reads beyond the shorter array. It serves as
    // the length directly because each element is one byte.
    return a.count == b.count && std::memcmp(a.data, b.data, a.count) == 0;
}

// N is deduced from both arguments, so arrays of different lengths do not compile.
template <class T, std::size_t N>
bool same_floats(const T (&a)[N], const T (&b)[N])
{
    for (std::size_t i = 0; i < N; ++i)
        if (!(a[i] == b[i]))
            return false;
    return true;
}

} // namespace

// Times must match exactly; no tolerance is applied to them or to the value.
bool operator==(const TDS& a, const TDS& b)
{
    return a.time == b.time && a.value == b.value && a.status == b.status;
}

bool operator==(const XY& a, const XY& b)
{
    return a.x == b.x && a.y == b.y;
}

bool operator==(const IIII& a, const IIII& b)
{
    return a.i1 == b.i1 && a.i2 == b.i2 && a.i3 == b.i3 && a.i4 == b.i4;
}

bool operator==(const IFFF& a, const IFFF& b)
{
    return a.i1 == b.i1 && a.f1 == b.f1 && a.f2 == b.f2 && a.f3 == b.f3;
}

bool operator==(const TTII& a, const TTII& b)
{
    return a.time1 == b.time1 && a.time2 == b.time2 && a.i1 == b.i1 && a.i2 == b.i2;
}

bool operator==(const XML& a, const XML& b)
{
    return same_text(a.text, b.text);
}

// The numbers are compared first, so the text is only read when they all agree.
bool operator==(const USTR& a, const USTR& b)
{
    return a.ival == b.ival && a.f1 == b.f1 && a.f2 == b.f2 && a.time == b.time &&
           same_text(a.text, b.text);
}

bool operator==(const XYZS& a, const XYZS& b)
{
    return a.status == b.status && a.x == b.x && a.y == b.y && a.z == b.z &&
           same_text(a.location, b.location);
}

// The samples come last because they can be the longest part; a difference in any earlier member
// avoids the loop over them.
bool operator==(const SPECTRUM& a, const SPECTRUM& b)
{
    return same_text(a.comment, b.comment) && a.time == b.time && a.start == b.start &&
           a.increment == b.increment && a.status == b.status && same_elements(a.data, b.data);
}

// The statistics go through same_floats() to get floating-point ==, whereas timing is compared as
// raw bytes over its full size.
bool operator==(const GSPECTRUM& a, const GSPECTRUM& b)
{
    return same_text(a.comment, b.comment) && a.id == b.id && a.time == b.time &&
           a.start == b.start && a.increment == b.increment && a.status == b.status &&
           a.groups == b.groups && a.group_size == b.group_size &&
           a.group_increment == b.group_increment && a.stat_mask == b.stat_mask &&
           same_floats(a.statistics, b.statistics) &&
           std::memcmp(a.timing, b.timing, sizeof a.timing) == 0 && same_elements(a.data, b.data);
}

namespace {

// Shared by the float and double arrays, which differ only in the element type of data. All of
// dims is compared, not just the first ndim entries, so values left in unused dimensions make two
// records unequal.
template <class Mda>
bool same_mda(const Mda& a, const Mda& b)
{
    return same_text(a.comment, b.comment) && a.ndim == b.ndim &&
           std::memcmp(a.dims, b.dims, sizeof a.dims) == 0 && same_elements(a.data, b.data);
}

} // namespace

bool operator==(const MDA_FLOAT& a, const MDA_FLOAT& b)
{
    return same_mda(a, b);
}

bool operator==(const MDA_DOUBLE& a, const MDA_DOUBLE& b)
{
    return same_mda(a, b);
}

// Layout and option count as well: the same bytes with x_dim 2 and y_dim 3 are not equal to those
// with 3 and 2.
bool operator==(const A_BYTE& a, const A_BYTE& b)
{
    return a.x_dim == b.x_dim && a.y_dim == b.y_dim && a.x_offset == b.x_offset &&
           a.y_offset == b.y_offset && a.option == b.option && same_bytes(a.bytes, b.bytes);
}

// Covers all 25 members named in eq_image_fields, the spare ones included. A member added to the
// header has to be added here by hand, because this operator does not use that table.
bool operator==(const IMH& a, const IMH& b)
{
    return a.width == b.width && a.height == b.height && a.aoi_width == b.aoi_width &&
           a.aoi_height == b.aoi_height && a.x_start == b.x_start && a.y_start == b.y_start &&
           a.bpp == b.bpp && a.ebitpp == b.ebitpp && a.hbin == b.hbin && a.vbin == b.vbin &&
           a.source_format == b.source_format && a.image_format == b.image_format &&
           a.frame == b.frame && a.event == b.event && a.scale_x == b.scale_x &&
           a.scale_y == b.scale_y && a.image_rotation == b.image_rotation &&
           a.fspare2 == b.fspare2 && a.fspare3 == b.fspare3 && a.fspare4 == b.fspare4 &&
           a.image_flags == b.image_flags && a.ispare2 == b.ispare2 && a.ispare3 == b.ispare3 &&
           a.ispare4 == b.ispare4 && a.length == b.length;
}

// Comparing the header and the time first means the pixels are only read for images that agree in
// everything else.
bool operator==(const IMAGE& a, const IMAGE& b)
{
    return a.header == b.header && a.seconds == b.seconds && a.microseconds == b.microseconds &&
           a.status == b.status && same_text(a.comment, b.comment) && same_bytes(a.pixels, b.pixels);
}

// Compares the summary values alone; the record has no counted array or text to follow here.
bool operator==(const THUMBNAIL& a, const THUMBNAIL& b)
{
    return a.average == b.average && a.deviation == b.deviation && a.count == b.count &&
           a.time_sec_0 == b.time_sec_0 && a.time_sec_min == b.time_sec_min &&
           a.time_sec_max == b.time_sec_max && a.data_min == b.data_min && a.data_max == b.data_max;
}

bool operator==(const KEYVAL& a, const KEYVAL& b)
{
    return same_text(a.text, b.text);
}

// Used by every TS_ operator below. Two samples with the same value but a different time or status
// are therefore not equal.
bool operator==(const TSH& a, const TSH& b)
{
    return a.seconds == b.seconds && a.milliseconds == b.milliseconds && a.status == b.status;
}

bool operator==(const TS_BOOL& a, const TS_BOOL& b) { return a.tsh == b.tsh && a.value == b.value; }
bool operator==(const TS_SHORT& a, const TS_SHORT& b) { return a.tsh == b.tsh && a.value == b.value; }
bool operator==(const TS_USHORT& a, const TS_USHORT& b) { return a.tsh == b.tsh && a.value == b.value; }
bool operator==(const TS_INT& a, const TS_INT& b) { return a.tsh == b.tsh && a.value == b.value; }
bool operator==(const TS_UINT& a, const TS_UINT& b) { return a.tsh == b.tsh && a.value == b.value; }
bool operator==(const TS_LONG& a, const TS_LONG& b) { return a.tsh == b.tsh && a.value == b.value; }
bool operator==(const TS_ULONG& a, const TS_ULONG& b) { return a.tsh == b.tsh && a.value == b.value; }
// The NaN rule applies here too: two samples with equal headers and NaN values are unequal.
bool operator==(const TS_FLOAT& a, const TS_FLOAT& b) { return a.tsh == b.tsh && a.value == b.value; }
bool operator==(const TS_DOUBLE& a, const TS_DOUBLE& b) { return a.tsh == b.tsh && a.value == b.value; }
// The value is a bare counted text with no operator of its own here, hence same_text() in place of
// ==.
bool operator==(const TS_STRING& a, const TS_STRING& b) { return a.tsh == b.tsh && same_text(a.value, b.value); }
// From here on, the value is itself a record, so == calls the operator defined above for that
// type, including its text and array rules.
bool operator==(const TS_USTR& a, const TS_USTR& b) { return a.tsh == b.tsh && a.value == b.value; }
bool operator==(const TS_XML& a, const TS_XML& b) { return a.tsh == b.tsh && a.value == b.value; }
bool operator==(const TS_XY& a, const TS_XY& b) { return a.tsh == b.tsh && a.value == b.value; }
bool operator==(const TS_IIII& a, const TS_IIII& b) { return a.tsh == b.tsh && a.value == b.value; }
bool operator==(const TS_IFFF& a, const TS_IFFF& b) { return a.tsh == b.tsh && a.value == b.value; }
bool operator==(const TS_SPECTRUM& a, const TS_SPECTRUM& b) { return a.tsh == b.tsh && a.value == b.value; }
bool operator==(const TS_XYZS& a, const TS_XYZS& b) { return a.tsh == b.tsh && a.value == b.value; }
bool operator==(const TS_GSPECTRUM& a, const TS_GSPECTRUM& b) { return a.tsh == b.tsh && a.value == b.value; }
