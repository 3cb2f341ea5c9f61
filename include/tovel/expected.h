#pragma once

#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

namespace tovel {

class bad_expected_access : public std::logic_error {
public:
    bad_expected_access();
};

[[noreturn]] void throw_bad_expected_access();

// The error alternative of an expected, kept apart so that T and E may be the same type.
template <typename E>
class unexpected {
public:
    constexpr explicit unexpected(E error) : error_(std::move(error)) {}

    constexpr E& error() & noexcept { return error_; }
    constexpr const E& error() const& noexcept { return error_; }
    constexpr E&& error() && noexcept { return std::move(error_); }

private:
    E error_;
};

template <typename E>
constexpr unexpected<std::decay_t<E>> make_unexpected(E&& error)
{
    return unexpected<std::decay_t<E>>(std::forward<E>(error));
}

// Either a value T or an error E. Dereferencing requires a value; error()
// requires an error; value() throws bad_expected_access when there is none.
template <typename T, typename E>
class expected {
    template <typename U>
    using remove_cvref_t = std::remove_cv_t<std::remove_reference_t<U>>;
    template <typename U>
    struct is_unexpected : std::false_type {};
    template <typename G>
    struct is_unexpected<unexpected<G>> : std::true_type {};

public:
    using value_type = T;
    using error_type = E;

    template <typename U = T, typename = std::enable_if_t<std::is_default_constructible_v<U>>>
    constexpr expected() : storage_(std::in_place_index<0>)
    {
    }
    // A bare E is refused (unless T is E): an error must be wrapped in
    // unexpected, so an enum error code can never slip in as a value.
    template <typename U = T,
              typename = std::enable_if_t<std::is_convertible_v<U&&, T>
                                          && !std::is_same_v<remove_cvref_t<U>, expected>
                                          && !is_unexpected<remove_cvref_t<U>>::value
                                          && (std::is_same_v<T, E> || !std::is_same_v<remove_cvref_t<U>, E>)>>
    constexpr expected(U&& value) : storage_(std::in_place_index<0>, std::forward<U>(value))
    {
    }
    template <typename G>
    constexpr expected(const unexpected<G>& error) : storage_(std::in_place_index<1>, error.error())
    {
    }
    template <typename G>
    constexpr expected(unexpected<G>&& error) : storage_(std::in_place_index<1>, std::move(error).error())
    {
    }

    constexpr bool has_value() const noexcept { return storage_.index() == 0; }
    constexpr explicit operator bool() const noexcept { return has_value(); }

    constexpr T& operator*() & noexcept { return *std::get_if<0>(&storage_); }
    constexpr const T& operator*() const& noexcept { return *std::get_if<0>(&storage_); }
    constexpr T&& operator*() && noexcept { return std::move(*std::get_if<0>(&storage_)); }
    constexpr T* operator->() noexcept { return std::get_if<0>(&storage_); }
    constexpr const T* operator->() const noexcept { return std::get_if<0>(&storage_); }

    constexpr T& value() &
    {
        check();
        return **this;
    }
    constexpr const T& value() const&
    {
        check();
        return **this;
    }
    constexpr T&& value() &&
    {
        check();
        return std::move(**this);
    }

    constexpr E& error() & noexcept { return *std::get_if<1>(&storage_); }
    constexpr const E& error() const& noexcept { return *std::get_if<1>(&storage_); }

private:
    constexpr void check() const
    {
        if (!has_value())
            throw_bad_expected_access();
    }

    std::variant<T, E> storage_;
};

} // namespace tovel
