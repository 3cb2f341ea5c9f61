// EqData::set_from_string: scalars, fixed records, texts and plain numeric arrays from a line.

#include "kavro/eq_data.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Stops at a line break, unlike skip_space, so a stored text keeps its leading line breaks.
const char* skip_blanks_and_tabs(const char* text)
{
    while (*text == ' ' || *text == '\t')
        ++text;
    return text;
}

const char* skip_space(const char* text)
{
    // The cast matters because isspace is undefined for negative values, which a plain char above
    // 127 can have. The same holds in skip_token.
    while (*text != '\0' && std::isspace(static_cast<unsigned char>(*text)))
        ++text;
    return text;
}

// Moves to the white space after the token or to the terminator, so a token is passed over whole
// even if the number in it was shorter.
const char* skip_token(const char* text)
{
    while (*text != '\0' && !std::isspace(static_cast<unsigned char>(*text)))
        ++text;
    return text;
}

// One number of a plain array's type, in the form the indexed setter takes: false when the
// text at the position is not such a number.
template <class Store>
bool read_element(int type, const char* at, Store&& store)
{
    // In each case the comma expression runs store only after sscanf has converted a value, and
    // then yields true; on failure v is never read.
    switch (type) {
    case DATA_A_FLOAT: {
        float v;
        return std::sscanf(at, "%g", &v) == 1 && (store(v), true);
    }
    case DATA_A_DOUBLE: {
        double v;
        return std::sscanf(at, "%lg", &v) == 1 && (store(v), true);
    }
    case DATA_A_LONG: {
        long v;
        // "%li" and "%i" detect the base: "0x10" is 16 and "010" is 8. The unsigned types use "%u"
        // and "%lu", which are decimal, so "0x10" gives 0 there.
        return std::sscanf(at, "%li", &v) == 1 && (store(v), true);
    }
    case DATA_A_UINT: {
        unsigned v;
        return std::sscanf(at, "%u", &v) == 1 && (store(v), true);
    }
    case DATA_A_ULONG: {
        unsigned long v;
        return std::sscanf(at, "%lu", &v) == 1 && (store(v), true);
    }
    case DATA_A_INT: {
        int v;
        return std::sscanf(at, "%i", &v) == 1 && (store(v), true);
    }
    case DATA_A_BOOL: {
        int v;
        return std::sscanf(at, "%i", &v) == 1 && (store(v != 0), true);
    }
    case DATA_A_SHORT: {
        int v;
        // Going through uint16_t keeps the low 16 bits: 65535 is stored as -1 and 40000 as -25536.
        return std::sscanf(at, "%i", &v) == 1 && (store(static_cast<short>(static_cast<uint16_t>(v))), true);
    }
    case DATA_A_USHORT: {
        unsigned v;
        // Also keeps the low 16 bits, so 70000 is stored as 4464.
        return std::sscanf(at, "%u", &v) == 1 && (store(static_cast<unsigned short>(v)), true);
    }
    default: return false;
    }
}

} // namespace

// Numbers separated by white space, stored from index 0 on; a token that is not a number
// of the type ends the list.
int EqData::set_numbers_from_text(const char* text)
{
    // Selects the conversion for every token; the generic lambda below then passes a value of
    // exactly that element type on to set.
    const int array_type = type();
    int index = 0;
    const char* at = skip_space(text);
    while (*at != '\0') {
        const bool stored =
            read_element(array_type, at, [this, &index](auto value) { set(value, index); });
        // Elements stored before the bad token remain: "1 2 x 4" stores 1 and 2 at indexes 0 and
        // 1, never looks at 4, and still returns 1.
        if (!stored)
            break;
        ++index;
        // The rest of the token is dropped, so in an int array "1.5 2" stores 1 and then 2, not 1
        // and a leftover ".5".
        at = skip_space(skip_token(at));
    }
    // Success means at least one number was stored; empty or blank text gives 0.
    return index > 0 ? 1 : 0;
}

