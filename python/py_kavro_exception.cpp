/*
 * Supplies the texts of PyKavroException and the functions that raise it. The named setters hand a
 * fixed or composed text to set(), which makes a Python str of it and sets the Python error; the
 * caller must still return its own failure value, such as nullptr. All of them share EXCEPTION,
 * which stays null until PyInit_pykavro fills it through add_custom_exception, so they need that
 * step of the import to be done.
 */
#include "py_kavro_exception.h"

#include <cstring>
#include <string>

const char* const py_kavro_exception::NAME = "PyKavroException";
const char* const py_kavro_exception::DOC =
    "Custom pykavro exception with specific message in its first argument.";
PyObject* py_kavro_exception::EXCEPTION = nullptr;

const char* const py_kavro_exception::WRONG_PARAMETERS_FORMAT = "wrong parameters format";
const char* const py_kavro_exception::WRONG_PARAMETERS_SIZE = "wrong parameters size";
const char* const py_kavro_exception::WRONG_PARAMETERS_TYPE = "wrong parameters type";
const char* const py_kavro_exception::WRONG_MACROPULSE_TYPE = "wrong macropulse type";
const char* const py_kavro_exception::WRONG_IGNORE_MACROPULSE_MISMATCH_TYPE =
    "wrong ignore_macropulse_mismatch type";
const char* const py_kavro_exception::WRONG_ALLOW_RESIZING_TYPE = "wrong allow_resizing type";
const char* const py_kavro_exception::WRONG_INPUT_DATA_FORMAT = "wrong input data format";
const char* const py_kavro_exception::WRONG_INPUT_DATA_SIZE = "wrong input data size";
const char* const py_kavro_exception::INVALID_IMAGE_DATA = "invalid image data";
const char* const py_kavro_exception::INVALID_INPUT_NUMPY_ARRAY = "invalid input numpy array";
const char* const py_kavro_exception::INVALID_NUMPY_ARRAY_SHAPE = "invalid numpy array shape";
const char* const py_kavro_exception::TYPE_NOT_SUPPORTED_YET = "type not supported yet";
const char* const py_kavro_exception::MACROPULSE_MISMATCH = "macropulse mismatch";

void py_kavro_exception::set(const char* message)
{
    // With "replace", malformed bytes become replacement marks, so a bad byte in a type text
    // cannot turn this error into a UnicodeDecodeError. On a null result Python has already set
    // its own error, which is left in place.
    PyObject* text = PyUnicode_DecodeUTF8(message, static_cast<Py_ssize_t>(std::strlen(message)), "replace");
    if (text == nullptr)
        return;
    PyErr_SetObject(EXCEPTION, text);
    // PyErr_SetObject takes a reference of its own, so the one from the decoding is dropped here.
    Py_DECREF(text);
}

void py_kavro_exception::set_wrong_parameters_format() { set(WRONG_PARAMETERS_FORMAT); }
void py_kavro_exception::set_wrong_parameters_size() { set(WRONG_PARAMETERS_SIZE); }
void py_kavro_exception::set_wrong_parameters_type() { set(WRONG_PARAMETERS_TYPE); }
void py_kavro_exception::set_wrong_macropulse_type() { set(WRONG_MACROPULSE_TYPE); }
void py_kavro_exception::set_wrong_ignore_macropulse_mismatch_type()
{
    set(WRONG_IGNORE_MACROPULSE_MISMATCH_TYPE);
}
void py_kavro_exception::set_wrong_allow_resizing_type() { set(WRONG_ALLOW_RESIZING_TYPE); }
void py_kavro_exception::set_wrong_input_data_format() { set(WRONG_INPUT_DATA_FORMAT); }
void py_kavro_exception::set_wrong_input_data_size() { set(WRONG_INPUT_DATA_SIZE); }
void py_kavro_exception::set_invalid_image_data() { set(INVALID_IMAGE_DATA); }
void py_kavro_exception::set_invalid_input_numpy_array() { set(INVALID_INPUT_NUMPY_ARRAY); }
void py_kavro_exception::set_invalid_numpy_array_shape() { set(INVALID_NUMPY_ARRAY_SHAPE); }

void py_kavro_exception::set_type_not_supported_yet(const char* type_text)
{
    // A null type_text counts as empty, because a std::string must not be built from null; the
    // message then begins with the space. "ABC" gives "ABC type not supported yet".
    const std::string message = std::string(type_text != nullptr ? type_text : "") + " " + TYPE_NOT_SUPPORTED_YET;
    set(message.c_str());
}

void py_kavro_exception::set_macropulse_mismatch(std::int64_t difference)
{
    // The caller does the subtraction: 12 returned for 10 requested arrives as 2 and ends the
    // message with "= 2".
    const std::string message =
        std::string(MACROPULSE_MISMATCH) + ": (returned - requested) = " + std::to_string(difference);
    set(message.c_str());
}
