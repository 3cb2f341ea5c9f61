#pragma once

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tovel {

// A std::string_view whose substr reports a bad start position with a short,
// stable message that can appear in user-facing errors. Everything else,
// including comparisons, hashing and stream output, is the standard view's.
class string_view : public std::string_view {
public:
    using std::string_view::basic_string_view;

    constexpr string_view() noexcept = default;
    constexpr string_view(std::string_view view) noexcept : std::string_view(view) {}
    string_view(const std::string& text) noexcept : std::string_view(text) {}

    constexpr string_view substr(size_type pos = 0, size_type count = npos) const
    {
        if (pos > size())
            throw std::out_of_range("string_view::substr");
        return std::string_view::substr(pos, count);
    }
};

} // namespace tovel

namespace std {
template <>
struct hash<tovel::string_view> : hash<std::string_view> {};
} // namespace std
