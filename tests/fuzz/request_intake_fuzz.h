// A server's request intake fed with sequences of request datagrams from two callers: single
// calls and subscriptions of every level, and the blocks of inputs that span datagrams, in
// any order, repeated, restarted or cut.
#pragma once

#include <cstddef>
#include <cstdint>

namespace request_intake {

// An input is a sequence of datagrams, each: caller (one byte, even or odd), length (two
// bytes, little endian), the datagram. Takes them in: true when every datagram was whole
// and intake took each without a code that ends its packet.
bool take(const std::uint8_t* data, std::size_t size);

} // namespace request_intake
