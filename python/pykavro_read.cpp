/*
 * Reads one address and returns its value as a Python object. FUNCTION parses and checks the
 * arguments, then read fills the request from parameters or macropulse, makes the call and hands
 * the answer to py_object_builder. Time-stamped history answers take their own path when
 * parameters are given; other answers are first compared with the requested event number, if there
 * is one and the mismatch is not to be ignored.
 */
#include "pykavro_read.h"

#include <cstdint>
#include <limits>
#include <string>

#include "abstract_base_builder.h"
#include "call_guard.h"
#include "kavro/EqCall.h"
#include "kavro_exception.h"
#include "py_kavro_exception.h"
#include "py_object_builder.h"
#include "py_ref.h"
#include "saturating_cast.h"

using pykavro::py_ref;

const char* const pykavro_read::NAME = "read";
const char* const pykavro_read::DOC = "Function to read data from a given KAVRO address.";

namespace {

// An exact float truncated toward zero, or an exact int, as a signed 64-bit number.
std::int64_t as_int64(PyObject* number)
{
    if (PyFloat_CheckExact(number))
        return pykavro::truncate_saturating<std::int64_t>(PyFloat_AS_DOUBLE(number));
    return abstract_base_builder::py_long_as_int64(number);
}

// An exact float truncated toward zero, or the low 32 bits of an exact int.
int as_int32(PyObject* number)
{
    // The two kinds differ out of range: the float 3e9 is capped at 2147483647, while the int
    // 3000000000 wraps to -1294967296.
    if (PyFloat_CheckExact(number))
        return pykavro::truncate_saturating<std::int32_t>(PyFloat_AS_DOUBLE(number));
    return static_cast<int>(static_cast<std::uint32_t>(PyLong_AsUnsignedLongLongMask(number)));
}

// returned - requested; requested is never negative here, but a returned number may be.
std::int64_t event_difference(std::int64_t returned, std::int64_t requested)
{
    std::int64_t difference = 0;
    // With requested at zero or above, the subtraction can only overflow downward, so the lowest
    // value is the right cap.
    if (__builtin_sub_overflow(returned, requested, &difference))
        return std::numeric_limits<std::int64_t>::min();
    return difference;
}

} // namespace

PyObject* pykavro_read::FUNCTION(PyObject*, PyObject* args, PyObject* kwargs)
{
    return pykavro::call_guarded([&]() -> PyObject* {
        const char* address = nullptr;
        // The optional pointers start null because PyArg_ParseTupleAndKeywords leaves the
        // variables of absent arguments untouched.
        PyObject* parameters = nullptr;
        PyObject* macropulse = nullptr;
        PyObject* ignore = nullptr;
        if (!parse(args, &address, kwargs, &parameters, &macropulse, &ignore))
            return nullptr;
        return read(address, parameters, macropulse, ignore);
    });
}

bool pykavro_read::parse(PyObject* args, const char** address, PyObject* kwargs, PyObject** parameters,
                         PyObject** macropulse, PyObject** ignore_macropulse_mismatch)
{
    static const char* keywords[] = {"address", "parameters", "macropulse", "ignore_macropulse_mismatch", nullptr};
    // The objects come back as borrowed references and address points into the caller's str, so
    // none of them is released here.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s|OOO:read", const_cast<char**>(keywords), address,
                                     parameters, macropulse, ignore_macropulse_mismatch))
        return false;
    return (*parameters == nullptr || is_parameters_valid(*parameters)) &&
           (*macropulse == nullptr || is_macropulse_valid(*macropulse)) &&
           (*ignore_macropulse_mismatch == nullptr || is_ignore_macropulse_mismatch_valid(*ignore_macropulse_mismatch));
}

