#include "pykavro_connect.h"

const char* const pykavro_connect::NAME = "connect";
const char* const pykavro_connect::DOC = "Function to connect to given ZeroMQ KAVRO addresses.";

// The stream receivers are not built yet.
PyObject* pykavro_connect::FUNCTION(PyObject*, PyObject*, PyObject*)
{
    PyErr_SetString(PyExc_NotImplementedError, "not implemented");
    return nullptr;
}
