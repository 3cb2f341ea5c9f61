// The globals receive path fed with arbitrary datagrams: an input is a sequence of datagrams
// framed as fuzz_datagrams.h says, into the same subscribers and cache; the tag chooses the
// sender (bit 0: the context's globals server 127.0.0.1, else 127.0.0.2) and whether the
// subscribers are then filled again from the server's cache (bit 1). The
// subscribers, all of context "CTX" unless named: I16 INT16 x 8 (and a second, DOUBLE x 3),
// F32 FLOAT x 4 (and INT32 x 4 in context "CTX.X"), DBL DOUBLE x 2, TXT char x 32, N16
// NAME16 x 2, DEF DEFAULT of 12 bytes, GSP GSPECTRUM x 80, STR STRING x 4 and SYNC INT32 x 2
// from the known server only; the server's cache lists these keywords.
#pragma once

#include <cstddef>
#include <cstdint>

namespace globals_update {

// Feeds the datagrams to fresh subscribers: the number of subscriber notifications.
int feed(const std::uint8_t* data, std::size_t size);

} // namespace globals_update
