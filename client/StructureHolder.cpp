/*
 * Holds one heap-allocated Structure through a raw pointer that it owns. Copies duplicate the
 * whole Structure, while moves hand over the pointer and leave the source null. A moved-from
 * holder may only be destroyed or assigned to, since the other methods, and copying from it,
 * dereference the pointer unchecked.
 */
#include "kavro/StructureHolder.h"

#include <algorithm>
#include <memory>

#include "kavro/Structure.h"

namespace kavro {

StructureHolder::StructureHolder() : structure_(new Structure) {}

StructureHolder::StructureHolder(std::initializer_list<Field> fields)
    : structure_(new Structure(fields))
{
}

// The unique_ptr owns the Structure until all Fields are in: if a push_back throws, this
// destructor does not run and a raw pointer would leak.
StructureHolder::StructureHolder(const Field* first, const Field* last) : structure_(nullptr)
{
    auto structure = std::make_unique<Structure>();
    const auto count = static_cast<std::size_t>(last - first);
    // Capping at max_size + 1 keeps a huge count from wrapping in the cast, yet still makes
    // reserve throw.
    structure->reserve(static_cast<std::uint32_t>(
        std::min<std::size_t>(count, std::size_t{Structure::max_size} + 1)));
    for (; first != last; ++first)
        structure->push_back(*first);
    structure_ = structure.release();
}

StructureHolder::StructureHolder(const Structure& structure) : structure_(new Structure(structure))
{
}

StructureHolder::StructureHolder(Structure&& structure)
    : structure_(new Structure(std::move(structure)))
{
}

StructureHolder::StructureHolder(const StructureHolder& other)
    : structure_(new Structure(*other.structure_))
{
}

StructureHolder::StructureHolder(StructureHolder&& other) noexcept : structure_(other.structure_)
{
    other.structure_ = nullptr;
}

StructureHolder& StructureHolder::operator=(const StructureHolder& other)
{
    // The complete copy comes first, so a failure leaves this holder untouched.
    auto copy = std::make_unique<Structure>(*other.structure_);
    delete structure_;
    structure_ = copy.release();
    return *this;
}

StructureHolder& StructureHolder::operator=(StructureHolder&& other) noexcept
{
    // Without this check, a self-move would null the pointer and delete the Structure.
    if (this == &other)
        return *this;
    Structure* previous = structure_;
    structure_ = other.structure_;
    other.structure_ = nullptr;
    delete previous;
    return *this;
}

StructureHolder::~StructureHolder()
{
    delete structure_;
}

Field* StructureHolder::begin() { return structure_->begin(); }
Field* StructureHolder::end() { return structure_->end(); }
const Field* StructureHolder::begin() const { return structure_->begin(); }
const Field* StructureHolder::end() const { return structure_->end(); }

std::uint32_t StructureHolder::size() const
{
    return structure_->size();
}

// The span borrows the Fields and lets them be changed even through a const holder. It must not
// outlive the Structure or a change that moves its Fields.
tovel::span<Field> StructureHolder::as_span() const
{
    return {structure_->data(), structure_->size()};
}

bool StructureHolder::is_owning() const
{
    return structure_->is_owning();
}

// Compares the contents, so separate copies are equal.
bool operator==(const StructureHolder& a, const StructureHolder& b)
{
    return *a.get() == *b.get();
}

bool operator!=(const StructureHolder& a, const StructureHolder& b)
{
    return !(a == b);
}

} // namespace kavro
