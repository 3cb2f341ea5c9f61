#ifndef PYKAVRO_SCALAR_BUILDERS_H
#define PYKAVRO_SCALAR_BUILDERS_H

#include "abstract_base_builder.h"

// Converters of "NULL" and of the one-number types. Reads give a Python int or float; writes
// take a float (truncated toward zero, saturating) or anything the interpreter converts to
// an integer, and send the value in the converter's own type.

class null_builder : public abstract_base_builder {
public:
    using abstract_base_builder::read;
    PyObject* read(const EqData& out) const override;
    // Sends nothing: there is no value to write.
    PyObject* write(EqAdr* adr, EqData* in, EqData* out, PyObject* data) const override;
};

// "INT" and "BOOL"; a "BOOL" reads as the int 0 or 1 and is written as "INT".
class integer_builder : public abstract_base_builder {
public:
    using abstract_base_builder::read;
    PyObject* read(const EqData& out) const override;
    PyObject* write(EqAdr* adr, EqData* in, EqData* out, PyObject* data) const override;
};

class short_builder : public abstract_base_builder {
public:
    using abstract_base_builder::read;
    PyObject* read(const EqData& out) const override;
    PyObject* write(EqAdr* adr, EqData* in, EqData* out, PyObject* data) const override;
};

class unsigned_short_builder : public abstract_base_builder {
public:
    using abstract_base_builder::read;
    PyObject* read(const EqData& out) const override;
    PyObject* write(EqAdr* adr, EqData* in, EqData* out, PyObject* data) const override;
};

class unsigned_integer_builder : public abstract_base_builder {
public:
    using abstract_base_builder::read;
    PyObject* read(const EqData& out) const override;
    PyObject* write(EqAdr* adr, EqData* in, EqData* out, PyObject* data) const override;
};

class long_builder : public abstract_base_builder {
public:
    using abstract_base_builder::read;
    PyObject* read(const EqData& out) const override;
    PyObject* write(EqAdr* adr, EqData* in, EqData* out, PyObject* data) const override;
};

class unsigned_long_builder : public abstract_base_builder {
public:
    using abstract_base_builder::read;
    PyObject* read(const EqData& out) const override;
    PyObject* write(EqAdr* adr, EqData* in, EqData* out, PyObject* data) const override;
};

class float_builder : public abstract_base_builder {
public:
    using abstract_base_builder::read;
    PyObject* read(const EqData& out) const override;
    PyObject* write(EqAdr* adr, EqData* in, EqData* out, PyObject* data) const override;
};

class double_builder : public abstract_base_builder {
public:
    using abstract_base_builder::read;
    PyObject* read(const EqData& out) const override;
    PyObject* write(EqAdr* adr, EqData* in, EqData* out, PyObject* data) const override;
};

#endif
