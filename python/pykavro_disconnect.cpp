#include "pykavro_disconnect.h"

const char* const pykavro_disconnect::NAME = "disconnect";
const char* const pykavro_disconnect::DOC = "Function to disconnect from connected ZeroMQ KAVRO addresses.";

// The stream receivers are not built yet.
PyObject* pykavro_disconnect::FUNCTION(PyObject*, PyObject*)
{
    PyErr_SetString(PyExc_NotImplementedError, "not implemented");
    return nullptr;
}
