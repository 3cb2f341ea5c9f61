#ifndef KAVRO_TEST_MESSAGE_BYTES_H
#define KAVRO_TEST_MESSAGE_BYTES_H

// Builds raw message bytes field by field, in host byte order, for the stream tests and
// their publisher.

#include <cstddef>
#include <cstring>
#include <vector>

namespace kavro_test {

using bytes = std::vector<unsigned char>;

// Writes value at offset, growing the message when it is shorter.
template <class T>
void put(bytes& out, std::size_t offset, T value)
{
    if (out.size() < offset + sizeof value)
        out.resize(offset + sizeof value);
    std::memcpy(out.data() + offset, &value, sizeof value);
}

} // namespace kavro_test

#endif
