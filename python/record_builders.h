#ifndef PYKAVRO_RECORD_BUILDERS_H
#define PYKAVRO_RECORD_BUILDERS_H

#include "abstract_base_builder.h"

// Converters of the four-number records. Reads give a list of four numbers; writes take a
// sequence of exactly four.

class iiii_builder : public abstract_base_builder {
public:
    using abstract_base_builder::read;
    PyObject* read(const EqData& out) const override;
    PyObject* write(EqAdr* adr, EqData* in, EqData* out, PyObject* data) const override;
};

class ifff_builder : public abstract_base_builder {
public:
    using abstract_base_builder::read;
    PyObject* read(const EqData& out) const override;
    PyObject* write(EqAdr* adr, EqData* in, EqData* out, PyObject* data) const override;
};

// The two times read as unsigned 64-bit numbers.
class ttii_builder : public abstract_base_builder {
public:
    using abstract_base_builder::read;
    PyObject* read(const EqData& out) const override;
    PyObject* write(EqAdr* adr, EqData* in, EqData* out, PyObject* data) const override;
};

#endif
