// XDR functions of the payload records and the time-stamped elements.

#include "kavro/eq_rpc_xdr.h"

#include <cstddef>

#include "eq_xdr_codec.h"

using eq_xdr::code_counted;
using eq_xdr::code_text;
using eq_xdr::code_word_run;

namespace {

using TimeCoder = bool_t (*)(XDR*, int64_t*);

// The time coder is a template argument, so one body serves both wire forms. The record takes 12
// bytes with xdr_time_t and 16 with xdr_time64_t, because xdr_u_char fills a whole 4-byte XDR
// unit.
template <TimeCoder code_time>
bool_t code_tds(XDR* xdrs, TDS* p)
{
    // The order of the calls is the wire order. The chain stops at the first failure, so a failed
    // decode leaves earlier fields overwritten and later ones as they were.
    return code_time(xdrs, &p->time) && xdr_float(xdrs, &p->value) && xdr_u_char(xdrs, &p->status);
}

// Both times go through the same coder, so the 64-bit form grows by 8 bytes, from 16 to 24.
template <TimeCoder code_time>
bool_t code_ttii(XDR* xdrs, TTII* p)
{
    return code_time(xdrs, &p->time1) && code_time(xdrs, &p->time2) && xdr_int(xdrs, &p->i1) &&
           xdr_int(xdrs, &p->i2);
}

template <TimeCoder code_time>
bool_t code_ustr(XDR* xdrs, USTR* p)
{
    // On XDR_FREE the scalar coders do nothing and return TRUE, so the chain still reaches
    // code_text.
    return xdr_int(xdrs, &p->ival) && xdr_float(xdrs, &p->f1) && xdr_float(xdrs, &p->f2) &&
           code_time(xdrs, &p->time) && code_text(xdrs, &p->text, eq_limits::ustr_text);
}

template <TimeCoder code_time>
bool_t code_spectrum(XDR* xdrs, SPECTRUM* p)
{
    return code_text(xdrs, &p->comment, eq_limits::comment_bytes) && code_time(xdrs, &p->time) &&
           xdr_float(xdrs, &p->start) && xdr_float(xdrs, &p->increment) &&
           xdr_u_int(xdrs, &p->status) &&
           code_counted(xdrs, &p->data, eq_limits::spectrum_floats);
}

template <TimeCoder code_time>
bool_t code_gspectrum(XDR* xdrs, GSPECTRUM* p)
{
    // The runs below take their word counts as plain numbers. The assert ties them to the arrays,
    // 24 * 4 = 96 bytes and 8 * 4 = 32, so a resized array stops the build instead of being coded
    // in part.
    static_assert(sizeof p->statistics == 24 * 4 && sizeof p->timing == 8 * 4);
    return code_text(xdrs, &p->comment, eq_limits::comment_bytes) && xdr_u_int(xdrs, &p->id) &&
           code_time(xdrs, &p->time) && xdr_float(xdrs, &p->start) &&
           xdr_float(xdrs, &p->increment) && xdr_u_int(xdrs, &p->status) &&
           xdr_int(xdrs, &p->groups) && xdr_int(xdrs, &p->group_size) &&
           xdr_float(xdrs, &p->group_increment) && xdr_u_int(xdrs, &p->stat_mask) &&
           code_word_run(xdrs, p->statistics, 24) && code_word_run(xdrs, p->timing, 8) &&
           code_counted(xdrs, &p->data, eq_limits::spectrum_floats);
}

template <TimeCoder code_time>
bool_t code_image(XDR* xdrs, IMAGE* p)
{
    // The header must be coded before the pixels: xdr_image_array reads header.bpp, which a decode
    // knows only once xdr_IMH has filled it. The microseconds use the time coder too, so they take
    // 4 or 8 bytes like the seconds.
    return xdr_IMH(xdrs, &p->header) && code_time(xdrs, &p->seconds) &&
           code_time(xdrs, &p->microseconds) && xdr_int(xdrs, &p->status) &&
           code_text(xdrs, &p->comment, eq_limits::comment_bytes) && xdr_image_array(xdrs, p);
}

template <class Mda>
bool_t code_mda(XDR* xdrs, Mda* p)
{
    // One run of 7 words starts at ndim and goes on through six words from dims, which needs dims
    // to follow ndim without a gap.
    static_assert(offsetof(Mda, dims) == offsetof(Mda, ndim) + 4);
    return code_text(xdrs, &p->comment, eq_limits::comment_bytes) && code_word_run(xdrs, &p->ndim, 7) &&
           code_counted(xdrs, &p->data, eq_limits::mda_elements);
}

} // namespace

