// EqData: the generic element reader get_tsd and writer set_tsd of the time-stamped arrays.

#include "kavro/eq_data.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "eq_data_layout.h"
#include "eq_data_ts_elements.h"

namespace {

using eq_ts::free_text;
using eq_ts::new_text_block;
using eq_ts::stored_chars;

// Calls f with the counted array of a time-stamped type ("KEYVAL" has no time stamps);
// false for other types.
template <class Payload, class F>
bool visit_time_stamped(Payload& p, int type, F&& f)
{
    // The callback f is written once as a generic lambda and instantiated for each element type,
    // so it may use members that the time-stamped types share, such as tsh.
    return eq_layout::visit_fixed_elements(p, type, [&f](auto& array) {
        using Element = std::remove_cv_t<std::remove_reference_t<decltype(*array.data)>>;
        // The branch is decided at compile time. KEYVAL never instantiates f, which would not
        // compile for an element without tsh.
        if constexpr (!std::is_same_v<Element, KEYVAL>)
            f(array);
    }) && type != DATA_KEYVAL;
}

// --- Reading ------------------------------------------------------------------------------

// The element text into a caller buffer of buffer_bytes, zero-filled first; the caller's
// count becomes the characters copied + 1. A null buffer gets count 0.
void text_out(Counted<char>& out, const Counted<char>& text, std::size_t buffer_bytes)
{
    if (out.data == nullptr) {
        out.count = 0;
        return;
    }
    // One byte is kept for the terminator that the zero fill supplies, so buffer_bytes must be at
    // least 1. Copying "abc" sets the count to 4.
    const std::size_t n = stored_chars(text, buffer_bytes - 1);
    // The whole buffer_bytes are cleared whatever the caller's count says, so the buffer must
    // really be that large.
    std::memset(out.data, 0, buffer_bytes);
    if (n > 0)
        std::memcpy(out.data, text.data, n);
    out.count = uint32_t(n + 1);
}

// The element floats into the caller's array, at most its count of them, or a view of them.
void floats_out(Counted<float>& out, const Counted<float>& data)
{
    // Null data counts as no floats, even with a nonzero count.
    const uint32_t held = data.data == nullptr ? 0 : data.count;
    if (out.data == nullptr) {
        // The view points at the element's own floats: nothing is copied, and it is usable only
        // while the element keeps that block.
        out = {held, data.data};
        return;
    }
    // The caller's count is the room of its array. With 4 floats held, room for 10 returns 4 and
    // room for 3 returns 3, the rest being dropped without notice.
    const uint32_t n = std::min(out.count, held);
    if (n > 0)
        std::memcpy(out.data, data.data, std::size_t(n) * sizeof(float));
    out.count = n;
}

template <class Spectrum>
void spectrum_fields_out(Spectrum& out, const Spectrum& e)
{
    // Fields are assigned singly because out.comment and out.data carry the caller's buffers in;
    // assigning the whole struct would overwrite those pointers.
    out.time = e.time;
    out.start = e.start;
    out.increment = e.increment;
    out.status = e.status;
    text_out(out.comment, e.comment, eq_limits::comment_bytes);
    floats_out(out.data, e.data);
}

template <class Element>
void value_out(const Element& e, void* value)
{
    // Plain values are copied byte for byte, so the caller's memory must hold sizeof e.value.
    // Types with texts, float blocks or another caller-side form have the overloads below, which
    // are preferred to this template.
    std::memcpy(value, &e.value, sizeof e.value);
}

void value_out(const TS_BOOL& e, void* value)
{
    *static_cast<bool*>(value) = e.value != 0;
}

void value_out(const TS_STRING& e, void* value)
{
    // The caller passes a bare character buffer of eq_limits::string_bytes. The count set by
    // text_out stays in this temporary, so the caller has to find the length from the terminator.
    Counted<char> buffer{0, static_cast<char*>(value)};
    text_out(buffer, e.value, eq_limits::string_bytes);
}

void value_out(const TS_USTR& e, void* value)
{
    // The caller must set out.text.data before the call, to a buffer of eq_limits::ustr_text bytes
    // or to null for no text.
    USTR& out = *static_cast<USTR*>(value);
    out.ival = e.value.ival;
    out.f1 = e.value.f1;
    out.f2 = e.value.f2;
    out.time = e.value.time;
    text_out(out.text, e.value.text, eq_limits::ustr_text);
}

void value_out(const TS_XML& e, void* value)
{
    Counted<char>& out = static_cast<XML*>(value)->text;
    // Without a buffer the caller receives a view of the stored text, with its count, instead of a
    // copy.
    if (out.data == nullptr) {
        out = e.value.text;
        return;
    }
    // The caller's count is the room of its buffer.
    if (out.count == 0)
        return;
    // One byte of the room is kept for the terminator: room 4 for "abcdef" copies "abc" and
    // returns count 4. Unlike text_out, the rest of the buffer is not cleared.
    const std::size_t n = stored_chars(e.value.text, out.count - 1);
    if (n > 0)
        std::memcpy(out.data, e.value.text.data, n);
    out.data[n] = '\0';
    out.count = uint32_t(n + 1);
}

void value_out(const TS_XYZS& e, void* value)
{
    XYZS& out = *static_cast<XYZS*>(value);
    out.status = e.value.status;
    out.x = e.value.x;
    out.y = e.value.y;
    out.z = e.value.z;
    text_out(out.location, e.value.location, eq_limits::xyzs_text);
}

void value_out(const TS_SPECTRUM& e, void* value)
{
    spectrum_fields_out(*static_cast<SPECTRUM*>(value), e.value);
}

void value_out(const TS_GSPECTRUM& e, void* value)
{
    GSPECTRUM& out = *static_cast<GSPECTRUM*>(value);
    const GSPECTRUM& g = e.value;
    out.id = g.id;
    out.groups = g.groups;
    out.group_size = g.group_size;
    out.group_increment = g.group_increment;
    out.stat_mask = g.stat_mask;
    // The statistics and timing fields are copied whole with the element's own sizes; only the
    // comment and the floats follow the caller's buffers.
    std::memcpy(out.statistics, g.statistics, sizeof g.statistics);
    std::memcpy(out.timing, g.timing, sizeof g.timing);
    spectrum_fields_out(out, g);
}

// --- Writing ------------------------------------------------------------------------------
//
// Each writer builds the element's new blocks from the source before it releases the old
// ones, so a source that is the element itself, or its text, stays readable.

template <class Element>
void value_in(Element& e, const void* value)
{
    // memmove permits the source to overlap the element, which memcpy does not.
    std::memmove(&e.value, value, sizeof e.value);
}

void value_in(TS_BOOL& e, const void* value)
{
    e.value = *static_cast<const bool*>(value) ? 1 : 0;
}

void value_in(TS_STRING& e, const void* value)
{
    // If building the new text throws, the element still holds its old one.
    Counted<char> text = new_text_block(static_cast<const char*>(value), eq_ts::string_chars,
                                        eq_limits::string_bytes);
    free_text(e.value);
    e.value = text;
}

void value_in(TS_USTR& e, const void* value)
{
    const USTR& u = *static_cast<const USTR*>(value);
    Counted<char> text = new_text_block(u.text.data, eq_ts::ustr_chars);
    free_text(e.value.text);
    // After the release only the plain fields of u are read. That matters when u is this very
    // element, whose old text is already gone.
    e.value = USTR{u.ival, u.f1, u.f2, u.time, text};
}

void value_in(TS_XML& e, const void* value)
{
    // Only the source's pointer is passed on; its count is not used.
    Counted<char> text = new_text_block(static_cast<const XML*>(value)->text.data, eq_ts::xml_chars);
    free_text(e.value.text);
    e.value.text = text;
}

// A present text copied whole (within its limit); a null one leaves none.
Counted<char> optional_text_block(const char* text, std::size_t max_chars)
{
    return text != nullptr ? new_text_block(text, max_chars) : Counted<char>{0, nullptr};
}

void value_in(TS_XYZS& e, const void* value)
{
    const XYZS& x = *static_cast<const XYZS*>(value);
    Counted<char> text = optional_text_block(x.location.data, eq_ts::xyzs_chars);
    free_text(e.value.location);
    e.value = XYZS{x.status, x.x, x.y, x.z, text};
}

// New comment and float blocks of a spectrum element, built before anything is released.
struct SpectrumBlocks {
    // These blocks have no owner until replace_spectrum puts them into an element; the struct
    // releases nothing by itself.
    Counted<char> comment;
    Counted<float> data;
};

template <class Spectrum>
SpectrumBlocks spectrum_blocks(const Spectrum& s)
{
    const uint32_t n = s.data.count;
    // The size follows the source's count, which set_tsd has already limited through acceptable.
    float* floats = static_cast<float*>(eq_layout::new_element_block(std::size_t(n) * sizeof(float)));
    if (s.data.data != nullptr && n > 0)
        std::memcpy(floats, s.data.data, std::size_t(n) * sizeof(float));
    try {
        // Building the comment can throw while the floats belong to nobody, so the handler frees
        // them before passing the exception on.
        return {optional_text_block(s.comment.data, eq_ts::comment_chars), {n, floats}};
    } catch (...) {
        eq_layout::free_element_block(floats);
        throw;
    }
}

template <class Spectrum>
void replace_spectrum(Spectrum& element, const Spectrum& source, const SpectrumBlocks& blocks)
{
    free_text(element.comment);
    eq_layout::free_element_block(element.data.data);
    // This also copies the source's comment and data pointers, so the next two lines must follow.
    // If the source is the element itself, they also replace the pointers just released.
    element = source;
    element.comment = blocks.comment;
    element.data = blocks.data;
}

void value_in(TS_SPECTRUM& e, const void* value)
{
    const SPECTRUM& s = *static_cast<const SPECTRUM*>(value);
    const SpectrumBlocks blocks = spectrum_blocks(s);
    replace_spectrum(e.value, s, blocks);
}

void value_in(TS_GSPECTRUM& e, const void* value)
{
    const GSPECTRUM& g = *static_cast<const GSPECTRUM*>(value);
    const SpectrumBlocks blocks = spectrum_blocks(g);
    replace_spectrum(e.value, g, blocks);
}

// Float counts a spectrum element can take; larger ones (a negative int count among them)
// are refused before anything changes.
template <class Element>
bool acceptable(const Element&, const void*) { return true; }

bool acceptable(const TS_SPECTRUM&, const void* value)
{
    // The limit itself is allowed. The count is compared as unsigned, so -1 arrives as 4294967295
    // and is refused.
    return static_cast<const SPECTRUM*>(value)->data.count <= eq_limits::spectrum_floats;
}

bool acceptable(const TS_GSPECTRUM&, const void* value)
{
    return static_cast<const GSPECTRUM*>(value)->data.count <= eq_limits::spectrum_floats;
}

} // namespace

