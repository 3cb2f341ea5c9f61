#ifndef VASK_FIXED_TEXT_H
#define VASK_FIXED_TEXT_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vask {

// A terminated copy of a fixed-width text field, which is not terminated when full.
template <std::size_t N>
class FieldText {
public:
    explicit FieldText(const char (&field)[N])
    {
        std::memcpy(text_, field, N);
        text_[N] = '\0';
    }
    const char* c_str() const { return text_; }

private:
    char text_[N + 1];
};

// Fills a zero-filled field of width characters from a text (left as it is for none); the
// field is terminated only when the text is shorter.
inline void copyToField(char* field, std::size_t width, const char* text)
{
    if (text != nullptr)
        std::memcpy(field, text, strnlen(text, width));
}

// A terminated copy of at most length characters of text (fewer when it ends first) that
// capacity holds: "%.*s" without the cost of a formatted print, for texts copied on every call.
inline void copyBounded(char* target, std::size_t capacity, const char* text, std::size_t length = SIZE_MAX)
{
    const std::size_t n = strnlen(text, std::min(length, capacity - 1));
    std::memcpy(target, text, n);
    target[n] = '\0';
}

} // namespace vask

#endif
