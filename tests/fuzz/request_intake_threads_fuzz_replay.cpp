// Replay settings of the request intake fuzz target with own threads beside the passes.

#include "fuzz_replay.h"
#include "request_intake_harness.h"

namespace {

bool takenWhole(const fuzz_replay::Bytes& input)
{
    return request_intake::take(input.data(), input.size(), request_intake::OwnThreads::beside);
}

} // namespace

fuzz_replay::Target fuzz_replay::target()
{
    Target target;
    // Each input starts and joins threads: fewer changes per byte than the intake target's,
    // which varies the same datagrams without them. The tag bits that hold, release and flush
    // (0x10 to 0x80) are all reached by these.
    target.replacements = {0x00, 0x80, 0xff};
    target.valid_seed_name = "datagram sequence";
    target.is_valid_seed = takenWhole;
    return target;
}
