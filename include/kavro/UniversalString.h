#ifndef KAVRO_UNIVERSALSTRING_H
#define KAVRO_UNIVERSALSTRING_H

#include <cstdint>
#include <string>

#include "kavro/Timestamp.h"

namespace kavro {

// The value form of a "USTR" record: an integer, two floats, a time and a text.
struct UniversalString {
    int32_t integer = 0;
    float float1 = 0;
    float float2 = 0;
    Timestamp timestamp;
    std::string text;
};

} // namespace kavro

#endif
