#ifndef VASK_TOOLKIT_TEXT_H
#define VASK_TOOLKIT_TEXT_H

// What the toolkit's text sources share: a text buffer written at its running length, element
// access and the boolean width.

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "vask/syslib_formats.h"

namespace vask::text {

// A caller's buffer of size bytes (at least 1) filled from its start: every append is cut to
// the room left and the text stays terminated.
class TextSink {
public:
    TextSink(char* buffer, std::size_t size) : buffer_(buffer), size_(size) { buffer_[0] = '\0'; }

    void append(const char* format, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list args;
        va_start(args, format);
        const int written = std::vsnprintf(buffer_ + length_, size_ - length_, format, args);
        va_end(args);
        advance(written < 0 ? 0 : static_cast<std::size_t>(written));
    }
    void appendText(const char* text, std::size_t n)
    {
        if (n >= size_ - length_)
            n = size_ - length_ - 1;
        std::memcpy(buffer_ + length_, text, n);
        length_ += n;
        buffer_[length_] = '\0';
    }
    // After n characters were written at end() by another writer (cut to the room).
    void advance(std::size_t n) { length_ = n < size_ - length_ ? length_ + n : size_ - 1; }
    char* end() const { return buffer_ + length_; }
    std::size_t length() const { return length_; }
    std::size_t size() const { return size_; }
    // Bytes left, the terminator's included.
    std::size_t room() const { return size_ - length_; }

private:
    char* buffer_;
    std::size_t size_;
    std::size_t length_ = 0;
};

template <typename T>
T readAt(const void* data, std::size_t byteOffset)
{
    T value;
    std::memcpy(&value, static_cast<const char*>(data) + byteOffset, sizeof value);
    return value;
}

template <typename T>
void writeAt(void* data, std::size_t byteOffset, T value)
{
    std::memcpy(static_cast<char*>(data) + byteOffset, &value, sizeof value);
}

// BOOLEAN elements are single bytes only for flag 0 with the byte setting on.
bool booleanIsByte(int flag);
// Element index of BOOLEAN data: non-zero is true.
bool booleanAt(const void* data, int index, int flag);

// The compound formats made only of integers, floats and doubles that have a text form.
bool isCompoundOfNumbers(int code);

// The first 24 characters of the calendar text of a time in seconds (local time), without
// its newline; empty when the time has none.
void calendarText(std::int32_t seconds, char (&text)[26]);

} // namespace vask::text

#endif
