// EqData: scalar setters and the plain texts "STRING" and "TEXT".

#include "kavro/eq_data.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "eq_data_layout.h"

// Stores a single value or a plain text in the payload and hands texts back out. A scalar setter
// switches the type with assign_type and then writes the payload member belonging to that type,
// since readers choose the member by type(). The text setters meet in store_text, which picks
// "STRING" or "TEXT" by size and stores a count that includes the terminating zero. get_char_array
// and get_string_view use the same type tag to find the characters again.
void EqData::set(bool value)
{
    assign_type(DATA_BOOL);
    payload().int_value = value ? 1 : 0;
}

int EqData::set_bool(int value)
{
    set(value != 0);
    return 1;
}

void EqData::set(short value)
{
    assign_type(DATA_SHORT);
    payload().short_value = value;
}

void EqData::set(unsigned short value)
{
    assign_type(DATA_USHORT);
    payload().ushort_value = value;
}

void EqData::set(int value)
{
    assign_type(DATA_INT);
    payload().int_value = value;
}

void EqData::set(unsigned int value)
{
    assign_type(DATA_UINT);
    payload().uint_value = value;
}

void EqData::set(long value)
{
    assign_type(DATA_LONG);
    payload().long_value = value;
}

void EqData::set(unsigned long value)
{
    assign_type(DATA_ULONG);
    payload().ulong_value = value;
}

void EqData::set(float value)
{
    assign_type(DATA_FLOAT);
    payload().float_value = value;
}

void EqData::set(double value)
{
    assign_type(DATA_DOUBLE);
    payload().double_value = value;
}

void EqData::set(const char* text)
{
    set(text == nullptr ? tovel::string_view() : tovel::string_view(text));
}

void EqData::set(tovel::string_view text)
{
    // The text may be part of this object's payload: inside the array space, which the
    // store may reallocate, or in an element block, which assign_type releases. Such a
    // source is copied out first.
    const auto begin = reinterpret_cast<std::uintptr_t>(text.data());
    const auto space = reinterpret_cast<std::uintptr_t>(space_);
    // The addresses are compared as integers because ordering pointers into unrelated storage is
    // unspecified. Testing begin >= space first keeps the subtraction from wrapping.
    const bool in_space = space_ != nullptr && begin >= space && begin - space < capacity_;
    if (in_space || eq_layout::has_fixed_elements(type())) {
        const std::string staged(text);
        store_text(staged);
    } else {
        store_text(text);
    }
}

void EqData::store_text(tovel::string_view text)
{
    const std::size_t s = text.size();
    std::size_t n = s + 1;
    // A value that is already "TEXT" stays "TEXT" even when the new text is short.
    if (type() != DATA_STRING && type() != DATA_TEXT)
        assign_type(DATA_STRING);
    if (n > eq_limits::string_bytes)
        assign_type(DATA_TEXT);
    n = std::min<std::size_t>(n, eq_limits::text_bytes);
    char* space = alloc_space(type() == DATA_STRING ? eq_limits::string_bytes : n);
    // A text that fits has n = s + 1, so "abc" copies 3 bytes and the zero lands at index 3. A cut
    // text fills all n bytes and loses the last one to the zero.
    if (s > 0)
        std::memmove(space, text.data(), std::min(s, n));
    space[n - 1] = '\0';
    payload().text = {static_cast<uint32_t>(n), space};
}

// Returns the payload's own buffer, not a copy. For "A_BYTE" and "IMAGE" these are raw bytes, so
// take the size from the count and do not look for a zero.
char* EqData::get_char_array() const
{
    const EqPayload& p = payload();
    switch (type()) {
    case DATA_STRING:
    case DATA_TEXT: return p.text.data;
    case DATA_XML: return p.xml.text.data;
    case DATA_USTR: return p.ustr.text.data;
    case DATA_A_BYTE: return reinterpret_cast<char*>(p.a_byte.bytes.data);
    case DATA_IMAGE: return reinterpret_cast<char*>(p.image.pixels.data);
    default: return nullptr;
    }
}

tovel::string_view EqData::get_string_view() const
{
    const char* text = nullptr;
    switch (type()) {
    case DATA_STRING:
    case DATA_TEXT: text = payload().text.data; break;
    case DATA_XML: text = payload().xml.text.data; break;
    case DATA_USTR: text = payload().ustr.text.data; break;
    default: return {};
    }
    const int count = length();
    if (text == nullptr || count <= 0)
        return {};
    // The count includes the terminator: a count of 4 gives a view of 3 characters.
    return tovel::string_view(text, std::size_t(count) - 1);
}