// The 64-bit time travels as its low 32 bits: 4294967301 (2^32 + 5) goes out as 5.
bool_t xdr_time_t(XDR* xdrs, int64_t* time)
{
    switch (xdrs->x_op) {
    case XDR_ENCODE: {
        u_int low = static_cast<u_int>(*time);
        return xdr_u_int(xdrs, &low);
    }
    // The word is widened without a sign, so 0xFFFFFFFF becomes 4294967295 and not -1. Times from
    // 2^31 to 2^32 - 1 therefore survive the round trip.
    case XDR_DECODE: {
        // Reading into a local leaves *time untouched when the stream fails.
        u_int received = 0;
        if (!xdr_u_int(xdrs, &received))
            return FALSE;
        *time = received;
        return TRUE;
    }
    // XDR_FREE has nothing to release here, yet it must answer TRUE: FALSE would end the callers'
    // && chains before their texts and arrays.
    default:
        return TRUE;
    }
}

// Carries all 64 bits. The casts to and from unsigned keep the bit pattern, so a negative time
// such as -1 comes back as -1.
bool_t xdr_time64_t(XDR* xdrs, int64_t* time)
{
    switch (xdrs->x_op) {
    case XDR_ENCODE: {
        uint64_t all = static_cast<uint64_t>(*time);
        return xdr_uint64_t(xdrs, &all);
    }
    case XDR_DECODE: {
        uint64_t received = 0;
        if (!xdr_uint64_t(xdrs, &received))
            return FALSE;
        *time = static_cast<int64_t>(received);
        return TRUE;
    }
    default:
        return TRUE;
    }
}

bool_t xdr_TDS(XDR* xdrs, TDS* p) { return code_tds<xdr_time_t>(xdrs, p); }
// A TDS64 is passed on as a TDS, as with the other 64 pairs: the body and the fields are shared,
// and just the width of the time on the wire differs.
bool_t xdr_TDS64(XDR* xdrs, TDS64* p) { return code_tds<xdr_time64_t>(xdrs, p); }
bool_t xdr_TTII(XDR* xdrs, TTII* p) { return code_ttii<xdr_time_t>(xdrs, p); }
bool_t xdr_TTII64(XDR* xdrs, TTII64* p) { return code_ttii<xdr_time64_t>(xdrs, p); }
bool_t xdr_USTR(XDR* xdrs, USTR* p) { return code_ustr<xdr_time_t>(xdrs, p); }
bool_t xdr_USTR64(XDR* xdrs, USTR64* p) { return code_ustr<xdr_time64_t>(xdrs, p); }
bool_t xdr_SPECTRUM(XDR* xdrs, SPECTRUM* p) { return code_spectrum<xdr_time_t>(xdrs, p); }
bool_t xdr_SPECTRUM64(XDR* xdrs, SPECTRUM64* p) { return code_spectrum<xdr_time64_t>(xdrs, p); }
bool_t xdr_GSPECTRUM(XDR* xdrs, GSPECTRUM* p) { return code_gspectrum<xdr_time_t>(xdrs, p); }
bool_t xdr_GSPECTRUM64(XDR* xdrs, GSPECTRUM64* p) { return code_gspectrum<xdr_time64_t>(xdrs, p); }
bool_t xdr_IMAGE(XDR* xdrs, IMAGE* p) { return code_image<xdr_time_t>(xdrs, p); }
bool_t xdr_IMAGE64(XDR* xdrs, IMAGE64* p) { return code_image<xdr_time64_t>(xdrs, p); }

bool_t xdr_XY(XDR* xdrs, XY* p)
{
    return xdr_float(xdrs, &p->x) && xdr_float(xdrs, &p->y);
}

