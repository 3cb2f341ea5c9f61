#ifndef PYKAVRO_PYKAVRO_WRITE_H
#define PYKAVRO_PYKAVRO_WRITE_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// write(address, data, allow_resizing): reads the address to learn its type and size, then
// lets that type's converter check data and send it.
class pykavro_write {
public:
    static const char* const NAME;
    static const char* const DOC;

    static PyObject* FUNCTION(PyObject* self, PyObject* args, PyObject* kwargs);
    static bool parse(PyObject* args, const char** address, PyObject* kwargs, PyObject** data,
                      PyObject** allow_resizing);
    static bool is_allow_resizing_valid(PyObject* allow_resizing);
    static PyObject* write(const char* address, PyObject* data);
};

#endif
