// Replay settings of the struct-unpacking fuzz target.

#include "fuzz_replay.h"
#include "struct_unpack_fuzz.h"

namespace {

bool is_valid_packing(const fuzz_replay::Bytes& input)
{
    std::vector<char> packed(input.begin(), input.end());
    struct_unpack::Record records[struct_unpack::max_records] = {};
    return struct_unpack::unpack(packed.data(), static_cast<int>(packed.size()), records) > 0;
}

} // namespace

fuzz_replay::Target fuzz_replay::target()
{
    Target target;
    // Offsets and lengths: zero, small, a byte short of a word, negative and huge values.
    target.replacements = {0x00, 0x01, 0x03, 0x60, 0x7f, 0x80, 0xff};
    target.flip_mask = 0x40;
    target.valid_seed_name = "packing";
    target.is_valid_seed = is_valid_packing;
    return target;
}
