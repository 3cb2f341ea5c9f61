// Replay settings of the address cache files' fuzz target.

#include "address_cache_fuzz.h"
#include "fuzz_replay.h"

namespace {

bool findsAnAddress(const fuzz_replay::Bytes& input)
{
    return address_cache::read(input.data(), input.size()) > 0;
}

} // namespace

fuzz_replay::Target fuzz_replay::target()
{
    Target target;
    // Separators, quotes, line ends, a control and a high byte (as a part's length: zero and a
    // high byte). Each run writes and reads files: few changes keep the replay short.
    target.replacements = {',', '"', '\n', 0x00, 0x80};
    target.valid_seed_name = "file set";
    target.is_valid_seed = findsAnAddress;
    return target;
}
