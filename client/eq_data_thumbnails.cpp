// EqData: the thumbnail array "A_THUMBNAIL".

#include "kavro/eq_data.h"

#include <cstring>
#include <vector>

#include "eq_data_layout.h"

namespace {

constexpr std::size_t full_space = std::size_t(eq_limits::a_thumbnail) * sizeof(THUMBNAIL);

} // namespace

int EqData::get_thumbnail(THUMBNAIL* out, int i) const
{
    if (type() != DATA_A_THUMBNAIL || out == nullptr || i < 0 || i >= length())
        return 0;
    *out = payload().a_thumbnail.data[i];
    return 1;
}

int EqData::set_thumbnail(const THUMBNAIL& thumbnail, int i)
{
    const THUMBNAIL value = thumbnail;
    const bool in_range = i >= 0 && uint32_t(i) < eq_limits::a_thumbnail;
    Counted<THUMBNAIL>& array = payload().a_thumbnail;
    if (type() == DATA_A_THUMBNAIL && array_length() > 0) {
        if (!in_range)
            return 0;
        // Records held elsewhere, or fewer than i + 1 of them in our space (a copy keeps
        // exactly its records): move them to the start of a full-size space.
        const std::size_t room = space_room(array.data);
        const std::size_t held = room > 0 ? room / sizeof(THUMBNAIL) : array.count;
        if (held < uint32_t(i) + 1) {
            const std::vector<THUMBNAIL> records(array.data, array.data + array.count);
            char* space = alloc_space(full_space);
            array = {uint32_t(records.size()), reinterpret_cast<THUMBNAIL*>(space)};
            std::memcpy(static_cast<void*>(array.data), records.data(), records.size() * sizeof(THUMBNAIL));
        }
    } else {
        assign_type(DATA_A_THUMBNAIL);
        array = {0, reinterpret_cast<THUMBNAIL*>(alloc_space(full_space))};
        if (!in_range)
            return 0;
    }
    // Records skipped over hold zeros.
    for (uint32_t k = array.count; k < uint32_t(i); ++k)
        array.data[k] = THUMBNAIL{};
    if (array.count < uint32_t(i) + 1)
        array.count = uint32_t(i) + 1;
    array.data[i] = value;
    return 1;
}

int EqData::set_thumbnail(const THUMBNAIL* thumbnail, int i)
{
    return thumbnail != nullptr ? set_thumbnail(*thumbnail, i) : 0;
}
