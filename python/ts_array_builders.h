#ifndef PYKAVRO_TS_ARRAY_BUILDERS_H
#define PYKAVRO_TS_ARRAY_BUILDERS_H

#include "abstract_base_builder.h"

// Converters of the time-stamped arrays. The element types read as a list of
// [time, value, status] (time: seconds plus milliseconds / 1000) and have a history read
// that gathers a time range page by page; the spectrum types read as a list of result
// dictionaries, one per spectrum, and have no history read.

#define PYKAVRO_TS_ARRAY_BUILDER(name)                                                          \
    class name : public abstract_base_builder {                                                 \
    public:                                                                                     \
        PyObject* read(const EqData& out) const override;                                       \
        PyObject* read(EqAdr* adr, EqData* in, EqData* out, PyObject* parameters) const override; \
    }

PYKAVRO_TS_ARRAY_BUILDER(ts_integer_array_builder);
PYKAVRO_TS_ARRAY_BUILDER(ts_float_array_builder);
PYKAVRO_TS_ARRAY_BUILDER(ts_double_array_builder);
PYKAVRO_TS_ARRAY_BUILDER(ts_long_array_builder);
PYKAVRO_TS_ARRAY_BUILDER(ts_string_array_builder);
PYKAVRO_TS_ARRAY_BUILDER(ts_ustr_array_builder);
PYKAVRO_TS_ARRAY_BUILDER(ts_short_array_builder);
PYKAVRO_TS_ARRAY_BUILDER(ts_unsigned_short_array_builder);
PYKAVRO_TS_ARRAY_BUILDER(ts_unsigned_integer_array_builder);
PYKAVRO_TS_ARRAY_BUILDER(ts_unsigned_long_array_builder);

#undef PYKAVRO_TS_ARRAY_BUILDER

class ts_spectrum_array_builder : public abstract_base_builder {
public:
    using abstract_base_builder::read;
    PyObject* read(const EqData& out) const override;
};

class ts_gspectrum_array_builder : public abstract_base_builder {
public:
    using abstract_base_builder::read;
    PyObject* read(const EqData& out) const override;
};

#endif
