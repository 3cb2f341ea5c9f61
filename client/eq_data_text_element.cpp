// EqData text forms: the line of one element or component.

#include "kavro/eq_data.h"

#include <algorithm>
#include <type_traits>

#include "eq_data_layout.h"
#include "eq_data_text.h"

using eq_text::Line;
using eq_text::print;

namespace {

// The element lines of the time-stamped types: the time-stamp head, " : " and the value.
void ts_line(Line& line, const TSH& h, const TS_BOOL& e) { print(line, "%d \t%d \t%d : \t%d", int(h.seconds), int(h.milliseconds), int(h.status), e.value); }
// The overload is chosen by element type at compile time from the generic lambda in get_string, so
// each time-stamped type visited there needs one. All of them print the same head, which keeps the
// columns aligned in meaning.
void ts_line(Line& line, const TSH& h, const TS_INT& e) { print(line, "%d \t%d \t%d : \t%d", int(h.seconds), int(h.milliseconds), int(h.status), e.value); }
void ts_line(Line& line, const TSH& h, const TS_SHORT& e) { print(line, "%d \t%d \t%d : \t%d", int(h.seconds), int(h.milliseconds), int(h.status), int(e.value)); }
// The value would be promoted to int in a variable argument list, so the cast supplies the
// unsigned that %u expects.
void ts_line(Line& line, const TSH& h, const TS_USHORT& e) { print(line, "%d \t%d \t%d : \t%u", int(h.seconds), int(h.milliseconds), int(h.status), unsigned(e.value)); }
void ts_line(Line& line, const TSH& h, const TS_UINT& e) { print(line, "%d \t%d \t%d : \t%u", int(h.seconds), int(h.milliseconds), int(h.status), e.value); }
void ts_line(Line& line, const TSH& h, const TS_LONG& e) { print(line, "%d \t%d \t%d : \t%ld", int(h.seconds), int(h.milliseconds), int(h.status), e.value); }
void ts_line(Line& line, const TSH& h, const TS_ULONG& e) { print(line, "%d \t%d \t%d : \t%lu", int(h.seconds), int(h.milliseconds), int(h.status), e.value); }
// At least 8 characters wide with up to 8 significant digits, so 1.5 is padded with five blanks on
// the left.
void ts_line(Line& line, const TSH& h, const TS_FLOAT& e) { print(line, "%d \t%d \t%d : \t%8.8g", int(h.seconds), int(h.milliseconds), int(h.status), double(e.value)); }
// The l has no effect on g, so this prints six significant digits: 0.123456789 becomes 0.123457.
void ts_line(Line& line, const TSH& h, const TS_DOUBLE& e) { print(line, "%d \t%d \t%d : \t%lg", int(h.seconds), int(h.milliseconds), int(h.status), e.value); }

void ts_line(Line& line, const TSH& h, const TS_STRING& e)
{
    // The precision bounds the read of a text that may lack a terminating zero. The head shares
    // the working line, so a long text is cut by print before this limit is reached.
    print(line, "%d \t%d \t%d : \t%.*s", int(h.seconds), int(h.milliseconds), int(h.status),
          eq_text::length_of(e.value, eq_text::line_bytes), eq_text::chars_of(e.value));
}

void ts_line(Line& line, const TSH& h, const TS_XML& e)
{
    print(line, "%d \t%d \t%d : \t%.*s", int(h.seconds), int(h.milliseconds), int(h.status),
          eq_text::length_of(e.value.text, eq_text::line_bytes), eq_text::chars_of(e.value.text));
}

void ts_line(Line& line, const TSH& h, const TS_XY& e)
{
    // The casts spell out the promotion from float to double that a variable argument list makes
    // anyway.
    print(line, "%d \t%d \t%d : \t%g \t%g", int(h.seconds), int(h.milliseconds), int(h.status),
          double(e.value.x), double(e.value.y));
}

void ts_line(Line& line, const TSH& h, const TS_IIII& e)
{
    print(line, "%d \t%d \t%d : \t%d \t%d \t%d \t%d", int(h.seconds), int(h.milliseconds),
          int(h.status), e.value.i1, e.value.i2, e.value.i3, e.value.i4);
}

void ts_line(Line& line, const TSH& h, const TS_IFFF& e)
{
    print(line, "%d \t%d \t%d : \t%d \t%g \t%g \t%g", int(h.seconds), int(h.milliseconds),
          int(h.status), e.value.i1, double(e.value.f1), double(e.value.f2), double(e.value.f3));
}

void ts_line(Line& line, const TSH& h, const TS_USTR& e)
{
    const USTR& u = e.value;
    // The text comes last, so when the line is too long the text is cut and the numbers before it
    // remain.
    print(line, "%d \t%d \t%d : \t%d \t%g \t%g \t%ld \t%.*s", int(h.seconds), int(h.milliseconds),
          int(h.status), u.ival, double(u.f1), double(u.f2), long(u.time),
          eq_text::length_of(u.text, eq_limits::ustr_text), eq_text::chars_of(u.text));
}

void ts_line(Line& line, const TSH& h, const TS_XYZS& e)
{
    const XYZS& x = e.value;
    print(line, "%d \t%d \t%d : \t%d \t%g \t%g \t%g \t%.*s", int(h.seconds), int(h.milliseconds),
          int(h.status), x.status, double(x.x), double(x.y), double(x.z),
          eq_text::length_of(x.location, eq_limits::xyzs_text), eq_text::chars_of(x.location));
}

// A count without a data pointer is reported as 0, so the line never announces floats that cannot
// be read.
int data_count(const Counted<float>& data)
{
    return data.data == nullptr ? 0 : int(data.count);
}

// Prints the number of floats, not the floats themselves. The status appears as a signed int, so
// one with the top bit set shows as negative.
void ts_line(Line& line, const TSH& h, const TS_SPECTRUM& e)
{
    const SPECTRUM& s = e.value;
    print(line, "%d \t%d \t%d : \t%ld \t%g \t%g \t%d \t%d \t%.*s", int(h.seconds),
          int(h.milliseconds), int(h.status), long(s.time), double(s.start), double(s.increment),
          int(s.status), data_count(s.data),
          eq_text::length_of(s.comment, eq_limits::comment_bytes), eq_text::chars_of(s.comment));
}

void ts_line(Line& line, const TSH& h, const TS_GSPECTRUM& e)
{
    const GSPECTRUM& s = e.value;
    // The group increment uses %f, with six decimals and no exponent: 0.5 prints as 0.500000. The
    // start and increment after it use %g.
    print(line, "%d \t%d \t%d : \t%ld \t%d \t%d \t%f \t%g \t%g \t%d \t%d \t%.*s", int(h.seconds),
          int(h.milliseconds), int(h.status), long(s.time), s.groups, s.group_size,
          double(s.group_increment), double(s.start), double(s.increment), int(s.status),
          data_count(s.data), eq_text::length_of(s.comment, eq_limits::comment_bytes),
          eq_text::chars_of(s.comment));
}

// True when i addresses one of count elements.
bool in_range(int i, uint32_t count)
{
    // The cast is reached only for i >= 0; otherwise -1 would become 4294967295.
    return i >= 0 && uint32_t(i) < count;
}

} // namespace

