/*
 * Implements disconnect(), which ends the shared stream session under call_guarded and returns
 * None; connect() uses the same end_session before it starts anew.
 */
#include "pykavro_disconnect.h"

#include "call_guard.h"
#include "stream_session.h"

const char* const pykavro_disconnect::NAME = "disconnect";
const char* const pykavro_disconnect::DOC = "Function to disconnect from connected ZeroMQ KAVRO addresses.";

PyObject* pykavro_disconnect::FUNCTION(PyObject*, PyObject*)
{
    return pykavro::call_guarded([]() -> PyObject* {
        kvmsg::end_session();
        Py_RETURN_NONE;
    });
}
