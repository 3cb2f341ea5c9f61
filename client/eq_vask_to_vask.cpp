// An EqData value as a vask data object, for sending.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "eq_vask_convert.h"
#include "eq_vask_formats.h"
#include "kavro/eq_data.h"
#include "kavro/eq_types.h"

namespace {

using namespace vask_formats;

// Widths that complete the fixed records below: 16 bytes of numbers plus 80 of text make the 96
// that send_ustring asks for, 16 plus 16 the 32 of send_uname. A width and its room size must
// change together.
constexpr std::size_t ustr_text_field = 80;
constexpr std::size_t uname_text_field = 16;

template <class T>
void put(unsigned char* at, T value)
{
    // memcpy because a byte position promises no alignment. The size written is that of T, so
    // callers fix it with a cast where it matters, as int32_t(u->ival) does.
    std::memcpy(at, &value, sizeof value);
}

// A text into a zero-filled field, cut at the field's width.
void put_text(unsigned char* field, std::size_t width, const Counted<char>& text)
{
    // A null text leaves the field all zero. strnlen stops at an embedded zero; 16 or more
    // characters fill a 16-byte field completely, with no zero behind them.
    if (text.data != nullptr)
        std::memcpy(field, text.data, strnlen(text.data, std::min<std::size_t>(text.count, width)));
}

// One scalar of the given C type, read through the EqData number conversion.
template <class T>
T scalar(const EqData& in);
// The primary template has no definition, so a T without a specialisation here fails at link time.
template <> int32_t scalar(const EqData& in) { return in.get_int(0); }
template <> int16_t scalar(const EqData& in) { return in.get_short(0); }
template <> int64_t scalar(const EqData& in) { return in.get_long(0); }
template <> float scalar(const EqData& in) { return in.get_float(0); }
template <> double scalar(const EqData& in) { return in.get_double(0); }

template <class T>
T element(const EqData& in, int i);
template <> int32_t element(const EqData& in, int i) { return in.get_int(i); }
template <> int16_t element(const EqData& in, int i) { return in.get_short(i); }
template <> int64_t element(const EqData& in, int i) { return in.get_long(i); }
template <> float element(const EqData& in, int i) { return in.get_float(i); }
template <> double element(const EqData& in, int i) { return in.get_double(i); }

template <class T>
int send_scalar(const EqData& in, DTYPE& dtype, VaskBuffer& buffer, int format)
{
    unsigned char* data = buffer.room(sizeof(T));
    put(data, scalar<T>(in));
    dtype.format = static_cast<int16_t>(format);
    dtype.data = data;
    return 0;
}

// n elements; more than one makes the element count n.
template <class T>
int send_array(const EqData& in, DTYPE& dtype, VaskBuffer& buffer, int format)
{
    const int n = std::max(in.length(), 0);
    // Room for at least one element: an empty array goes out as one zero element, because room
    // clears the bytes and the count of 1 set by kavro2vask is left alone. Three int16_t values
    // take 6 bytes and set the count to 3.
    unsigned char* data = buffer.room(std::max<std::size_t>(std::size_t(n), 1) * sizeof(T));
    for (int i = 0; i < n; ++i)
        put(data + std::size_t(i) * sizeof(T), element<T>(in, i));
    dtype.format = static_cast<int16_t>(format);
    dtype.data = data;
    if (n > 1)
        dtype.elemCount = static_cast<uint32_t>(n);
    return 0;
}

// The text with its terminator, declared as that many characters, and one spare zero byte.
int send_text(const EqData& in, DTYPE& dtype, VaskBuffer& buffer, int format)
{
    const std::string text = in.get_string();
    const std::size_t n = text.size() + 1;
    // For "abc" n is 4 and 5 bytes are reserved; three are copied and the two zeros come from the
    // clearing in room. An empty text still counts as one character.
    unsigned char* data = buffer.room(n + 1);
    std::memcpy(data, text.data(), text.size());
    dtype.format = static_cast<int16_t>(format);
    dtype.data = data;
    dtype.elemCount = static_cast<uint32_t>(n);
    return 0;
}

int send_name64(const EqData& in, DTYPE& dtype, VaskBuffer& buffer)
{
    unsigned char* data = buffer.room(64);
    in.get_string(reinterpret_cast<char*>(data), 64);
    dtype.format = f_name64;
    dtype.data = data;
    return 0;
}

// Four 32-bit words: int32 or float members as they are stored.
int send_words(DTYPE& dtype, VaskBuffer& buffer, int format, const void* words)
{
    unsigned char* data = buffer.room(16);
    std::memcpy(data, words, 16);
    dtype.format = static_cast<int16_t>(format);
    dtype.data = data;
    return 0;
}

int send_ustring(const EqData& in, DTYPE& dtype, VaskBuffer& buffer)
{
    // A null record pointer leaves the cleared 96 bytes as they are, so a zero record is sent
    // rather than an error reported. send_uname does the same with its 32.
    unsigned char* data = buffer.room(96);
    if (const USTR* u = in.get_ustr(0)) {
        put(data, int32_t(u->ival));
        put(data + 4, u->f1);
        put(data + 8, u->f2);
        put(data + 12, static_cast<int32_t>(u->time));
        put_text(data + 16, ustr_text_field, u->text);
    }
    dtype.format = f_ustring;
    dtype.data = data;
    return 0;
}

int send_uname(const EqData& in, DTYPE& dtype, VaskBuffer& buffer)
{
    unsigned char* data = buffer.room(32);
    if (const XYZS* x = in.get_xyzs(0)) {
        put(data, int32_t(x->status));
        put(data + 4, x->x);
        put(data + 8, x->y);
        put(data + 12, x->z);
        put_text(data + 16, uname_text_field, x->location);
    }
    dtype.format = f_uname;
    dtype.data = data;
    return 0;
}

} // namespace

