/*
 * Gives the type converters their common steps: refusing unsupported operations, checking Python
 * input, sending a write and building the dictionary of a read. An array write checks its data,
 * fills the input and ends in set, which sends it or raises. A read ends in read_dictionary, which
 * puts type, time and event id beside the converted data. The cached strings and ALLOW_RESIZING
 * are shared by all converters and rely on the interpreter lock.
 */
#include "abstract_base_builder.h"

#include <cstring>
#include <unordered_map>
#include <utility>

#include "kavro/eq_errors.h"
#include "kavro/EqCall.h"
#include "kavro_exception.h"
#include "numpy_api.h"
#include "py_kavro_exception.h"
#include "py_ref.h"
#include "py_text.h"
#include "saturating_cast.h"

using pykavro::py_ref;

const char* const abstract_base_builder::DATA = "data";
const char* const abstract_base_builder::TYPE = "type";
const char* const abstract_base_builder::TIMESTAMP = "timestamp";
const char* const abstract_base_builder::MACROPULSE = "macropulse";
const char* const abstract_base_builder::MISCELLANEOUS = "miscellaneous";
bool abstract_base_builder::ALLOW_RESIZING = false;

PyObject* abstract_base_builder::read(EqAdr*, EqData*, EqData* out, PyObject*) const
{
    return not_supported(*out);
}

PyObject* abstract_base_builder::write(EqAdr*, EqData*, EqData* out, PyObject*) const
{
    return not_supported(*out);
}

PyObject* abstract_base_builder::not_supported(const EqData& out)
{
    py_kavro_exception::set_type_not_supported_yet(EqData::type_string(out.type()));
    return nullptr;
}

namespace {

// The name of a data type as a str, made once per type.
PyObject* type_name(int type)
{
    static std::unordered_map<int, PyObject*> made;  // guarded by the interpreter lock
    // A type's first use adds a null slot to the map for interned to fill. The map keeps its
    // reference for good, so the caller needs one of its own; the X form lets a null name through.
    PyObject* name = pykavro::interned(made[type], EqData::type_string(type));
    Py_XINCREF(name);
    return name;
}

// An empty dictionary with room for the five keys of a read and the "name" that getdata adds:
// a dictionary made for five grows its table on the sixth key, once for every value of a stream.
PyObject* new_read_dictionary()
{
#if PY_VERSION_HEX < 0x030D0000
    constexpr Py_ssize_t keys = 6;
    return _PyDict_NewPresized(keys);
#else
    return PyDict_New();
#endif
}

} // namespace

PyObject* abstract_base_builder::read_dictionary(PyObject* data, const EqData& out, PyObject* misc)
{
    // The keys are made once: a read builds its dictionary for every value of a stream.
    static PyObject *data_key = nullptr, *type_key = nullptr, *timestamp_key = nullptr, *macropulse_key = nullptr,
                    *miscellaneous_key = nullptr;
    const py_ref type(type_name(out.type()));
    const py_ref timestamp(PyFloat_FromDouble(timestamp_of(out)));
    const py_ref macropulse(PyLong_FromLongLong(out.get_event_id().value()));
    // These pairs only borrow: the py_refs above must live until the loop has given the dictionary
    // its own references.
    const std::pair<PyObject*, PyObject*> items[] = {
        {pykavro::interned(data_key, DATA), data},
        {pykavro::interned(type_key, TYPE), type.get()},
        {pykavro::interned(timestamp_key, TIMESTAMP), timestamp.get()},
        {pykavro::interned(macropulse_key, MACROPULSE), macropulse.get()},
        {pykavro::interned(miscellaneous_key, MISCELLANEOUS), misc},
    };
    py_ref dictionary(new_read_dictionary());
    if (dictionary == nullptr)
        return nullptr;
    for (const auto& [name, value] : items) {
        if (name == nullptr || value == nullptr || PyDict_SetItem(dictionary.get(), name, value) != 0) {
            // A null part normally has its error pending from where it failed. One without gets a
            // SystemError here, because returning null with no error set breaks the interpreter's
            // calling rules.
            if (!PyErr_Occurred())
                PyErr_BadInternalCall();
            return nullptr;
        }
    }
    return dictionary.release();
}

double abstract_base_builder::timestamp_of(const EqData& out)
{
    const auto parts = out.get_timestamp().get_seconds_and_microseconds_since_epoch();
    // 1700000000 s and 250000 us give 1700000000.25; the floating divisor keeps the fraction that
    // an integer division would drop.
    return static_cast<double>(parts.first) + parts.second / 1000000.0;
}

PyObject* abstract_base_builder::set(EqAdr* adr, EqData* in, EqData* out)
{
    // The array writers come here even after a failed conversion, so a partly filled input has to
    // be stopped before the call.
    if (PyErr_Occurred())
        return nullptr;
    EqCall call;
    if (call.set(adr, in, out) != 0) {
        kavro_exception::set_from(*out);
        return nullptr;
    }
    Py_RETURN_NONE;
}

