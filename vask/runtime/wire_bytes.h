#ifndef VASK_WIRE_BYTES_H
#define VASK_WIRE_BYTES_H

// Little-endian integers at byte offsets of a wire buffer, whatever the host's order.

#include <cstdint>

namespace vask {

inline void putLe16(unsigned char* at, std::uint32_t value)
{
    at[0] = static_cast<unsigned char>(value);
    at[1] = static_cast<unsigned char>(value >> 8);
}

inline void putLe32(unsigned char* at, std::uint32_t value)
{
    putLe16(at, value);
    putLe16(at + 2, value >> 16);
}

inline std::uint16_t getLe16(const unsigned char* at)
{
    return static_cast<std::uint16_t>(at[0] | (at[1] << 8));
}

inline std::uint32_t getLe32(const unsigned char* at)
{
    return getLe16(at) | (static_cast<std::uint32_t>(getLe16(at + 2)) << 16);
}

} // namespace vask

#endif