// Returns 0 when dtype is filled, 1 for more than one USTR or XYZS record, -1 for a type with no
// case here; on 1 and -1 the format stays as the caller had it. dtype.data points into buffer,
// which must live, with no further room call, for as long as dtype is used.
int kavro2vask(const EqData& in, DTYPE& dtype, VaskBuffer& buffer)
{
    // Defaults the cases build on: one element, a pointer that is not null even for DATA_NULL, and
    // a cleared tag so that nothing from an earlier use of dtype remains.
    dtype.elemCount = 1;
    dtype.data = buffer.room(0);
    std::memset(dtype.tag, 0, sizeof dtype.tag);

    switch (in.type()) {
    case DATA_NULL:
        dtype.format = f_null;
        dtype.elemCount = 0;
        return 0;
    case DATA_INT:
    case DATA_BOOL: return send_scalar<int32_t>(in, dtype, buffer, in.type() == DATA_INT ? f_int32 : f_boolean);
    case DATA_FLOAT: return send_scalar<float>(in, dtype, buffer, f_float);
    case DATA_DOUBLE: return send_scalar<double>(in, dtype, buffer, f_double);
    case DATA_SHORT: return send_scalar<int16_t>(in, dtype, buffer, f_int16);
    case DATA_LONG: return send_scalar<int64_t>(in, dtype, buffer, f_int64);
    case DATA_STRING: return send_name64(in, dtype, buffer);
    case DATA_TEXT: return send_text(in, dtype, buffer, f_char);
    case DATA_XML: return send_text(in, dtype, buffer, f_xml);
    case DATA_XY: {
        float xy[4] = {};
        in.get_xy(&xy[0], &xy[1]);
        unsigned char* data = buffer.room(8);
        std::memcpy(data, xy, 8);
        dtype.format = f_point;
        dtype.data = data;
        return 0;
    }
    case DATA_IIII: {
        int32_t words[4] = {};
        in.get_iiii(&words[0], &words[1], &words[2], &words[3]);
        return send_words(dtype, buffer, f_address, words);
    }
    case DATA_IFFF: {
        int32_t i = 0;
        float f[3] = {};
        in.get_ifff(&i, &f[0], &f[1], &f[2]);
        // Built as bytes because the members differ in type: the integer at offset 0, the floats
        // from 4 to 15.
        unsigned char words[16];
        put(words, i);
        std::memcpy(words + 4, f, sizeof f);
        return send_words(dtype, buffer, f_filter, words);
    }
    // A time of 0x100000005 is sent as 5: the cast to uint32_t drops the upper half, the one to
    // int32_t keeps the bit pattern.
    case DATA_TTII: {
        long time1 = 0, time2 = 0;
        int i1 = 0, i2 = 0;
        in.get_ttii(&time1, &time2, &i1, &i2);
        // The times travel as their low 32 bits.
        const int32_t words[4] = {static_cast<int32_t>(static_cast<uint32_t>(time1)),
                                  static_cast<int32_t>(static_cast<uint32_t>(time2)), i1, i2};
        return send_words(dtype, buffer, f_window, words);
    }
    case DATA_A_FLOAT: return send_array<float>(in, dtype, buffer, f_float);
    case DATA_A_INT: return send_array<int32_t>(in, dtype, buffer, f_int32);
    case DATA_A_BOOL: return send_array<int32_t>(in, dtype, buffer, f_boolean);
    case DATA_A_SHORT: return send_array<int16_t>(in, dtype, buffer, f_int16);
    case DATA_A_LONG: return send_array<int64_t>(in, dtype, buffer, f_int64);
    case DATA_A_DOUBLE: return send_array<double>(in, dtype, buffer, f_double);
    case DATA_A_USTR:
        // Two or more records are refused before the format is set; a length of 0 still goes on to
        // the sender.
        return in.length() > 1 ? 1 : send_ustring(in, dtype, buffer);
    case DATA_A_XYZS:
        return in.length() > 1 ? 1 : send_uname(in, dtype, buffer);
    default:
        return -1;
    }
}
