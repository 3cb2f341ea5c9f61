/*
 * Tables that turn a vask format code into a byte size, a text width or an EqData array type, plus
 * two lookups that the library answers from a name. The functions keep no state. A code without an
 * entry falls to a default that callers have to test: 0 for a size or a width, -1 for a history
 * type.
 */
#include "eq_vask_formats.h"

#include "kavro/eq_types.h"
#include "vask/syslib_formats.h"

namespace vask_formats {

int element_size(int format)
{
    switch (format) {
    case f_byte: case f_char: case f_xml: return 1;
    case f_int16: return 2;
    case f_int32: case f_float: case f_boolean: return 4;
    case f_double: case f_int64: case f_name8: case f_fltint: case f_intint: case f_point: return 8;
    case f_intfltint: return 12;
    case f_name16: case f_filter: case f_address: return 16;
    case f_name16fltint: case f_window: return 24;
    case f_name32: case f_uname: return 32;
    case f_name48: return 48;
    case f_name64: return 64;
    case f_ustring: return 96;
    case f_keyvalue: return 1008;
    default: return 0;
    }
}

int name_width(int format)
{
    switch (format) {
    case f_name8: return 8;
    case f_name16: return 16;
    case f_name32: return 32;
    case f_name48: return 48;
    case f_name64: return 64;
    default: return 0;
    }
}

int history_element_format(const char* tag)
{
    return GetFormatFromString(tag);
}

// Short integers, bytes and the smaller NAMEn formats have no entry, so f_int16 gives -1;
// listed_type in the name listings turns that into type 0.
int history_element_type(int element_format)
{
    switch (element_format) {
    case f_boolean: return DATA_A_TS_BOOL;
    case f_int32: return DATA_A_TS_INT;
    case f_float: return DATA_A_TS_FLOAT;
    case f_double: return DATA_A_TS_DOUBLE;
    case f_name64: return DATA_A_TS_STRING;
    case f_ustring: return DATA_A_TS_USTR;
    case f_point: return DATA_A_TS_XY;
    case f_address: return DATA_A_TS_IIII;
    case f_filter: return DATA_A_TS_IFFF;
    case f_uname: return DATA_A_TS_XYZS;
    default: return -1;
    }
}

int carried_size(const char* name)
{
    return getCarriedFormatSize(name);
}

} // namespace vask_formats
