#ifndef KAVRO_STRUCTURE_H
#define KAVRO_STRUCTURE_H

#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <string>
#include <utility>

#include "kavro/Field.h"
#include "tovel/small_vector.h"
#include "tovel/string_view.h"

namespace kavro {

// An ordered list of named Fields. Names need not be unique; lookup by name yields the
// first match. Every operation that adds Fields or reserves room checks the size limit
// before it changes anything.
class Structure {
public:
    static constexpr std::uint32_t max_size = 100000;

    Structure() = default;
    Structure(std::initializer_list<Field> fields);
    Structure(const Structure&) = default;
    Structure(Structure&&) = default;
    Structure& operator=(const Structure&) = default;
    Structure& operator=(Structure&&) = default;
    ~Structure() = default;

    void reserve(std::uint32_t n);
    void throw_if_max_size_exceeded(std::uint32_t n) const;

    std::uint32_t size() const noexcept { return fields_.size(); }
    std::uint32_t capacity() const noexcept { return fields_.capacity(); }
    bool empty() const noexcept { return fields_.size() == 0; }

    Field* data() noexcept { return fields_.data(); }
    const Field* data() const noexcept { return fields_.data(); }
    Field* begin() noexcept { return fields_.data(); }
    Field* end() noexcept { return fields_.data() + fields_.size(); }
    const Field* begin() const noexcept { return fields_.data(); }
    const Field* end() const noexcept { return fields_.data() + fields_.size(); }

    // By position without a bounds test; callers check size() first.
    Field& operator[](std::uint32_t index) noexcept { return fields_.data()[index]; }
    const Field& operator[](std::uint32_t index) const noexcept { return fields_.data()[index]; }

    Field& operator[](tovel::string_view name);
    const Field& operator[](tovel::string_view name) const;
    Field& at(std::uint32_t index);
    const Field& at(std::uint32_t index) const;

    void push_back(const Field& field);
    void push_back(Field&& field);

    // The name first, then what a Field constructor takes.
    template <typename... Args>
    Field& emplace_back(Args&&... args)
    {
        throw_if_max_size_exceeded(size() + 1);
        return fields_.emplace_back(std::forward<Args>(args)...);
    }

    // Inserts before position (first Field up to one past the last) and returns the
    // inserted Field.
    Field* insert(const Field* position, const Field& field);
    Field* insert(const Field* position, Field&& field);

    bool is_owning() const;
    void make_owning();

private:
    tovel::SmallVector<Field, 8> fields_;
};

bool operator==(const Structure& a, const Structure& b);
bool operator!=(const Structure& a, const Structure& b);

std::ostream& operator<<(std::ostream& os, const Structure& structure);
std::string to_string(const Structure& structure);

} // namespace kavro

#endif
