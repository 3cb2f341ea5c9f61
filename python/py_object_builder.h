#ifndef PYKAVRO_PY_OBJECT_BUILDER_H
#define PYKAVRO_PY_OBJECT_BUILDER_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <unordered_map>

#include "kavro/eq_adr.h"
#include "kavro/eq_data.h"

class abstract_base_builder;

// Picks the converter of a value by its data-type id. A type without a converter, an
// operation the converter does not offer, and an element index the container refuses all
// raise "TYPE type not supported yet".
class py_object_builder {
public:
    // One str per element of a names answer.
    static PyObject* names(const EqData& out);
    static PyObject* read(const EqData& out);
    // read of a value that the caller gives up (see abstract_base_builder::read_taking).
    static PyObject* read_taking(EqData& out);
    // The history read of a time-stamped array.
    static PyObject* read(EqAdr* adr, EqData* in, EqData* out, PyObject* parameters);
    static PyObject* write(EqAdr* adr, EqData* in, EqData* out, PyObject* data);

private:
    using type_map = std::unordered_map<int, std::unique_ptr<abstract_base_builder>>;
    static const type_map built_py_object;
    static type_map make_type_map();
};

#endif
