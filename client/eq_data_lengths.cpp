// EqData: element counts, text lengths and size estimates.

#include "kavro/eq_data.h"

#include "eq_data_layout.h"

namespace {

// A stored text length, never above the buffer its type allows; a null text has none.
uint32_t text_length(const Counted<char>& text, uint32_t limit)
{
    if (text.data == nullptr)
        return 0;
    // The stored count may exceed the limit: with a limit of 100, a count of 250 gives 100 and a
    // count of 40 gives 40.
    return text.count < limit ? text.count : limit;
}

// Text length of element i of an array of texts, or 0.
template <class Element, class TextOf>
uint32_t element_text_length(const Counted<Element>& array, int i, int n, uint32_t limit,
                             TextOf text_of)
{
    // i comes straight from the caller of string_length, so both ends are checked; n is the
    // already capped length.
    if (array.data == nullptr || i < 0 || i >= n)
        return 0;
    return text_length(text_of(array.data[i]), limit);
}

// Sum over the first c elements of what per_element gives.
template <class Element, class F>
int64_t sum_elements(const Counted<Element>& array, int64_t c, F per_element)
{
    int64_t total = 0;
    if (array.data == nullptr)
        return 0;
    // c must not exceed the array's stored count; size meets this by starting from array_length
    // and only ever lowering it.
    for (int64_t i = 0; i < c; ++i)
        total += per_element(array.data[i]);
    return total;
}

} // namespace

// Takes the smaller of stored count and capacity, so a payload that claims too many elements
// cannot lead callers past the limit. Types without an array shape have 0 for both and give 0.
int EqData::array_length() const
{
    const int type = block().data.type;
    const uint32_t count = eq_layout::stored_count(payload(), type);
    const uint32_t capacity = eq_layout::array_shape(type).capacity;
    return static_cast<int>(count < capacity ? count : capacity);
}

// The unit depends on the type: elements for arrays, bytes for texts, pixels for images and floats
// for spectra.
int EqData::length() const
{
    switch (block().data.type) {
    case DATA_NULL:
        return 0;
    case DATA_IIII:
    case DATA_IFFF:
    case DATA_TTII:
        return 4;
    case DATA_USTR:
        return static_cast<int>(text_length(payload().ustr.text, eq_limits::ustr_text));
    default:
        // A nonzero capacity marks an array-like type, so an empty array gives 0 here, while a
        // single value such as DATA_INT falls through to 1.
        if (eq_layout::array_shape(block().data.type).capacity != 0)
            return array_length();
        return 1;
    }
}

// Gives the length of a text held by the value: its own text, its comment, or the text of element
// i. i matters only for the array types; types not listed give 0.
int EqData::string_length(int i) const
{
    using namespace eq_limits;
    const EqPayload& p = payload();
    const int type = block().data.type;
    const int n = length();
    uint32_t result = 0;
    switch (type) {
    case DATA_STRING:
    case DATA_TEXT:
        result = text_length(p.text, eq_layout::array_shape(type).capacity);
        break;
    case DATA_SPECTRUM: result = text_length(p.spectrum.comment, comment_bytes); break;
    case DATA_GSPECTRUM: result = text_length(p.gspectrum.comment, comment_bytes); break;
    case DATA_MDA_FLOAT: result = text_length(p.mda_float.comment, comment_bytes); break;
    case DATA_MDA_DOUBLE: result = text_length(p.mda_double.comment, comment_bytes); break;
    case DATA_IMAGE: result = text_length(p.image.comment, comment_bytes); break;
    case DATA_USTR: result = text_length(p.ustr.text, ustr_text); break;
    case DATA_A_USTR:
        result = element_text_length(p.a_ustr, i, n, ustr_text, [](const USTR& e) { return e.text; });
        break;
    case DATA_A_XYZS:
        result = element_text_length(p.a_xyzs, i, n, xyzs_text,
                                     [](const XYZS& e) { return e.location; });
        break;
    case DATA_A_TS_STRING:
        result = element_text_length(p.a_ts_string, i, n, string_bytes,
                                     [](const TS_STRING& e) { return e.value; });
        break;
    case DATA_A_TS_USTR:
        result = element_text_length(p.a_ts_ustr, i, n, ustr_text,
                                     [](const TS_USTR& e) { return e.value.text; });
        break;
    case DATA_A_TS_XML:
        result = element_text_length(p.a_ts_xml, i, n, xml_bytes,
                                     [](const TS_XML& e) { return e.value.text; });
        break;
    case DATA_A_TS_XYZS:
        result = element_text_length(p.a_ts_xyzs, i, n, xyzs_text,
                                     [](const TS_XYZS& e) { return e.value.location; });
        break;
    case DATA_A_TS_SPECTRUM:
        result = element_text_length(p.a_ts_spectrum, i, n, comment_bytes,
                                     [](const TS_SPECTRUM& e) { return e.value.comment; });
        break;
    case DATA_A_TS_GSPECTRUM:
        result = element_text_length(p.a_ts_gspectrum, i, n, comment_bytes,
                                     [](const TS_GSPECTRUM& e) { return e.value.comment; });
        break;
    default:
        break;
    }
    return static_cast<int>(result);
}

