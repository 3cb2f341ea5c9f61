// EqData: values whose elements already lie in the array space, such as a received frame
// taken over with adopt_space; they are placed there without being copied.

#include "kavro/eq_data.h"

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "eq_data_layout.h"
#include "eq_data_typed.h"

namespace {

// Bytes of one element of the numeric arrays that can lie in a space as they are; 0 for
// the other types ("A_BOOL" holds ints in memory but not on the wire, for example).
std::size_t plain_element_size(int type)
{
    switch (type) {
    case DATA_A_SHORT:
    case DATA_A_USHORT:
    case DATA_A_INT:
    case DATA_A_UINT:
    case DATA_A_LONG:
    case DATA_A_ULONG:
    case DATA_A_FLOAT:
    case DATA_A_DOUBLE: return eq_layout::array_shape(type).element_size;
    default: return 0;
    }
}

} // namespace

int EqData::set_image_in_space(unsigned char* pixels, int count, const IMH& header)
{
    if (count < 0 || pixels == nullptr)
        return 0;
    const uint32_t n = std::min(uint32_t(count), eq_limits::image_bytes);
    const std::size_t room = space_room(pixels);
    // The comment takes the start of the space, before the pixels.
    if (room == 0 || room < n || capacity_ - room < eq_limits::comment_bytes)
        return 0;
    assign_type(DATA_IMAGE);
    IMAGE& image = payload().image;
    image.header = header;
    image.comment = {eq_typed::CommentText(nullptr, 0).store(space_), space_};
    image.pixels = {n, pixels};
    return 1;
}

int EqData::set_array_in_space(int type, void* elements, int count)
{
    const std::size_t size = plain_element_size(type);
    if (size == 0 || count < 0 || elements == nullptr || reinterpret_cast<std::uintptr_t>(elements) % size != 0)
        return 0;
    const uint32_t n = std::min(uint32_t(count), eq_layout::array_shape(type).capacity);
    const std::size_t room = space_room(elements);
    if (room == 0 || room < n * size)
        return 0;
    assign_type(type);
    eq_layout::visit_flat_array(payload(), type, [&](auto& array) {
        using Element = std::remove_reference_t<decltype(*array.data)>;
        array = {n, static_cast<Element*>(elements)};
    });
    return 1;
}
