// EqData text forms: the text argument of a value and the extra point of "A_TDS".

#include "kavro/eq_data.h"

#include "eq_data_layout.h"
#include "eq_data_text.h"

namespace {

// A stored text with the count above which it counts as corrupted.
struct Argument {
    // Null means that the value has no text argument, which copy_argument turns into an empty
    // text.
    const Counted<char>* text = nullptr;
    uint32_t limit = eq_limits::ustr_text;
};

bool in_range(int i, uint32_t count)
{
    // The sign test comes first, since a negative index would turn into a large unsigned number.
    return i >= 0 && uint32_t(i) < count;
}

// The text argument of the types that have one regardless of an element index.
bool own_argument(const EqPayload& p, int type, Argument& arg)
{
    // Returns true as soon as the type has a text argument, even if its data pointer is null. For
    // other types arg keeps its defaults.
    switch (type) {
    case DATA_STRING:
    case DATA_TEXT: arg.text = &p.text; return true;
    case DATA_SPECTRUM: arg.text = &p.spectrum.comment; return true;
    case DATA_GSPECTRUM: arg.text = &p.gspectrum.comment; return true;
    case DATA_MDA_FLOAT: arg.text = &p.mda_float.comment; return true;
    case DATA_MDA_DOUBLE: arg.text = &p.mda_double.comment; return true;
    case DATA_IMAGE: arg.text = &p.image.comment; return true;
    default: return false;
    }
}

// The text argument of element i.
Argument element_argument(const EqPayload& p, int type, int i)
{
    Argument arg;
    // For these types the index is ignored, so even a negative i yields their text.
    if (own_argument(p, type, arg))
        return arg;
    // An index outside the stored elements returns the default argument, which reads as an empty
    // text and not as an error.
    if (!in_range(i, eq_layout::stored_count(p, type)))
        return arg;
    switch (type) {
    case DATA_A_USTR: arg.text = &p.a_ustr.data[i].text; break;
    case DATA_A_XYZS:
        arg.text = &p.a_xyzs.data[i].location;
        // Replaces the default limit for this type only; the time-stamped XYZS below keeps the
        // default.
        arg.limit = 1000;
        break;
    case DATA_A_TS_XYZS: arg.text = &p.a_ts_xyzs.data[i].value.location; break;
    case DATA_A_TS_STRING: arg.text = &p.a_ts_string.data[i].value; break;
    case DATA_A_TS_USTR: arg.text = &p.a_ts_ustr.data[i].value.text; break;
    default: break;
    }
    return arg;
}

char* copy_argument(const Argument& arg, char* buffer, std::size_t size)
{
    if (arg.text == nullptr || arg.text->data == nullptr)
        return EqData::str_copy(buffer, size, "", 0);
    // A count equal to the limit is still copied; one above it yields the fixed message, and the
    // text is not read at all.
    if (arg.text->count > arg.limit)
        return EqData::str_copy(buffer, size, "data corrupted", 14);
    return EqData::str_copy(buffer, size, arg.text->data, arg.text->count);
}

} // namespace

char* EqData::get_string_arg(char* buffer, std::size_t size) const
{
    // When check_error returns true, the buffer is returned as it left it.
    if (check_error(buffer, size))
        return buffer;
    const int t = type();
    Argument arg;
    // Without an index, just these two array types fall back to element 0. The time-stamped arrays
    // give an empty text here and need the overload with an index.
    if (!own_argument(payload(), t, arg) && (t == DATA_A_USTR || t == DATA_A_XYZS))
        arg = element_argument(payload(), t, 0);
    return copy_argument(arg, buffer, size);
}

char* EqData::get_string_arg(int i, char* buffer, std::size_t size) const
{
    if (check_error(buffer, size))
        return buffer;
    return copy_argument(element_argument(payload(), type(), i), buffer, size);
}

char* EqData::get_string_extra(int i, char* buffer, std::size_t size) const
{
    if (check_error(buffer, size))
        return buffer;
    // The number passed with each fixed text is its length without the terminating zero.
    if (type() != DATA_A_TDS)
        return str_copy(buffer, size, "ill_format", 10);
    const Counted<TDS>& tds = payload().a_tds;
    const uint32_t n = eq_layout::stored_count(payload(), DATA_A_TDS);
    // Element 0 has no predecessor, so it gives an empty text, as does an index past the end.
    if (i <= 0 || uint32_t(i) >= n)
        return str_copy(buffer, size, "", 0);
    // The last moment at which element i - 1 still held.
    eq_text::Line line;
    const TDS& before = tds.data[i - 1];
    // With element 0 at time 100 and value 1.5, and element 1 at time 160, i = 1 gives a line with
    // time 159, value 1.5 and the status of element 0.
    eq_text::tds_line(line, tds.data[i].time - 1, before.value, before.status);
    return str_copy(buffer, size, line.text, std::strlen(line.text));
}
