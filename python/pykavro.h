#ifndef PYKAVRO_PYKAVRO_H
#define PYKAVRO_PYKAVRO_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// The module object and its constants.
namespace pykavro {

extern const char* const NAME;
extern const char* const DOC;
extern const char* const VERSION_ATTRIBUTE;
extern const char* const VERSION;
extern const char* const LIBNO_ATTRIBUTE;
extern const char* const LIBNO;

// The module, once the import has created it.
extern PyObject* MODULE;

// Creates the exception class "pykavro.<name>" (derived from Exception), keeps it in *slot
// and adds it to the module; false with a Python error set on failure.
bool add_custom_exception(const char* name, const char* doc, PyObject** slot);

} // namespace pykavro

PyMODINIT_FUNC PyInit_pykavro();

#endif
