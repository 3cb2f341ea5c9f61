#ifndef KAVRO_CLIENT_EQ_IMAGE_HEADER_FIELDS_H
#define KAVRO_CLIENT_EQ_IMAGE_HEADER_FIELDS_H

// The 25 members of the image header in record order, as the structured form of an "IMAGE"
// names them: 12 int, 2 unsigned, 6 float, then 5 int. Export and import share this order.

#include <cstdint>

#include "kavro/eq_types.h"

namespace eq_image_fields {

template <class T>
struct Member {
    const char* name;
    T IMH::*member;
};

inline constexpr Member<int> leading_ints[] = {
    {"width", &IMH::width},           {"height", &IMH::height},     {"aoi_width", &IMH::aoi_width},
    {"aoi_height", &IMH::aoi_height}, {"x_start", &IMH::x_start},   {"y_start", &IMH::y_start},
    {"bpp", &IMH::bpp},               {"ebitpp", &IMH::ebitpp},     {"hbin", &IMH::hbin},
    {"vbin", &IMH::vbin},             {"source_format", &IMH::source_format},
    {"image_format", &IMH::image_format},
};
inline constexpr Member<uint32_t> counters[] = {{"frame", &IMH::frame}, {"event", &IMH::event}};
inline constexpr Member<float> floats[] = {
    {"scale_x", &IMH::scale_x}, {"scale_y", &IMH::scale_y}, {"image_rotation", &IMH::image_rotation},
    {"fspare2", &IMH::fspare2}, {"fspare3", &IMH::fspare3}, {"fspare4", &IMH::fspare4},
};
inline constexpr Member<int> trailing_ints[] = {
    {"image_flags", &IMH::image_flags}, {"ispare2", &IMH::ispare2}, {"ispare3", &IMH::ispare3},
    {"ispare4", &IMH::ispare4},         {"length", &IMH::length},
};

constexpr unsigned count = 25;

// Calls f(position, member) for each member in record order.
template <class F>
void for_each_member(F&& f)
{
    unsigned position = 0;
    for (const auto& m : leading_ints)
        f(position++, m);
    for (const auto& m : counters)
        f(position++, m);
    for (const auto& m : floats)
        f(position++, m);
    for (const auto& m : trailing_ints)
        f(position++, m);
}

} // namespace eq_image_fields

#endif
