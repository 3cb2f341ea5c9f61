// Replay settings of the ZeroMQ message fuzz target.

#include "fuzz_replay.h"
#include "zmq_messages_fuzz.h"

namespace {

bool isReadMessage(const fuzz_replay::Bytes& input)
{
    return zmq_messages::feed(input.data(), input.size()) != zmq_messages::Outcome::refused;
}

} // namespace

fuzz_replay::Target fuzz_replay::target()
{
    Target target;
    // Frame lengths, counts, the long length code, kinds, versions, types and digits.
    target.replacements = {0x00, 0x01, 0x02, 0x05, 0x0f, 0x10, 0x2d, 0x39, 0x7f, 0x80, 0xff};
    target.flip_mask = 0x40;
    target.valid_seed_name = "message";
    target.is_valid_seed = isReadMessage;
    return target;
}
