// The reply path of the smallest synchronous call: a datagram judged as the datagram call
// judges it and, when taken, read as tExecLink reads it. The first byte chooses the level
// the call went out at (5 + byte % 3) and the caller's output room (byte / 3 % 4: none, one
// INT32, 16 INT32, the largest output); the rest is the datagram. The call is transaction 1.
#pragma once

#include <cstddef>
#include <cstdint>

namespace udp_call_reply {

struct Outcome {
    int verdict;   // the datagram call's
    int code;      // the reader's, when the reply was taken
    int received;  // output bytes
};

Outcome feed(const std::uint8_t* data, std::size_t size);

} // namespace udp_call_reply
