/*
 * Hands out one element of a field as text, either as an owned string or as a view. Both
 * specializations visit the stored alternative, fetch the element at the index through at<>, and
 * let its type decide at compile time between returning the characters and throwing an Error that
 * names the type. The two differ only in whether the characters are copied.
 */
#include <string>
#include <type_traits>

#include "kavro/Error.h"
#include "kavro/Field.h"
#include "kavro/Owning.h"
#include "kavro/Structure.h"
#include "tovel/cat.h"
#include "tovel/type_name.h"

namespace kavro {

namespace detail {

// Refusals of as<>: numbers are never formatted into text here.
template <typename T>
[[noreturn]] void convert_to_impl(const T&, Type<std::string>)
{
    throw Error(tovel::cat("Cannot convert type ", tovel::type_name<T>(), " to string"));
}

template <typename T>
[[noreturn]] void convert_to_impl(const T&, Type<tovel::string_view>)
{
    throw Error(tovel::cat("Cannot convert type ", tovel::type_name<T>(), " to string view"));
}

template <typename T>
constexpr bool is_text = std::is_same_v<T, std::string> || std::is_same_v<T, tovel::string_view>;

} // namespace detail

// The index is checked (through at<>) before the kind is refused.
template <>
std::string Field::as<std::string>(unsigned int index) const
{
    return tovel::visit(
        [this, index](const auto& alternative) -> std::string {
            using T = detail::field_element_t<std::decay_t<decltype(alternative)>>;
            const T& element = at<T>(index);
            // The choice must be made at compile time, since data() and size() would not compile
            // for a number. The other branch needs no return statement because convert_to_impl is
            // [[noreturn]].
            if constexpr (detail::is_text<T>)
                return std::string(element.data(), element.size());
            else
                detail::convert_to_impl(element, Type<std::string>{});
        },
        value_);
}

template <>
tovel::string_view Field::as<tovel::string_view>(unsigned int index) const
{
    return tovel::visit(
        [this, index](const auto& alternative) -> tovel::string_view {
            using T = detail::field_element_t<std::decay_t<decltype(alternative)>>;
            const T& element = at<T>(index);
            // The view copies nothing, so it may be used only as long as the characters behind the
            // element exist.
            if constexpr (detail::is_text<T>)
                return tovel::string_view(element.data(), element.size());
            else
                detail::convert_to_impl(element, Type<tovel::string_view>{});
        },
        value_);
}

} // namespace kavro
