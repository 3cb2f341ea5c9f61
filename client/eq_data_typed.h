#ifndef KAVRO_CLIENT_EQ_DATA_TYPED_H
#define KAVRO_CLIENT_EQ_DATA_TYPED_H

// Helpers shared by the typed getters and setters of EqData.
//
// A setter may replace the array space or release element blocks before it writes, so a
// source that may lie in them (a text, a record, data handed out by a getter of the same
// object) is copied out first.

#include <algorithm>
#include <cstddef>
#include <cstring>

#include <stdexcept>

#include "eq_data_layout.h"
#include "kavro/eq_data.h"
#include "tovel/cat.h"

namespace eq_typed {

// Rebuilds the payload in the object's own array space at its type's full layout.
inline void relocate_payload(EqData& d)
{
    const EqData staged(d);
    d.copy_from(&staged);
}

// At most Size - 1 characters of a text, read up to its first zero and never beyond
// max_source bytes; a null text is empty.
template <std::size_t Size>
class StagedText {
public:
    StagedText(const char* text, std::size_t max_source)
    {
        if (text != nullptr) {
            length_ = strnlen(text, std::min(max_source, Size - 1));
            std::memcpy(chars_, text, length_);
        }
        chars_[length_] = '\0';
    }

    const char* c_str() const { return chars_; }
    std::size_t size() const { return length_; }

    // Zero-fills the buffer of Size bytes at dst and copies the text there; returns the
    // stored count (characters + 1).
    uint32_t store(char* dst) const
    {
        std::memset(dst, 0, Size);
        std::memcpy(dst, chars_, length_);
        return uint32_t(length_ + 1);
    }

private:
    char chars_[Size];
    std::size_t length_ = 0;
};

using CommentText = StagedText<eq_limits::comment_bytes>;

// The index error of an element setter, naming the array type it writes (the payload may
// still be another type when the index is checked).
[[noreturn]] inline void throw_index_error(int array_type, int i)
{
    throw std::out_of_range(tovel::cat("Index out of range (", EqData::type_string(array_type), "): ", i));
}

} // namespace eq_typed

template <class Element>
void EqData::own_array_storage(Counted<Element>& array, std::size_t full_bytes)
{
    if (array.data != nullptr && array.count > 0 && space_room(array.data) >= full_bytes)
        return;
    if (array.data == nullptr || array.count == 0) {
        char* space = alloc_space(full_bytes);
        array.count = 0;
        array.data = reinterpret_cast<Element*>(space);
        return;
    }
    // Elements held elsewhere (a lent record, a space too small): copy them into our own.
    eq_typed::relocate_payload(*this);
}

#endif
