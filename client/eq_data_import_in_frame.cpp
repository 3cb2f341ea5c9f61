// Import of large values straight from a received frame: the pixels of an "IMAGE" and the
// elements of a numeric array stay where they arrived, and the frame becomes the value's
// array space.

#include <algorithm>
#include <climits>
#include <cstdint>

#include "eq_data_import.h"
#include "kavro/Field.h"

namespace eq_import {

namespace {

using kavro::Structure;

// The space starts where a space of the value's own would: at the alignment of new.
constexpr std::size_t space_alignment = 16;

// The part of frame that becomes the array space.
struct Space {
    char* begin;
    char* end;
};

Space space_of(const FrameSpace& frame)
{
    const auto at = reinterpret_cast<std::uintptr_t>(frame.bytes);
    const std::size_t skipped = (space_alignment - at % space_alignment) % space_alignment;
    if (frame.bytes == nullptr || frame.size <= skipped)
        return {nullptr, nullptr};
    return {frame.bytes + skipped, frame.bytes + frame.size};
}

// True when the n bytes (at least one) from first lie in the space, at least skip bytes
// after its start, with first aligned to alignment: what the in-space setters ask for.
bool lies_in(const Space& space, const void* first, std::size_t n, std::size_t skip, std::size_t alignment)
{
    const auto at = reinterpret_cast<std::uintptr_t>(first);
    const auto begin = reinterpret_cast<std::uintptr_t>(space.begin);
    const auto end = reinterpret_cast<std::uintptr_t>(space.end);
    return space.begin != nullptr && n > 0 && at % alignment == 0 && at >= begin && at - begin >= skip &&
           at < end && end - at >= n;
}

int clamped_count(std::size_t n)
{
    return int(std::min<std::size_t>(n, INT_MAX));
}

void take(EqData& data, const Space& space, const FrameSpace& frame)
{
    data.adopt_space(space.begin, std::size_t(space.end - space.begin), frame.release, frame.keeper);
}

bool image_in_frame(EqData& data, const Structure& s, const FrameSpace& frame)
{
    ImageFields f = image_fields(s);
    const Space space = space_of(frame);
    // A 16-bit image read as such wants its pixels at an even address; the comment takes
    // the start of the space.
    if (!lies_in(space, f.pixels.data(), f.pixels.size(), eq_limits::comment_bytes, 2)) {
        data.set(s, DATA_IMAGE);
        return false;
    }
    take(data, space, frame);
    // lies_in has tested what the setter needs: it places the pixels.
    data.set_image_in_space(const_cast<unsigned char*>(f.pixels.data()), clamped_count(f.pixels.size()), f.header);
    data.set_image_timestamp_and_status(f.time, f.status);
    data.set_image_comm(f.comment.c_str());
    return true;
}

template <class T>
bool array_in_frame(EqData& data, const Structure& s, int type, const FrameSpace& frame)
{
    verify_num_fields(s, 1);
    const tovel::span<const T> elements = s[0].span<T>();
    const Space space = space_of(frame);
    if (!lies_in(space, elements.data(), elements.size() * sizeof(T), 0, alignof(T))) {
        data.set(s, static_cast<KavroDataTypeId>(type));
        return false;
    }
    take(data, space, frame);
    // lies_in has tested what the setter needs: it places the elements.
    data.set_array_in_space(type, const_cast<T*>(elements.data()), clamped_count(elements.size()));
    return true;
}

} // namespace

bool set_in_frame(EqData& data, const Structure& structure, int type, const FrameSpace& frame)
{
    switch (type) {
    case DATA_IMAGE: return image_in_frame(data, structure, frame);
    case DATA_A_SHORT: return array_in_frame<short>(data, structure, type, frame);
    case DATA_A_USHORT: return array_in_frame<unsigned short>(data, structure, type, frame);
    case DATA_A_INT: return array_in_frame<int>(data, structure, type, frame);
    case DATA_A_UINT: return array_in_frame<unsigned int>(data, structure, type, frame);
    case DATA_A_LONG: return array_in_frame<long>(data, structure, type, frame);
    case DATA_A_ULONG: return array_in_frame<unsigned long>(data, structure, type, frame);
    case DATA_A_FLOAT: return array_in_frame<float>(data, structure, type, frame);
    case DATA_A_DOUBLE: return array_in_frame<double>(data, structure, type, frame);
    default: data.set(structure, static_cast<KavroDataTypeId>(type)); return false;
    }
}

} // namespace eq_import
