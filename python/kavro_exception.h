#ifndef PYKAVRO_KAVRO_EXCEPTION_H
#define PYKAVRO_KAVRO_EXCEPTION_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

class EqData;

// KavroException: a failed control-system call. Its one argument is a dict with "code" (int)
// and "message" (str).
class kavro_exception {
public:
    static const char* const NAME;
    static const char* const DOC;
    static PyObject* EXCEPTION;

    // The error carried by out: its error code and its text (at most 79 characters).
    static void set_from(const EqData& out);
    // An error the client library reported by throwing.
    static void set(int code, const char* message);
};

#endif
