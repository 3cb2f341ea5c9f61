/*
 * Maps a type code to what its array-like payload can hold and what it does hold. array_shape
 * gives the limits, stored_count reads the actual count out of the payload union, and
 * has_fixed_elements builds on array_shape to single out the types allocated at full capacity.
 * Nothing here changes a payload or keeps state. The two switches list the same types: a type
 * added to only one of them would lack either a capacity or a count, and a length taken as the
 * smaller of both would stay 0.
 */
#include "eq_data_layout.h"

namespace eq_layout {

ArrayShape array_shape(int type)
{
    using namespace eq_limits;
    switch (type) {
    case DATA_STRING: return {string_bytes, 1};
    case DATA_TEXT: return {text_bytes, 1};
    case DATA_XML: return {xml_bytes, 1};
    // Only the float data is described here; the comment of a spectrum, like that of an image or
    // MDA value, is a text of its own and does not count towards the capacity.
    case DATA_SPECTRUM:
    case DATA_GSPECTRUM: return {spectrum_floats, sizeof(float)};
    case DATA_IMAGE: return {image_bytes, 1};
    case DATA_MDA_FLOAT: return {mda_elements, sizeof(float)};
    case DATA_MDA_DOUBLE: return {mda_elements, sizeof(double)};
    case DATA_A_BYTE: return {a_byte_bytes, 1};
    case DATA_A_FLOAT: return {a_float, sizeof(float)};
    case DATA_A_INT: return {a_int, sizeof(int)};
    // The integer arrays share one element limit whatever their width, so the bytes needed at full
    // capacity differ: where short has 2 bytes and long 8, the long array takes four times as
    // much.
    case DATA_A_UINT: return {a_int, sizeof(unsigned int)};
    case DATA_A_SHORT: return {a_int, sizeof(short)};
    case DATA_A_USHORT: return {a_int, sizeof(unsigned short)};
    case DATA_A_LONG: return {a_int, sizeof(long)};
    case DATA_A_ULONG: return {a_int, sizeof(unsigned long)};
    case DATA_A_DOUBLE: return {a_double, sizeof(double)};
    case DATA_A_BOOL: return {a_bool, sizeof(int)};
    case DATA_A_XY: return {a_xy, sizeof(XY)};
    case DATA_A_TDS: return {a_tds, sizeof(TDS)};
    // The size is that of the record alone; the text slots behind the records are placed by the
    // region offsets in the header.
    case DATA_A_USTR: return {a_ustr, sizeof(USTR)};
    case DATA_A_XYZS: return {a_xyzs, sizeof(XYZS)};
    case DATA_A_THUMBNAIL: return {a_thumbnail, sizeof(THUMBNAIL)};
    case DATA_A_TS_BOOL: return {a_ts, sizeof(TS_BOOL)};
    case DATA_A_TS_INT: return {a_ts, sizeof(TS_INT)};
    case DATA_A_TS_FLOAT: return {a_ts, sizeof(TS_FLOAT)};
    case DATA_A_TS_SHORT: return {a_ts, sizeof(TS_SHORT)};
    case DATA_A_TS_USHORT: return {a_ts, sizeof(TS_USHORT)};
    case DATA_A_TS_UINT: return {a_ts, sizeof(TS_UINT)};
    case DATA_A_TS_DOUBLE: return {a_ts, sizeof(TS_DOUBLE)};
    case DATA_A_TS_LONG: return {a_ts, sizeof(TS_LONG)};
    case DATA_A_TS_ULONG: return {a_ts, sizeof(TS_ULONG)};
    case DATA_A_TS_XY: return {a_ts, sizeof(TS_XY)};
    case DATA_A_TS_IIII: return {a_ts, sizeof(TS_IIII)};
    case DATA_A_TS_IFFF: return {a_ts, sizeof(TS_IFFF)};
    case DATA_A_TS_STRING: return {a_ts, sizeof(TS_STRING)};
    case DATA_A_TS_XYZS: return {a_ts, sizeof(TS_XYZS)};
    case DATA_A_TS_USTR: return {a_ts_ustr, sizeof(TS_USTR)};
    case DATA_KEYVAL: return {keyval, sizeof(KEYVAL)};
    case DATA_A_TS_XML: return {a_ts_xml, sizeof(TS_XML)};
    case DATA_A_TS_SPECTRUM: return {a_ts_spectrum, sizeof(TS_SPECTRUM)};
    case DATA_A_TS_GSPECTRUM: return {a_ts_gspectrum, sizeof(TS_GSPECTRUM)};
    default: return {0, 0};
    }
}

bool has_fixed_elements(int type)
{
    // Relies on the order of the type codes: the time-stamped types and "KEYVAL" must be numbered
    // from DATA_A_TS_BOOL upwards, and the other array-like types below it. The capacity test
    // drops higher codes that array_shape does not know.
    return type >= DATA_A_TS_BOOL && array_shape(type).capacity != 0;
}

namespace {

template <class T>
uint32_t count_of(const Counted<T>& array)
{
    // A pair of count 5 and a null pointer gives 0, so a loop bounded by the result never touches
    // the null pointer.
    return array.data == nullptr ? 0 : array.count;
}

} // namespace

// type must be the one the payload was filled for: the members share the same memory, so another
// type would read a foreign count. The count is not cut to the capacity here; array_length does
// that.
uint32_t stored_count(const EqPayload& p, int type)
{
    switch (type) {
    case DATA_STRING:
    case DATA_TEXT: return count_of(p.text);
    case DATA_XML: return count_of(p.xml.text);
    case DATA_SPECTRUM: return count_of(p.spectrum.data);
    case DATA_GSPECTRUM: return count_of(p.gspectrum.data);
    case DATA_IMAGE: return count_of(p.image.pixels);
    case DATA_MDA_FLOAT: return count_of(p.mda_float.data);
    case DATA_MDA_DOUBLE: return count_of(p.mda_double.data);
    case DATA_A_BYTE: return count_of(p.a_byte.bytes);
    case DATA_A_FLOAT: return count_of(p.a_float);
    case DATA_A_INT: return count_of(p.a_int);
    case DATA_A_UINT: return count_of(p.a_uint);
    case DATA_A_SHORT: return count_of(p.a_short);
    case DATA_A_USHORT: return count_of(p.a_ushort);
    case DATA_A_LONG: return count_of(p.a_long);
    case DATA_A_ULONG: return count_of(p.a_ulong);
    case DATA_A_DOUBLE: return count_of(p.a_double);
    case DATA_A_BOOL: return count_of(p.a_bool);
    case DATA_A_XY: return count_of(p.a_xy);
    case DATA_A_TDS: return count_of(p.a_tds);
    case DATA_A_USTR: return count_of(p.a_ustr);
    case DATA_A_XYZS: return count_of(p.a_xyzs);
    case DATA_A_THUMBNAIL: return count_of(p.a_thumbnail);
    case DATA_A_TS_BOOL: return count_of(p.a_ts_bool);
    case DATA_A_TS_INT: return count_of(p.a_ts_int);
    case DATA_A_TS_FLOAT: return count_of(p.a_ts_float);
    case DATA_A_TS_SHORT: return count_of(p.a_ts_short);
    case DATA_A_TS_USHORT: return count_of(p.a_ts_ushort);
    case DATA_A_TS_UINT: return count_of(p.a_ts_uint);
    case DATA_A_TS_DOUBLE: return count_of(p.a_ts_double);
    case DATA_A_TS_LONG: return count_of(p.a_ts_long);
    case DATA_A_TS_ULONG: return count_of(p.a_ts_ulong);
    case DATA_A_TS_XY: return count_of(p.a_ts_xy);
    case DATA_A_TS_IIII: return count_of(p.a_ts_iiii);
    case DATA_A_TS_IFFF: return count_of(p.a_ts_ifff);
    case DATA_A_TS_STRING: return count_of(p.a_ts_string);
    case DATA_A_TS_XYZS: return count_of(p.a_ts_xyzs);
    case DATA_A_TS_USTR: return count_of(p.a_ts_ustr);
    case DATA_KEYVAL: return count_of(p.keyval);
    case DATA_A_TS_XML: return count_of(p.a_ts_xml);
    case DATA_A_TS_SPECTRUM: return count_of(p.a_ts_spectrum);
    case DATA_A_TS_GSPECTRUM: return count_of(p.a_ts_gspectrum);
    default: return 0;
    }
}

} // namespace eq_layout