bool_t xdr_IIII(XDR* xdrs, IIII* p)
{
    return xdr_int(xdrs, &p->i1) && xdr_int(xdrs, &p->i2) && xdr_int(xdrs, &p->i3) &&
           xdr_int(xdrs, &p->i4);
}

bool_t xdr_IFFF(XDR* xdrs, IFFF* p)
{
    return xdr_int(xdrs, &p->i1) && xdr_float(xdrs, &p->f1) && xdr_float(xdrs, &p->f2) &&
           xdr_float(xdrs, &p->f3);
}

bool_t xdr_XYZS(XDR* xdrs, XYZS* p)
{
    return xdr_int(xdrs, &p->status) && xdr_float(xdrs, &p->x) && xdr_float(xdrs, &p->y) &&
           xdr_float(xdrs, &p->z) && code_text(xdrs, &p->location, eq_limits::xyzs_text);
}

bool_t xdr_XML(XDR* xdrs, XML* p)
{
    return code_text(xdrs, &p->text, eq_limits::xml_bytes);
}

bool_t xdr_IMH(XDR* xdrs, IMH* p)
{
    // All 25 members are 4-byte words in a row.
    static_assert(sizeof(IMH) == 25 * 4);
    // The run treats the struct as an array of words, so a new member must be a 4-byte word and
    // raise both counts. The assert sees the total size alone: two 16-bit members in place of one
    // word would pass it.
    return code_word_run(xdrs, p, 25);
}

// Needs header.bpp to be set already, on decode as well as on encode; code_image sees to that by
// its order.
bool_t xdr_image_array(XDR* xdrs, IMAGE* p)
{
    return eq_xdr::code_pixels(xdrs, &p->pixels, eq_limits::image_bytes, p->header.bpp);
}

bool_t xdr_A_BYTE(XDR* xdrs, A_BYTE* p)
{
    // With option at byte 16, the run of 5 words from x_dim ends exactly with option, 20 bytes in
    // all.
    static_assert(offsetof(A_BYTE, option) == 4 * 4);
    return code_word_run(xdrs, &p->x_dim, 5) && code_counted(xdrs, &p->bytes, eq_limits::a_byte_bytes);
}

bool_t xdr_MDA_FLOAT(XDR* xdrs, MDA_FLOAT* p) { return code_mda(xdrs, p); }
bool_t xdr_MDA_DOUBLE(XDR* xdrs, MDA_DOUBLE* p) { return code_mda(xdrs, p); }

// Coded member by member because 8-byte doubles and 4-byte words mix; the wire form is 16 + 16 +
// 16 = 48 bytes.
bool_t xdr_THUMBNAIL(XDR* xdrs, THUMBNAIL* p)
{
    return xdr_double(xdrs, &p->average) && xdr_double(xdrs, &p->deviation) &&
           xdr_u_int(xdrs, &p->count) && xdr_u_int(xdrs, &p->time_sec_0) &&
           xdr_u_int(xdrs, &p->time_sec_min) && xdr_u_int(xdrs, &p->time_sec_max) &&
           xdr_double(xdrs, &p->data_min) && xdr_double(xdrs, &p->data_max);
}

bool_t xdr_KEYVAL(XDR* xdrs, KEYVAL* p)
{
    return code_text(xdrs, &p->text, eq_limits::keyval_text);
}

// Each u_short takes a full 4-byte unit on the wire, so the stamp is 12 bytes there and cannot be
// coded as a run of memory words.
bool_t xdr_TSH(XDR* xdrs, TSH* p)
{
    return xdr_u_int(xdrs, &p->seconds) && xdr_u_short(xdrs, &p->milliseconds) &&
           xdr_u_short(xdrs, &p->status);
}

