#ifndef PYKAVRO_PY_KAVRO_EXCEPTION_H
#define PYKAVRO_PY_KAVRO_EXCEPTION_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

// PyKavroException: argument and type errors, found before anything is sent. Its one
// argument is one of the fixed messages below (or a message composed from one).
class py_kavro_exception {
public:
    static const char* const NAME;
    static const char* const DOC;
    static PyObject* EXCEPTION;

    static const char* const WRONG_PARAMETERS_FORMAT;
    static const char* const WRONG_PARAMETERS_SIZE;
    static const char* const WRONG_PARAMETERS_TYPE;
    static const char* const WRONG_MACROPULSE_TYPE;
    static const char* const WRONG_IGNORE_MACROPULSE_MISMATCH_TYPE;
    static const char* const WRONG_ALLOW_RESIZING_TYPE;
    static const char* const WRONG_INPUT_DATA_FORMAT;
    static const char* const WRONG_INPUT_DATA_SIZE;
    static const char* const INVALID_IMAGE_DATA;
    static const char* const INVALID_INPUT_NUMPY_ARRAY;
    static const char* const INVALID_NUMPY_ARRAY_SHAPE;
    static const char* const TYPE_NOT_SUPPORTED_YET;
    static const char* const MACROPULSE_MISMATCH;

    // Raises the exception with message (UTF-8) as its argument.
    static void set(const char* message);

    static void set_wrong_parameters_format();
    static void set_wrong_parameters_size();
    static void set_wrong_parameters_type();
    static void set_wrong_macropulse_type();
    static void set_wrong_ignore_macropulse_mismatch_type();
    static void set_wrong_allow_resizing_type();
    static void set_wrong_input_data_format();
    static void set_wrong_input_data_size();
    static void set_invalid_image_data();
    static void set_invalid_input_numpy_array();
    static void set_invalid_numpy_array_shape();

    // "TYPE type not supported yet".
    static void set_type_not_supported_yet(const char* type_text);
    // "macropulse mismatch: (returned - requested) = DIFFERENCE".
    static void set_macropulse_mismatch(std::int64_t difference);
};

#endif
