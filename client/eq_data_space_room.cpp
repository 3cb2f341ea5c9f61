// EqData::space_room: whether, and how far, a pointer lies in this object's array space.

#include "kavro/eq_data.h"

#include <cstdint>

std::size_t EqData::space_room(const void* p) const
{
    if (space_ == nullptr || p == nullptr)
        return 0;
    const auto begin = reinterpret_cast<std::uintptr_t>(space_);
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    if (at < begin || at - begin >= capacity_)
        return 0;
    return static_cast<std::size_t>(capacity_ - (at - begin));
}
