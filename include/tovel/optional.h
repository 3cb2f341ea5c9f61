#pragma once

#include <optional>
#include <stdexcept>
#include <utility>

namespace tovel {

class bad_optional_access : public std::logic_error {
public:
    bad_optional_access();
};

[[noreturn]] void throw_bad_optional_access();

using std::nullopt;
using std::nullopt_t;

// std::optional with value() reporting an empty optional as tovel::bad_optional_access.
template <typename T>
class optional : public std::optional<T> {
    using base = std::optional<T>;

public:
    using base::base;
    using base::operator=;

    constexpr optional() noexcept = default;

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
    constexpr const T&& value() const&&
    {
        check();
        return std::move(**this);
    }

private:
    constexpr void check() const
    {
        if (!this->has_value())
            throw_bad_optional_access();
    }
};

// Exact matches for two tovel optionals, which the std operators would find
// ambiguous through the base class. Comparisons with values and nullopt are std's.
template <typename T>
constexpr bool operator==(const optional<T>& a, const optional<T>& b)
{
    return static_cast<const std::optional<T>&>(a) == static_cast<const std::optional<T>&>(b);
}

template <typename T>
constexpr bool operator!=(const optional<T>& a, const optional<T>& b)
{
    return !(a == b);
}

} // namespace tovel
