#ifndef PYKAVRO_CALL_GUARD_H
#define PYKAVRO_CALL_GUARD_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <new>

#include "kavro/Error.h"
#include "kavro/eq_errors.h"
#include "kavro_exception.h"

namespace pykavro {

// Runs the body of a module function so that no C++ exception reaches the interpreter: an
// error the client library throws becomes KavroException (its own code, or "system error"),
// a failed allocation MemoryError. Whatever the body built is released by its own owners
// on the way out, so the caller gets null with an error and no partial result.
template <class Body>
PyObject* call_guarded(Body&& body) noexcept
{
    try {
        return body();
    } catch (const kavro::ErrorCode& error) {
        kavro_exception::set(error.get_error_code(), error.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        kavro_exception::set(system_error, error.what());
    } catch (...) {
        kavro_exception::set(system_error, get_error_string(system_error));
    }
    return nullptr;
}

} // namespace pykavro

#endif
