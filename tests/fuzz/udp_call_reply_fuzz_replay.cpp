// Replay settings of the synchronous call's reply fuzz target.

#include "fuzz_replay.h"
#include "udp_call_reply_fuzz.h"

namespace {

// Taken by the call and read to a success or a status of the server.
bool isReadReply(const fuzz_replay::Bytes& input)
{
    const udp_call_reply::Outcome outcome = udp_call_reply::feed(input.data(), input.size());
    return outcome.verdict == 0 && outcome.code != 46 && outcome.code != 98 && outcome.code != 2;
}

} // namespace

fuzz_replay::Target fuzz_replay::target()
{
    Target target;
    // Levels, sizes, ids and codes: zero, one, header sizes, the status bit, sign bits.
    target.replacements = {0x00, 0x01, 0x02, 0x05, 0x07, 0x20, 0x38, 0x40, 0x7f, 0x80, 0xff};
    target.valid_seed_name = "reply datagram";
    target.is_valid_seed = isReadReply;
    return target;
}
