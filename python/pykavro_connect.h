#ifndef PYKAVRO_PYKAVRO_CONNECT_H
#define PYKAVRO_PYKAVRO_CONNECT_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// connect(chans, cycles, bufs, debug, keep, checkonly): subscribes to ZeroMQ data streams.
class pykavro_connect {
public:
    static const char* const NAME;
    static const char* const DOC;

    static PyObject* FUNCTION(PyObject* self, PyObject* args, PyObject* kwargs);
};

#endif
