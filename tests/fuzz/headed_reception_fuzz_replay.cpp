// Replay settings of the headed-record reception fuzz target.

#include "fuzz_replay.h"
#include "headed_reception_fuzz.h"

namespace {

bool deliversToALink(const fuzz_replay::Bytes& input)
{
    return headed_reception::feed(input.data(), input.size()).linksWithData > 0;
}

} // namespace

fuzz_replay::Target fuzz_replay::target()
{
    Target target;
    // Sizes, ids, block numbers, formats and counters: zero, one, a header's worth, sign bits.
    target.replacements = {0x00, 0x01, 0x02, 0x20, 0x38, 0x7f, 0x80, 0xbc, 0xff};
    target.valid_seed_name = "packet";
    target.is_valid_seed = deliversToALink;
    return target;
}
