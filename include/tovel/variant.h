/*
 * Layers checked access over the standard variant. The pointer queries forward directly and report
 * a mismatch as null or false, while the reference forms test first and throw on failure. Both
 * lvalue forms of get go through std::get_if, the rvalue forms reuse them, and visit tests its
 * arguments before handing them to std::visit.
 */
#pragma once

#include <cstddef>
#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

namespace tovel {

class bad_variant_access : public std::exception {
public:
    const char* what() const noexcept override;
};

// The one place that raises bad_variant_access.
[[noreturn]] void throw_bad_variant_access();

// libstdc++'s std::variant already keeps a one-byte index for fewer than 255
// alternatives, with 255 marking a variant left without a value. Access goes
// through the functions below (call them qualified, tovel::get, tovel::visit)
// so that failures raise tovel::bad_variant_access.
template <typename... Ts>
using variant = std::variant<Ts...>;

using std::in_place_index;
using std::in_place_type;
using std::monostate;
using std::variant_alternative_t;
using std::variant_npos;
using std::variant_size_v;

// T must occur exactly once in Ts, or the call does not compile; use an index for repeated types.
template <typename T, typename... Ts>
constexpr bool holds_alternative(const variant<Ts...>& v) noexcept
{
    return std::holds_alternative<T>(v);
}

// A null v gives a null result, as does a variant holding another alternative or no value.
template <typename T, typename... Ts>
constexpr std::add_pointer_t<T> get_if(variant<Ts...>* v) noexcept
{
    return std::get_if<T>(v);
}

template <typename T, typename... Ts>
constexpr std::add_pointer_t<const T> get_if(const variant<Ts...>* v) noexcept
{
    return std::get_if<T>(v);
}

template <std::size_t I, typename... Ts>
constexpr std::add_pointer_t<variant_alternative_t<I, variant<Ts...>>> get_if(variant<Ts...>* v) noexcept
{
    return std::get_if<I>(v);
}

template <std::size_t I, typename... Ts>
constexpr std::add_pointer_t<const variant_alternative_t<I, variant<Ts...>>>
get_if(const variant<Ts...>* v) noexcept
{
    return std::get_if<I>(v);
}

template <typename T, typename... Ts>
constexpr T& get(variant<Ts...>& v)
{
    // The address is never null, so a null result means that T is not the active alternative,
    // which includes a valueless variant.
    if (T* value = std::get_if<T>(&v))
        return *value;
    throw_bad_variant_access();
}

template <typename T, typename... Ts>
constexpr const T& get(const variant<Ts...>& v)
{
    if (const T* value = std::get_if<T>(&v))
        return *value;
    throw_bad_variant_access();
}

template <typename T, typename... Ts>
constexpr T&& get(variant<Ts...>&& v)
{
    // The named parameter v is an lvalue, so this picks the checked lvalue overload; the cast
    // itself moves nothing out of the variant.
    return std::move(tovel::get<T>(v));
}

template <std::size_t I, typename... Ts>
constexpr variant_alternative_t<I, variant<Ts...>>& get(variant<Ts...>& v)
{
    if (auto* value = std::get_if<I>(&v))
        return *value;
    throw_bad_variant_access();
}

template <std::size_t I, typename... Ts>
constexpr const variant_alternative_t<I, variant<Ts...>>& get(const variant<Ts...>& v)
{
    if (auto* value = std::get_if<I>(&v))
        return *value;
    throw_bad_variant_access();
}

template <std::size_t I, typename... Ts>
constexpr variant_alternative_t<I, variant<Ts...>>&& get(variant<Ts...>&& v)
{
    return std::move(tovel::get<I>(v));
}

template <typename Visitor, typename... Variants>
constexpr decltype(auto) visit(Visitor&& visitor, Variants&&... variants)
{
    // One valueless argument is enough to throw before the visitor runs. With no variants the fold
    // is false, and the visitor is called without arguments.
    if ((variants.valueless_by_exception() || ...))
        throw_bad_variant_access();
    return std::visit(std::forward<Visitor>(visitor), std::forward<Variants>(variants)...);
}

} // namespace tovel
