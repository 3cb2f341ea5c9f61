// EqData text forms: the line of the whole value.

#include "kavro/eq_data.h"

#include <new>
#include <stdexcept>

#include "eq_data_layout.h"
#include "eq_data_text.h"
#include "kavro/Owning.h"
#include "kavro/Structure.h"

using eq_text::Line;
using eq_text::print;

namespace {

// The printed structure; a payload that does not decode gives a fixed text, as the text
// forms never throw for a value's contents.
void structure_line(Line& line, const EqData& data)
{
    try {
        const std::string text = kavro::to_string(data.get_structure(kavro::Owning::no));
        // The text goes in as an argument, never as the format, so percent signs in the data are
        // printed as they are. Long structures are cut to the line's size.
        print(line, "%s", text.c_str());
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        print(line, "data corrupted");
    }
}

// Prints the number of dimensions and then that many sizes: ndim 2 with sizes 3 and 4 gives "dims:
// 2 \t3 \t4". Outside 1 to 5, dims is not read at all.
void mda_line(Line& line, int ndim, const int* dims)
{
    switch (ndim) {
    case 1: print(line, "dims:  %d \t%d", ndim, dims[0]); break;
    case 2: print(line, "dims:  %d \t%d \t%d", ndim, dims[0], dims[1]); break;
    case 3: print(line, "dims:  %d \t%d \t%d \t%d", ndim, dims[0], dims[1], dims[2]); break;
    case 4: print(line, "dims:  %d \t%d \t%d \t%d \t%d", ndim, dims[0], dims[1], dims[2], dims[3]); break;
    case 5:
        print(line, "dims:  %d \t%d \t%d \t%d \t%d \t%d", ndim, dims[0], dims[1], dims[2], dims[3],
              dims[4]);
        break;
    default: print(line, "illeg. dim.: %d \t\"%s\"", ndim, ""); break;
    }
}

template <class Spectrum>
void spectrum_line(Line& line, const Spectrum& s)
{
    // Shared by SPECTRUM and GSPECTRUM, so only fields that both have are printed. The float data
    // does not appear in the line.
    char when[64];
    eq_text::time_text(s.time, when);
    // A comment counts as present only with both a length and a pointer. A half-filled pair is
    // replaced by {0, nullptr}, so the helpers below never see a count without data.
    const bool has_comment = s.comment.count != 0 && s.comment.data != nullptr;
    const Counted<char> comment = has_comment ? s.comment : Counted<char>{0, nullptr};
    print(line, "\"%s\" \t%ld \t%g \t%g \t%2x \t\"%.*s\"", when, long(s.time), double(s.start),
          double(s.increment), s.status, eq_text::length_of(comment, eq_limits::comment_bytes),
          eq_text::chars_of(comment));
}

// The names in the length lines of the time-stamped types and "KEYVAL", or null.
const char* fixed_elements_name(int type)
{
    // Null tells whole_value_line that the type has no length line here, and it then prints
    // "illegal format".
    switch (type) {
    case DATA_A_TS_BOOL: return "TS BOOL";
    case DATA_A_TS_INT: return "TS INT";
    case DATA_A_TS_FLOAT: return "TS FLOAT";
    case DATA_A_TS_DOUBLE: return "TS DOUBLE";
    case DATA_A_TS_LONG: return "TS LONG";
    case DATA_A_TS_STRING: return "TS STRING";
    case DATA_A_TS_USTR: return "TS USTR";
    case DATA_A_TS_XML: return "TS XML";
    case DATA_A_TS_XY: return "TS XY";
    case DATA_A_TS_IIII: return "TS IIII";
    case DATA_A_TS_IFFF: return "TS IFFF";
    case DATA_A_TS_SPECTRUM: return "TS SPECTRUM";
    case DATA_A_TS_XYZS: return "TS XYZS";
    case DATA_A_TS_GSPECTRUM: return "TS GSPECTRUM";
    case DATA_KEYVAL: return "KEYVAL";
    case DATA_A_TS_SHORT: return "TS SHORT";
    case DATA_A_TS_USHORT: return "TS USHORT";
    case DATA_A_TS_UINT: return "TS UINT";
    case DATA_A_TS_ULONG: return "TS ULONG";
    default: return nullptr;
    }
}

} // namespace

