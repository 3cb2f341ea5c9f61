// The one place that holds numpy's function table (PYKAVRO_ARRAY_API).
#define PYKAVRO_DEFINES_ARRAY_API
#include "numpy_api.h"

namespace pykavro {

namespace {

// The array ABI and the oldest interface version whose functions this module calls.
constexpr unsigned int required_abi_version = 0x1000009;
constexpr unsigned int minimum_feature_version = 13;
static_assert(NPY_VERSION == required_abi_version, "built against another numpy ABI");

bool import_failed()
{
    PYKAVRO_ARRAY_API = nullptr;
    PyErr_Print();
    PyErr_SetString(PyExc_ImportError, "numpy.core.multiarray failed to import");
    return false;
}

void** array_api_table()
{
    PyObject* module = PyImport_ImportModule("numpy.core._multiarray_umath");
    if (module == nullptr)
        return nullptr;
    PyObject* capsule = PyObject_GetAttrString(module, "_ARRAY_API");
    Py_DECREF(module);
    if (capsule == nullptr)
        return nullptr;
    if (!PyCapsule_CheckExact(capsule)) {
        Py_DECREF(capsule);
        PyErr_SetString(PyExc_RuntimeError, "_ARRAY_API is not PyCapsule object");
        return nullptr;
    }
    void** table = static_cast<void**>(PyCapsule_GetPointer(capsule, nullptr));
    Py_DECREF(capsule);
    if (table == nullptr && !PyErr_Occurred())
        PyErr_SetString(PyExc_RuntimeError, "_ARRAY_API is NULL pointer");
    return table;
}

} // namespace

bool import_numpy_array_api()
{
    void** table = array_api_table();
    if (table == nullptr)
        return import_failed();
    PYKAVRO_ARRAY_API = table;
    const unsigned int abi = PyArray_GetNDArrayCVersion();
    if (abi != required_abi_version) {
        PyErr_Format(PyExc_RuntimeError,
                     "module compiled against ABI version 0x%x but this version of numpy is 0x%x",
                     required_abi_version, abi);
        return import_failed();
    }
    const unsigned int feature = PyArray_GetNDArrayCFeatureVersion();
    if (feature < minimum_feature_version) {
        PyErr_Format(PyExc_RuntimeError,
                     "module needs API version 0x%x but this version of numpy is 0x%x",
                     minimum_feature_version, feature);
        return import_failed();
    }
    if (PyArray_GetEndianness() != NPY_CPU_LITTLE) {
        PyErr_SetString(PyExc_RuntimeError,
                        "module compiled for little endian, but detected another byte order");
        return import_failed();
    }
    return true;
}

} // namespace pykavro
