// EqData: the byte array "A_BYTE" and the "XML" text.

#include "kavro/eq_data.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "eq_data_layout.h"

// Reads and writes the "XML" text and the "A_BYTE" array with its shape fields. Setters cut the
// input to the type's limit, switch the type, take space and then fill in the payload. Getters
// check the type first and return pointers into the payload itself, so these last only as long as
// the storage does.
char* EqData::get_xml() const
{
    return type() == DATA_XML ? payload().xml.text.data : nullptr;
}

void EqData::set_xml(const std::string& text)
{
    // The size includes the terminator, so n is at least 1 and n - 1 cannot wrap. A text of 3
    // characters takes 4 bytes.
    const std::size_t n = std::min<std::size_t>(text.size() + 1, eq_limits::xml_bytes);
    assign_type(DATA_XML);
    char* space = alloc_space(n);
    std::memcpy(space, text.data(), n - 1);
    space[n - 1] = '\0';
    payload().xml.text = {uint32_t(n), space};
}

// Null output pointers are skipped. When the type does not match, the result is 0 and the outputs
// stay untouched.
int EqData::get_byte(int* x_dim, int* y_dim, int* x_offset, int* y_offset, int* option,
                     unsigned char** bytes) const
{
    if (type() != DATA_A_BYTE)
        return 0;
    const A_BYTE& a = payload().a_byte;
    if (x_dim != nullptr)
        *x_dim = a.x_dim;
    if (y_dim != nullptr)
        *y_dim = a.y_dim;
    if (x_offset != nullptr)
        *x_offset = a.x_offset;
    if (y_offset != nullptr)
        *y_offset = a.y_offset;
    if (option != nullptr)
        *option = a.option;
    if (bytes != nullptr)
        *bytes = a.bytes.data;
    return 1;
}

int EqData::get_byte(int* count, unsigned char** bytes) const
{
    if (type() != DATA_A_BYTE)
        return 0;
    if (count != nullptr)
        *count = array_length();
    if (bytes != nullptr)
        *bytes = payload().a_byte.bytes.data;
    return 1;
}

// Returns 0 for a wrong type or index as well, which a caller cannot tell from a stored zero byte.
int EqData::get_byte(int i) const
{
    if (type() != DATA_A_BYTE || i < 0 || i >= length())
        return 0;
    return payload().a_byte.bytes.data[i];
}

void EqData::set_byte(int x_dim, int y_dim, int x_offset, int y_offset, int option,
                      const unsigned char* bytes)
{
    // A negative dimension describes no array; readers would take it as a shape.
    if (x_dim < 0 || y_dim < 0)
        return;
    // Formed in 64 bits: a large product is cut.
    const int64_t product = int64_t(x_dim) * y_dim;
    // 70000 x 70000 is 4,900,000,000, which 32 bits would wrap to 605,032,704. Only the byte count
    // is cut; x_dim and y_dim are stored as given. A non-null bytes must point to at least n
    // bytes.
    const uint32_t n = uint32_t(std::min<int64_t>(product, eq_limits::a_byte_bytes));
    // The bytes may be this object's own, which a new space would release.
    std::vector<unsigned char> staged;
    if (bytes != nullptr && n > 0 && (space_room(bytes) > 0 || eq_layout::has_fixed_elements(type()))) {
        staged.assign(bytes, bytes + n);
        // staged is declared outside this block because bytes still points into it at the memmove
        // below.
        bytes = staged.data();
    }
    assign_type(DATA_A_BYTE);
    unsigned char* space = reinterpret_cast<unsigned char*>(alloc_space(n));
    A_BYTE& a = payload().a_byte;
    a = A_BYTE{x_dim, y_dim, x_offset, y_offset, option, {n, space}};
    if (n == 0)
        return;
    if (bytes != nullptr)
        std::memmove(space, bytes, n);
    else
        std::memset(space, 0, n);
}

void EqData::set_byte(std::size_t count, const unsigned char* bytes)
{
    // The count is cut before it is narrowed, so a huge value cannot turn into a negative
    // dimension, which the call below would ignore.
    const int n = int(std::min<std::size_t>(count, eq_limits::a_byte_bytes));
    set_byte(n, 1, 0, 0, 0, bytes);
}
