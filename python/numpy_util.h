#ifndef PYKAVRO_NUMPY_UTIL_H
#define PYKAVRO_NUMPY_UTIL_H

#include <cstddef>
#include <cstring>
#include <vector>

#include "numpy_api.h"

namespace numpy_util {

// A new row-major array of rank extents and numpy type, filled from bytes with one block
// copy (element count times element size of them must be readable).
inline PyObject* new_array(int rank, const npy_intp* extents, int numpy_type, const void* bytes)
{
    // numpy takes the shape as writable, though it only reads it.
    PyObject* array = PyArray_New(&PyArray_Type, rank, const_cast<npy_intp*>(extents), numpy_type, nullptr,
                                  nullptr, 0, 0, nullptr);
    if (array == nullptr)
        return nullptr;
    const std::size_t size = static_cast<std::size_t>(PyArray_NBYTES(reinterpret_cast<PyArrayObject*>(array)));
    if (size != 0)
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)), bytes, size);
    return array;
}

inline PyObject* new_array(const std::vector<npy_intp>& extents, int numpy_type, const void* bytes)
{
    return new_array(static_cast<int>(extents.size()), extents.data(), numpy_type, bytes);
}

// An array over bytes that base keeps alive; the array takes the reference to base, also
// when it cannot be made.
inline PyObject* new_array_over(const std::vector<npy_intp>& extents, int numpy_type, void* bytes, PyObject* base)
{
    std::vector<npy_intp> shape = extents;
    PyObject* array = PyArray_New(&PyArray_Type, static_cast<int>(shape.size()), shape.data(), numpy_type,
                                  nullptr, bytes, 0, NPY_ARRAY_CARRAY, nullptr);
    if (array == nullptr || PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array), base) != 0) {
        Py_XDECREF(array);
        if (array == nullptr)
            Py_DECREF(base);
        return nullptr;
    }
    return array;
}

// A new one-dimensional array of count elements copied from elements.
// Without a shape on the heap: a stream converts one for every value it delivers.
template <class Element>
PyObject* new_vector(npy_intp count, int numpy_type, const Element* elements)
{
    return new_array(1, &count, numpy_type, elements);
}

} // namespace numpy_util

#endif
