// Runs the RPC record fuzz target without libFuzzer: over every file of a corpus directory
// and over fixed variations of each, namely every truncation and a set of byte changes at
// every position. Built with any compiler, so a sanitizer build replays the corpus.

#include <rpc/rpc.h>
#include <rpc/xdr.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

#include "kavro/eq_rpc_xdr.h"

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

// A seed is valid when its record decodes (the first byte chooses the record).
bool is_valid_record(const Bytes& input)
{
    if (input.empty())
        return false;
    Bytes wire(input.begin() + 1, input.end());
    XDR xdrs;
    xdrmem_create(&xdrs, reinterpret_cast<char*>(wire.data()), u_int(wire.size()), XDR_DECODE);
    bool ok = false;
    switch (input[0] & 3) {
    case 0: {
        res_block r{};
        ok = xdr_res_block(&xdrs, &r);
        xdr_free(reinterpret_cast<xdrproc_t>(xdr_res_block), reinterpret_cast<char*>(&r));
        break;
    }
    case 1: {
        res_block_old r{};
        ok = xdr_res_block_old(&xdrs, &r);
        xdr_free(reinterpret_cast<xdrproc_t>(xdr_res_block_old), reinterpret_cast<char*>(&r));
        break;
    }
    case 2: {
        param_block r{};
        ok = xdr_param_block(&xdrs, &r);
        xdr_free(reinterpret_cast<xdrproc_t>(xdr_param_block), reinterpret_cast<char*>(&r));
        break;
    }
    default: {
        EqDataBlock64 r{};
        ok = xdr_EqDataBlock64(&xdrs, &r);
        xdr_free(reinterpret_cast<xdrproc_t>(xdr_EqDataBlock64), reinterpret_cast<char*>(&r));
        break;
    }
    }
    xdr_destroy(&xdrs);
    return ok;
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
    const auto valid = std::count_if(seeds.begin(), seeds.end(), is_valid_record);
    if (valid == 0) {
        std::cerr << "no valid record in " << argv[1] << "\n";
        return 1;
    }

    // Counts of zero, one and just past a maximum's high byte, sign bits, and type-id bytes.
    const std::uint8_t replacements[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x40, 0x7f, 0x80, 0xff};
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
        }
    }
    std::cout << "replayed " << runs << " inputs from " << seeds.size() << " seeds (" << valid
              << " valid records)\n";
    return 0;
}
