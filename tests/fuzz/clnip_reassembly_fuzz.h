// The reply reassembly of the client transport fed with arbitrary bytes: the first byte
// chooses TCP (even) or STREAM (odd), the second the chunk sizes; the rest is the byte stream.
#pragma once

#include <cstddef>
#include <cstdint>

namespace clnip_reassembly {

// Feeds the stream chunk by chunk into a fresh bucket: the number of packets handed on.
int feed(const std::uint8_t* data, std::size_t size);

} // namespace clnip_reassembly
