// Replay settings of the live processes fuzz target.

#include "fuzz_replay.h"
#include "live_processes_fuzz.h"

namespace {

bool holdsASubscription(const fuzz_replay::Bytes& input)
{
    return live_processes::run(input.data(), input.size()) > 0;
}

} // namespace

fuzz_replay::Target fuzz_replay::target()
{
    Target target;
    // Steps (the tag's bits 5-7), slots, link ids, start times, process ids and words: zero,
    // one, a tag of each step, sign bits.
    target.replacements = {0x00, 0x01, 0x20, 0x40, 0x80, 0xff};
    target.valid_seed_name = "subscribing input";
    target.is_valid_seed = holdsASubscription;
    return target;
}
