#ifndef PYKAVRO_PY_TEXT_H
#define PYKAVRO_PY_TEXT_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstring>

#include "kavro/eq_types.h"

namespace pykavro {

// The str of a counted text of at most capacity bytes, up to its first zero; None when the
// text has no storage. Bytes that are not UTF-8 become replacement marks, so one bad record
// does not lose the whole list.
inline PyObject* counted_text(const Counted<char>& text, std::uint32_t capacity)
{
    if (text.data == nullptr)
        Py_RETURN_NONE;
    const std::size_t limit = text.count < capacity ? text.count : capacity;
    return PyUnicode_DecodeUTF8(text.data, static_cast<Py_ssize_t>(strnlen(text.data, limit)), "replace");
}

// The interned str of text, made on the first call and kept in made from then on: keys that
// every value of a stream carries are not made again for each. Null with the Python error
// when it cannot be made; a later call then tries again.
inline PyObject* interned(PyObject*& made, const char* text)
{
    if (made == nullptr)
        made = PyUnicode_InternFromString(text);
    return made;
}

} // namespace pykavro

#endif
