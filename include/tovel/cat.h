#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "tovel/string_view.h"

namespace tovel {

// One argument of cat: a view of the argument's own characters, or of the
// decimal/character text it had to be converted into. Lives only for one call.
class ConvertingStringView {
public:
    ConvertingStringView(const std::string& text) noexcept : view_(text) {}
    ConvertingStringView(std::string_view text) noexcept : view_(text) {}
    // Up to the first zero byte; a null pointer is not allowed.
    ConvertingStringView(const char* text) noexcept : view_(text) {}
    ConvertingStringView(char c) : owned_(1, c), view_(owned_) {}
    ConvertingStringView(int value) : owned_(std::to_string(value)), view_(owned_) {}
    ConvertingStringView(unsigned int value) : owned_(std::to_string(value)), view_(owned_) {}
    ConvertingStringView(long value) : owned_(std::to_string(value)), view_(owned_) {}
    ConvertingStringView(unsigned long value) : owned_(std::to_string(value)), view_(owned_) {}

    // The view may point into owned_, so moving or copying would leave it dangling.
    ConvertingStringView(const ConvertingStringView&) = delete;
    ConvertingStringView& operator=(const ConvertingStringView&) = delete;

    string_view view() const noexcept { return view_; }

private:
    std::string owned_;
    string_view view_;
};

// Joins the arguments without separators into one string, allocated once.
std::string cat(const ConvertingStringView& a, const ConvertingStringView& b);
std::string cat(const ConvertingStringView& a, const ConvertingStringView& b, const ConvertingStringView& c);
std::string cat(std::initializer_list<ConvertingStringView> parts);

template <typename A, typename B, typename C, typename D, typename... More>
std::string cat(const A& a, const B& b, const C& c, const D& d, const More&... more)
{
    return cat({ConvertingStringView(a), ConvertingStringView(b), ConvertingStringView(c),
                ConvertingStringView(d), ConvertingStringView(more)...});
}

} // namespace tovel
