// A server's reading of request packets fed with arbitrary bytes: the request header, then
// the first sub-request header behind it, at the packet's own level or, when the first byte
// is odd, at the level named by the second byte (4 to 9).
#pragma once

#include <cstddef>
#include <cstdint>

namespace request_header {

// Reads the packet: true when a sub-request header was read.
bool read(const std::uint8_t* data, std::size_t size);

} // namespace request_header
