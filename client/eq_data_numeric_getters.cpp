// EqData: converting element getters, element pointers and element reads by position.

#include "kavro/eq_data.h"

#include <cstdint>
#include <type_traits>

#include "eq_conversions.h"

namespace {

// One element as stored, before conversion to the getter's type.
struct Element {
    // The kind tells which one of s, u and f holds the value. Integers keep their own 64-bit
    // fields because a double cannot hold them all: 9007199254740993 would come back as
    // 9007199254740992.
    enum class Kind { absent, signed_integer, unsigned_integer, floating };
    Kind kind = Kind::absent;
    int64_t s = 0;
    uint64_t u = 0;
    double f = 0;
    // get_int rounds this floating value instead of truncating it; for "A_DOUBLE" it is
    // taken as float first.
    bool int_rounds = false;
    // Read only when int_rounds is set too. Going through float can change the result:
    // 2.4999999999 becomes 2.5f before it is rounded.
    bool round_as_float = false;
};

Element signed_element(int64_t v)
{
    Element e;
    e.kind = Element::Kind::signed_integer;
    e.s = v;
    return e;
}

Element unsigned_element(uint64_t v)
{
    Element e;
    e.kind = Element::Kind::unsigned_integer;
    e.u = v;
    return e;
}

// Leaving int_rounds false gives get_int the plain conversion, as for spectra and scalar floats;
// element_of passes true for the types that round.
Element floating_element(double v, bool int_rounds = false)
{
    Element e;
    e.kind = Element::Kind::floating;
    e.f = v;
    e.int_rounds = int_rounds;
    return e;
}

Element boolean_element(bool v)
{
    return signed_element(v ? 1 : 0);
}

// Turns the stored element into the getter's type straight from its own kind, without a detour
// through double for integers. An absent element becomes 0, so the getters need no error path.
template <class T>
T convert_element(const Element& e)
{
    switch (e.kind) {
    case Element::Kind::signed_integer: return eq_convert::convert<T>(e.s);
    case Element::Kind::unsigned_integer: return eq_convert::convert<T>(e.u);
    case Element::Kind::floating:
        // Rounding applies to T = int alone. For an "A_FLOAT" element of 2.7, get_int gives 3,
        // while get_long takes the ordinary conversion below.
        if constexpr (std::is_same_v<T, int>) {
            if (e.int_rounds)
                return eq_convert::round_to_int(e.round_as_float ? double(eq_convert::to_float(e.f)) : e.f);
        }
        return eq_convert::convert<T>(e.f);
    default: return T(0);
    }
}

// Component c of the first element of "A_USTR": its int, its floats, its time.
Element ustr_component(const USTR& u, int c)
{
    // A negative index means component 0, while one above 3 is absent and reads as 0. This differs
    // from plain arrays, where a high index is clamped to the last element.
    switch (c <= 0 ? 0 : c) {
    case 0: return signed_element(u.ival);
    case 1: return floating_element(u.f1);
    case 2: return floating_element(u.f2);
    case 3: return signed_element(u.time);
    default: return Element{};
    }
}

// Follows the index rule of ustr_component, with the status as component 0 and the coordinates as
// 1 to 3.
Element xyzs_component(const XYZS& x, int c)
{
    switch (c <= 0 ? 0 : c) {
    case 0: return signed_element(x.status);
    case 1: return floating_element(x.x);
    case 2: return floating_element(x.y);
    case 3: return floating_element(x.z);
    default: return Element{};
    }
}

// Element i (within length()) of the payload p of the given type.
Element element_of(const EqPayload& p, int type, int i)
{
    // There is no bounds check here: converted_element must have clamped i first, and must have
    // handled "A_USTR", "A_XYZS" and "A_TDS" itself. Scalars ignore i. A type without a case gives
    // an absent element, hence 0.
    switch (type) {
    case DATA_INT:
    case DATA_BOOL: return signed_element(p.int_value);
    case DATA_UINT: return unsigned_element(p.uint_value);
    case DATA_SHORT: return signed_element(p.short_value);
    case DATA_USHORT: return unsigned_element(p.ushort_value);
    case DATA_LONG: return signed_element(p.long_value);
    case DATA_ULONG: return unsigned_element(p.ulong_value);
    case DATA_FLOAT: return floating_element(p.float_value);
    case DATA_DOUBLE: return floating_element(p.double_value);
    case DATA_IIII: {
        // Copying the four fields into a local array lets i select one without assuming anything
        // about their layout in the struct.
        const int values[4] = {p.iiii.i1, p.iiii.i2, p.iiii.i3, p.iiii.i4};
        return signed_element(values[i]);
    }
    case DATA_IFFF: {
        // Index 0 is the integer, so the floats are shifted by one: i = 2 reads values[1], which
        // is f2. The floats are marked for rounding in get_int.
        if (i == 0)
            return signed_element(p.ifff.i1);
        const float values[3] = {p.ifff.f1, p.ifff.f2, p.ifff.f3};
        return floating_element(values[i - 1], true);
    }
    case DATA_TTII: {
        // Times and ints are widened to one 64-bit type so that a single array can hold all four.
        const int64_t values[4] = {p.ttii.time1, p.ttii.time2, p.ttii.i1, p.ttii.i2};
        return signed_element(values[i]);
    }
    case DATA_SPECTRUM: return floating_element(p.spectrum.data.data[i]);
    case DATA_GSPECTRUM: return floating_element(p.gspectrum.data.data[i]);
    case DATA_IMAGE: return unsigned_element(p.image.pixels.data[i]);
    case DATA_A_FLOAT: return floating_element(p.a_float.data[i], true);
    case DATA_A_DOUBLE: {
        Element e = floating_element(p.a_double.data[i], true);
        e.round_as_float = true;
        return e;
    }
    case DATA_A_INT: return signed_element(p.a_int.data[i]);
    case DATA_A_UINT: return unsigned_element(p.a_uint.data[i]);
    case DATA_A_SHORT: return signed_element(p.a_short.data[i]);
    case DATA_A_USHORT: return unsigned_element(p.a_ushort.data[i]);
    case DATA_A_LONG: return signed_element(p.a_long.data[i]);
    case DATA_A_ULONG: return unsigned_element(p.a_ulong.data[i]);
    // Any nonzero stored value reads as 1, so the getters do not expose the raw int.
    case DATA_A_BOOL: return boolean_element(p.a_bool.data[i] != 0);
    case DATA_A_BYTE: return unsigned_element(p.a_byte.bytes.data[i]);
    case DATA_MDA_FLOAT: return floating_element(p.mda_float.data.data[i]);
    case DATA_MDA_DOUBLE: return floating_element(p.mda_double.data.data[i]);
    case DATA_A_TS_BOOL: return boolean_element(p.a_ts_bool.data[i].value != 0);
    case DATA_A_TS_SHORT: return signed_element(p.a_ts_short.data[i].value);
    case DATA_A_TS_USHORT: return unsigned_element(p.a_ts_ushort.data[i].value);
    case DATA_A_TS_INT: return signed_element(p.a_ts_int.data[i].value);
    case DATA_A_TS_UINT: return unsigned_element(p.a_ts_uint.data[i].value);
    case DATA_A_TS_LONG: return signed_element(p.a_ts_long.data[i].value);
    case DATA_A_TS_ULONG: return unsigned_element(p.a_ts_ulong.data[i].value);
    case DATA_A_TS_FLOAT: return floating_element(p.a_ts_float.data[i].value);
    case DATA_A_TS_DOUBLE: return floating_element(p.a_ts_double.data[i].value);
    default: return Element{};
    }
}

} // namespace

