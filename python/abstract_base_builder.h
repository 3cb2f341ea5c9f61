#ifndef PYKAVRO_ABSTRACT_BASE_BUILDER_H
#define PYKAVRO_ABSTRACT_BASE_BUILDER_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "kavro/eq_adr.h"
#include "kavro/eq_data.h"
#include "kavro/eq_types.h"

// The converter of one data type between EqData and Python values. One object serves every
// call of its type, always under the interpreter lock. Every operation returns a new
// reference, or null with a Python error set.
class abstract_base_builder {
public:
    static const char* const DATA;
    static const char* const TYPE;
    static const char* const TIMESTAMP;
    static const char* const MACROPULSE;
    static const char* const MISCELLANEOUS;
    // Set by every write: whether an array may be written longer than the value read.
    static bool ALLOW_RESIZING;

    virtual ~abstract_base_builder() = default;

    // The result dictionary of a read value.
    virtual PyObject* read(const EqData& out) const = 0;
    // The same for a value that the caller gives up: a converter may take its storage
    // instead of copying it, leaving out emptied.
    virtual PyObject* read_taking(EqData& out) const { return read(out); }
    // The history read of a time-stamped array; by default the type has none.
    virtual PyObject* read(EqAdr* adr, EqData* in, EqData* out, PyObject* parameters) const;
    // Checks data, fills in from it and sends it; by default the type cannot be written.
    virtual PyObject* write(EqAdr* adr, EqData* in, EqData* out, PyObject* data) const;

    // {"data", "type", "timestamp", "macropulse", "miscellaneous"}; code is the Python value
    // code of value ("i", "d", "s", "O", ...). The dictionary takes its own references.
    template <class T>
    static PyObject* build_read(const char* code, const EqData& out, T value, PyObject* misc);

    // Sends a filled input; a pending conversion error is raised instead and nothing is sent.
    static PyObject* set(EqAdr* adr, EqData* in, EqData* out);

    static void set_allow_resizing(PyObject* flag);

    // Each check returns true, or raises and returns false.
    static bool is_array_input_valid(PyObject* data, const EqData* out);
    static bool is_array_input_size_valid(PyObject* record, long n);
    static bool is_string_valid(PyObject* text);
    // The UTF-8 bytes of an exact str bound for a zero-terminated text; null with the error
    // raised when text is no such str or holds a NUL, which would cut it short unnoticed.
    static const char* c_text_of(PyObject* text, Py_ssize_t* size);
    static bool is_input_valid_numpy_array(PyObject* data);
    static bool is_valid_numpy_array_shape(const std::vector<long>& given, const std::vector<long>& expected);

    // A Python integer as a signed 64-bit integer, wrapping modulo 2^64.
    static std::int64_t py_long_as_int64(PyObject* value);
    // The history request from four already checked parameters.
    static TTII get_ttii_from(PyObject* parameters);
    // The multi-dimensional write: data cast to numpy_type, checked against the shape of
    // stored and copied into target, the element data of in (defined in mda_builders.cpp).
    template <class Record, class Element>
    static PyObject* build_write(EqAdr* adr, EqData* in, EqData* out, PyObject* data, int numpy_type,
                                 const Record* stored, Record* target);

private:
    static PyObject* not_supported(const EqData& out);
    // The read dictionary around data, which it takes its own reference to.
    static PyObject* read_dictionary(PyObject* data, const EqData& out, PyObject* misc);
    static double timestamp_of(const EqData& out);
};

template <class T>
PyObject* abstract_base_builder::build_read(const char* code, const EqData& out, T value, PyObject* misc)
{
    // An object goes in as it is: the stream converts every value it delivers through here.
    if constexpr (std::is_convertible_v<T, PyObject*>) {
        if (value != nullptr && code[0] == 'O' && code[1] == '\0')
            return read_dictionary(value, out, misc);
    }
    PyObject* data = Py_BuildValue(code, value);
    if (data == nullptr)
        return nullptr;
    PyObject* dictionary = read_dictionary(data, out, misc);
    Py_DECREF(data);
    return dictionary;
}

#endif
