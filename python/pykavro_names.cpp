/*
 * Implements names(), which parses one address string, sends a names call to it and returns the
 * answer as a list of str, or raises the KAVRO exception.
 */
#include "pykavro_names.h"

#include <string>

#include "call_guard.h"
#include "kavro/EqCall.h"
#include "kavro_exception.h"
#include "py_object_builder.h"

const char* const pykavro_names::NAME = "names";
const char* const pykavro_names::DOC = "Function to query names from a given KAVRO address domain.";

PyObject* pykavro_names::FUNCTION(PyObject*, PyObject* args)
{
    return pykavro::call_guarded([&]() -> PyObject* {
        const char* address = nullptr;
        if (!parse(args, &address))
            return nullptr;
        return names(address);
    });
}

bool pykavro_names::parse(PyObject* args, const char** address)
{
    return PyArg_ParseTuple(args, "s:names", address) != 0;
}

PyObject* pykavro_names::names(const char* address)
{
    // The braces matter: with parentheses this line would declare a function.
    EqAdr adr{std::string(address)};
    EqData out;
    EqCall call;
    if (call.names(&adr, &out) != 0) {
        // After a failed call, out carries the error that the exception is made from.
        kavro_exception::set_from(out);
        return nullptr;
    }
    return py_object_builder::names(out);
}
