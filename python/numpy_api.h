#ifndef PYKAVRO_NUMPY_API_H
#define PYKAVRO_NUMPY_API_H

// Every file that uses numpy's array interface includes this header instead of numpy's: the
// function table is imported once, by the module's initialisation, and shared by all files.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL PYKAVRO_ARRAY_API
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#ifndef PYKAVRO_DEFINES_ARRAY_API
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace pykavro {

// Imports numpy's array interface and checks that this module can use it. On failure the
// cause is printed and ImportError "numpy.core.multiarray failed to import" is pending.
bool import_numpy_array_api();

} // namespace pykavro

#endif
