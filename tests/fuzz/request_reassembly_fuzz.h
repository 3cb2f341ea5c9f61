// The server's reassembly of requests that arrive on TCP and STREAM connections, fed with
// what the connections' reads give: an input is a sequence of reads framed as fuzz_datagrams.h
// says; the tag's bit 0 chooses the connection (0: TCP, 1: STREAM), and the bytes are what
// one read of it gives, an empty read being the peer's close. A connection the server closes
// (or its peer) is opened again by its next read.
#pragma once

#include <cstddef>
#include <cstdint>

namespace request_reassembly {

// Feeds the reads: the requests handed on whole.
int feed(const std::uint8_t* data, std::size_t size);

} // namespace request_reassembly
