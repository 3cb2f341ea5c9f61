/*
 * Converts arrays of small records between EqData and Python. Reads build one inner list per
 * record through list_of and wrap the result with list_read, except for the XY pairs, which go
 * into one numpy array. Writes share records_write, which checks and splits each record and leaves
 * the field conversions to a store callback; the array is sent once, after the last record is
 * stored.
 */
#include "record_array_builders.h"

#include <cstdint>
#include <vector>

#include "numpy_util.h"
#include "py_ref.h"
#include "py_text.h"
#include "saturating_cast.h"

using pykavro::counted_text;
using pykavro::py_ref;

namespace {

// A list of count entries made by entry(i); null when one of them fails.
template <class Entry>
PyObject* list_of(int count, Entry entry)
{
    // A negative count gives an empty list, as PyList_New would refuse it.
    py_ref list(PyList_New(count > 0 ? count : 0));
    if (list == nullptr)
        return nullptr;
    for (int i = 0; i < count; ++i) {
        PyObject* item = entry(i);
        if (item == nullptr)
            return nullptr;
        // PyList_SET_ITEM takes over the item's reference, so item needs no release. If a later
        // entry fails, the list is dropped with its remaining slots still null, which its
        // deallocation allows.
        PyList_SET_ITEM(list.get(), i, item);
    }
    return list.release();
}

// Takes ownership of list, which may be null from a failed list_of; the error is then already
// pending.
PyObject* list_read(const EqData& out, PyObject* list)
{
    py_ref value(list);
    py_ref misc(PyDict_New());
    if (value == nullptr || misc == nullptr)
        return nullptr;
    return abstract_base_builder::build_read("O", out, value.get(), misc.get());
}

int low_32_bits(PyObject* element)
{
    const long long value = PyLong_AsLongLong(element);
    // -1 is both a valid value and the failure mark, so the pending error decides. 4294967298
    // gives 2, while a number beyond 64 bits gives 0 with the error pending.
    return value == -1 && PyErr_Occurred() ? 0 : static_cast<int>(static_cast<std::uint32_t>(value));
}

float as_float(PyObject* element)
{
    // A failed conversion gives -1.0 with the error pending, so callers check PyErr_Occurred
    // before they use the result.
    return static_cast<float>(PyFloat_AsDouble(element));
}

// A time field: an exact float truncated toward zero, anything else as an integer.
std::int64_t as_time(PyObject* element)
{
    if (PyFloat_CheckExact(element))
        return pykavro::truncate_saturating<std::int64_t>(PyFloat_AS_DOUBLE(element));
    const long long value = PyLong_AsLongLong(element);
    return value == -1 && PyErr_Occurred() ? 0 : value;
}

// The fields of one checked record, as new references.
std::vector<py_ref> fields_of(PyObject* record, Py_ssize_t count)
{
    std::vector<py_ref> fields;
    for (Py_ssize_t k = 0; k < count; ++k) {
        fields.emplace_back(PySequence_GetItem(record, k));
        // A failed fetch leaves a short vector that ends in a null entry, with the error pending.
        if (fields.back() == nullptr)
            break;
    }
    return fields;
}

// The write of a record array: store(fields, i) converts and stores record i. A record of
// the wrong form, or a conversion error, ends the write with nothing sent.
template <class Store>
PyObject* records_write(EqAdr* adr, EqData* in, EqData* out, PyObject* data, Py_ssize_t fields_per_record,
                        Store store)
{
    if (!abstract_base_builder::is_array_input_valid(data, out))
        return nullptr;
    const Py_ssize_t size = PySequence_Size(data);
    for (Py_ssize_t i = 0; i < size; ++i) {
        py_ref record(PySequence_GetItem(data, i));
        // The size check makes the fixed indices in the store callbacks valid.
        if (record == nullptr || !abstract_base_builder::is_array_input_size_valid(record.get(), fields_per_record))
            return nullptr;
        const std::vector<py_ref> fields = fields_of(record.get(), fields_per_record);
        // The error test must come first: it keeps store from indexing an incomplete fields
        // vector.
        if (PyErr_Occurred() || !store(fields, static_cast<int>(i)))
            return nullptr;
    }
    return abstract_base_builder::set(adr, in, out);
}

// Points a record's counted text at the UTF-8 bytes of an exact str, its terminator counted;
// the str keeps them alive. False with an error pending when text is not such a str or
// holds a NUL.
template <class CountedText>
bool set_text(PyObject* text, CountedText& field)
{
    Py_ssize_t size = 0;
    const char* utf8 = abstract_base_builder::c_text_of(text, &size);
    if (utf8 == nullptr)
        return false;
    // The count for "abc" is 4. The cast drops const because the field takes a pointer to plain
    // char.
    field = {static_cast<std::uint32_t>(size + 1), const_cast<char*>(utf8)};
    return true;
}

} // namespace

