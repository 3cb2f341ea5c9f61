// The client's reception fed with response packets for links whose records begin with a
// header (IMAGE and GSPECTRUM with their bodies in the caller's buffers, SPECTRUM with its
// body in place), and the response header readers fed with the same bytes. An input is a
// sequence of packets framed as fuzz_datagrams.h says, into the same links: the tag's bit 0
// chooses a datagram (0) or a stream message (1). The links:
// 1 IMAGE of 64 body bytes, 2 GSPECTRUM of 16 floats, 3 SPECTRUM of 8 floats, 4 IMAGE whose
// body buffer holds 16 of its 64 bytes, all started at time 1 on front end 0.
#pragma once

#include <cstddef>
#include <cstdint>

namespace headed_reception {

// What the packets did: the bytes the reception consumed and the links that received data.
struct Outcome {
    int consumed;
    int linksWithData;
};

// Feeds the packets to fresh links.
Outcome feed(const std::uint8_t* data, std::size_t size);

} // namespace headed_reception
