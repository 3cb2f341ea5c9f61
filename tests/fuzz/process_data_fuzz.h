// The client's reception fed with arbitrary response packets: an input is a sequence of
// packets framed as fuzz_datagrams.h says, into the same links (blocks and queues carry from
// one to the next); the tag's bit 0 chooses a datagram (0) or a stream message (1). The
// links it may reach:
// 1 INT32 x 4, 2 BYTE x 120 in blocks, 3 AIMAGE of 2 records, 4 STRING of 3 texts, 5 DEFAULT,
// 6 HISTORY of texts, all started at time 1 on front end 0.
#pragma once

#include <cstddef>
#include <cstdint>

namespace process_data {

// Feeds the packets to fresh links: the bytes the reception consumed.
int feed(const std::uint8_t* data, std::size_t size);

} // namespace process_data
