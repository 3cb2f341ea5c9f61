/*
 * Converts numeric arrays between EqData and Python, one pair of read and write for each element
 * type. Reads copy the stored elements into a new numpy array and wrap it in the result
 * dictionary. Writes check the sequence, convert it element by element into the input and send it
 * through set. A failed conversion is passed along as the pending Python error, which ends the
 * loop and keeps set from sending.
 */
#include "array_builders.h"

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "numpy_util.h"
#include "py_ref.h"

using pykavro::py_ref;

namespace {

// The result dictionary of a numeric array read: count elements copied into a new array.
template <class Element>
PyObject* array_read(const EqData& out, int numpy_type, const Element* elements)
{
    // A null pointer means there is no array of this type to read, and the result is then an empty
    // array, not an error.
    const npy_intp count = elements != nullptr ? out.array_length() : 0;
    py_ref array(numpy_util::new_vector(count, numpy_type, elements));
    py_ref misc(PyDict_New());
    if (array == nullptr || misc == nullptr)
        return nullptr;
    return abstract_base_builder::build_read("O", out, array.get(), misc.get());
}

// The interpreter's integer conversions; on failure the error is pending and 0 returned.
std::int64_t as_int64(PyObject* element)
{
    const long long value = PyLong_AsLongLong(element);
    // -1 is both a valid element and the failure mark, so only the pending error tells them apart.
    return value == -1 && PyErr_Occurred() ? 0 : value;
}

// Negative and oversized integers wrap instead of raising: -1 becomes 2^64 - 1, which the narrower
// writers cut down further.
std::uint64_t as_uint64_modulo(PyObject* element)
{
    const unsigned long long value = PyLong_AsUnsignedLongLongMask(element);
    return value == static_cast<unsigned long long>(-1) && PyErr_Occurred() ? 0 : value;
}

double as_double(PyObject* element)
{
    return PyFloat_AsDouble(element);
}

// Converts every element of a checked input with convert(element, index); stops at the
// first conversion error, which stays pending.
template <class Convert>
void for_each_element(PyObject* data, Convert convert)
{
    // The length is taken once. If converting an element shrinks the sequence, fetching a missing
    // one fails and ends the loop with that error pending.
    const Py_ssize_t size = PySequence_Size(data);
    for (Py_ssize_t i = 0; i < size; ++i) {
        py_ref element(PySequence_GetItem(data, i));
        if (element == nullptr)
            return;
        convert(element.get(), static_cast<int>(i));
        if (PyErr_Occurred())
            return;
    }
}

// The write of a numeric array: element i converted by convert and stored with set(value, i),
// which gives the empty input the array type of the converted value.
template <class Convert>
PyObject* array_write(EqAdr* adr, EqData* in, EqData* out, PyObject* data, Convert convert)
{
    if (!abstract_base_builder::is_array_input_valid(data, out))
        return nullptr;
    for_each_element(data, [&](PyObject* element, int i) {
        const auto value = convert(element);
        // A failed element is not stored, but those before it are already in the input.
        if (!PyErr_Occurred())
            in->set(value, i);
    });
    // Called after a failed conversion too: set then returns null without sending, so no separate
    // check is needed here.
    return abstract_base_builder::set(adr, in, out);
}

} // namespace

PyObject* short_array_builder::read(const EqData& out) const
{
    return array_read(out, NPY_SHORT, out.get_short_array());
}

PyObject* short_array_builder::write(EqAdr* adr, EqData* in, EqData* out, PyObject* data) const
{
    // The cast sets the element type as well as the width. It keeps the low 16 bits, so 70000 is
    // stored as 4464, while an integer beyond 64 bits raises.
    return array_write(adr, in, out, data, [](PyObject* e) { return static_cast<short>(as_int64(e)); });
}

PyObject* unsigned_short_array_builder::read(const EqData& out) const
{
    return array_read(out, NPY_USHORT, out.get_ushort_array());
}

PyObject* unsigned_short_array_builder::write(EqAdr* adr, EqData* in, EqData* out, PyObject* data) const
{
    // Wraps at any size: -1 is stored as 65535 and 65537 as 1.
    return array_write(adr, in, out, data, [](PyObject* e) { return static_cast<unsigned short>(as_uint64_modulo(e)); });
}

PyObject* integer_array_builder::read(const EqData& out) const
{
    if (out.type() != DATA_A_BOOL)
        return array_read(out, NPY_INT, out.get_int_array());
    // Any non-zero element of a boolean array reads as 1.
    const int* stored = out.get_int_array();
    // Without stored elements the vector is empty, so the loop below never touches the null
    // pointer. Otherwise its length must equal array_length, which array_read uses as the count.
    std::vector<int> bits(stored != nullptr ? static_cast<std::size_t>(out.array_length()) : 0);
    for (std::size_t i = 0; i < bits.size(); ++i)
        bits[i] = stored[i] != 0 ? 1 : 0;
    return array_read(out, NPY_INT, bits.data());
}

