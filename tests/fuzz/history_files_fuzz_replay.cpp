// Replay settings of the long-term history file fuzz target.

#include "fuzz_replay.h"
#include "history_files_fuzz.h"

namespace {

bool takesAPoint(const fuzz_replay::Bytes& input)
{
    return history_files::read(input.data(), input.size());
}

} // namespace

fuzz_replay::Target fuzz_replay::target()
{
    Target target;
    // Zeros, the largest positive high byte of a time or size, all bits set (negative sizes,
    // times that are no number), and a flipped bit of the exponent or of a count.
    target.replacements = {0x00, 0x7f, 0xff};
    target.flip_mask = 0x40;
    target.valid_seed_name = "file";
    target.is_valid_seed = takesAPoint;
    return target;
}
