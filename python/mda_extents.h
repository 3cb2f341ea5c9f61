#ifndef PYKAVRO_MDA_EXTENTS_H
#define PYKAVRO_MDA_EXTENTS_H

#include <cstdint>
#include <vector>

namespace pykavro {

// The extents of a multi-dimensional value and whether its element data holds all of them.
struct mda_extents {
    std::vector<long> extents;
    std::uint64_t elements = 0;   // product of the extents, 1 for no dimension
    bool complete = false;        // valid dimensions and at least that many elements stored
};

// A value from outside may claim more elements than it carries; copying the product of
// its extents would then read beyond its data.
template <class Record>
mda_extents extents_of(const Record& record)
{
    mda_extents result;
    if (record.ndim < 0 || record.ndim > 6)
        return result;
    result.elements = 1;
    for (int k = 0; k < record.ndim; ++k) {
        if (record.dims[k] < 0)
            return result;
        result.extents.push_back(record.dims[k]);
        result.elements *= static_cast<std::uint64_t>(record.dims[k]);   // at most 6 x 31 bits
    }
    result.complete = result.elements <= record.data.count && (result.elements == 0 || record.data.data != nullptr);
    return result;
}

} // namespace pykavro

#endif
