#include "pykavro_getdata.h"

const char* const pykavro_getdata::NAME = "getdata";
const char* const pykavro_getdata::DOC = "Function to get data from connected ZeroMQ KAVRO addresses.";

// The stream event buffer is not built yet.
PyObject* pykavro_getdata::FUNCTION(PyObject*, PyObject*)
{
    PyErr_SetString(PyExc_NotImplementedError, "not implemented");
    return nullptr;
}
