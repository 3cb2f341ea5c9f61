#ifndef PYKAVRO_RECORD_ARRAY_BUILDERS_H
#define PYKAVRO_RECORD_ARRAY_BUILDERS_H

#include "abstract_base_builder.h"

// Converters of the arrays of small records. Reads give a list of inner lists ("A_XY" a
// numpy array of shape (count, 2)); writes take a sequence of records, each a sequence of
// the record's fields.

// "A_TDS" can only be read.
class tds_array_builder : public abstract_base_builder {
public:
    using abstract_base_builder::read;
    PyObject* read(const EqData& out) const override;
};

class ustr_array_builder : public abstract_base_builder {
public:
    using abstract_base_builder::read;
    PyObject* read(const EqData& out) const override;
    PyObject* write(EqAdr* adr, EqData* in, EqData* out, PyObject* data) const override;
};

class xy_array_builder : public abstract_base_builder {
public:
    using abstract_base_builder::read;
    PyObject* read(const EqData& out) const override;
    PyObject* write(EqAdr* adr, EqData* in, EqData* out, PyObject* data) const override;
};

class xyzs_array_builder : public abstract_base_builder {
public:
    using abstract_base_builder::read;
    PyObject* read(const EqData& out) const override;
    PyObject* write(EqAdr* adr, EqData* in, EqData* out, PyObject* data) const override;
};

#endif