// Reads the payload at once, so the caller has to rule out the error case first, as get_string
// does with check_error. Scalars and records print their fields; arrays print either their only
// element or their length.
void EqData::whole_value_line(Line& line) const
{
    const EqPayload& p = payload();
    const int t = type();
    // Stored element count; "one element" means exactly 1.
    const int n = int(eq_layout::stored_count(p, t));
    // Some cases print nothing, such as DATA_NULL or an XML value with null data. Without this the
    // caller would read an uninitialised line.
    line.text[0] = '\0';
    switch (t) {
    case DATA_NULL: break;
    case DATA_INT: print(line, "%d", p.int_value); break;
    case DATA_FLOAT: print(line, "%.6g", double(p.float_value)); break;
    // 15 significant digits are as many as a double holds for any decimal value, so 0.1 prints as
    // 0.1 and not with a tail of rounding digits.
    case DATA_DOUBLE: print(line, "%.15lg", p.double_value); break;
    // The boolean is held in int_value, and any nonzero number prints as 1.
    case DATA_BOOL: print(line, "%s", p.int_value != 0 ? "1" : "0"); break;
    case DATA_SHORT: print(line, "%d", p.short_value); break;
    case DATA_LONG: print(line, "%ld", p.long_value); break;
    case DATA_USHORT: print(line, "%u", unsigned(p.ushort_value)); break;
    case DATA_UINT: print(line, "%u", p.uint_value); break;
    case DATA_ULONG: print(line, "%lu", p.ulong_value); break;
    case DATA_STRING:
    case DATA_TEXT:
        // The precision bounds how many characters are read, so the stored text needs no
        // terminator. get_string copies these two types straight from the payload and does not
        // pass through here.
        print(line, "%.*s", eq_text::length_of(p.text, eq_text::line_bytes), eq_text::chars_of(p.text));
        break;
    case DATA_TDS: eq_text::tds_line(line, p.tds); break;
    case DATA_XY: print(line, "%g \t%g", double(p.xy.x), double(p.xy.y)); break;
    case DATA_IIII: print(line, "%d \t%d \t%d \t%d", p.iiii.i1, p.iiii.i2, p.iiii.i3, p.iiii.i4); break;
    case DATA_IFFF:
        print(line, "%d \t%g \t%g \t%g", p.ifff.i1, double(p.ifff.f1), double(p.ifff.f2), double(p.ifff.f3));
        break;
    // The flag selects the whole-value layout, with its extra space before the second float and
    // its own ending for a null text.
    case DATA_USTR: eq_text::ustr_line(line, p.ustr, true); break;
    case DATA_TTII: {
        char first[64];
        char second[64];
        // A rejected time leaves its quotes empty, while the raw seconds beside it are still
        // printed.
        eq_text::time_text(p.ttii.time1, first);
        eq_text::time_text(p.ttii.time2, second);
        print(line, "\"%s\" \t%ld \t\"%s\" \t%ld \t%d \t%d", first, long(p.ttii.time1), second,
              long(p.ttii.time2), p.ttii.i1, p.ttii.i2);
        break;
    }
    case DATA_SPECTRUM: spectrum_line(line, p.spectrum); break;
    case DATA_GSPECTRUM: spectrum_line(line, p.gspectrum); break;
    case DATA_XML:
        // Only the length is shown, not the text. Null data leaves the line empty instead of
        // printing length 0.
        if (p.xml.text.data != nullptr)
            print(line, "XML array length = %d", int(p.xml.text.count));
        break;
    case DATA_IMAGE:
        if (p.image.pixels.data != nullptr)
            print(line, "IMAGE array length = %d", int(p.image.pixels.count));
        break;
    case DATA_STRUCTURE: structure_line(line, *this); break;
    case DATA_A_FLOAT:
        // The arrays below follow this pattern: exactly one element prints as a value, and other
        // counts, 0 included, print the length. Testing n first also keeps data[0] from being read
        // in an empty array. %8.8g right-aligns to eight places, so 1.5 gets five leading spaces.
        if (n == 1)
            print(line, "%8.8g", double(p.a_float.data[0]));
        else
            print(line, "float array length = %d", n);
        break;
    case DATA_A_TDS:
        if (n == 1)
            eq_text::tds_line(line, p.a_tds.data[0]);
        else
            print(line, "TDS array length = %d", n);
        break;
    case DATA_A_XY:
        if (n == 1)
            print(line, "%g \t%g", double(p.a_xy.data[0].x), double(p.a_xy.data[0].y));
        else
            print(line, "XY array length = %d", n);
        break;
    case DATA_A_USTR:
        if (n == 1)
            eq_text::ustr_line(line, p.a_ustr.data[0], true);
        else
            print(line, "number of strings = %d", n);
        break;
    case DATA_A_INT:
        if (n == 1)
            print(line, "%d", p.a_int.data[0]);
        else
            print(line, "integer array length = %d", n);
        break;
    case DATA_A_BYTE: {
        const A_BYTE& b = p.a_byte;
        // The single-byte form prints the five dimension and option fields first, then the byte in
        // hexadecimal, padded with a space to two places.
        if (n == 1)
            print(line, "%d \t%d \t%d \t%d \t%d \t%2x", b.x_dim, b.y_dim, b.x_offset, b.y_offset,
                  b.option, unsigned(b.bytes.data[0]));
        else
            print(line,
                  "BYTE array length = %d, X dim. = %d, Y dim. = %d, X off. = %d, Y off. = %d, "
                  "option = %d",
                  n, b.x_dim, b.y_dim, b.x_offset, b.y_offset, b.option);
        break;
    }
    case DATA_A_XYZS:
        if (n == 1)
            eq_text::xyzs_line(line, p.a_xyzs.data[0], true);
        else
            print(line, "number of strings = %d", n);
        break;
    // Multi-dimensional arrays show only their shape; the element values are not printed.
    case DATA_MDA_FLOAT: mda_line(line, p.mda_float.ndim, p.mda_float.dims); break;
    case DATA_MDA_DOUBLE: mda_line(line, p.mda_double.ndim, p.mda_double.dims); break;
    case DATA_A_DOUBLE:
        // %g keeps six significant digits, fewer than DATA_DOUBLE above: 0.123456789 prints as
        // 0.123457.
        if (n == 1)
            print(line, "%g", p.a_double.data[0]);
        else
            print(line, "double array length = %d", n);
        break;
    case DATA_A_BOOL:
        // Stored values other than 0 print as 1, as for the single boolean.
        if (n == 1)
            print(line, "%i", p.a_bool.data[0] != 0 ? 1 : 0);
        else
            print(line, "boolean array length = %d", n);
        break;
    case DATA_A_SHORT:
        if (n == 1)
            print(line, "%i", p.a_short.data[0]);
        else
            print(line, "short array length = %d", n);
        break;
    case DATA_A_LONG:
        if (n == 1)
            print(line, "%ld", p.a_long.data[0]);
        else
            print(line, "long array length = %d", n);
        break;
    case DATA_A_USHORT:
        if (n == 1)
            print(line, "%u", unsigned(p.a_ushort.data[0]));
        else
            print(line, "unsigned short array length = %d", n);
        break;
    case DATA_A_UINT:
        if (n == 1)
            print(line, "%u", p.a_uint.data[0]);
        else
            print(line, "unsigned integer array length = %d", n);
        break;
    case DATA_A_ULONG:
        if (n == 1)
            print(line, "%lu", p.a_ulong.data[0]);
        else
            print(line, "unsigned long array length = %d", n);
        break;
    case DATA_A_THUMBNAIL:
        if (n == 1)
            eq_text::thumbnail_line(line, p.a_thumbnail.data[0]);
        else
            print(line, "THUMBNAIL array length = %d", n);
        break;
    default:
        // These types print their length even when they hold one element; the single-element form
        // does not exist for them. A null name means the type is not known here.
        if (const char* name = fixed_elements_name(t))
            print(line, "%s array length = %d", name, n);
        else
            print(line, "illegal format");
        break;
    }
}

