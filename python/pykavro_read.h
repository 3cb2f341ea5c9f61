#ifndef PYKAVRO_PYKAVRO_READ_H
#define PYKAVRO_PYKAVRO_READ_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

class EqData;

// read(address, parameters, macropulse, ignore_macropulse_mismatch): the value of an address
// as the result dictionary. Optional arguments are null when absent; None counts as given.
class pykavro_read {
public:
    static const char* const NAME;
    static const char* const DOC;

    static PyObject* FUNCTION(PyObject* self, PyObject* args, PyObject* kwargs);
    static bool parse(PyObject* args, const char** address, PyObject* kwargs, PyObject** parameters,
                      PyObject** macropulse, PyObject** ignore_macropulse_mismatch);
    static bool is_parameters_valid(PyObject* parameters);
    static bool is_macropulse_valid(PyObject* macropulse);
    static bool is_ignore_macropulse_mismatch_valid(PyObject* ignore_macropulse_mismatch);
    // Puts the history range or the requested event number into in; whether it did.
    static bool configure_readout(EqData* in, PyObject* parameters, PyObject* macropulse);
    static bool is_history_data_type(int type);
    // The event number of out against the one requested; raises the mismatch otherwise.
    static bool is_readout_configuration_valid(const EqData& out, PyObject* parameters, PyObject* macropulse);
    static PyObject* read(const char* address, PyObject* parameters, PyObject* macropulse,
                          PyObject* ignore_macropulse_mismatch);
};

#endif
