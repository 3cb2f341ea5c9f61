// Replay settings of the reply reassembly fuzz target.

#include "clnip_reassembly_fuzz.h"
#include "fuzz_replay.h"

namespace {

bool handsOnAPacket(const fuzz_replay::Bytes& input)
{
    return clnip_reassembly::feed(input.data(), input.size()) > 0;
}

} // namespace

fuzz_replay::Target fuzz_replay::target()
{
    Target target;
    // Levels and lengths: zero, a header's worth, one past a byte, sign bits.
    target.replacements = {0x00, 0x01, 0x07, 0x20, 0x40, 0x7f, 0x80, 0xff};
    target.valid_seed_name = "stream";
    target.is_valid_seed = handsOnAPacket;
    return target;
}