PyObject* tds_array_builder::read(const EqData& out) const
{
    return list_read(out, list_of(out.length(), [&](int i) -> PyObject* {
        const TDS* tds = out.get_tds(i);
        // A missing record becomes zeros rather than being skipped, so list index i stays record
        // i.
        const TDS value = tds != nullptr ? *tds : TDS{};
        return Py_BuildValue("[kfB]", static_cast<unsigned long>(value.time), static_cast<double>(value.value),
                             static_cast<unsigned int>(value.status));
    }));
}

PyObject* ustr_array_builder::read(const EqData& out) const
{
    return list_read(out, list_of(out.length(), [&](int i) -> PyObject* {
        const USTR* ustr = out.get_ustr(i);
        const USTR value = ustr != nullptr ? *ustr : USTR{};
        py_ref text(counted_text(value.text, eq_limits::ustr_text));
        if (text == nullptr)
            return nullptr;
        // "O" adds a reference of its own, so text can still release the one it holds.
        return Py_BuildValue("[iffkO]", value.ival, static_cast<double>(value.f1), static_cast<double>(value.f2),
                             static_cast<unsigned long>(value.time), text.get());
    }));
}

PyObject* ustr_array_builder::write(EqAdr* adr, EqData* in, EqData* out, PyObject* data) const
{
    return records_write(adr, in, out, data, 5, [&](const std::vector<py_ref>& f, int i) {
        USTR record{};
        record.ival = low_32_bits(f[0].get());
        record.f1 = as_float(f[1].get());
        record.f2 = as_float(f[2].get());
        record.time = as_time(f[3].get());
        // One test covers the four conversions above, since each leaves its error pending; it must
        // pass before the record is stored.
        if (PyErr_Occurred() || !set_text(f[4].get(), record.text))
            return false;
        in->set(record, i);
        return true;
    });
}

PyObject* xy_array_builder::read(const EqData& out) const
{
    const int count = out.length();
    std::vector<float> pairs;
    pairs.reserve(2 * static_cast<std::size_t>(count > 0 ? count : 0));
    for (int i = 0; i < count; ++i) {
        const XY* xy = out.get_xy(i);
        pairs.push_back(xy != nullptr ? xy->x : 0.0f);
        pairs.push_back(xy != nullptr ? xy->y : 0.0f);
    }
    // The row count comes from pairs, so a negative count gives shape (0, 2), and three records
    // give (3, 2) from six floats.
    py_ref array(numpy_util::new_array({static_cast<npy_intp>(pairs.size() / 2), 2}, NPY_FLOAT, pairs.data()));
    py_ref misc(PyDict_New());
    if (array == nullptr || misc == nullptr)
        return nullptr;
    return build_read("O", out, array.get(), misc.get());
}

PyObject* xy_array_builder::write(EqAdr* adr, EqData* in, EqData* out, PyObject* data) const
{
    return records_write(adr, in, out, data, 2, [&](const std::vector<py_ref>& f, int i) {
        const XY record{as_float(f[0].get()), as_float(f[1].get())};
        if (PyErr_Occurred())
            return false;
        in->set(record, i);
        return true;
    });
}

PyObject* xyzs_array_builder::read(const EqData& out) const
{
    return list_read(out, list_of(out.length(), [&](int i) -> PyObject* {
        const XYZS* xyzs = out.get_xyzs(i);
        const XYZS value = xyzs != nullptr ? *xyzs : XYZS{};
        py_ref text(counted_text(value.location, eq_limits::xyzs_text));
        if (text == nullptr)
            return nullptr;
        // The fields are listed in the order write expects them: status, x, y, z, location.
        return Py_BuildValue("[ifffO]", value.status, static_cast<double>(value.x), static_cast<double>(value.y),
                             static_cast<double>(value.z), text.get());
    }));
}

PyObject* xyzs_array_builder::write(EqAdr* adr, EqData* in, EqData* out, PyObject* data) const
{
    return records_write(adr, in, out, data, 5, [&](const std::vector<py_ref>& f, int i) {
        XYZS record{};
        record.status = low_32_bits(f[0].get());
        record.x = as_float(f[1].get());
        record.y = as_float(f[2].get());
        record.z = as_float(f[3].get());
        if (PyErr_Occurred() || !set_text(f[4].get(), record.location))
            return false;
        in->set(record, i);
        return true;
    });
}