void abstract_base_builder::set_allow_resizing(PyObject* flag)
{
    ALLOW_RESIZING = flag != nullptr && PyObject_IsTrue(flag) == 1;
}

bool abstract_base_builder::is_array_input_valid(PyObject* data, const EqData* out)
{
    if (!PySequence_Check(data)) {
        py_kavro_exception::set_wrong_input_data_format();
        return false;
    }
    const Py_ssize_t size = PySequence_Size(data);
    // An object can pass the sequence check and still have no length, such as a class with
    // __getitem__ but no __len__. Its own error is replaced by the format error.
    if (size < 0) {
        PyErr_Clear();
        py_kavro_exception::set_wrong_input_data_format();
        return false;
    }
    // With a stored length of 4, inputs of 3 or 4 elements pass and 5 are refused unless
    // ALLOW_RESIZING is set. An empty input is refused either way.
    if (size == 0 || (!ALLOW_RESIZING && out->length() < size)) {
        py_kavro_exception::set_wrong_input_data_size();
        return false;
    }
    return true;
}

bool abstract_base_builder::is_array_input_size_valid(PyObject* record, long n)
{
    if (!PySequence_Check(record)) {
        py_kavro_exception::set_wrong_input_data_format();
        return false;
    }
    const Py_ssize_t size = PySequence_Size(record);
    if (size < 0) {
        PyErr_Clear();
        py_kavro_exception::set_wrong_input_data_format();
        return false;
    }
    // A record must match exactly: shorter is refused as well as longer, and ALLOW_RESIZING has no
    // say.
    if (size != n) {
        py_kavro_exception::set_wrong_input_data_size();
        return false;
    }
    return true;
}

bool abstract_base_builder::is_string_valid(PyObject* text)
{
    if (PyUnicode_CheckExact(text))
        return true;
    PyErr_Format(PyExc_TypeError, "must be str, not %.100s", Py_TYPE(text)->tp_name);
    return false;
}

const char* abstract_base_builder::c_text_of(PyObject* text, Py_ssize_t* size)
{
    if (!is_string_valid(text))
        return nullptr;
    // The bytes are cached inside the str object: the caller must not free them and may use them
    // only while text lives.
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, size);
    if (utf8 == nullptr)
        return nullptr;
    if (std::memchr(utf8, '\0', static_cast<std::size_t>(*size)) != nullptr) {
        py_kavro_exception::set_wrong_input_data_format();
        return nullptr;
    }
    return utf8;
}

bool abstract_base_builder::is_input_valid_numpy_array(PyObject* data)
{
    // The exact type is required, so subclasses of ndarray are refused, and so are
    // zero-dimensional arrays.
    if (Py_TYPE(data) == &PyArray_Type &&
        PyArray_NDIM(reinterpret_cast<PyArrayObject*>(data)) >= 1)
        return true;
    py_kavro_exception::set_invalid_input_numpy_array();
    return false;
}

bool abstract_base_builder::is_valid_numpy_array_shape(const std::vector<long>& given,
                                                       const std::vector<long>& expected)
{
    if (given == expected)
        return true;
    py_kavro_exception::set_invalid_numpy_array_shape();
    return false;
}

std::int64_t abstract_base_builder::py_long_as_int64(PyObject* value)
{
    int overflow = 0;
    const long long result = PyLong_AsLongLongAndOverflow(value, &overflow);
    // Overflow is also 0 for a failed conversion, which returns -1 with its error pending. Values
    // that do not fit wrap below: 2^63 becomes -2^63, and 2^64 + 5 becomes 5.
    if (overflow == 0)
        return result;
    // value modulo 2^64, read as a signed number.
    return static_cast<std::int64_t>(PyLong_AsUnsignedLongLongMask(value));
}

TTII abstract_base_builder::get_ttii_from(PyObject* parameters)
{
    TTII request{};
    std::int64_t times[2] = {};
    for (Py_ssize_t i = 0; i < 2; ++i) {
        py_ref element(PySequence_GetItem(parameters, i));
        if (element == nullptr)
            return request;
        // A plain cast of a float beyond the 64-bit range would be undefined, hence the helper;
        // integers wrap instead.
        times[i] = PyFloat_CheckExact(element.get())
                       ? pykavro::truncate_saturating<std::int64_t>(PyFloat_AS_DOUBLE(element.get()))
                       : py_long_as_int64(element.get());
    }
    int integers[2] = {};
    for (Py_ssize_t i = 0; i < 2; ++i) {
        py_ref element(PySequence_GetItem(parameters, i + 2));
        if (element == nullptr)
            return request;
        // Only the low 32 bits count: 4294967295 becomes -1.
        integers[i] = static_cast<int>(static_cast<std::uint32_t>(PyLong_AsUnsignedLongLongMask(element.get())));
    }
    // Filled only once all four elements were fetched, so an early return hands back zeros with
    // the error pending.
    request.time1 = times[0];
    request.time2 = times[1];
    request.i1 = integers[0];
    request.i2 = integers[1];
    return request;
}
