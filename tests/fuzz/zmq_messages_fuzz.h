// ZeroMQ messages as the clients receive them, without sockets. The first byte chooses what
// the frames are: bit 0 clear, a synchronous reply (header frame, data frame), read as the
// synchronous client reads it, with bit 1 making the data frame large enough (zeros behind
// the bytes) to be taken over as the value's storage; bit 0 set, a published message (topic
// frame, then header and data frames unless the topic is a heartbeat), read as the
// asynchronous client reads it. Every frame but the last is a 16-bit little-endian length and
// that many bytes; the last frame is the rest.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zmq_messages {

enum class Outcome { refused, data, heartbeat };

Outcome feed(const std::uint8_t* data, std::size_t size);

} // namespace zmq_messages