bool pykavro_read::is_parameters_valid(PyObject* parameters)
{
    if (!PySequence_Check(parameters)) {
        py_kavro_exception::set_wrong_parameters_format();
        return false;
    }
    const Py_ssize_t size = PySequence_Size(parameters);
    // A failing PySequence_Size gives -1 and lands here too; its error is cleared so that the size
    // error replaces it.
    if (size != 4) {
        PyErr_Clear();
        py_kavro_exception::set_wrong_parameters_size();
        return false;
    }
    for (Py_ssize_t i = 0; i < 4; ++i) {
        py_ref element(PySequence_GetItem(parameters, i));
        if (element == nullptr)
            return false;
        // The exact checks turn away bool, a subclass of int. Floats pass only in the first two
        // places: (1.5, 2.5, 3, 4) is accepted, (1, 2, 3.0, 4) is not.
        const bool is_int = PyLong_CheckExact(element.get());
        const bool is_float = PyFloat_CheckExact(element.get());
        if (!(is_int || (i < 2 && is_float))) {
            py_kavro_exception::set_wrong_parameters_type();
            return false;
        }
    }
    return true;
}

bool pykavro_read::is_macropulse_valid(PyObject* macropulse)
{
    if (PyLong_CheckExact(macropulse))
        return true;
    py_kavro_exception::set_wrong_macropulse_type();
    return false;
}

bool pykavro_read::is_ignore_macropulse_mismatch_valid(PyObject* ignore_macropulse_mismatch)
{
    if (PyBool_Check(ignore_macropulse_mismatch))
        return true;
    py_kavro_exception::set_wrong_ignore_macropulse_mismatch_type();
    return false;
}

bool pykavro_read::configure_readout(EqData* in, PyObject* parameters, PyObject* macropulse)
{
    // parameters win over macropulse when both are given. in is set only after all four elements
    // were converted, so a failed fetch leaves it untouched.
    if (parameters != nullptr) {
        int values[4] = {};
        for (Py_ssize_t i = 0; i < 4; ++i) {
            py_ref element(PySequence_GetItem(parameters, i));
            if (element == nullptr)
                return false;
            values[i] = as_int32(element.get());
        }
        in->set(values[0], values[1], values[2], values[3]);
        return true;
    }
    if (macropulse != nullptr) {
        in->set(as_int32(macropulse), -1, -1, -1);
        return true;
    }
    return false;
}

// Compares against three inclusive ranges, so the result depends on the numeric order of the
// DATA_A_TS constants.
bool pykavro_read::is_history_data_type(int type)
{
    return (type >= DATA_A_TS_BOOL && type <= DATA_A_TS_IFFF) ||
           (type >= DATA_A_TS_SPECTRUM && type <= DATA_A_TS_GSPECTRUM) ||
           (type >= DATA_A_TS_SHORT && type <= DATA_A_TS_ULONG);
}

// At least one of parameters and macropulse must be given; read ensures it by testing configured
// first.
bool pykavro_read::is_readout_configuration_valid(const EqData& out, PyObject* parameters, PyObject* macropulse)
{
    std::int64_t requested = 0;
    if (parameters != nullptr) {
        py_ref first(PySequence_GetItem(parameters, 0));
        if (first == nullptr)
            return false;
        requested = as_int64(first.get());
    } else {
        requested = as_int64(macropulse);
    }
    // A negative request is not compared at all, so whatever event came back passes.
    if (requested < 0)
        return true;
    const std::int64_t difference = event_difference(out.get_event_id().value(), requested);
    if (difference == 0)
        return true;
    // Returned 1005 against requested 1000 raises the mismatch with 5; returned 995 gives -5.
    py_kavro_exception::set_macropulse_mismatch(difference);
    return false;
}

PyObject* pykavro_read::read(const char* address, PyObject* parameters, PyObject* macropulse,
                             PyObject* ignore_macropulse_mismatch)
{
    EqAdr adr{std::string(address)};
    EqData in;
    EqData out;
    const bool configured = configure_readout(&in, parameters, macropulse);
    // configure_readout also returns false when neither argument was given, so only a pending
    // error marks a failure.
    if (PyErr_Occurred())
        return nullptr;
    EqCall call;
    if (call.get(&adr, &in, &out) != 0) {
        kavro_exception::set_from(out);
        return nullptr;
    }
    // This comes before the event comparison, so a history answer is not compared here.
    if (parameters != nullptr && is_history_data_type(out.type()))
        return py_object_builder::read(&adr, &in, &out, parameters);
    const bool ignore = ignore_macropulse_mismatch != nullptr && ignore_macropulse_mismatch == Py_True;
    if (configured && !ignore && !is_readout_configuration_valid(out, parameters, macropulse))
        return nullptr;
    return py_object_builder::read_taking(out);
}
