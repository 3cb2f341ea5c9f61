// Replay settings of the reception fuzz target.

#include "fuzz_replay.h"
#include "process_data_fuzz.h"

namespace {

bool reachesALink(const fuzz_replay::Bytes& input)
{
    return process_data::feed(input.data(), input.size()) > 0;
}

} // namespace

fuzz_replay::Target fuzz_replay::target()
{
    Target target;
    // Sizes, ids, block numbers and counters: zero, one, a header's worth, sign bits.
    target.replacements = {0x00, 0x01, 0x02, 0x20, 0x38, 0x7f, 0x80, 0xff};
    target.valid_seed_name = "packet";
    target.is_valid_seed = reachesALink;
    return target;
}
