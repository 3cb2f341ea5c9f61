/*
 * Lets two payload records of the same type be compared by value with ==, down to the arrays they
 * point to. The time-stamped records pair a TSH with one of the plain values, so their equality
 * covers both stamp and value. No operator takes EqPayload or DataUnion: a caller picks the union
 * member by its type id first.
 */
#ifndef KAVRO_EQ_RECORD_EQUALITY_H
#define KAVRO_EQ_RECORD_EQUALITY_H

// Member-by-member comparison of the payload records. Floats compare with the floating-point
// ==; texts compare with kavro::are_c_strings_equal over their stored counts; an array with
// a null pointer equals only another null array.

#include "kavro/eq_types.h"

// The members fill 13 bytes of a structure padded to 16, so a memcmp could tell equal records
// apart by their padding.
bool operator==(const TDS& a, const TDS& b);
// A NaN coordinate makes a record unequal even to itself, while 0.0 and -0.0 compare equal.
bool operator==(const XY& a, const XY& b);
bool operator==(const IIII& a, const IIII& b);
bool operator==(const IFFF& a, const IFFF& b);
bool operator==(const TTII& a, const TTII& b);
bool operator==(const XML& a, const XML& b);
// Also serves USTR64, which is an alias of the same structure.
bool operator==(const USTR& a, const USTR& b);
bool operator==(const XYZS& a, const XYZS& b);
bool operator==(const SPECTRUM& a, const SPECTRUM& b);
bool operator==(const GSPECTRUM& a, const GSPECTRUM& b);
// With count 0 on both sides, a null data pointer and a non-null one still compare unequal.
bool operator==(const MDA_FLOAT& a, const MDA_FLOAT& b);
bool operator==(const MDA_DOUBLE& a, const MDA_DOUBLE& b);
bool operator==(const A_BYTE& a, const A_BYTE& b);
bool operator==(const IMH& a, const IMH& b);
bool operator==(const IMAGE& a, const IMAGE& b);
bool operator==(const THUMBNAIL& a, const THUMBNAIL& b);
bool operator==(const KEYVAL& a, const KEYVAL& b);
// Equal seconds with milliseconds 5 and 6 are different stamps.
bool operator==(const TSH& a, const TSH& b);
bool operator==(const TS_BOOL& a, const TS_BOOL& b);
bool operator==(const TS_SHORT& a, const TS_SHORT& b);
bool operator==(const TS_USHORT& a, const TS_USHORT& b);
bool operator==(const TS_INT& a, const TS_INT& b);
bool operator==(const TS_UINT& a, const TS_UINT& b);
bool operator==(const TS_LONG& a, const TS_LONG& b);
bool operator==(const TS_ULONG& a, const TS_ULONG& b);
bool operator==(const TS_FLOAT& a, const TS_FLOAT& b);
bool operator==(const TS_DOUBLE& a, const TS_DOUBLE& b);
bool operator==(const TS_STRING& a, const TS_STRING& b);
bool operator==(const TS_USTR& a, const TS_USTR& b);
bool operator==(const TS_XML& a, const TS_XML& b);
bool operator==(const TS_XY& a, const TS_XY& b);
bool operator==(const TS_IIII& a, const TS_IIII& b);
bool operator==(const TS_IFFF& a, const TS_IFFF& b);
bool operator==(const TS_SPECTRUM& a, const TS_SPECTRUM& b);
bool operator==(const TS_XYZS& a, const TS_XYZS& b);
bool operator==(const TS_GSPECTRUM& a, const TS_GSPECTRUM& b);

#endif
