#include "kavro_exception.h"

#include <cstring>

#include "kavro/eq_data.h"
#include "py_ref.h"

using pykavro::py_ref;

const char* const kavro_exception::NAME = "KavroException";
const char* const kavro_exception::DOC =
    "Custom KAVRO exception with dict_keys(['code', 'message']) in its first argument.";
PyObject* kavro_exception::EXCEPTION = nullptr;

void kavro_exception::set_from(const EqData& out)
{
    char text[80] = {};
    out.get_string(text, sizeof text);
    set(out.error(), text);
}

void kavro_exception::set(int code, const char* message)
{
    // Error texts come from servers; one that is not valid UTF-8 must still reach the caller.
    py_ref text(PyUnicode_DecodeUTF8(message, static_cast<Py_ssize_t>(std::strlen(message)), "replace"));
    py_ref number(PyLong_FromLong(code));
    py_ref argument(PyDict_New());
    if (text == nullptr || number == nullptr || argument == nullptr)
        return;
    if (PyDict_SetItemString(argument.get(), "code", number.get()) != 0 ||
        PyDict_SetItemString(argument.get(), "message", text.get()) != 0)
        return;
    PyErr_SetObject(EXCEPTION, argument.get());
}
