#ifndef KAVRO_CLIENT_EQ_BYTE_ORDER_H
#define KAVRO_CLIENT_EQ_BYTE_ORDER_H

// Copies of arrays with the bytes of every 2-, 4- or 8-byte item reversed, the conversion
// between host order and the wire's most-significant-byte-first order on little-endian
// hosts. dst may be src (in place) but the two must not overlap otherwise.

#include <cstddef>

namespace eq_byte_order {

constexpr bool host_is_little_endian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

void copy_swapped_16(unsigned char* dst, const unsigned char* src, std::size_t items);
void copy_swapped_32(unsigned char* dst, const unsigned char* src, std::size_t items);
void copy_swapped_64(unsigned char* dst, const unsigned char* src, std::size_t items);

} // namespace eq_byte_order

#endif
