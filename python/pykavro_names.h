#ifndef PYKAVRO_PYKAVRO_NAMES_H
#define PYKAVRO_PYKAVRO_NAMES_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// names(address): the members of an address domain as a list of str.
class pykavro_names {
public:
    static const char* const NAME;
    static const char* const DOC;

    static PyObject* FUNCTION(PyObject* self, PyObject* args);
    static bool parse(PyObject* args, const char** address);
    static PyObject* names(const char* address);
};

#endif
