// EqData::get_value: a scalar, or the first element of a plain numeric array, converted
// with the rules the converting element getters share (eq_conversions.h).

#include "kavro/eq_data.h"

#include "eq_conversions.h"

namespace {

using eq_convert::convert;

// A null or empty array gives zero, which the caller cannot tell from a stored zero.
template <class T, class Element>
T first_of(const Counted<Element>& array)
{
    if (array.data == nullptr || array.count == 0)
        return T(0);
    return convert<T>(array.data[0]);
}

} // namespace

// type() decides which payload member is read, and convert turns it into T. For an "A_INT" array
// of 7, 8 and 9 only the 7 is looked at.
template <class T>
T EqData::get_value() const
{
    const EqPayload& p = payload();
    switch (type()) {
    // A BOOL shares int_value with INT, so both take the same conversion.
    case DATA_INT:
    case DATA_BOOL: return convert<T>(p.int_value);
    case DATA_UINT: return convert<T>(p.uint_value);
    case DATA_SHORT: return convert<T>(p.short_value);
    case DATA_USHORT: return convert<T>(p.ushort_value);
    case DATA_LONG: return convert<T>(p.long_value);
    case DATA_ULONG: return convert<T>(p.ulong_value);
    case DATA_FLOAT: return convert<T>(p.float_value);
    case DATA_DOUBLE: return convert<T>(p.double_value);
    case DATA_A_INT: return first_of<T>(p.a_int);
    case DATA_A_BOOL: return first_of<T>(p.a_bool);
    case DATA_A_UINT: return first_of<T>(p.a_uint);
    case DATA_A_SHORT: return first_of<T>(p.a_short);
    case DATA_A_USHORT: return first_of<T>(p.a_ushort);
    case DATA_A_LONG: return first_of<T>(p.a_long);
    case DATA_A_ULONG: return first_of<T>(p.a_ulong);
    case DATA_A_FLOAT: return first_of<T>(p.a_float);
    case DATA_A_DOUBLE: return first_of<T>(p.a_double);
    // Other types, such as texts, records and time-stamped arrays, give zero without an exception.
    default: return T(0);
    }
}

// The template's body is visible only here, so a T missing from this list fails at link time. A
// new value type needs a line here.
template bool EqData::get_value<bool>() const;
template short EqData::get_value<short>() const;
template unsigned short EqData::get_value<unsigned short>() const;
template int EqData::get_value<int>() const;
template unsigned int EqData::get_value<unsigned int>() const;
template long EqData::get_value<long>() const;
template unsigned long EqData::get_value<unsigned long>() const;
template float EqData::get_value<float>() const;
template double EqData::get_value<double>() const;
