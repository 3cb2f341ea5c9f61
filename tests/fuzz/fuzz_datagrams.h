#ifndef FUZZ_DATAGRAMS_H
#define FUZZ_DATAGRAMS_H

// The framing of a target that takes several datagrams per input, so that what one datagram
// leaves behind (a reassembly slot, a link's blocks, a contract, a cached value) meets the
// next: each datagram is a tag byte (the target says what its bits choose), a length of two
// bytes, little endian, and that many bytes; the input's end may cut the last one short.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace fuzz_datagrams {

struct Datagram {
    std::uint8_t tag = 0;
    std::vector<unsigned char> bytes;  // a heap block of exactly the datagram's size
    bool whole = true;                 // false when the input ended before its length
};

inline std::vector<Datagram> split(const std::uint8_t* data, std::size_t size)
{
    std::vector<Datagram> datagrams;
    std::size_t at = 0;
    while (at < size) {
        Datagram d;
        d.tag = data[at];
        if (size - at < 3) {
            d.whole = false;
            datagrams.push_back(std::move(d));
            break;
        }
        const std::size_t length = data[at + 1] | (static_cast<std::size_t>(data[at + 2]) << 8);
        at += 3;
        const std::size_t taken = length < size - at ? length : size - at;
        d.whole = taken == length;
        d.bytes.assign(data + at, data + at + taken);
        d.bytes.shrink_to_fit();
        at += taken;
        datagrams.push_back(std::move(d));
    }
    return datagrams;
}

} // namespace fuzz_datagrams

#endif
