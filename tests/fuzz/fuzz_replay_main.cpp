// Runs a fuzz target without libFuzzer: over every file of a corpus directory and over
// fixed variations of each, namely every truncation and a set of byte changes at every
// position; then over every file of a second directory, when given, as it is: the inputs a
// fuzzing run kept (tests/fuzz/found/<target>), many and each there for the path it reaches.
// Built with any compiler, so a sanitizer build replays the corpus.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

#include "fuzz_replay.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using fuzz_replay::Bytes;

std::vector<Bytes> read_corpus(const std::filesystem::path& directory)
{
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        if (entry.is_regular_file())
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());

    std::vector<Bytes> inputs;
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        inputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return inputs;
}

// Each input runs from a heap block of exactly its size, so reads past it are caught.
void run(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::uint8_t> exact(data, data + size);
    LLVMFuzzerTestOneInput(exact.data(), exact.size());
}

// The seed itself, every truncation of it, and every byte change the target asks for.
std::size_t replay_seed(const Bytes& seed, const fuzz_replay::Target& target)
{
    std::size_t runs = 0;
    run(seed.data(), seed.size());
    ++runs;
    for (std::size_t length = 0; length < seed.size(); ++length, ++runs)
        run(seed.data(), length);
    for (std::size_t position = 0; position < seed.size(); ++position) {
        Bytes changed = seed;
        for (std::uint8_t value : target.replacements) {
            if (value == seed[position])
                continue;
            changed[position] = value;
            run(changed.data(), changed.size());
            ++runs;
        }
        if (target.flip_mask != 0) {
            changed[position] = static_cast<std::uint8_t>(seed[position] ^ target.flip_mask);
            run(changed.data(), changed.size());
            ++runs;
        }
    }
    return runs;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 3) {
        std::cerr << "usage: " << argv[0]
                  << " CORPUS_DIRECTORY (tests/fuzz/corpus/<target>) [FOUND_DIRECTORY (tests/fuzz/found/<target>)], "
                  << "or run it through ctest: ctest --test-dir <build tree> -R '^fuzz\\.'\n";
        return 2;
    }
    const fuzz_replay::Target target = fuzz_replay::target();
    const std::vector<Bytes> seeds = read_corpus(argv[1]);
    const bool checks_seeds = target.is_valid_seed != nullptr;
    const auto valid = checks_seeds ? std::count_if(seeds.begin(), seeds.end(), target.is_valid_seed)
                                    : static_cast<std::ptrdiff_t>(seeds.size());
    if (valid == 0) {
        if (checks_seeds)
            std::cerr << "no valid " << target.valid_seed_name << " in " << argv[1] << "\n";
        else
            std::cerr << "no inputs in " << argv[1] << "\n";
        return 1;
    }

    std::size_t runs = 0;
    for (const Bytes& seed : seeds)
        runs += replay_seed(seed, target);
    std::cout << "replayed " << runs << " inputs from " << seeds.size() << " seeds";
    if (checks_seeds)
        std::cout << " (" << valid << " valid " << target.valid_seed_name << "s)";
    if (argc == 3 && std::filesystem::is_directory(argv[2])) {
        const std::vector<Bytes> found = read_corpus(argv[2]);
        for (const Bytes& input : found)
            run(input.data(), input.size());
        std::cout << " and " << found.size() << " found inputs";
    }
    std::cout << "\n";
    return 0;
}