// Returns 1 when the text was taken for the current type and 0 otherwise. The type is not changed
// by the scalar and fixed-record cases; they scan straight into the payload, so a scalar whose
// scan fails keeps its old value.
int EqData::set_from_string(const char* text)
{
    if (text == nullptr)
        return 0;
    EqPayload& p = payload();
    switch (type()) {
    // There is nothing to store, so any non-null text is accepted.
    case DATA_NULL: return 1;
    case DATA_INT: return std::sscanf(text, "%i", &p.int_value) == 1 ? 1 : 0;
    case DATA_FLOAT: return std::sscanf(text, "%g", &p.float_value) == 1 ? 1 : 0;
    case DATA_DOUBLE: return std::sscanf(text, "%lg", &p.double_value) == 1 ? 1 : 0;
    case DATA_LONG: return std::sscanf(text, "%li", &p.long_value) == 1 ? 1 : 0;
    case DATA_UINT: return std::sscanf(text, "%u", &p.uint_value) == 1 ? 1 : 0;
    case DATA_ULONG: return std::sscanf(text, "%lu", &p.ulong_value) == 1 ? 1 : 0;
    // Scanned into a local first so that the stored word is exactly 0 or 1: "5" stores 1.
    case DATA_BOOL: {
        int v;
        if (std::sscanf(text, "%i", &v) != 1)
            return 0;
        p.int_value = v != 0 ? 1 : 0;
        return 1;
    }
    case DATA_SHORT: {
        int v;
        if (std::sscanf(text, "%i", &v) != 1)
            return 0;
        // Wraps in the same way as for a short array, so a scalar and an element read from the
        // same text agree.
        p.short_value = static_cast<short>(static_cast<uint16_t>(v));
        return 1;
    }
    case DATA_USHORT: {
        unsigned v;
        if (std::sscanf(text, "%u", &v) != 1)
            return 0;
        p.ushort_value = static_cast<unsigned short>(v);
        return 1;
    }
    // Both numbers are needed for success, but the scan writes as it goes: "1.5 abc" sets x to
    // 1.5, leaves y as it was and returns 0.
    case DATA_XY: return std::sscanf(text, "%g%g", &p.xy.x, &p.xy.y) == 2 ? 1 : 0;
    case DATA_IIII:
        return std::sscanf(text, "%i%i%i%i", &p.iiii.i1, &p.iiii.i2, &p.iiii.i3, &p.iiii.i4) == 4 ? 1 : 0;
    case DATA_IFFF:
        return std::sscanf(text, "%i%g%g%g", &p.ifff.i1, &p.ifff.f1, &p.ifff.f2, &p.ifff.f3) == 4 ? 1 : 0;
    case DATA_TTII: {
        // Values a failed scan had read stay stored.
        long time1 = long(p.ttii.time1);
        // The locals start from the stored times, so that writing them back after a failed scan
        // does not change a time that was not read.
        long time2 = long(p.ttii.time2);
        const int read = std::sscanf(text, "%ld%ld%i%i", &time1, &time2, &p.ttii.i1, &p.ttii.i2);
        p.ttii.time1 = time1;
        p.ttii.time2 = time2;
        // For "100 200 x" both times are updated, the integers keep their values and the result is
        // 0.
        return read == 4 ? 1 : 0;
    }
    case DATA_STRING:
    case DATA_TEXT: {
        const char* start = skip_blanks_and_tabs(text);
        // One byte less than the buffer size of the type, which leaves room for a terminator;
        // longer text is cut, not refused.
        const std::size_t limit = type() == DATA_STRING ? eq_limits::string_bytes - 1 : eq_limits::text_bytes - 1;
        // A copy, as the text may lie in the space that storing reuses.
        const std::string kept(start, strnlen(start, limit));
        store_text(kept);
        return 1;
    }
    case DATA_A_FLOAT:
    case DATA_A_INT:
    case DATA_A_DOUBLE:
    case DATA_A_BOOL:
    case DATA_A_SHORT:
    case DATA_A_LONG:
    case DATA_A_USHORT:
    case DATA_A_UINT:
    case DATA_A_ULONG: return set_numbers_from_text(text);
    // The two record array types read the whole line as a single element, stored at index 0.
    case DATA_A_USTR: return set_ustr_from_text(text);
    case DATA_A_XYZS: return set_xyzs_from_text(text);
    default:
        length(0);
        return 0;
    }
}
