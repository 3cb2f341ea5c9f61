/*
 * Converts single records of four numbers to and from Python. Reads copy the record, or zeros when
 * the getter gives null, into a list that record_read wraps. Writes check the size, convert
 * through convert_elements, and store the record only if no error is pending. The closing call to
 * set is made in either case, so a failed conversion relies on set to raise the pending error.
 */
#include "record_builders.h"

#include <cstdint>

#include "py_ref.h"

using pykavro::py_ref;

namespace {

// Takes ownership of list; null from a failed Py_BuildValue is passed on with its error pending.
PyObject* record_read(const EqData& out, PyObject* list)
{
    py_ref value(list);
    py_ref misc(PyDict_New());
    if (value == nullptr || misc == nullptr)
        return nullptr;
    return abstract_base_builder::build_read("O", out, value.get(), misc.get());
}

// Converts the four elements of a checked record one by one with convert(element, index),
// stopping at the first conversion error, which stays pending.
template <class Convert>
void convert_elements(PyObject* data, Convert convert)
{
    // The fixed count of four relies on the size check each write makes first.
    for (Py_ssize_t i = 0; i < 4; ++i) {
        py_ref element(PySequence_GetItem(data, i));
        if (element == nullptr)
            return;
        // convert may already have stored a failure value such as -1, so callers test for an error
        // before using their results.
        convert(element.get(), i);
        if (PyErr_Occurred())
            return;
    }
}

int low_32_bits(long long value)
{
    // Wraps instead of failing: 4294967295 becomes -1.
    return static_cast<int>(static_cast<std::uint32_t>(value));
}

} // namespace

PyObject* iiii_builder::read(const EqData& out) const
{
    const IIII* record = out.get_iiii();
    const IIII value = record != nullptr ? *record : IIII{};
    return record_read(out, Py_BuildValue("[iiii]", value.i1, value.i2, value.i3, value.i4));
}

PyObject* iiii_builder::write(EqAdr* adr, EqData* in, EqData* out, PyObject* data) const
{
    if (!is_array_input_size_valid(data, 4))
        return nullptr;
    int values[4] = {};
    convert_elements(data, [&](PyObject* element, Py_ssize_t i) { values[i] = low_32_bits(PyLong_AsLongLong(element)); });
    if (!PyErr_Occurred())
        in->set(IIII{values[0], values[1], values[2], values[3]});
    return set(adr, in, out);
}

PyObject* ifff_builder::read(const EqData& out) const
{
    const IFFF* record = out.get_ifff();
    const IFFF value = record != nullptr ? *record : IFFF{};
    return record_read(out, Py_BuildValue("[ifff]", value.i1, static_cast<double>(value.f1),
                                          static_cast<double>(value.f2), static_cast<double>(value.f3)));
}

PyObject* ifff_builder::write(EqAdr* adr, EqData* in, EqData* out, PyObject* data) const
{
    if (!is_array_input_size_valid(data, 4))
        return nullptr;
    IFFF record{};
    convert_elements(data, [&](PyObject* element, Py_ssize_t i) {
        if (i == 0) {
            record.i1 = low_32_bits(PyLong_AsLongLong(element));
            return;
        }
        // PyFloat_AsDouble also takes ints, so [1, 2, 3, 4] converts without an error.
        const float value = static_cast<float>(PyFloat_AsDouble(element));
        (i == 1 ? record.f1 : i == 2 ? record.f2 : record.f3) = value;
    });
    if (!PyErr_Occurred())
        in->set(record);
    return set(adr, in, out);
}

PyObject* ttii_builder::read(const EqData& out) const
{
    const TTII* record = out.get_ttii();
    const TTII value = record != nullptr ? *record : TTII{};
    // A stored time of -1 reads as 18446744073709551615.
    return record_read(out, Py_BuildValue("[KKii]", static_cast<unsigned long long>(value.time1),
                                          static_cast<unsigned long long>(value.time2), value.i1, value.i2));
}

PyObject* ttii_builder::write(EqAdr* adr, EqData* in, EqData* out, PyObject* data) const
{
    if (!is_array_input_size_valid(data, 4))
        return nullptr;
    long long values[4] = {};
    // All four are held in 64 bits first, because only the last two are narrowed: 4294967301 stays
    // whole as a time but becomes 5 in i1 or i2.
    convert_elements(data, [&](PyObject* element, Py_ssize_t i) { values[i] = PyLong_AsLongLong(element); });
    if (!PyErr_Occurred())
        in->set(TTII{values[0], values[1], low_32_bits(values[2]), low_32_bits(values[3])});
    return set(adr, in, out);
}