// What i means depends on the type: an array element, a component of a fixed record, or a
// dimension of a multidimensional array. Most cases fill the working line, and the last statement
// copies it out.
char* EqData::get_string(int i, char* buffer, std::size_t size) const
{
    if (check_error(buffer, size))
        return buffer;
    const EqPayload& p = payload();
    const int t = type();
    // The bound for the array cases below, taken once from the payload for the current type.
    const uint32_t n = eq_layout::stored_count(p, t);
    // Starts out empty, so a case that breaks without printing, as for an index past the end of an
    // array, returns an empty text.
    Line line;
    switch (t) {
    case DATA_NULL: break;
    case DATA_INT:
    case DATA_FLOAT:
    case DATA_BOOL:
    case DATA_DOUBLE:
    case DATA_SHORT:
    case DATA_LONG:
    case DATA_USHORT:
    case DATA_UINT:
    case DATA_ULONG:
    case DATA_TDS:
    case DATA_XY:
        // A single value counts as its own element 0; other indexes give an empty text.
        if (i == 0)
            whole_value_line(line);
        break;
    case DATA_STRING:
    case DATA_TEXT:
        // Copied straight from the payload, so the text is not cut to the size of the working
        // line.
        if (i == 0)
            return str_copy(buffer, size, eq_text::chars_of(p.text), p.text.data != nullptr ? p.text.count : 0);
        break;
    case DATA_IIII: {
        const int parts[] = {p.iiii.i1, p.iiii.i2, p.iiii.i3, p.iiii.i4};
        // A component that does not exist prints as one blank, unlike a missing array element,
        // which gives an empty text.
        if (in_range(i, 4))
            print(line, "%d", parts[i]);
        else
            print(line, " ");
        break;
    }
    case DATA_IFFF: {
        // Holds just the three floats, so index 1 maps to parts[0] and index 3 to parts[2]; index
        // 0 is the integer and is printed on its own.
        const float parts[] = {p.ifff.f1, p.ifff.f2, p.ifff.f3};
        if (i == 0)
            print(line, "%d", p.ifff.i1);
        else if (i >= 1 && i <= 3)
            print(line, "%g", double(parts[i - 1]));
        else
            print(line, " ");
        break;
    }
    case DATA_TTII:
        // The times and the integers differ in type, so they are printed case by case and not
        // through one array as for IIII.
        switch (i) {
        case 0: print(line, "%ld", long(p.ttii.time1)); break;
        case 1: print(line, "%ld", long(p.ttii.time2)); break;
        case 2: print(line, "%d", p.ttii.i1); break;
        case 3: print(line, "%d", p.ttii.i2); break;
        default: print(line, " "); break;
        }
        break;
    case DATA_SPECTRUM:
        // A spectrum is indexed by its floats; the comment and the other fields do not appear
        // here.
        if (in_range(i, n))
            print(line, "%g", double(p.spectrum.data.data[i]));
        break;
    case DATA_GSPECTRUM:
        if (in_range(i, n))
            print(line, "%g", double(p.gspectrum.data.data[i]));
        break;
    case DATA_IMAGE:
        // Hexadecimal, padded with a blank and not a zero: 10 prints as " a" and 255 as "ff".
        if (in_range(i, n))
            print(line, "%2x", unsigned(p.image.pixels.data[i]));
        break;
    case DATA_A_FLOAT:
        // Five significant digits, so 3.14159 prints as 3.1416.
        if (in_range(i, n))
            print(line, "%.5g", double(p.a_float.data[i]));
        break;
    case DATA_A_TDS:
        if (in_range(i, n))
            eq_text::tds_line(line, p.a_tds.data[i]);
        break;
    case DATA_A_XY:
        if (in_range(i, n))
            print(line, "%g \t%g", double(p.a_xy.data[i].x), double(p.a_xy.data[i].y));
        break;
    case DATA_A_USTR:
        // The false selects the element form of the line, without the extra blanks of the
        // whole-value form.
        if (in_range(i, n))
            eq_text::ustr_line(line, p.a_ustr.data[i], false);
        break;
    case DATA_A_INT:
        if (in_range(i, n))
            print(line, "%d", p.a_int.data[i]);
        break;
    case DATA_A_BYTE:
        if (in_range(i, n))
            print(line, "%2x", unsigned(p.a_byte.bytes.data[i]));
        break;
    case DATA_A_XYZS:
        if (in_range(i, n))
            eq_text::xyzs_line(line, p.a_xyzs.data[i], false);
        break;
    case DATA_MDA_FLOAT:
        // The index selects a dimension, not an element. Limiting ndim to 6 bounds the read of
        // dims, and a zero or negative ndim lets no index through.
        if (i >= 0 && i < std::min(p.mda_float.ndim, 6))
            print(line, "%d", p.mda_float.dims[i]);
        break;
    case DATA_MDA_DOUBLE:
        if (i >= 0 && i < std::min(p.mda_double.ndim, 6))
            print(line, "%d", p.mda_double.dims[i]);
        break;
    case DATA_A_DOUBLE:
        // Fifteen significant digits are as many as a double is sure to preserve, so 0.1 prints as
        // 0.1 without trailing noise.
        if (in_range(i, n))
            print(line, "%.15g", p.a_double.data[i]);
        break;
    case DATA_A_BOOL:
        // Any nonzero element prints as 1, so a stored 5 does not show as 5.
        if (in_range(i, n))
            print(line, "%d", p.a_bool.data[i] != 0 ? 1 : 0);
        break;
    case DATA_A_SHORT:
        if (in_range(i, n))
            print(line, "%d", int(p.a_short.data[i]));
        break;
    case DATA_A_LONG:
        if (in_range(i, n))
            print(line, "%ld", p.a_long.data[i]);
        break;
    case DATA_A_USHORT:
        if (in_range(i, n))
            print(line, "%u", unsigned(p.a_ushort.data[i]));
        break;
    case DATA_A_UINT:
        if (in_range(i, n))
            print(line, "%u", p.a_uint.data[i]);
        break;
    case DATA_A_ULONG:
        if (in_range(i, n))
            print(line, "%lu", p.a_ulong.data[i]);
        break;
    case DATA_A_THUMBNAIL:
        if (in_range(i, n))
            eq_text::thumbnail_line(line, p.a_thumbnail.data[i]);
        break;
    case DATA_KEYVAL:
        // The entry's text whole, not limited to the working line.
        if (in_range(i, n)) {
            const Counted<char>& text = p.keyval.data[i].text;
            // The count is limited before the copy, and a null pointer is given length 0 to match
            // the empty text from chars_of.
            return str_copy(buffer, size, eq_text::chars_of(text),
                            text.data != nullptr ? std::min(text.count, eq_limits::keyval_text) : 0);
        }
        break;
    default: {
        // The result tells whether the type was visited, not whether a line was printed. An index
        // out of range therefore still counts as served and yields an empty text.
        bool served = eq_layout::visit_fixed_elements(p, t, [&](const auto& array) {
            using Element = std::remove_cv_t<std::remove_reference_t<decltype(*array.data)>>;
            // KEYVAL is among the visited element types but has no ts_line overload, so the call
            // must be dropped at compile time. Its lines come from the case above.
            if constexpr (!std::is_same_v<Element, KEYVAL>) {
                if (in_range(i, n))
                    ts_line(line, array.data[i].tsh, array.data[i]);
            }
        });
        if (!served) {
            // "USTR", "XML", "XYZS", "STRUCTURE" and ids without a text form.
            if (i == 0)
                whole_value_line(line);
            else
                print(line, "illegal format");
        }
        break;
    }
    }
    // The length is taken from the finished line, so text already cut by print is copied as it
    // stands.
    return str_copy(buffer, size, line.text, std::strlen(line.text));
}
