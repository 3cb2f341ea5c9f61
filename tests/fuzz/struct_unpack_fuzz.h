// The record that the struct-unpacking fuzz target receives: a tagged structure of variable
// length with a STRING, an ASPECTRUM, two nested records that hold a STRING each, and text.
#pragma once

#include <cstddef>
#include <cstdint>

namespace struct_unpack {

struct Part {
    std::int16_t code;
    const char* note;
};

struct Record {
    std::int32_t id;
    const char* name;
    unsigned char trace[112];  // ASPECTRUM element: header, body size at 96, body at 104
    Part parts[2];
    char label[8];
};

constexpr int max_records = 4;
constexpr int packed_size = 4 + 8 + (96 + 8) + 2 * (2 + 8) + 8;
extern const char tag[];

// Registers the structures once.
void define();
// Unpacks received bytes as the receiver does, counting records from their length: the
// records converted or a negative code.
int unpack(char* packed, int length, Record* records);

} // namespace struct_unpack
