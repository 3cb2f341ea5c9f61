// Arbitrary bytes for the structured-data reader, read owning and viewing, in place and
// from a misaligned copy. Refusals must be kavro::Error; anything else escapes and is
// reported. Whatever is accepted must write back to bytes that read back and write
// again to the very same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "kavro/Error.h"
#include "kavro/serialization.h"

namespace {

std::vector<char> write(const kavro::Structure& structure)
{
    kavro::Serializer<kavro::DummyStorage> counter;
    counter.write(structure);
    kavro::Serializer<kavro::VectorStorage> writer;
    writer.storage().reserve(counter.storage().size());
    writer.write(structure);
    if (writer.storage().size() != counter.storage().size())
        std::abort();
    return writer.storage().bytes();
}

void read_and_write_back(const char* bytes, std::size_t size, kavro::Owning owning)
{
    // Views of a misaligned input point into the reader's copy: it must outlive them.
    kavro::Deserializer reader(tovel::span<const char>(bytes, size));
    kavro::Structure structure;
    try {
        structure = reader.read(owning, kavro::Type<kavro::Structure>{});
    } catch (const kavro::Error&) {
        return;
    }

    const std::vector<char> written = write(structure);
    kavro::Deserializer rereader(tovel::span<const char>(written.data(), written.size()));
    // An accepted Structure stays within every limit, so its own bytes must be accepted.
    const kavro::Structure again = rereader.read(kavro::Owning::yes, kavro::Type<kavro::Structure>{});
    if (write(again) != written)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const char* bytes = reinterpret_cast<const char*>(data);
    // One byte in, so that a misaligned copy is read from the reader's own buffer.
    std::unique_ptr<char[]> shifted(new char[size + 1]);
    if (size != 0)
        std::memcpy(shifted.get() + 1, bytes, size);

    for (kavro::Owning owning : {kavro::Owning::no, kavro::Owning::yes}) {
        read_and_write_back(bytes, size, owning);
        read_and_write_back(shifted.get() + 1, size, owning);
    }
    return 0;
}
