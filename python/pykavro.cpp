/*
 * Defines the pykavro extension module: its constants, its method table and the import function
 * that Python calls. PyInit_pykavro loads the NumPy array API, creates the module, then adds the
 * version strings and the two exception classes. The classes are kept in static slots that the
 * rest of the bindings raise from, so the import succeeds only when both are in place.
 */
#include "pykavro.h"

#include <string>

#include "kavro_exception.h"
#include "numpy_api.h"
#include "py_kavro_exception.h"
#include "pykavro_connect.h"
#include "pykavro_disconnect.h"
#include "pykavro_getdata.h"
#include "pykavro_names.h"
#include "pykavro_read.h"
#include "pykavro_write.h"

namespace pykavro {

const char* const NAME = "pykavro";
const char* const DOC = "Python bindings to the KAVRO client and ZeroMQ API (read, write, names and data streams).";
const char* const VERSION_ATTRIBUTE = "__version__";
const char* const VERSION = "3.0.7";
const char* const LIBNO_ATTRIBUTE = "__LIBNO__";
const char* const LIBNO = "24.3.1";

PyObject* MODULE = nullptr;

namespace {

// Method functions with keywords take three arguments, which PyCFunction does not describe. The
// step through void (*)() keeps compilers from warning about the mismatched cast; the flags in the
// table tell Python the real signature, so flags and function must agree.
template <class Function>
PyCFunction as_c_function(Function function)
{
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

PyMethodDef methods[] = {
    {pykavro_names::NAME, as_c_function(pykavro_names::FUNCTION), METH_VARARGS, pykavro_names::DOC},
    {pykavro_read::NAME, as_c_function(pykavro_read::FUNCTION), METH_VARARGS | METH_KEYWORDS, pykavro_read::DOC},
    {pykavro_write::NAME, as_c_function(pykavro_write::FUNCTION), METH_VARARGS | METH_KEYWORDS, pykavro_write::DOC},
    {pykavro_connect::NAME, as_c_function(pykavro_connect::FUNCTION), METH_VARARGS | METH_KEYWORDS,
     pykavro_connect::DOC},
    {pykavro_getdata::NAME, as_c_function(pykavro_getdata::FUNCTION), METH_NOARGS, pykavro_getdata::DOC},
    {pykavro_disconnect::NAME, as_c_function(pykavro_disconnect::FUNCTION), METH_NOARGS, pykavro_disconnect::DOC},
    {nullptr, nullptr, 0, nullptr},
};

// The size of -1 says that the module keeps its state in globals and does not support
// sub-interpreters.
PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, NAME, DOC, -1, methods, nullptr, nullptr, nullptr, nullptr,
};

} // namespace

bool add_custom_exception(const char* name, const char* doc, PyObject** slot)
{
    // Python wants the dotted form, for example "pykavro.PyKavroException", and takes the part
    // before the last dot as the class's module.
    const std::string qualified = std::string(NAME) + "." + name;
    PyObject* exception = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, nullptr, nullptr);
    if (exception == nullptr)
        return false;
    *slot = exception;
    // The module takes a reference of its own; the slot keeps one for the life of the process.
    Py_INCREF(exception);
    // PyModule_AddObject takes over a reference only when it succeeds; after a failure the extra
    // one must be dropped here, while the slot keeps its own.
    if (PyModule_AddObject(MODULE, name, exception) != 0) {
        Py_DECREF(exception);
        return false;
    }
    return true;
}

} // namespace pykavro

PyMODINIT_FUNC PyInit_pykavro()
{
    try {
        if (!pykavro::import_numpy_array_api())
            return nullptr;
        PyObject* module = PyModule_Create(&pykavro::definition);
        if (module == nullptr)
            return nullptr;
        // Set before the exceptions are added, because add_custom_exception reads MODULE. It holds
        // no reference of its own.
        pykavro::MODULE = module;
        if (PyModule_AddStringConstant(module, pykavro::VERSION_ATTRIBUTE, pykavro::VERSION) != 0 ||
            PyModule_AddStringConstant(module, pykavro::LIBNO_ATTRIBUTE, pykavro::LIBNO) != 0 ||
            !pykavro::add_custom_exception(kavro_exception::NAME, kavro_exception::DOC, &kavro_exception::EXCEPTION) ||
            !pykavro::add_custom_exception(py_kavro_exception::NAME, py_kavro_exception::DOC,
                                           &py_kavro_exception::EXCEPTION)) {
            // Cleared before the module is released, so that MODULE does not point to a freed
            // object after a failed import.
            pykavro::MODULE = nullptr;
            Py_DECREF(module);
            return nullptr;
        }
        return module;
    } catch (...) {
        // A C++ exception must not travel into the interpreter's C code, so it becomes an
        // ImportError.
        PyErr_SetString(PyExc_ImportError, "pykavro could not be initialised");
        return nullptr;
    }
}
