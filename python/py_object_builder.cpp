/*
 * Turns KAVRO values into Python objects and back by handing each call to the converter registered
 * for the type id of the out value. make_type_map fills one constant table from id to converter,
 * and the read and write functions look up that table inside dispatch, which turns a failed lookup
 * into a Python error. names stands apart: it needs no converter and builds a list of str directly
 * from the elements of the answer.
 */
#include "py_object_builder.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "abstract_base_builder.h"
#include "array_builders.h"
#include "image_builder.h"
#include "mda_builders.h"
#include "py_kavro_exception.h"
#include "py_ref.h"
#include "record_array_builders.h"
#include "record_builders.h"
#include "scalar_builders.h"
#include "single_spectrum_builders.h"
#include "string_builder.h"
#include "ts_array_builders.h"

using pykavro::py_ref;

namespace {

// Makes a Builder from args and files it under type. emplace leaves an existing entry alone, so a
// second add for the same id would be dropped silently and the first converter would stay.
template <class Builder, class... Args>
void add(std::unordered_map<int, std::unique_ptr<abstract_base_builder>>& map, int type, Args&&... args)
{
    map.emplace(type, std::make_unique<Builder>(std::forward<Args>(args)...));
}

// Runs one converter operation; an index the container refuses means the type is not served.
template <class Operation>
PyObject* dispatch(const EqData& out, Operation operation)
{
    // std::out_of_range can come from the table lookup or from inside the converter, and both end
    // in the same Python error. Other C++ exceptions pass on to the caller, and a null returned by
    // the operation goes through unchanged with whatever error it set.
    try {
        return operation();
    } catch (const std::out_of_range&) {
        // The type is read from out only now, so the message names the type that out holds at the
        // moment of failure.
        py_kavro_exception::set_type_not_supported_yet(EqData::type_string(out.type()));
        return nullptr;
    }
}

} // namespace

// Built once during static initialisation and constant afterwards, so the converters are shared by
// all calls and should keep no data of a single call. Lookups use at() because operator[] would
// insert an empty entry and does not compile on a const map.
const py_object_builder::type_map py_object_builder::built_py_object = py_object_builder::make_type_map();