// Like the other stamped elements, the stamp comes first and the value is coded only if the stamp
// succeeded. A TS_BOOL takes 12 + 4 = 16 bytes.
bool_t xdr_TS_BOOL(XDR* xdrs, TS_BOOL* p) { return xdr_TSH(xdrs, &p->tsh) && xdr_bool(xdrs, &p->value); }
bool_t xdr_TS_SHORT(XDR* xdrs, TS_SHORT* p) { return xdr_TSH(xdrs, &p->tsh) && xdr_short(xdrs, &p->value); }
bool_t xdr_TS_USHORT(XDR* xdrs, TS_USHORT* p) { return xdr_TSH(xdrs, &p->tsh) && xdr_u_short(xdrs, &p->value); }
bool_t xdr_TS_INT(XDR* xdrs, TS_INT* p) { return xdr_TSH(xdrs, &p->tsh) && xdr_int(xdrs, &p->value); }
bool_t xdr_TS_UINT(XDR* xdrs, TS_UINT* p) { return xdr_TSH(xdrs, &p->tsh) && xdr_u_int(xdrs, &p->value); }
bool_t xdr_TS_LONG(XDR* xdrs, TS_LONG* p) { return xdr_TSH(xdrs, &p->tsh) && xdr_int64_t(xdrs, &p->value); }
bool_t xdr_TS_ULONG(XDR* xdrs, TS_ULONG* p) { return xdr_TSH(xdrs, &p->tsh) && xdr_uint64_t(xdrs, &p->value); }
bool_t xdr_TS_FLOAT(XDR* xdrs, TS_FLOAT* p) { return xdr_TSH(xdrs, &p->tsh) && xdr_float(xdrs, &p->value); }
bool_t xdr_TS_DOUBLE(XDR* xdrs, TS_DOUBLE* p) { return xdr_TSH(xdrs, &p->tsh) && xdr_double(xdrs, &p->value); }
bool_t xdr_TS_XML(XDR* xdrs, TS_XML* p) { return xdr_TSH(xdrs, &p->tsh) && xdr_XML(xdrs, &p->value); }
bool_t xdr_TS_XY(XDR* xdrs, TS_XY* p) { return xdr_TSH(xdrs, &p->tsh) && xdr_XY(xdrs, &p->value); }
bool_t xdr_TS_IIII(XDR* xdrs, TS_IIII* p) { return xdr_TSH(xdrs, &p->tsh) && xdr_IIII(xdrs, &p->value); }
bool_t xdr_TS_IFFF(XDR* xdrs, TS_IFFF* p) { return xdr_TSH(xdrs, &p->tsh) && xdr_IFFF(xdrs, &p->value); }
bool_t xdr_TS_XYZS(XDR* xdrs, TS_XYZS* p) { return xdr_TSH(xdrs, &p->tsh) && xdr_XYZS(xdrs, &p->value); }

// The value is a bare text with no record coder of its own, so its limit is given here.
bool_t xdr_TS_STRING(XDR* xdrs, TS_STRING* p)
{
    return xdr_TSH(xdrs, &p->tsh) && code_text(xdrs, &p->value, eq_limits::string_bytes);
}

bool_t xdr_TS_USTR(XDR* xdrs, TS_USTR* p) { return xdr_TSH(xdrs, &p->tsh) && xdr_USTR(xdrs, &p->value); }
// The 64-bit form widens just the time inside the value; the stamp in front keeps its 32-bit
// seconds.
bool_t xdr_TS_USTR64(XDR* xdrs, TS_USTR64* p) { return xdr_TSH(xdrs, &p->tsh) && xdr_USTR64(xdrs, &p->value); }
bool_t xdr_TS_SPECTRUM(XDR* xdrs, TS_SPECTRUM* p) { return xdr_TSH(xdrs, &p->tsh) && xdr_SPECTRUM(xdrs, &p->value); }
bool_t xdr_TS_SPECTRUM64(XDR* xdrs, TS_SPECTRUM64* p) { return xdr_TSH(xdrs, &p->tsh) && xdr_SPECTRUM64(xdrs, &p->value); }
bool_t xdr_TS_GSPECTRUM(XDR* xdrs, TS_GSPECTRUM* p) { return xdr_TSH(xdrs, &p->tsh) && xdr_GSPECTRUM(xdrs, &p->value); }
bool_t xdr_TS_GSPECTRUM64(XDR* xdrs, TS_GSPECTRUM64* p) { return xdr_TSH(xdrs, &p->tsh) && xdr_GSPECTRUM64(xdrs, &p->value); }
