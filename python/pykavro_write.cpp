/*
 * Writes a Python value to an address in two steps: the address is read first, and
 * py_object_builder::write then gets that answer together with data. The resizing choice is not an
 * argument of write; FUNCTION hands it to abstract_base_builder beforehand, so that order must
 * stay.
 */
#include "pykavro_write.h"

#include <string>

#include "abstract_base_builder.h"
#include "call_guard.h"
#include "kavro/EqCall.h"
#include "kavro_exception.h"
#include "py_kavro_exception.h"
#include "py_object_builder.h"

const char* const pykavro_write::NAME = "write";
const char* const pykavro_write::DOC = "Function to write data to a given KAVRO address.";

PyObject* pykavro_write::FUNCTION(PyObject*, PyObject* args, PyObject* kwargs)
{
    return pykavro::call_guarded([&]() -> PyObject* {
        const char* address = nullptr;
        PyObject* data = nullptr;
        PyObject* allow_resizing = nullptr;
        if (!parse(args, &address, kwargs, &data, &allow_resizing))
            return nullptr;
        // Runs even when the argument is absent, passing null, so each call states its own choice.
        abstract_base_builder::set_allow_resizing(allow_resizing);
        return write(address, data);
    });
}

bool pykavro_write::parse(PyObject* args, const char** address, PyObject* kwargs, PyObject** data,
                          PyObject** allow_resizing)
{
    static const char* keywords[] = {"address", "data", "allow_resizing", nullptr};
    // data is required but accepted as any object, because which forms fit is known only after the
    // address is read.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "sO|O:write", const_cast<char**>(keywords), address, data,
                                     allow_resizing))
        return false;
    return *allow_resizing == nullptr || is_allow_resizing_valid(*allow_resizing);
}

bool pykavro_write::is_allow_resizing_valid(PyObject* allow_resizing)
{
    if (PyBool_Check(allow_resizing))
        return true;
    py_kavro_exception::set_wrong_allow_resizing_type();
    return false;
}

PyObject* pykavro_write::write(const char* address, PyObject* data)
{
    EqAdr adr{std::string(address)};
    EqData in;
    EqData out;
    EqCall call;
    // A failed read ends here, before data is looked at.
    if (call.get(&adr, &in, &out) != 0) {
        kavro_exception::set_from(out);
        return nullptr;
    }
    return py_object_builder::write(&adr, &in, &out, data);
}
