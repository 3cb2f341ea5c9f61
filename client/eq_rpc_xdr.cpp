// XDR functions of the typed payload, the data records, the address and the request and
// reply records.

#include "kavro/eq_rpc_xdr.h"

#include <cstddef>

#include "eq_xdr_codec.h"

using eq_xdr::code_counted;
using eq_xdr::code_records;
using eq_xdr::code_text;

namespace {

// Wide selects the records whose times travel as unsigned hypers.
template <bool Wide>
bool_t code_union(XDR* xdrs, DataUnion* d)
{
    using namespace eq_limits;
    // The type travels ahead of the payload because the decoder needs it to choose the union
    // member. When memory is being freed nothing is read, and the type already stored makes the
    // same choice, so it must still fit the payload.
    if (!xdr_int(xdrs, &d->type))
        return FALSE;
    EqPayload& p = d->payload;
    switch (d->type) {
    // Both types share int_value, so a bool takes a full integer on the wire.
    case DATA_INT:
    case DATA_BOOL: return xdr_int(xdrs, &p.int_value);
    case DATA_FLOAT: return xdr_float(xdrs, &p.float_value);
    case DATA_DOUBLE: return xdr_double(xdrs, &p.double_value);
    case DATA_SHORT: return xdr_short(xdrs, &p.short_value);
    case DATA_USHORT: return xdr_u_short(xdrs, &p.ushort_value);
    case DATA_LONG: return xdr_int64_t(xdrs, &p.long_value);
    case DATA_ULONG: return xdr_uint64_t(xdrs, &p.ulong_value);
    case DATA_UINT: return xdr_u_int(xdrs, &p.uint_value);
    // The two text types use the same member and differ only in the length limit.
    case DATA_STRING: return code_text(xdrs, &p.text, string_bytes);
    case DATA_TEXT: return code_text(xdrs, &p.text, text_bytes);
    // Wide changes the coder, not the structure in memory: both forms fill the same member. Cases
    // that do not mention Wide have one wire form for both variants.
    case DATA_TDS: return Wide ? xdr_TDS64(xdrs, &p.tds) : xdr_TDS(xdrs, &p.tds);
    case DATA_XY: return xdr_XY(xdrs, &p.xy);
    case DATA_IIII: return xdr_IIII(xdrs, &p.iiii);
    case DATA_IFFF: return xdr_IFFF(xdrs, &p.ifff);
    case DATA_USTR: return Wide ? xdr_USTR64(xdrs, &p.ustr) : xdr_USTR(xdrs, &p.ustr);
    case DATA_TTII: return Wide ? xdr_TTII64(xdrs, &p.ttii) : xdr_TTII(xdrs, &p.ttii);
    case DATA_SPECTRUM:
        return Wide ? xdr_SPECTRUM64(xdrs, &p.spectrum) : xdr_SPECTRUM(xdrs, &p.spectrum);
    case DATA_XML: return xdr_XML(xdrs, &p.xml);
    case DATA_XYZS: return xdr_XYZS(xdrs, &p.xyzs);
    case DATA_IMAGE: return Wide ? xdr_IMAGE64(xdrs, &p.image) : xdr_IMAGE(xdrs, &p.image);
    case DATA_GSPECTRUM:
        return Wide ? xdr_GSPECTRUM64(xdrs, &p.gspectrum) : xdr_GSPECTRUM(xdrs, &p.gspectrum);
    case DATA_STRUCTURE: return eq_xdr::code_opaque(xdrs, &p.structure, structure_bytes);
    case DATA_A_FLOAT: return code_counted(xdrs, &p.a_float, a_float);
    // Chooses the coder for each element. It has to follow the same rule as the single record
    // above, or a TDS would be coded differently inside an array.
    case DATA_A_TDS: return code_records(xdrs, &p.a_tds, a_tds, Wide ? xdr_TDS64 : xdr_TDS);
    case DATA_A_XY: return code_records(xdrs, &p.a_xy, a_xy, xdr_XY);
    case DATA_A_USTR: return code_records(xdrs, &p.a_ustr, a_ustr, Wide ? xdr_USTR64 : xdr_USTR);
    case DATA_A_INT: return code_counted(xdrs, &p.a_int, a_int);
    // Goes through its own record coder, because this array carries dimensions, offsets and an
    // option besides its bytes.
    case DATA_A_BYTE: return xdr_A_BYTE(xdrs, &p.a_byte);
    case DATA_A_XYZS: return code_records(xdrs, &p.a_xyzs, a_xyzs, xdr_XYZS);
    case DATA_MDA_FLOAT: return xdr_MDA_FLOAT(xdrs, &p.mda_float);
    case DATA_MDA_DOUBLE: return xdr_MDA_DOUBLE(xdrs, &p.mda_double);
    case DATA_A_DOUBLE: return code_counted(xdrs, &p.a_double, a_double);
    case DATA_A_BOOL: return code_counted(xdrs, &p.a_bool, a_bool);
    // The short, long and unsigned arrays have no limit of their own and all use a_int.
    case DATA_A_SHORT: return code_counted(xdrs, &p.a_short, a_int);
    case DATA_A_USHORT: return code_counted(xdrs, &p.a_ushort, a_int);
    case DATA_A_LONG: return code_counted(xdrs, &p.a_long, a_int);
    case DATA_A_ULONG: return code_counted(xdrs, &p.a_ulong, a_int);
    case DATA_A_UINT: return code_counted(xdrs, &p.a_uint, a_int);
    case DATA_A_THUMBNAIL: return code_records(xdrs, &p.a_thumbnail, a_thumbnail, xdr_THUMBNAIL);
    case DATA_A_TS_BOOL: return code_records(xdrs, &p.a_ts_bool, a_ts, xdr_TS_BOOL);
    case DATA_A_TS_INT: return code_records(xdrs, &p.a_ts_int, a_ts, xdr_TS_INT);
    case DATA_A_TS_FLOAT: return code_records(xdrs, &p.a_ts_float, a_ts, xdr_TS_FLOAT);
    case DATA_A_TS_DOUBLE: return code_records(xdrs, &p.a_ts_double, a_ts, xdr_TS_DOUBLE);
    case DATA_A_TS_LONG: return code_records(xdrs, &p.a_ts_long, a_ts, xdr_TS_LONG);
    case DATA_A_TS_STRING: return code_records(xdrs, &p.a_ts_string, a_ts, xdr_TS_STRING);
    // Text, spectrum and similar samples have their own limits here, while most other time-stamped
    // arrays share a_ts.
    case DATA_A_TS_USTR:
        return code_records(xdrs, &p.a_ts_ustr, a_ts_ustr, Wide ? xdr_TS_USTR64 : xdr_TS_USTR);
    case DATA_A_TS_XML: return code_records(xdrs, &p.a_ts_xml, a_ts_xml, xdr_TS_XML);
    case DATA_A_TS_XY: return code_records(xdrs, &p.a_ts_xy, a_ts, xdr_TS_XY);
    case DATA_A_TS_IIII: return code_records(xdrs, &p.a_ts_iiii, a_ts, xdr_TS_IIII);
    case DATA_A_TS_IFFF: return code_records(xdrs, &p.a_ts_ifff, a_ts, xdr_TS_IFFF);
    case DATA_A_TS_SPECTRUM:
        return code_records(xdrs, &p.a_ts_spectrum, a_ts_spectrum,
                            Wide ? xdr_TS_SPECTRUM64 : xdr_TS_SPECTRUM);
    case DATA_A_TS_XYZS: return code_records(xdrs, &p.a_ts_xyzs, a_ts, xdr_TS_XYZS);
    case DATA_A_TS_GSPECTRUM:
        return code_records(xdrs, &p.a_ts_gspectrum, a_ts_gspectrum,
                            Wide ? xdr_TS_GSPECTRUM64 : xdr_TS_GSPECTRUM);
    case DATA_KEYVAL: return code_records(xdrs, &p.keyval, keyval, xdr_KEYVAL);
    case DATA_A_TS_SHORT: return code_records(xdrs, &p.a_ts_short, a_ts, xdr_TS_SHORT);
    case DATA_A_TS_USHORT: return code_records(xdrs, &p.a_ts_ushort, a_ts, xdr_TS_USHORT);
    case DATA_A_TS_UINT: return code_records(xdrs, &p.a_ts_uint, a_ts, xdr_TS_UINT);
    case DATA_A_TS_ULONG: return code_records(xdrs, &p.a_ts_ulong, a_ts, xdr_TS_ULONG);
    // A type without a case succeeds with the type word alone, and coding goes on with whatever
    // field follows the union.
    default: return TRUE;  // no payload
    }
}

// Microseconds, the two event-id words (low first) and the four reserved words.
bool_t code_block_tail(XDR* xdrs, EqDataBlock* b)
{
    // The run below steps through several members from the address of the first, which works only
    // if they lie 4 bytes apart without gaps. Moving a member or inserting one between them stops
    // the build here.
    static_assert(offsetof(EqDataBlock, event_low) == offsetof(EqDataBlock, microseconds) + 4 &&
                  offsetof(EqDataBlock, event_high) == offsetof(EqDataBlock, microseconds) + 8 &&
                  offsetof(EqDataBlock, reserved) == offsetof(EqDataBlock, microseconds) + 12);
    // One word of microseconds, two of event id and four reserved make 7 words, or 28 bytes.
    return eq_xdr::code_word_run(xdrs, &b->microseconds, 7);
}

} // namespace

