/*
 * Declares the disconnect() binding: the name, doc text and function that the module's method
 * table refers to.
 */
#ifndef PYKAVRO_PYKAVRO_DISCONNECT_H
#define PYKAVRO_PYKAVRO_DISCONNECT_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// disconnect(): ends every stream subscription.
class pykavro_disconnect {
public:
    static const char* const NAME;
    static const char* const DOC;

    static PyObject* FUNCTION(PyObject* self, PyObject* unused);
};

#endif