PyObject* integer_array_builder::write(EqAdr* adr, EqData* in, EqData* out, PyObject* data) const
{
    return array_write(adr, in, out, data, [](PyObject* e) { return static_cast<int>(as_int64(e)); });
}

PyObject* unsigned_integer_array_builder::read(const EqData& out) const
{
    return array_read(out, NPY_UINT, out.get_uint_array());
}

PyObject* unsigned_integer_array_builder::write(EqAdr* adr, EqData* in, EqData* out, PyObject* data) const
{
    return array_write(adr, in, out, data, [](PyObject* e) { return static_cast<unsigned int>(as_uint64_modulo(e)); });
}

PyObject* long_array_builder::read(const EqData& out) const
{
    // numpy would read 8-byte elements from the container's longs; where long is 4 bytes that
    // would run past the end, so the build stops instead.
    static_assert(sizeof(long) == sizeof(long long), "numpy type 9 holds the container's long");
    return array_read(out, NPY_LONGLONG, out.get_long_array());
}

PyObject* long_array_builder::write(EqAdr* adr, EqData* in, EqData* out, PyObject* data) const
{
    // Unlike the short and int writers, this one wraps integers beyond 64 bits: 2^64 - 1 is stored
    // as -1.
    return array_write(adr, in, out, data, [](PyObject* e) { return static_cast<long>(py_long_as_int64(e)); });
}

PyObject* unsigned_long_array_builder::read(const EqData& out) const
{
    return array_read(out, NPY_ULONGLONG, out.get_ulong_array());
}

PyObject* unsigned_long_array_builder::write(EqAdr* adr, EqData* in, EqData* out, PyObject* data) const
{
    return array_write(adr, in, out, data, [](PyObject* e) { return static_cast<unsigned long>(as_uint64_modulo(e)); });
}

PyObject* float_array_builder::read(const EqData& out) const
{
    return array_read(out, NPY_FLOAT, out.get_float_array());
}

PyObject* float_array_builder::write(EqAdr* adr, EqData* in, EqData* out, PyObject* data) const
{
    // Elements pass through double and are rounded to float, so 16777217 is stored as 16777216.
    return array_write(adr, in, out, data, [](PyObject* e) { return static_cast<float>(as_double(e)); });
}

PyObject* double_array_builder::read(const EqData& out) const
{
    return array_read(out, NPY_DOUBLE, out.get_double_array());
}

PyObject* double_array_builder::write(EqAdr* adr, EqData* in, EqData* out, PyObject* data) const
{
    return array_write(adr, in, out, data, [](PyObject* e) { return as_double(e); });
}

PyObject* byte_array_builder::read(const EqData& out) const
{
    int x_dim = 0, y_dim = 0, x_offset = 0, y_offset = 0, option = 0;
    unsigned char* bytes = nullptr;
    out.get_byte(&x_dim, &y_dim, &x_offset, &y_offset, &option, &bytes);
    // The bytes come back as one flat vector of array_length elements; the dimensions are only
    // reported in misc and do not shape it.
    const npy_intp count = bytes != nullptr ? out.array_length() : 0;
    py_ref array(numpy_util::new_vector(count, NPY_UBYTE, bytes));
    // The keys "event" and "timestamp" carry the two offsets; this "timestamp" is separate from
    // the one in the outer dictionary.
    py_ref misc(Py_BuildValue("{sisisisisi}", "x_dim", x_dim, "y_dim", y_dim, "event", x_offset, "timestamp",
                              y_offset, "option", option));
    if (array == nullptr || misc == nullptr)
        return nullptr;
    return build_read("O", out, array.get(), misc.get());
}

PyObject* byte_array_builder::write(EqAdr* adr, EqData* in, EqData* out, PyObject* data) const
{
    if (!is_array_input_valid(data, out))
        return nullptr;
    const Py_ssize_t size = PySequence_Size(data);
    // Beyond the container's capacity the bytes would be cut without notice.
    if (static_cast<std::size_t>(size) > eq_limits::a_byte_bytes)
        throw std::out_of_range("A_BYTE input beyond the container's capacity");
    std::vector<unsigned char> bytes(static_cast<std::size_t>(size));
    // Each element keeps its low 8 bits: 300 becomes 44 and -1 becomes 255. The bytes gather in a
    // local buffer because set_byte takes them in one piece.
    for_each_element(data, [&](PyObject* element, int i) { bytes[i] = static_cast<unsigned char>(as_int64(element)); });
    // After a failed conversion the input stays unfilled, and set below reports the pending error.
    if (!PyErr_Occurred())
        in->set_byte(bytes.size(), bytes.data());
    return set(adr, in, out);
}
