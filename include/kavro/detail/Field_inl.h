// Template members of kavro::Field; included at the end of kavro/Field.h.
#ifndef KAVRO_DETAIL_FIELD_INL_H
#define KAVRO_DETAIL_FIELD_INL_H

#include <type_traits>

namespace kavro {

namespace detail {
// Depends on T so that the static_assert below fails only when an unsupported type is
// instantiated; a plain false could be rejected as soon as the template is parsed.
template <typename T>
constexpr bool always_false = false;
} // namespace detail

// Matches T exactly at compile time, without conversions: plain char, for example, is neither
// int8_t nor uint8_t and stops the build.
template <typename T>
constexpr Field::TypeId Field::type_id_of()
{
    if constexpr (std::is_same_v<T, bool>)
        return TypeId::boolean;
    else if constexpr (std::is_same_v<T, std::int8_t>)
        return TypeId::int8;
    else if constexpr (std::is_same_v<T, std::uint8_t>)
        return TypeId::uint8;
    else if constexpr (std::is_same_v<T, std::int16_t>)
        return TypeId::int16;
    else if constexpr (std::is_same_v<T, std::uint16_t>)
        return TypeId::uint16;
    else if constexpr (std::is_same_v<T, std::int32_t>)
        return TypeId::int32;
    else if constexpr (std::is_same_v<T, std::uint32_t>)
        return TypeId::uint32;
    else if constexpr (std::is_same_v<T, std::int64_t>)
        return TypeId::int64;
    else if constexpr (std::is_same_v<T, std::uint64_t>)
        return TypeId::uint64;
    else if constexpr (std::is_same_v<T, float>)
        return TypeId::float32;
    else if constexpr (std::is_same_v<T, double>)
        return TypeId::float64;
    else if constexpr (std::is_same_v<T, Timestamp>)
        return TypeId::timestamp;
    else if constexpr (std::is_same_v<T, EventId>)
        return TypeId::event_id;
    else if constexpr (std::is_same_v<T, std::string>)
        return TypeId::string;
    else if constexpr (std::is_same_v<T, Field>)
        return TypeId::field;
    else if constexpr (std::is_same_v<T, tovel::string_view>)
        return TypeId::string_view;
    else
        static_assert(detail::always_false<T>, "not an element type of kavro::Field");
}

// Gives a view without copying, whether the elements are owned or in outside memory. T must be the
// stored type: asking an int32 field for int64_t throws. The view dangles once the underlying
// storage is changed or released.
template <typename T>
tovel::span<const T> Field::to_span() const
{
    if constexpr (std::is_same_v<T, Field>) {
        if (tovel::holds_alternative<StructureHolder>(value_))
            return nested_span();
    } else {
        if (const auto* vector = tovel::get_if<Vector<T>>(&value_))
            return {vector->data(), vector->size()};
        // Strings and string views can be owned but not viewed in outside memory, so Span<T> is
        // named only for types that allow it.
        if constexpr (detail::is_field_span_element<T>) {
            if (const auto* view = tovel::get_if<Span<T>>(&value_))
                return {view->data(), static_cast<std::size_t>(view->size())};
        }
    }
    // Must not return, since no value follows it.
    throw_element_type_mismatch(type_id_of<T>());
}

template <typename T>
tovel::span<const T> Field::span() const
{
    return to_span<T>();
}

template <typename T>
const T& Field::at(unsigned int index) const
{
    const tovel::span<const T> elements = to_span<T>();
    // With 3 elements, index 2 is the last and 3 throws. A negative argument converts to a large
    // unsigned number and throws too. A wrong T is reported before a bad index.
    if (index >= elements.size())
        throw_index_error(index);
    return elements[index];
}

template <typename T>
const T& Field::front() const
{
    // Checked before the type, so an empty field gives the index error even for a wrong T, unlike
    // at<T>(0).
    if (size() == 0)
        throw_index_error(0);
    return to_span<T>()[0];
}

// Accepts owned elements only: a field viewing outside memory throws here even when T matches,
// though to_span would succeed. Growing the vector can invalidate spans taken earlier.
template <typename T>
Field::Vector<T>& Field::vector()
{
    if (auto* vector = tovel::get_if<Vector<T>>(&value_))
        return *vector;
    throw_field_type_mismatch_for_vector(type_id_of<T>());
}

// Read-only form with the same restriction; span() also covers outside memory.
template <typename T>
const Field::Vector<T>& Field::vector() const
{
    if (const auto* vector = tovel::get_if<Vector<T>>(&value_))
        return *vector;
    throw_field_type_mismatch_for_vector(type_id_of<T>());
}

} // namespace kavro

#endif
