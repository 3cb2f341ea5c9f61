// EqData: error message, bounded text copy, multi-dimensional positions, index errors.

#include "kavro/eq_data.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "kavro/eq_errors.h"
#include "tovel/cat.h"

namespace {

// Row-major position of index in an array of ndim dimensions, or -1 when an index is
// negative or not below its dimension, or the position is not below count. Stops as soon as
// the partial position reaches count, so nothing overflows.
int64_t row_major_position(const int* index, int ndim, const int* dims, uint32_t count)
{
    // For index {1, 2} in dims {3, 4} the position goes 0, 1, then 1 * 4 + 2 = 6.
    int64_t position = 0;
    for (int k = 0; k < ndim; ++k) {
        if (index[k] < 0 || index[k] >= dims[k])
            return -1;
        position = position * dims[k] + index[k];
        if (position >= count)
            return -1;
    }
    return position;
}

template <class Element, class Mda>
Element* position_in(const int* index, int ndim, Mda* mda)
{
    // The caller's ndim has to equal the stored one; otherwise the indexes would be applied to the
    // wrong dimensions.
    if (mda == nullptr || ndim != mda->ndim || mda->data.data == nullptr)
        return nullptr;
    // The smaller of the stored count and the general limit bounds every position, so dims that
    // promise more elements than exist lead to null.
    const uint32_t count = std::min(mda->data.count, eq_limits::mda_elements);
    if (ndim >= 1 && ndim <= 6) {
        // Indexes are required only for 1 to 6 dimensions; the fallback below does not use them.
        if (index == nullptr)
            return nullptr;
        const int64_t position = row_major_position(index, ndim, mda->dims, count);
        return position < 0 ? nullptr : mda->data.data + position;
    }
    // ndim 0, or a number of dimensions without indexes: the first element.
    return count > 0 ? mda->data.data : nullptr;
}

} // namespace

// Copies up to src_len characters, stops early at a terminator in src and cuts what does not fit:
// "abcdef" into 4 bytes gives "abc". The result is terminated, except that dst is left untouched
// if a pointer is null or dst_size is 0.
char* EqData::str_copy(char* dst, std::size_t dst_size, const char* src, std::size_t src_len)
{
    if (dst == nullptr || src == nullptr || dst_size == 0)
        return dst;
    const std::size_t limit = src_len >= dst_size ? dst_size - 1 : src_len;
    std::size_t n = 0;
    while (n < limit && src[n] != '\0') {
        dst[n] = src[n];
        ++n;
    }
    dst[n] = '\0';
    return dst;
}

int EqData::check_error(char* buffer, std::size_t buffer_size) const
{
    if (buffer == nullptr)
        return 1;
    // Has to be tested before block() is used below, as there is no current block to read; the
    // state is reported as an unavailable server.
    if (current_block_ == nullptr) {
        const char* text = get_error_string(unavailable_server);
        str_copy(buffer, buffer_size, text, std::strlen(text));
        return 1;
    }
    const uint32_t word = static_cast<uint32_t>(block().error);
    // A word with one of the top bits set holds a mask and not a code, so it is no error. In that
    // case, and for 0, the buffer is left as it was.
    if (word == 0 || (word & 0xc0000000u) != 0)
        return 0;

    const EqPayload& p = payload();
    // For text types and USTR arrays the stored text itself is the message; for other types it is
    // looked up from the error word.
    switch (type()) {
    case DATA_STRING:
    case DATA_TEXT:
        // A null text gives an empty message with length 0, so the buffer is still terminated.
        str_copy(buffer, buffer_size, p.text.data != nullptr ? p.text.data : "",
                 p.text.data != nullptr ? std::size_t(array_length()) : 0);
        break;
    case DATA_A_USTR: {
        // Only the first record can carry the message; with no records or no text the message is
        // empty.
        const USTR* first = array_length() > 0 ? p.a_ustr.data : nullptr;
        if (first != nullptr && first->text.data != nullptr)
            str_copy(buffer, buffer_size, first->text.data,
                     std::min(first->text.count, eq_limits::ustr_text));
        else
            str_copy(buffer, buffer_size, "", 0);
        break;
    }
    default: {
        const char* text = get_error_string(block().error);
        str_copy(buffer, buffer_size, text, std::strlen(text));
        break;
    }
    }
    return 1;
}

// Returns a pointer into mda's own data, or null if the indexes do not fit, so callers have to
// check it before use. get_posd does the same for doubles.
float* EqData::get_pos(const int* index, int ndim, MDA_FLOAT* mda)
{
    return position_in<float>(index, ndim, mda);
}

double* EqData::get_posd(const int* index, int ndim, MDA_DOUBLE* mda)
{
    return position_in<double>(index, ndim, mda);
}

void EqData::throw_index_out_of_range(int i) const
{
    // Puts the type's name and the rejected index into the message.
    throw std::out_of_range(tovel::cat("Index out of range (", type_string(type()), "): ", i));
}
