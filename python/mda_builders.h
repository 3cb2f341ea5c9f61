#ifndef PYKAVRO_MDA_BUILDERS_H
#define PYKAVRO_MDA_BUILDERS_H

#include "abstract_base_builder.h"

// Converters of the multi-dimensional arrays. Reads give a numpy array of the stored
// extents and {"comment": text}; writes take a numpy array of exactly the stored shape.

class float_md_array_builder : public abstract_base_builder {
public:
    using abstract_base_builder::read;
    PyObject* read(const EqData& out) const override;
    PyObject* write(EqAdr* adr, EqData* in, EqData* out, PyObject* data) const override;
};

class double_md_array_builder : public abstract_base_builder {
public:
    using abstract_base_builder::read;
    PyObject* read(const EqData& out) const override;
    PyObject* write(EqAdr* adr, EqData* in, EqData* out, PyObject* data) const override;
};

#endif
