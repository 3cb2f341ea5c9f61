// Runs the fuzz target without libFuzzer: over every file of a corpus directory and over
// fixed variations of each, namely every truncation and a set of byte changes at every
// position. Built with any compiler, so a sanitizer build replays the corpus.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

#include "kavro/Error.h"
#include "kavro/serialization.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using Bytes = std::vector<std::uint8_t>;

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

bool is_valid_encoding(const Bytes& input)
{
    try {
        kavro::Deserializer reader(tovel::span<const char>(reinterpret_cast<const char*>(input.data()), input.size()));
        reader.read(kavro::Owning::yes, kavro::Type<kavro::Structure>{});
        return true;
    } catch (const kavro::Error&) {
        return false;
    }
}

// Each input runs from a heap block of exactly its size, so reads past it are caught.
void run(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::uint8_t> exact(data, data + size);
    LLVMFuzzerTestOneInput(exact.data(), exact.size());
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " CORPUS_DIRECTORY\n";
        return 2;
    }
    const std::vector<Bytes> seeds = read_corpus(argv[1]);
    const auto valid = std::count_if(seeds.begin(), seeds.end(), is_valid_encoding);
    if (valid == 0) {
        std::cerr << "no valid encoding in " << argv[1] << "\n";
        return 1;
    }

    // Small and large counts, the long length code and its forbidden neighbours, kinds.
    const std::uint8_t replacements[] = {0x00, 0x01, 0x02, 0x0e, 0x0f, 0x10, 0x7f, 0x80, 0x81, 0xff};
    std::size_t runs = 0;
    for (const Bytes& seed : seeds) {
        run(seed.data(), seed.size());
        ++runs;
        for (std::size_t length = 0; length < seed.size(); ++length, ++runs)
            run(seed.data(), length);
        for (std::size_t position = 0; position < seed.size(); ++position) {
            Bytes changed = seed;
            for (std::uint8_t value : replacements) {
                if (value == seed[position])
                    continue;
                changed[position] = value;
                run(changed.data(), changed.size());
                ++runs;
            }
            changed[position] = static_cast<std::uint8_t>(seed[position] ^ 0x40);
            run(changed.data(), changed.size());
            ++runs;
        }
    }
    std::cout << "replayed " << runs << " inputs from " << seeds.size() << " seeds (" << valid
              << " valid encodings)\n";
    return 0;
}
