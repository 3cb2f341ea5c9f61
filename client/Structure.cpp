/*
 * Keeps an ordered sequence of Fields that never grows beyond max_size. The growing methods check
 * the new size before they touch the sequence, so exceeding the limit throws and leaves the Fields
 * as they were. Lookup by name is a linear search, and the non-const accessors reuse the const
 * ones.
 */
#include "kavro/Structure.h"

#include <ostream>
#include <sstream>

#include "kavro/Error.h"
#include "tovel/cat.h"

namespace kavro {

Structure::Structure(std::initializer_list<Field> fields)
{
    // The count is compared before it is narrowed to 32 bits, where a huge one could wrap to a
    // small number and pass.
    if (fields.size() > max_size)
        throw_if_max_size_exceeded(max_size + 1);
    reserve(static_cast<std::uint32_t>(fields.size()));
    for (const Field& field : fields)
        fields_.push_back(field);
}

// n is the size wanted after the change, not the present one; exactly max_size is still allowed.
void Structure::throw_if_max_size_exceeded(std::uint32_t n) const
{
    if (n > max_size)
        throw Error(tovel::cat("A structure cannot hold more than ", max_size, " fields"));
}

void Structure::reserve(std::uint32_t n)
{
    throw_if_max_size_exceeded(n);
    fields_.reserve(n);
}

Field& Structure::operator[](tovel::string_view name)
{
    const Structure& self = *this;
    // Casting const away is sound because this overload runs on a non-const Structure, which holds
    // the Field.
    return const_cast<Field&>(self[name]);
}

// With duplicate names the first Field wins; an absent name throws.
const Field& Structure::operator[](tovel::string_view name) const
{
    for (const Field& field : fields_) {
        if (field.get_name() == name)
            return field;
    }
    throw Error(tovel::cat("Field \"", name, "\" not found"));
}

Field& Structure::at(std::uint32_t index)
{
    const Structure& self = *this;
    return const_cast<Field&>(self.at(index));
}

const Field& Structure::at(std::uint32_t index) const
{
    if (index >= size())
        throw Error(tovel::cat("Index out of range: ", index, " >= ", size()));
    return fields_[index];
}

void Structure::push_back(const Field& field)
{
    throw_if_max_size_exceeded(size() + 1);
    fields_.push_back(field);
}

void Structure::push_back(Field&& field)
{
    throw_if_max_size_exceeded(size() + 1);
    fields_.push_back(std::move(field));
}

Field* Structure::insert(const Field* position, const Field& field)
{
    throw_if_max_size_exceeded(size() + 1);
    // Copying first keeps the Structure unchanged when the copy fails, and keeps an
    // argument that is one of our own Fields intact while the Fields shift.
    Field copy(field);
    return insert(position, std::move(copy));
}

// The position must lie between begin() and end(), where end() appends. The result points to the
// new Field.
Field* Structure::insert(const Field* position, Field&& field)
{
    throw_if_max_size_exceeded(size() + 1);
    // The index is kept because growing may move the Fields and leave position dangling.
    const std::uint32_t index = static_cast<std::uint32_t>(position - begin());

    // One of our own Fields is moved out first, as the shift would put another value where the
    // reference points. Its old place stays, moved from, and the second call gets a local and does
    // not come back here.
    if (&field >= begin() && &field < end()) {
        Field taken(std::move(field));
        return insert(begin() + index, std::move(taken));
    }

    if (index == size()) {
        fields_.push_back(std::move(field));
        return &fields_.back();
    }
    // Inserting N at 1 into A B C moves C into a new last place, then B from 1 to 2, and N takes
    // place 1: A N B C. Going from the back keeps a Field from being overwritten before it has
    // moved.
    fields_.emplace_back(std::move(fields_.back()));
    for (std::uint32_t i = size() - 2; i > index; --i)
        fields_[i] = std::move(fields_[i - 1]);
    fields_[index] = std::move(field);
    return &fields_[index];
}

// An empty Structure counts as owning.
bool Structure::is_owning() const
{
    for (const Field& field : fields_) {
        if (!field.is_owning())
            return false;
    }
    return true;
}

void Structure::make_owning()
{
    for (Field& field : fields_)
        field.make_owning();
}

// Fields are compared by position, so the same Fields in another order are unequal.
bool operator==(const Structure& a, const Structure& b)
{
    if (a.size() != b.size())
        return false;
    for (std::uint32_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i])
            return false;
    }
    return true;
}

bool operator!=(const Structure& a, const Structure& b)
{
    return !(a == b);
}

std::ostream& operator<<(std::ostream& os, const Structure& structure)
{
    os << '{';
    // The separator precedes each Field and gains its comma after the first, so no comma trails;
    // an empty Structure prints just the braces on two lines.
    const char* separator = "\n  ";
    for (const Field& field : structure) {
        os << separator << field;
        separator = ",\n  ";
    }
    return os << "\n}";
}

std::string to_string(const Structure& structure)
{
    std::ostringstream text;
    text << structure;
    return text.str();
}

} // namespace kavro
