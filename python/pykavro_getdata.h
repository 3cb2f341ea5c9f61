#ifndef PYKAVRO_PYKAVRO_GETDATA_H
#define PYKAVRO_PYKAVRO_GETDATA_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// getdata(): the oldest complete event of the connected streams.
class pykavro_getdata {
public:
    static const char* const NAME;
    static const char* const DOC;

    static PyObject* FUNCTION(PyObject* self, PyObject* unused);
};

#endif