// Common body of the numeric getters. It settles which element i refers to, fetches it as an
// Element and converts that once. Indices out of range are clamped and empty data gives 0, so a
// caller cannot tell either case from a real value; get() with a position reports failure instead.
template <class T>
T EqData::converted_element(int i) const
{
    const EqPayload& p = payload();
    const int type = this->type();
    // The index of these two selects a component of the first element.
    if (type == DATA_A_USTR || type == DATA_A_XYZS) {
        // Whatever the component asked for, record 0 must exist before it is read.
        if (array_length() < 1)
            return T(0);
        const Element e = type == DATA_A_USTR ? ustr_component(p.a_ustr.data[0], i)
                                              : xyzs_component(p.a_xyzs.data[0], i);
        return convert_element<T>(e);
    }
    // "A_TDS": the integer getters read the time, the floating ones the value.
    if (type == DATA_A_TDS) {
        const int n = array_length();
        if (n < 1)
            return T(0);
        // Clamps to the valid range: with n = 3, index 7 reads element 2 and index -2 reads
        // element 0.
        const TDS& t = p.a_tds.data[i >= n ? n - 1 : (i < 0 ? 0 : i)];
        // T decides which field is read, so get_double and get_long return different quantities
        // for the same index, not two forms of one value.
        return std::is_floating_point_v<T> ? convert_element<T>(floating_element(t.value))
                                           : convert_element<T>(signed_element(t.time));
    }
    // For arrays length() is the count their storage holds, 0 without storage.
    const int n = length();
    // This test must precede the clamping, which would otherwise turn n = 0 into index -1 and then
    // 0, an element that does not exist.
    if (n < 1)
        return T(0);
    // With n = 10, index 25 reads element 9.
    if (i >= n)
        i = n - 1;
    if (i < 0)
        i = 0;
    return convert_element<T>(element_of(p, type, i));
}

