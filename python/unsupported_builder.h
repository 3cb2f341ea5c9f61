#ifndef PYKAVRO_UNSUPPORTED_BUILDER_H
#define PYKAVRO_UNSUPPORTED_BUILDER_H

#include "abstract_base_builder.h"

// Holds the row of a data type whose converter is not built yet: every operation raises
// "TYPE type not supported yet".
class unsupported_builder : public abstract_base_builder {
public:
    PyObject* read(const EqData& out) const override;
    using abstract_base_builder::read;
};

#endif
