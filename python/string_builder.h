#ifndef PYKAVRO_STRING_BUILDER_H
#define PYKAVRO_STRING_BUILDER_H

#include "abstract_base_builder.h"

// Converter of the text types "STRING", "TEXT" and "XML". A write takes a str of fewer than
// maximum characters.
class string_builder : public abstract_base_builder {
public:
    explicit string_builder(long maximum) : maximum_(maximum) {}

    using abstract_base_builder::read;
    PyObject* read(const EqData& out) const override;
    PyObject* write(EqAdr* adr, EqData* in, EqData* out, PyObject* data) const override;

private:
    const long maximum_;
};

#endif
