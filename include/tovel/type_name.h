#pragma once

#include "tovel/string_view.h"

namespace tovel {

namespace detail {

template <typename T>
constexpr std::string_view pretty_function_of()
{
    return __PRETTY_FUNCTION__;
}

// GCC spells the function above as
// "constexpr std::string_view tovel::detail::pretty_function_of() [with T = <type>; ...]",
// clang as "std::string_view tovel::detail::pretty_function_of() [T = <type>]".
constexpr std::string_view type_name_from_pretty_function(std::string_view text)
{
    constexpr std::string_view gccMarker = "[with T = ";
    constexpr std::string_view clangMarker = "[T = ";
    std::size_t start = text.find(gccMarker);
    if (start != std::string_view::npos)
        start += gccMarker.size();
    else if ((start = text.find(clangMarker)) != std::string_view::npos)
        start += clangMarker.size();
    else
        return text;
    std::size_t end = text.find(';', start);
    if (end == std::string_view::npos)
        end = text.rfind(']');
    return text.substr(start, end - start);
}

} // namespace detail

// The name of T as the compiler spells it, e.g. "short unsigned int" or "kavro::EventId".
template <typename T>
constexpr string_view type_name()
{
    return detail::type_name_from_pretty_function(detail::pretty_function_of<T>());
}

} // namespace tovel
