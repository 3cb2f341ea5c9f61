/*
 * Converts single values between EqData and Python. Reads pass the value with a matching format
 * code to scalar_read. Integer writes treat exact floats apart from other objects: floats are
 * truncated and capped, while most integer conversions keep the low bits. store_and_send then
 * stores the value only if no conversion error is pending, and calls set in either case.
 */
#include "scalar_builders.h"

#include <cstdint>

#include "py_ref.h"
#include "saturating_cast.h"

using pykavro::py_ref;
using pykavro::truncate_modulo_2_64;
using pykavro::truncate_saturating;

namespace {

// The read of every scalar: its value under "data" and an empty "miscellaneous".
template <class T>
PyObject* scalar_read(const char* code, const EqData& out, T value)
{
    py_ref misc(PyDict_New());
    if (misc == nullptr)
        return nullptr;
    return abstract_base_builder::build_read(code, out, value, misc.get());
}

// The interpreter's integer conversion; on failure its error is left pending and 0 returned.
std::int64_t as_int64(PyObject* data)
{
    const long long value = PyLong_AsLongLong(data);
    // -1 is also a valid number, so only the pending error marks a failure.
    return value == -1 && PyErr_Occurred() ? 0 : value;
}

std::uint64_t as_uint64_modulo(PyObject* data)
{
    // The mask conversion wraps instead of overflowing: 2^64 + 5 gives 5, and -1 gives 2^64 - 1,
    // which is also its failure value.
    const unsigned long long value = PyLong_AsUnsignedLongLongMask(data);
    return value == static_cast<unsigned long long>(-1) && PyErr_Occurred() ? 0 : value;
}

bool is_exact_float(PyObject* data) { return PyFloat_CheckExact(data) != 0; }
// PyFloat_AS_DOUBLE does no type check, so is_exact_float must have been true.
double float_value(PyObject* data) { return PyFloat_AS_DOUBLE(data); }

// The low bits of a wider integer, as the narrower type stores them.
template <class Narrow, class Wide>
Narrow low_bits(Wide value)
{
    using UnsignedNarrow = typename std::make_unsigned<Narrow>::type;
    // Going through the unsigned type makes the narrowing modular: 70000 as a short gives 70000 -
    // 65536 = 4464.
    return static_cast<Narrow>(static_cast<UnsignedNarrow>(value));
}

// Stores value unless a conversion failed, then sends (or raises the pending error).
template <class T>
PyObject* store_and_send(EqAdr* adr, EqData* in, EqData* out, T value)
{
    if (!PyErr_Occurred())
        in->set(value);
    return abstract_base_builder::set(adr, in, out);
}

} // namespace

PyObject* null_builder::read(const EqData& out) const
{
    py_ref misc(PyDict_New());
    if (misc == nullptr)
        return nullptr;
    return build_read("O", out, Py_None, misc.get());
}

PyObject* null_builder::write(EqAdr*, EqData*, EqData*, PyObject*) const
{
    // Succeeds without a call to set, whatever data holds.
    Py_RETURN_NONE;
}

PyObject* integer_builder::read(const EqData& out) const
{
    return scalar_read("i", out, out.get_value<int>());
}

PyObject* integer_builder::write(EqAdr* adr, EqData* in, EqData* out, PyObject* data) const
{
    // The float 2147483648.0 is capped at 2147483647, the int 2147483648 wraps to -2147483648, and
    // an int beyond 64 bits fails.
    const int value = is_exact_float(data) ? truncate_saturating<std::int32_t>(float_value(data))
                                           : low_bits<std::int32_t>(as_int64(data));
    return store_and_send(adr, in, out, value);
}

PyObject* short_builder::read(const EqData& out) const
{
    return scalar_read("h", out, static_cast<int>(out.get_value<short>()));
}

PyObject* short_builder::write(EqAdr* adr, EqData* in, EqData* out, PyObject* data) const
{
    // A float is capped at 32 bits and then cut to 16, so 70000.9 gives 4464 and 1e10 gives -1,
    // the low bits of 2147483647.
    const short value = is_exact_float(data) ? low_bits<short>(truncate_saturating<std::int32_t>(float_value(data)))
                                             : low_bits<short>(as_int64(data));
    return store_and_send(adr, in, out, value);
}

PyObject* unsigned_short_builder::read(const EqData& out) const
{
    return scalar_read("H", out, static_cast<unsigned int>(out.get_value<unsigned short>()));
}

PyObject* unsigned_short_builder::write(EqAdr* adr, EqData* in, EqData* out, PyObject* data) const
{
    // Both branches wrap below zero: -1.0 and -1 each give 65535.
    const auto value = static_cast<unsigned short>(
        is_exact_float(data) ? static_cast<std::uint32_t>(truncate_saturating<std::int32_t>(float_value(data)))
                             : as_uint64_modulo(data));
    return store_and_send(adr, in, out, value);
}

PyObject* unsigned_integer_builder::read(const EqData& out) const
{
    return scalar_read("I", out, out.get_value<unsigned int>());
}

PyObject* unsigned_integer_builder::write(EqAdr* adr, EqData* in, EqData* out, PyObject* data) const
{
    // The float passes through 64 bits because a signed 32-bit step would cap 3e9 at 2147483647.
    // -1.0 gives 4294967295.
    const auto value = static_cast<unsigned int>(
        is_exact_float(data) ? static_cast<std::uint64_t>(truncate_saturating<std::int64_t>(float_value(data)))
                             : as_uint64_modulo(data));
    return store_and_send(adr, in, out, value);
}

PyObject* long_builder::read(const EqData& out) const
{
    return scalar_read("L", out, static_cast<long long>(out.get_value<long>()));
}

PyObject* long_builder::write(EqAdr* adr, EqData* in, EqData* out, PyObject* data) const
{
    // The float cap is the signed 64-bit range, so 1e19 gives 9223372036854775807.
    const long value = is_exact_float(data) ? truncate_saturating<std::int64_t>(float_value(data))
                                            : py_long_as_int64(data);
    return store_and_send(adr, in, out, value);
}

PyObject* unsigned_long_builder::read(const EqData& out) const
{
    return scalar_read("K", out, static_cast<unsigned long long>(out.get_value<unsigned long>()));
}

PyObject* unsigned_long_builder::write(EqAdr* adr, EqData* in, EqData* out, PyObject* data) const
{
    // A signed step would cap floats from 2^63 up, hence the modulo conversion: 1e19 is kept whole
    // and -1.0 wraps to 18446744073709551615.
    const unsigned long value = is_exact_float(data) ? truncate_modulo_2_64(float_value(data)) : as_uint64_modulo(data);
    return store_and_send(adr, in, out, value);
}

PyObject* float_builder::read(const EqData& out) const
{
    return scalar_read("f", out, static_cast<double>(out.get_value<float>()));
}

PyObject* float_builder::write(EqAdr* adr, EqData* in, EqData* out, PyObject* data) const
{
    // Ints are accepted as well. A failure gives -1.0 with the error pending, and store_and_send
    // then does not store it.
    const double value = PyFloat_AsDouble(data);
    return store_and_send(adr, in, out, static_cast<float>(value));
}

PyObject* double_builder::read(const EqData& out) const
{
    return scalar_read("d", out, out.get_value<double>());
}

PyObject* double_builder::write(EqAdr* adr, EqData* in, EqData* out, PyObject* data) const
{
    // Ints above 2^53 may be rounded: 9007199254740993 is stored as 9007199254740992.
    const double value = PyFloat_AsDouble(data);
    return store_and_send(adr, in, out, value);
}
