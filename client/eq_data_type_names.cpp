// EqData: the names of the data-type ids.

#include "kavro/eq_data.h"

// The result is a string literal, so it stays valid for the whole run, needs no release and is
// never null. That lets error messages insert it directly: throw_index_error(DATA_A_USTR, -1)
// reads "Index out of range (A_USTR): -1".
const char* EqData::type_string(int type)
{
    // Each name is the id's constant without its "DATA_" prefix, and a new id should follow that
    // pattern. The ids must all differ in value, since two equal case labels do not compile. An id
    // without a case of its own still compiles but is reported by the default below.
    switch (type) {
    case DATA_NULL: return "NULL";
    case DATA_INT: return "INT";
    case DATA_FLOAT: return "FLOAT";
    case DATA_STRING: return "STRING";
    case DATA_BOOL: return "BOOL";
    case DATA_DOUBLE: return "DOUBLE";
    case DATA_TEXT: return "TEXT";
    case DATA_TDS: return "TDS";
    case DATA_XY: return "XY";
    case DATA_IIII: return "IIII";
    case DATA_IFFF: return "IFFF";
    case DATA_USTR: return "USTR";
    case DATA_TTII: return "TTII";
    case DATA_SPECTRUM: return "SPECTRUM";
    case DATA_XML: return "XML";
    case DATA_XYZS: return "XYZS";
    case DATA_IMAGE: return "IMAGE";
    case DATA_GSPECTRUM: return "GSPECTRUM";
    case DATA_SHORT: return "SHORT";
    case DATA_LONG: return "LONG";
    case DATA_USHORT: return "USHORT";
    case DATA_UINT: return "UINT";
    case DATA_ULONG: return "ULONG";
    case DATA_STRUCTURE: return "STRUCTURE";
    case DATA_A_FLOAT: return "A_FLOAT";
    case DATA_A_TDS: return "A_TDS";
    case DATA_A_XY: return "A_XY";
    case DATA_A_USTR: return "A_USTR";
    case DATA_A_INT: return "A_INT";
    case DATA_A_BYTE: return "A_BYTE";
    case DATA_A_XYZS: return "A_XYZS";
    case DATA_MDA_FLOAT: return "MDA_FLOAT";
    case DATA_A_DOUBLE: return "A_DOUBLE";
    case DATA_A_BOOL: return "A_BOOL";
    case DATA_A_SHORT: return "A_SHORT";
    case DATA_A_LONG: return "A_LONG";
    case DATA_MDA_DOUBLE: return "MDA_DOUBLE";
    case DATA_A_USHORT: return "A_USHORT";
    case DATA_A_UINT: return "A_UINT";
    case DATA_A_ULONG: return "A_ULONG";
    case DATA_A_THUMBNAIL: return "A_THUMBNAIL";
    case DATA_A_TS_BOOL: return "A_TS_BOOL";
    case DATA_A_TS_INT: return "A_TS_INT";
    case DATA_A_TS_FLOAT: return "A_TS_FLOAT";
    case DATA_A_TS_DOUBLE: return "A_TS_DOUBLE";
    case DATA_A_TS_LONG: return "A_TS_LONG";
    case DATA_A_TS_STRING: return "A_TS_STRING";
    case DATA_A_TS_USTR: return "A_TS_USTR";
    case DATA_A_TS_XML: return "A_TS_XML";
    case DATA_A_TS_XY: return "A_TS_XY";
    case DATA_A_TS_IIII: return "A_TS_IIII";
    case DATA_A_TS_IFFF: return "A_TS_IFFF";
    case DATA_A_TS_SPECTRUM: return "A_TS_SPECTRUM";
    case DATA_A_TS_XYZS: return "A_TS_XYZS";
    case DATA_A_TS_GSPECTRUM: return "A_TS_GSPECTRUM";
    case DATA_KEYVAL: return "KEYVAL";
    case DATA_A_TS_SHORT: return "A_TS_SHORT";
    case DATA_A_TS_USHORT: return "A_TS_USHORT";
    case DATA_A_TS_UINT: return "A_TS_UINT";
    case DATA_A_TS_ULONG: return "A_TS_ULONG";
    // Any int may be passed, even one that is no data type; the caller gets this text instead of
    // an exception or a null pointer.
    default: return "illegal type";
    }
}