// Texts are copied directly because the working line would cut them to its own size. The other
// types are first formatted into that line and then copied, so both the line and the caller's size
// limit them.
char* EqData::get_string(char* buffer, std::size_t size) const
{
    if (check_error(buffer, size))
        return buffer;
    const int t = type();
    if (t == DATA_STRING || t == DATA_TEXT) {
        // Copied whole from the payload, limited only by the caller's size.
        const Counted<char>& text = payload().text;
        // With null data the length passed is 0 whatever the count says, so nothing is read
        // through the null pointer.
        return str_copy(buffer, size, eq_text::chars_of(text), text.data != nullptr ? text.count : 0);
    }
    Line line;
    whole_value_line(line);
    return str_copy(buffer, size, line.text, std::strlen(line.text));
}

// STRING, TEXT and XML return their stored characters without a size limit. For XML this differs
// from the buffer form, which gives only the array length. The rest, including the error text,
// comes from the buffer form.
std::string EqData::get_string() const
{
    // The type and payload are asked for only when there is a block; without one, control goes on
    // to the buffer form and its error check.
    if (current_block_ != nullptr) {
        const int t = type();
        const Counted<char>* text = nullptr;
        if (t == DATA_STRING || t == DATA_TEXT)
            text = &payload().text;
        else if (t == DATA_XML)
            text = &payload().xml.text;
        // strnlen stops at the first null character or at count, whichever comes first. A count of
        // 6 over "abc" and three nulls returns "abc", and a text without a terminator is not read
        // past its end.
        if (text != nullptr && text->data != nullptr)
            return std::string(text->data, strnlen(text->data, text->count));
    }
    // Results that come this way hold at most 511 characters plus the terminator.
    char buffer[512];
    get_string(buffer, sizeof buffer);
    return buffer;
}
