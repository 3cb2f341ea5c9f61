// Replay settings of the globals receive fuzz target.

#include "fuzz_replay.h"
#include "globals_update_fuzz.h"

namespace {

bool reachesASubscriber(const fuzz_replay::Bytes& input)
{
    return globals_update::feed(input.data(), input.size()) > 0;
}

} // namespace

fuzz_replay::Target fuzz_replay::target()
{
    // Levels, sizes, counts, formats and time stamps: zero, one, a header's worth, sign bits.
    Target target;
    target.replacements = {0x00, 0x01, 0x02, 0x04, 0x07, 0x30, 0x58, 0x7f, 0x80, 0xff};
    target.valid_seed_name = "datagram";
    target.is_valid_seed = reachesASubscriber;
    return target;
}