// Returns 1 when element i was read, and 0 for another type or an index outside the array, with no
// output written. Null output pointers are skipped. The type behind value depends on the array: a
// bool for TS_BOOL, a character buffer for TS_STRING, otherwise the element's value type.
int EqData::get_tsd(unsigned* seconds, unsigned short* milliseconds, unsigned short* status,
                    void* value, int i) const
{
    int result = 0;
    const int n = array_length();
    visit_time_stamped(payload(), type(), [&](const auto& array) {
        if (i < 0 || i >= n)
            return;
        const auto& e = array.data[i];
        if (seconds != nullptr)
            *seconds = e.tsh.seconds;
        if (milliseconds != nullptr)
            *milliseconds = e.tsh.milliseconds;
        if (status != nullptr)
            *status = e.tsh.status;
        if (value != nullptr)
            value_out(e, value);
        result = 1;
    });
    return result;
}

// Writes into an array whose space already exists; it neither changes the type nor allocates the
// array. It returns 0 for a null value, a type without time stamps, an index that does not fit or
// a refused float count.
int EqData::set_tsd(unsigned seconds, unsigned short milliseconds, unsigned short status,
                    void* value, int i)
{
    if (value == nullptr)
        return 0;
    int result = 0;
    const int type = this->type();
    const uint32_t capacity = eq_layout::array_shape(type).capacity;
    visit_time_stamped(payload(), type, [&](auto& array) {
        // The sign test comes first, so the casts and i + 1 see only valid indexes. Index 4 needs
        // a capacity of at least 5 and space for 5 elements.
        if (i < 0 || uint32_t(i) >= capacity || array.data == nullptr ||
            space_room(array.data) < std::size_t(i + 1) * sizeof(*array.data))
            return;
        auto& e = array.data[i];
        if (!acceptable(e, value))
            return;
        value_in(e, value);
        // The time stamp and the count are written after the value, so an exception from value_in
        // leaves both as they were.
        e.tsh = TSH{seconds, milliseconds, status};
        // Overwriting index 1 of 5 elements keeps the count at 5, while writing index 5 raises it
        // to 6.
        array.count = std::max(array.count, uint32_t(i) + 1);
        result = 1;
    });
    return result;
}
