#ifndef PYKAVRO_ARRAY_BUILDERS_H
#define PYKAVRO_ARRAY_BUILDERS_H

#include "abstract_base_builder.h"

// Converters of the one-dimensional numeric arrays and of "A_BYTE". Reads give a new numpy
// array filled by one block copy; writes take any sequence (numpy arrays included) and store
// it element by element in the converter's own array type.

#define PYKAVRO_ARRAY_BUILDER(name)                                                              \
    class name : public abstract_base_builder {                                                  \
    public:                                                                                      \
        using abstract_base_builder::read;                                                       \
        PyObject* read(const EqData& out) const override;                                        \
        PyObject* write(EqAdr* adr, EqData* in, EqData* out, PyObject* data) const override;     \
    }

PYKAVRO_ARRAY_BUILDER(short_array_builder);
PYKAVRO_ARRAY_BUILDER(unsigned_short_array_builder);
// "A_INT" and "A_BOOL"; an "A_BOOL" reads as 0 and 1 and is written as "A_INT".
PYKAVRO_ARRAY_BUILDER(integer_array_builder);
PYKAVRO_ARRAY_BUILDER(unsigned_integer_array_builder);
PYKAVRO_ARRAY_BUILDER(long_array_builder);
PYKAVRO_ARRAY_BUILDER(unsigned_long_array_builder);
PYKAVRO_ARRAY_BUILDER(float_array_builder);
PYKAVRO_ARRAY_BUILDER(double_array_builder);
// "miscellaneous" holds the five ints of the byte array's header.
PYKAVRO_ARRAY_BUILDER(byte_array_builder);

#undef PYKAVRO_ARRAY_BUILDER

#endif