bool_t xdr_DataUnion(XDR* xdrs, DataUnion* p)
{
    return code_union<false>(xdrs, p);
}

// Selects the wide time coders; the union is otherwise handled exactly as in xdr_DataUnion().
bool_t xdr_DataUnion64(XDR* xdrs, DataUnion64* p)
{
    return code_union<true>(xdrs, p);
}

bool_t xdr_EqDataBlock(XDR* xdrs, EqDataBlock* p)
{
    // The order of the calls is the wire format. The first one that fails ends the chain, leaving
    // the later members uncoded.
    return xdr_time_t(xdrs, &p->time) && xdr_int(xdrs, &p->error) &&
           xdr_DataUnion(xdrs, &p->data) && code_block_tail(xdrs, p);
}

// The same leading fields as xdr_EqDataBlock() but without the 7-word tail, so the two formats
// cannot be read in place of each other.
bool_t xdr_EqDataBlockOld(XDR* xdrs, EqDataBlockOld* p)
{
    return xdr_time_t(xdrs, &p->time) && xdr_int(xdrs, &p->error) && xdr_DataUnion(xdrs, &p->data);
}

bool_t xdr_EqDataBlock64(XDR* xdrs, EqDataBlock64* p)
{
    // The block's own time and the times inside the payload widen together. The tail is the same
    // as in the narrow block.
    return xdr_time64_t(xdrs, &p->time) && xdr_int(xdrs, &p->error) &&
           xdr_DataUnion64(xdrs, &p->data) && code_block_tail(xdrs, p);
}