py_object_builder::type_map py_object_builder::make_type_map()
{
    type_map map;
    add<null_builder>(map, DATA_NULL);
    add<short_builder>(map, DATA_SHORT);
    add<unsigned_short_builder>(map, DATA_USHORT);
    // Booleans share the converter class of the integers, here and among the arrays below, but
    // each id owns a separate instance.
    add<integer_builder>(map, DATA_BOOL);
    add<integer_builder>(map, DATA_INT);
    add<unsigned_integer_builder>(map, DATA_UINT);
    add<long_builder>(map, DATA_LONG);
    add<unsigned_long_builder>(map, DATA_ULONG);
    add<float_builder>(map, DATA_FLOAT);
    add<double_builder>(map, DATA_DOUBLE);
    add<short_array_builder>(map, DATA_A_SHORT);
    add<unsigned_short_array_builder>(map, DATA_A_USHORT);
    add<integer_array_builder>(map, DATA_A_BOOL);
    add<integer_array_builder>(map, DATA_A_INT);
    add<unsigned_integer_array_builder>(map, DATA_A_UINT);
    add<long_array_builder>(map, DATA_A_LONG);
    add<unsigned_long_array_builder>(map, DATA_A_ULONG);
    add<float_array_builder>(map, DATA_A_FLOAT);
    add<double_array_builder>(map, DATA_A_DOUBLE);
    // The three text ids differ only in their byte limit. long() passes a temporary, so the
    // forwarding reference in add does not bind to the eq_limits constant itself.
    add<string_builder>(map, DATA_STRING, long(eq_limits::string_bytes));
    add<string_builder>(map, DATA_TEXT, long(eq_limits::text_bytes));
    add<string_builder>(map, DATA_XML, long(eq_limits::xml_bytes));
    add<spectrum_builder>(map, DATA_SPECTRUM);
    add<gspectrum_builder>(map, DATA_GSPECTRUM);
    add<ustr_array_builder>(map, DATA_A_USTR);
    add<iiii_builder>(map, DATA_IIII);
    add<ifff_builder>(map, DATA_IFFF);
    add<ttii_builder>(map, DATA_TTII);
    add<xy_array_builder>(map, DATA_A_XY);
    add<xyzs_array_builder>(map, DATA_A_XYZS);
    add<byte_array_builder>(map, DATA_A_BYTE);
    add<tds_array_builder>(map, DATA_A_TDS);
    add<float_md_array_builder>(map, DATA_MDA_FLOAT);
    add<double_md_array_builder>(map, DATA_MDA_DOUBLE);
    add<ts_float_array_builder>(map, DATA_A_TS_FLOAT);
    add<ts_double_array_builder>(map, DATA_A_TS_DOUBLE);
    add<ts_short_array_builder>(map, DATA_A_TS_SHORT);
    add<ts_integer_array_builder>(map, DATA_A_TS_INT);
    add<ts_long_array_builder>(map, DATA_A_TS_LONG);
    add<ts_unsigned_short_array_builder>(map, DATA_A_TS_USHORT);
    add<ts_unsigned_integer_array_builder>(map, DATA_A_TS_UINT);
    add<ts_unsigned_long_array_builder>(map, DATA_A_TS_ULONG);
    add<ts_string_array_builder>(map, DATA_A_TS_STRING);
    add<ts_ustr_array_builder>(map, DATA_A_TS_USTR);
    add<ts_spectrum_array_builder>(map, DATA_A_TS_SPECTRUM);
    add<ts_gspectrum_array_builder>(map, DATA_A_TS_GSPECTRUM);
    add<image_builder>(map, DATA_IMAGE);
    return map;
}

PyObject* py_object_builder::names(const EqData& out)
{
    const int count = out.length();
    // A negative count gives an empty list, since PyList_New refuses negative sizes and the loop
    // below then does not run.
    py_ref list(PyList_New(count > 0 ? count : 0));
    if (list == nullptr)
        return nullptr;
    for (int i = 0; i < count; ++i) {
        // Zeroed afresh for each element, so no bytes of a longer previous name can remain behind
        // a shorter one.
        char name[80] = {};
        out.get_string_arg(i, name, sizeof name);
        // A name that is not valid UTF-8 keeps its place in the list, with replacement marks.
        PyObject* text = PyUnicode_DecodeUTF8(name, static_cast<Py_ssize_t>(std::char_traits<char>::length(name)), "replace");
        // Leaving early releases the list through py_ref; entries not yet filled are null, which
        // list deallocation accepts.
        if (text == nullptr)
            return nullptr;
        // The list takes over the reference to text, so there is no Py_DECREF. This macro suits
        // only a new list, as it does not release an entry already there.
        PyList_SET_ITEM(list.get(), i, text);
    }
    return list.release();
}

PyObject* py_object_builder::read(const EqData& out)
{
    // The lookup sits inside the lambda so that a missing id throws within the try block of
    // dispatch.
    return dispatch(out, [&] { return built_py_object.at(out.type())->read(out); });
}

PyObject* py_object_builder::read_taking(EqData& out)
{
    return dispatch(out, [&] { return built_py_object.at(out.type())->read_taking(out); });
}

PyObject* py_object_builder::read(EqAdr* adr, EqData* in, EqData* out, PyObject* parameters)
{
    return dispatch(*out, [&] { return built_py_object.at(out->type())->read(adr, in, out, parameters); });
}

PyObject* py_object_builder::write(EqAdr* adr, EqData* in, EqData* out, PyObject* data)
{
    // As in the history read above, the converter follows the type of out, not of in, so the
    // caller must give out the wanted type beforehand.
    return dispatch(*out, [&] { return built_py_object.at(out->type())->write(adr, in, out, data); });
}
