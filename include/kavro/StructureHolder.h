#ifndef KAVRO_STRUCTUREHOLDER_H
#define KAVRO_STRUCTUREHOLDER_H

#include <cstdint>
#include <initializer_list>

#include "tovel/span.h"

namespace kavro {

class Field;
class Structure;

// Owns one Structure on the heap; the indirection lets a Field hold a nested Structure.
// A moved-from holder is null and may only be destroyed, assigned to or asked for get().
class StructureHolder {
public:
    StructureHolder();
    StructureHolder(std::initializer_list<Field> fields);
    StructureHolder(const Field* first, const Field* last);
    StructureHolder(const Structure& structure);
    StructureHolder(Structure&& structure);
    StructureHolder(const StructureHolder& other);
    StructureHolder(StructureHolder&& other) noexcept;
    StructureHolder& operator=(const StructureHolder& other);
    StructureHolder& operator=(StructureHolder&& other) noexcept;
    ~StructureHolder();

    Structure* get() noexcept { return structure_; }
    const Structure* get() const noexcept { return structure_; }

    Field* begin();
    Field* end();
    const Field* begin() const;
    const Field* end() const;
    std::uint32_t size() const;
    tovel::span<Field> as_span() const;
    bool is_owning() const;

private:
    Structure* structure_;
};

bool operator==(const StructureHolder& a, const StructureHolder& b);
bool operator!=(const StructureHolder& a, const StructureHolder& b);

} // namespace kavro

#endif