bool_t xdr_EqNameString(XDR* xdrs, EqNameString* p)
{
    using eq_limits::name_part;
    // On the wire the location comes before the device, unlike the facility, device, location
    // order in which the directory lookup uses an address. Both ends have to keep this order.
    return code_text(xdrs, &p->facility, name_part) && code_text(xdrs, &p->location, name_part) &&
           code_text(xdrs, &p->device, name_part) && code_text(xdrs, &p->property, name_part);
}

bool_t xdr_param_block(XDR* xdrs, param_block* p)
{
    // Each part is sent with a flag telling whether it is present, so a null name or data is
    // allowed. On decoding, a null pointer receives newly allocated memory of the given size, so
    // each sizeof must name the same structure as the coder beside it.
    return xdr_pointer(xdrs, reinterpret_cast<char**>(&p->name), sizeof(EqNameString),
                       reinterpret_cast<xdrproc_t>(xdr_EqNameString)) &&
           xdr_pointer(xdrs, reinterpret_cast<char**>(&p->data), sizeof(EqDataBlock),
                       reinterpret_cast<xdrproc_t>(xdr_EqDataBlock));
}

bool_t xdr_param_block_old(XDR* xdrs, param_block_old* p)
{
    // Only the data part differs from xdr_param_block(): the size and the coder both have to be
    // those of the old block.
    return xdr_pointer(xdrs, reinterpret_cast<char**>(&p->name), sizeof(EqNameString),
                       reinterpret_cast<xdrproc_t>(xdr_EqNameString)) &&
           xdr_pointer(xdrs, reinterpret_cast<char**>(&p->data), sizeof(EqDataBlockOld),
                       reinterpret_cast<xdrproc_t>(xdr_EqDataBlockOld));
}

// A reply is a bare data block, with no presence flag and no address, so it cannot be null as the
// data of a request can.
bool_t xdr_res_block(XDR* xdrs, res_block* p)
{
    return xdr_EqDataBlock(xdrs, p);
}

bool_t xdr_res_block_old(XDR* xdrs, res_block_old* p)
{
    return xdr_EqDataBlockOld(xdrs, p);
}
