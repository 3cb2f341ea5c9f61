// What a fuzz target tells the shared replay driver (fuzz_replay_main.cpp): which byte
// values to put at every position of each seed, and how to tell a seed that the decoder
// accepts, so that a corpus of only rejected inputs fails the replay.
#pragma once

#include <cstdint>
#include <vector>

namespace fuzz_replay {

using Bytes = std::vector<std::uint8_t>;

struct Target {
    // The byte values the decoder reacts to; each replaces every byte of every seed.
    std::vector<std::uint8_t> replacements;
    // Nonzero: every byte of every seed is also replaced by itself XOR this mask.
    std::uint8_t flip_mask = 0;
    // What a valid seed is called in messages ("encoding", "record").
    const char* valid_seed_name = nullptr;
    // Whether a seed decodes; without it the replay only needs a nonempty corpus.
    bool (*is_valid_seed)(const Bytes& seed) = nullptr;
};

// Defined once by each replay program.
Target target();

} // namespace fuzz_replay