long EqData::conv2int(long n, int xdr)
{
    if (n < 0)
        return 0;
    // In XDR form each character counts as four bytes: 10 characters give 40, or 10 when xdr is 0.
    return xdr != 0 ? 4 * n : n;
}

// Adds up a fixed part per type, a part per element and the characters of the texts. A nonzero xdr
// selects the encoded size, in which characters and shorts are widened to four bytes.
long EqData::size(int xdr, int max_count) const
{
    using namespace eq_limits;
    const EqPayload& p = payload();
    int64_t c = array_length();
    // A negative max_count means no limit. For texts c counts bytes, so a max_count of 20 sizes a
    // longer "TEXT" as if it were cut after 20 characters.
    if (max_count >= 0 && c != 0 && c > max_count)
        c = max_count;
    auto chars = [xdr](uint32_t n) { return int64_t(conv2int(long(n), xdr)); };
    auto text_chars = [&chars](const Counted<char>& text, uint32_t limit) {
        return chars(text_length(text, limit));
    };
    // Data counts of spectra inside time-stamped elements.
    auto floats_of = [](const Counted<float>& data) {
        return data.data == nullptr ? int64_t(0) : int64_t(data.count < spectrum_floats ? data.count : spectrum_floats);
    };

    int64_t result = 0;
    switch (block().data.type) {
    case DATA_INT:
    case DATA_FLOAT:
    case DATA_BOOL:
    case DATA_UINT: result = 48; break;
    case DATA_SHORT:
    case DATA_USHORT: result = xdr != 0 ? 48 : 46; break;
    case DATA_DOUBLE:
    case DATA_XY:
    case DATA_LONG:
    case DATA_ULONG: result = 44 + 8; break;
    case DATA_TDS:
    case DATA_IIII:
    case DATA_IFFF: result = 60; break;
    case DATA_USTR: result = 84; break;
    case DATA_TTII: result = 68; break;
    case DATA_XYZS: result = 76; break;
    case DATA_STRING:
    case DATA_TEXT:
    // Ten characters give 60 + 10 = 70, or 60 + 40 = 100 with xdr.
    case DATA_XML: result = 60 + chars(uint32_t(c)); break;
    // c counts the floats, and only the comment depends on xdr: 5 comment characters and 100
    // floats give 44 + 5 + 400 + 56 = 505, or 520 with xdr.
    case DATA_SPECTRUM: result = 44 + text_chars(p.spectrum.comment, comment_bytes) + 4 * c + 56; break;
    case DATA_GSPECTRUM: result = 44 + text_chars(p.gspectrum.comment, comment_bytes) + 4 * c + 208; break;
    // Pixels stay one byte each even with xdr, unlike the comment's characters. Ten pixels without
    // a comment give 214, which the rounding at the end lifts to 216 for xdr.
    case DATA_IMAGE: result = 44 + text_chars(p.image.comment, comment_bytes) + c + 160; break;
    case DATA_MDA_FLOAT: result = 44 + text_chars(p.mda_float.comment, comment_bytes) + 4 * c + 64; break;
    case DATA_MDA_DOUBLE: result = 44 + text_chars(p.mda_double.comment, comment_bytes) + 8 * c + 64; break;
    case DATA_A_BYTE: result = 44 + 4 * c + 40; break;
    case DATA_A_FLOAT:
    case DATA_A_INT:
    case DATA_A_BOOL:
    case DATA_A_UINT: result = 60 + 4 * c; break;
    case DATA_A_SHORT:
    case DATA_A_USHORT: result = 60 + (xdr != 0 ? 4 : 2) * c; break;
    case DATA_A_XY:
    case DATA_A_DOUBLE:
    case DATA_A_LONG:
    case DATA_A_ULONG: result = 60 + 8 * c; break;
    case DATA_A_TDS:
    case DATA_A_TS_DOUBLE:
    case DATA_A_TS_LONG:
    case DATA_A_TS_XY:
    case DATA_A_TS_ULONG: result = 60 + 16 * c; break;
    case DATA_A_TS_BOOL:
    case DATA_A_TS_INT:
    case DATA_A_TS_FLOAT:
    case DATA_A_TS_SHORT:
    case DATA_A_TS_USHORT:
    case DATA_A_TS_UINT: result = 60 + 12 * c; break;
    case DATA_A_TS_IIII:
    case DATA_A_TS_IFFF: result = 60 + 24 * c; break;
    case DATA_A_THUMBNAIL: result = 60 + 48 * c; break;
    case DATA_A_USTR:
        // Only the first c texts are added, so max_count limits them too. Two elements with texts
        // of 3 and 5 characters give 60 + 80 + 8 = 148, or 172 with xdr.
        result = 60 + 40 * c + sum_elements(p.a_ustr, c, [&](const USTR& e) { return text_chars(e.text, ustr_text); });
        break;
    case DATA_A_TS_XYZS:
        result = 60 + 40 * c + sum_elements(p.a_ts_xyzs, c, [&](const TS_XYZS& e) { return text_chars(e.value.location, xyzs_text); });
        break;
    case DATA_A_XYZS:
        result = 60 + 32 * c + sum_elements(p.a_xyzs, c, [&](const XYZS& e) { return text_chars(e.location, xyzs_text); });
        break;
    case DATA_A_TS_STRING:
        result = 60 + 24 * c + sum_elements(p.a_ts_string, c, [&](const TS_STRING& e) { return text_chars(e.value, string_bytes); });
        break;
    case DATA_A_TS_XML:
        result = 60 + 24 * c + sum_elements(p.a_ts_xml, c, [&](const TS_XML& e) { return text_chars(e.value.text, xml_bytes); });
        break;
    case DATA_A_TS_USTR:
        result = 60 + 48 * c + sum_elements(p.a_ts_ustr, c, [&](const TS_USTR& e) { return text_chars(e.value.text, ustr_text); });
        break;
    case DATA_A_TS_SPECTRUM:
        // Each element brings its own comment and floats: one with 3 comment characters and 10
        // floats gives 60 + 64 + 3 + 40 = 167, or 176 with xdr.
        result = 60 + 64 * c + sum_elements(p.a_ts_spectrum, c, [&](const TS_SPECTRUM& e) {
                     return text_chars(e.value.comment, comment_bytes) + 4 * floats_of(e.value.data);
                 });
        break;
    case DATA_A_TS_GSPECTRUM:
        result = 60 + 216 * c + sum_elements(p.a_ts_gspectrum, c, [&](const TS_GSPECTRUM& e) {
                     return text_chars(e.value.comment, comment_bytes) + 4 * floats_of(e.value.data);
                 });
        break;
    case DATA_KEYVAL:
        // An entry's count includes the closing zero when set_val stored it: "a:b" counts 4, so a
        // list with just this entry gives 60 + 16 + 4 = 80, or 92 with xdr.
        result = 60 + 16 * c + sum_elements(p.keyval, c, [&](const KEYVAL& e) { return text_chars(e.text, keyval_text); });
        break;
    default:
        // DATA_NULL and unknown codes have no size at all, not even a fixed part.
        return 0;
    }
    // XDR data comes in units of four bytes, so the sum is rounded up: 214 becomes 216, and 216
    // stays.
    if (xdr != 0)
        result = (result + 3) / 4 * 4;
    return static_cast<long>(result);
}
