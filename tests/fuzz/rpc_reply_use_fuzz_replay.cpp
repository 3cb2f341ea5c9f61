// Replay settings of the RPC reply use fuzz target.

#include "fuzz_replay.h"
#include "rpc_reply_use_fuzz.h"

namespace {

bool isTakenReply(const fuzz_replay::Bytes& input)
{
    return rpc_reply_use::feed(input.data(), input.size());
}

} // namespace

fuzz_replay::Target fuzz_replay::target()
{
    Target target;
    // Counts, lengths, discriminants and sign bits of the XDR words.
    target.replacements = {0x00, 0x01, 0x02, 0x04, 0x7f, 0x80, 0xff};
    target.valid_seed_name = "reply record";
    target.is_valid_seed = isTakenReply;
    return target;
}
