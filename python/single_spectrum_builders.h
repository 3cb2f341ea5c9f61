#ifndef PYKAVRO_SINGLE_SPECTRUM_BUILDERS_H
#define PYKAVRO_SINGLE_SPECTRUM_BUILDERS_H

#include <vector>

#include "abstract_base_builder.h"

// Converters of "SPECTRUM" (read and write) and "GSPECTRUM" (read only). "data" is a float32
// array of (x, y) pairs, x computed from the spectrum's start and increment. Each keeps its
// work buffer of pairs across reads, used only under the interpreter lock.

class spectrum_builder : public abstract_base_builder {
public:
    using abstract_base_builder::read;
    PyObject* read(const EqData& out) const override;
    // Writes the samples of a sequence over those of the spectrum just read.
    PyObject* write(EqAdr* adr, EqData* in, EqData* out, PyObject* data) const override;

private:
    mutable std::vector<float> pairs_;
};

class gspectrum_builder : public abstract_base_builder {
public:
    using abstract_base_builder::read;
    PyObject* read(const EqData& out) const override;

private:
    mutable std::vector<float> pairs_;
};

#endif