short EqData::get_short(int i) const { return converted_element<short>(i); }
unsigned short EqData::get_ushort(int i) const { return converted_element<unsigned short>(i); }
// The only getter that honours the rounding flags of Element; the others use the plain conversion
// for floating values.
int EqData::get_int(int i) const { return converted_element<int>(i); }
unsigned int EqData::get_uint(int i) const { return converted_element<unsigned int>(i); }
long EqData::get_long(int i) const { return converted_element<long>(i); }
unsigned long EqData::get_ulong(int i) const { return converted_element<unsigned long>(i); }
float EqData::get_float(int i) const { return converted_element<float>(i); }
double EqData::get_double(int i) const { return converted_element<double>(i); }

// --- Element pointers ---------------------------------------------------------------------

short* EqData::get_short_array() const
{
    // The pointer refers to the stored elements themselves, not to a copy, so writes through it
    // change the array. Only the type of the same width is reinterpreted: an unsigned 65535 is
    // seen as -1. Other types give null, since no conversion takes place here.
    const EqPayload& p = payload();
    switch (type()) {
    case DATA_A_SHORT: return p.a_short.data;
    case DATA_A_USHORT: return reinterpret_cast<short*>(p.a_ushort.data);
    default: return nullptr;
    }
}

unsigned short* EqData::get_ushort_array() const
{
    const EqPayload& p = payload();
    switch (type()) {
    case DATA_A_SHORT: return reinterpret_cast<unsigned short*>(p.a_short.data);
    case DATA_A_USHORT: return p.a_ushort.data;
    default: return nullptr;
    }
}

int* EqData::get_int_array() const
{
    const EqPayload& p = payload();
    switch (type()) {
    case DATA_A_INT: return p.a_int.data;
    // Booleans are stored one per int, so this needs no cast. The raw values are visible here,
    // unlike in get_int, which reduces them to 0 or 1.
    case DATA_A_BOOL: return p.a_bool.data;
    case DATA_A_UINT: return reinterpret_cast<int*>(p.a_uint.data);
    // Not "A_SHORT" or "A_LONG": a caller reads length() ints, which would be the wrong
    // values and, for "A_SHORT", run past the elements.
    default: return nullptr;
    }
}

unsigned int* EqData::get_uint_array() const
{
    // Accepts the same types as get_int_array; a stored -1 is seen as the largest unsigned int.
    const EqPayload& p = payload();
    switch (type()) {
    case DATA_A_INT: return reinterpret_cast<unsigned int*>(p.a_int.data);
    case DATA_A_BOOL: return reinterpret_cast<unsigned int*>(p.a_bool.data);
    case DATA_A_UINT: return p.a_uint.data;
    default: return nullptr;
    }
}

