// Replay settings of the stream and TCP reassembly fuzz target.

#include "fuzz_replay.h"
#include "request_reassembly_fuzz.h"

namespace {

bool handsOnARequest(const fuzz_replay::Bytes& input)
{
    return request_reassembly::feed(input.data(), input.size()) > 0;
}

} // namespace

fuzz_replay::Target fuzz_replay::target()
{
    Target target;
    // Lengths and levels: zero, one, a header's worth, the level byte, sign and high bits.
    target.replacements = {0x00, 0x01, 0x06, 0x07, 0x30, 0x40, 0x7f, 0x80, 0xff};
    target.valid_seed_name = "read sequence";
    target.is_valid_seed = handsOnARequest;
    return target;
}
