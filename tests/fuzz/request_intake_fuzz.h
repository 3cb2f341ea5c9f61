// A server's request intake and scheduler fed with sequences of request datagrams from two
// callers: single calls and subscriptions of every level, served, delivered and left to
// expire, and the blocks of inputs that span datagrams, in any order, repeated, restarted or
// cut. The module TSTEQM (devices DEV0 to DEV3) has SINE DOUBLE x 1000, SETTING INT32,
// NAMES STRING x 8, PAIRS KEYVALUE x 16, VOLTS DOUBLE with a history record of DEV0, OWN
// INT32 x 4 in a thread of its own, IMAGE, SPECTRUM GSPECTRUM x 64 and POINTS STRUCT
// "FzPoint" x 2; request_intake.dict names them and the server's stock and meta properties.
#pragma once

#include <cstddef>
#include <cstdint>

namespace request_intake {

// An input is a sequence of datagrams framed as fuzz_datagrams.h says; the tag's bit 0 is the
// caller, bits 1-3 the step of the clock before the scheduler's pass that follows the
// datagram (0, 0.01, 0.1, 0.25, 1, 2.5, 15 or 120 s). Takes them in: true when every datagram
// was whole and intake took each without a code that ends its packet.
bool take(const std::uint8_t* data, std::size_t size);

} // namespace request_intake
