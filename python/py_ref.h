#ifndef PYKAVRO_PY_REF_H
#define PYKAVRO_PY_REF_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

namespace pykavro {

struct py_decref {
    void operator()(PyObject* object) const noexcept { Py_XDECREF(object); }
};

// An owned reference, released on every path out of a scope, exceptions included.
using py_ref = std::unique_ptr<PyObject, py_decref>;

} // namespace pykavro

#endif
