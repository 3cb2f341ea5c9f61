#ifndef KAVRO_FIELD_H
#define KAVRO_FIELD_H

#include <cstdint>
#include <iosfwd>
#include <string>
#include <type_traits>
#include <utility>

#include "kavro/EventId.h"
#include "kavro/FieldStorage.h"
#include "kavro/StructureHolder.h"
#include "kavro/Timestamp.h"
#include "kavro/detail/field_traits.h"
#include "tovel/span.h"
#include "tovel/string_view.h"
#include "tovel/variant.h"

namespace kavro {

// One named value of a Structure: owning elements of one kind, a view of elements owned
// elsewhere, or a nested Structure. Element access is by exact element type; nothing is
// widened or converted.
class Field {
public:
    // Kind tags of the structured-data format; string_view is carried as string.
    enum class TypeId : std::uint8_t {
        boolean = 1,
        int8 = 2,
        uint8 = 3,
        int16 = 4,
        uint16 = 5,
        int32 = 6,
        uint32 = 7,
        int64 = 8,
        uint64 = 9,
        float32 = 10,
        float64 = 11,
        timestamp = 12,
        event_id = 13,
        string = 14,
        field = 15,
        string_view = 128,
    };

    enum class StorageClass : std::uint8_t { vector = 0, span = 1, structure = 2 };

    template <typename T>
    using Vector = FieldVector<T>;
    template <typename T>
    using Span = FieldSpan<T>;

    // The alternative order is part of the design (event id before time stamp).
    using Value = tovel::variant<
        Vector<bool>, Vector<std::int8_t>, Vector<std::uint8_t>, Vector<std::int16_t>,
        Vector<std::uint16_t>, Vector<std::int32_t>, Vector<std::uint32_t>,
        Vector<std::int64_t>, Vector<std::uint64_t>, Vector<float>, Vector<double>,
        Vector<EventId>, Vector<Timestamp>, Vector<std::string>, Vector<tovel::string_view>,
        Span<bool>, Span<std::int8_t>, Span<std::uint8_t>, Span<std::int16_t>,
        Span<std::uint16_t>, Span<std::int32_t>, Span<std::uint32_t>, Span<std::int64_t>,
        Span<std::uint64_t>, Span<float>, Span<double>, Span<EventId>, Span<Timestamp>,
        StructureHolder>;

    // The kind tag of an element type (Field for the fields of a nested Structure).
    template <typename T>
    static constexpr TypeId type_id_of();

    // A value of one of the alternative types, moved in (or copied from an lvalue).
    template <typename A,
              std::enable_if_t<detail::is_field_alternative<std::decay_t<A>>::value, int> = 0>
    Field(tovel::string_view name, A&& value)
        : value_(std::forward<A>(value)), name_(name.data(), name.size())
    {
    }

    // One element of an element type, held in inline storage. Only exact element types
    // match, so that a character pointer can never become a bool.
    template <typename T, std::enable_if_t<detail::is_field_element<T>, int> = 0>
    Field(tovel::string_view name, T element)
        : value_(single_element_vector(std::move(element))), name_(name.data(), name.size())
    {
    }

    // A view of the caller's text, not a copy: the field is not owning until make_owning().
    Field(tovel::string_view name, tovel::string_view text);

    Field(const Field&) = default;
    Field(Field&&) = default;
    Field& operator=(const Field&) = default;
    Field& operator=(Field&&) = default;
    ~Field() = default;

    tovel::string_view get_name() const noexcept { return {name_.data(), name_.size()}; }
    void set_name(tovel::string_view name) { name_.assign(name.data(), name.size()); }

    const Value& get_value() const noexcept { return value_; }

    TypeId get_type_id() const;
    StorageClass get_storage_class() const;
    bool is_owning() const;
    // Elements of a vector or span (low 32 bits of a span's count), fields of a Structure.
    std::uint32_t size() const;

    static TypeId to_type_id(std::uint8_t byte);

    // Elements of Vector<T> or Span<T>; for T = Field the fields of the nested Structure.
    template <typename T>
    tovel::span<const T> span() const;
    template <typename T>
    const T& at(unsigned int index) const;
    template <typename T>
    const T& front() const;

    template <typename T>
    Vector<T>& vector();
    template <typename T>
    const Vector<T>& vector() const;

    // Fields of the nested Structure, by name (first match) or by checked position.
    Field& operator[](tovel::string_view name);
    const Field& operator[](tovel::string_view name) const;
    Field& operator[](unsigned int index);
    const Field& operator[](unsigned int index) const;

    // Element index as text: only for std::string and tovel::string_view targets, and
    // only from string or string_view elements.
    template <typename T>
    T as(unsigned int index) const;

    // Replaces every view (spans, string views, also inside nested Structures) by copies.
    void make_owning();

    friend bool operator==(const Field& a, const Field& b);

private:
    template <typename T>
    static Vector<T> single_element_vector(T element)
    {
        Vector<T> vector;
        vector.emplace_back(std::move(element));
        return vector;
    }

    [[noreturn]] void throw_element_type_mismatch(TypeId requested) const;
    [[noreturn]] void throw_field_type_mismatch_for_vector(TypeId requested) const;
    [[noreturn]] void throw_index_error(unsigned int index) const;
    template <typename T>
    tovel::span<const T> to_span() const;
    tovel::span<const Field> nested_span() const;

    Value value_;
    std::string name_;
};

bool operator!=(const Field& a, const Field& b);

std::string to_string(Field::TypeId type_id);
std::string to_string(Field::StorageClass storage_class);
std::ostream& operator<<(std::ostream& os, const Field& field);
std::string to_string(const Field& field);

template <>
std::string Field::as<std::string>(unsigned int index) const;
template <>
tovel::string_view Field::as<tovel::string_view>(unsigned int index) const;

} // namespace kavro

#include "kavro/detail/Field_inl.h"

#endif