long* EqData::get_long_array() const
{
    // Only 64-bit or other long-sized elements qualify, because a caller steps through the result
    // in units of long.
    const EqPayload& p = payload();
    switch (type()) {
    case DATA_A_LONG: return p.a_long.data;
    case DATA_A_ULONG: return reinterpret_cast<long*>(p.a_ulong.data);
    default: return nullptr;
    }
}

unsigned long* EqData::get_ulong_array() const
{
    const EqPayload& p = payload();
    switch (type()) {
    case DATA_A_LONG: return reinterpret_cast<unsigned long*>(p.a_long.data);
    case DATA_A_ULONG: return p.a_ulong.data;
    default: return nullptr;
    }
}

float* EqData::get_float_array() const
{
    // For a multi-dimensional array this is the flat element storage; the shape has to be obtained
    // from get_dims.
    const EqPayload& p = payload();
    switch (type()) {
    case DATA_SPECTRUM: return p.spectrum.data.data;
    case DATA_GSPECTRUM: return p.gspectrum.data.data;
    case DATA_A_FLOAT: return p.a_float.data;
    case DATA_MDA_FLOAT: return p.mda_float.data.data;
    default: return nullptr;
    }
}

double* EqData::get_double_array() const
{
    const EqPayload& p = payload();
    switch (type()) {
    case DATA_A_DOUBLE: return p.a_double.data;
    case DATA_MDA_DOUBLE: return p.mda_double.data.data;
    default: return nullptr;
    }
}

// --- Element by position --------------------------------------------------------------------

int EqData::get(int* pos, int npos, double* out) const
{
    // Unlike the getters above, this read is strict: a bad position returns 0 and leaves *out
    // alone, with no clamping. Passing a null out merely tests whether the position can be read.
    if (pos == nullptr || npos <= 0)
        return 0;
    EqPayload& p = payload();
    const int type = this->type();
    if (type == DATA_MDA_FLOAT || type == DATA_MDA_DOUBLE) {
        if (type == DATA_MDA_FLOAT) {
            // get_pos turns the position into an element address, and its null result is the only
            // sign of a bad position.
            const float* element = get_pos(pos, npos, &p.mda_float);
            if (element == nullptr)
                return 0;
            if (out != nullptr)
                *out = *element;
        } else {
            const double* element = get_posd(pos, npos, &p.mda_double);
            if (element == nullptr)
                return 0;
            if (out != nullptr)
                *out = *element;
        }
        return 1;
    }
    const int i = pos[0];
    // One-dimensional data takes exactly one index. With 10 elements, 0 to 9 are accepted and 10
    // fails.
    if (npos != 1 || i < 0 || i >= array_length())
        return 0;
    double value = 0;
    switch (type) {
    case DATA_SPECTRUM: value = p.spectrum.data.data[i]; break;
    case DATA_GSPECTRUM: value = p.gspectrum.data.data[i]; break;
    case DATA_A_FLOAT: value = p.a_float.data[i]; break;
    case DATA_A_TDS: value = p.a_tds.data[i].value; break;
    case DATA_A_INT: value = p.a_int.data[i]; break;
    case DATA_A_DOUBLE: value = p.a_double.data[i]; break;
    case DATA_A_SHORT: value = p.a_short.data[i]; break;
    case DATA_A_USHORT: value = p.a_ushort.data[i]; break;
    case DATA_A_UINT: value = p.a_uint.data[i]; break;
    // Types not listed fail even for an index within bounds. Adding the 64-bit integers would
    // break the float overload, which relies on each value being exact as a double.
    default: return 0;
    }
    if (out != nullptr)
        *out = value;
    return 1;
}

int EqData::get(int* pos, int npos, float* out) const
{
    // Every accepted element is exact as a double, so this rounds once.
    double value = 0;
    // Reading into a local keeps *out unchanged when the position is refused.
    if (get(pos, npos, &value) == 0)
        return 0;
    if (out != nullptr)
        *out = eq_convert::to_float(value);
    return 1;
}
