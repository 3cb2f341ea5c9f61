#ifndef KAVRO_DETAIL_FIELD_TRAITS_H
#define KAVRO_DETAIL_FIELD_TRAITS_H

#include <cstdint>
#include <string>
#include <type_traits>

#include "kavro/EventId.h"
#include "kavro/FieldStorage.h"
#include "kavro/StructureHolder.h"
#include "kavro/Timestamp.h"
#include "tovel/string_view.h"

namespace kavro::detail {

template <typename T, typename... Ts>
constexpr bool is_one_of = (std::is_same_v<T, Ts> || ...);

// Element types that a Field can view in outside memory.
template <typename T>
constexpr bool is_field_span_element =
    is_one_of<T, bool, std::int8_t, std::uint8_t, std::int16_t, std::uint16_t, std::int32_t,
              std::uint32_t, std::int64_t, std::uint64_t, float, double, EventId, Timestamp>;

// Element types that a Field can own.
template <typename T>
constexpr bool is_field_element =
    is_field_span_element<T> || is_one_of<T, std::string, tovel::string_view>;

template <typename A>
struct is_field_alternative : std::false_type {};
template <typename T>
struct is_field_alternative<FieldVector<T>> : std::bool_constant<is_field_element<T>> {};
template <typename T>
struct is_field_alternative<FieldSpan<T>> : std::bool_constant<is_field_span_element<T>> {};
template <>
struct is_field_alternative<StructureHolder> : std::true_type {};

// The element type of an alternative; the fields of a nested Structure are its elements.
template <typename A>
struct field_element {
    using type = typename A::value_type;
};
template <>
struct field_element<StructureHolder> {
    using type = Field;
};
template <typename A>
using field_element_t = typename field_element<A>::type;

} // namespace kavro::detail

#endif
