// Received bytes for the unpacking of a variable-length tagged structure (struct_unpack_fuzz.h).
// Refusals are negative results. Whatever is accepted must point only into the received
// bytes, with every text terminated there, and must pack again into bytes that unpack to
// the same records.

#include "struct_unpack_fuzz.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vask/srvdbase.h"
#include "vask/swaplib.h"

namespace struct_unpack {

// The header's extern declaration gives this const array external linkage; without it the name
// would be local to this file and the replay program could not link to it.
const char tag[] = "FuzzRecord";

// The static's initializer runs once per process, so each input after the first finds the
// structures registered. FuzzPart is sealed first because the record's parts field refers to it by
// name. It gets room for 2 * 4 = 8 elements, as each of the 4 records holds two parts.
void define()
{
    static const bool defined = [] {
        AddFieldToStruct("FuzzPart", offsetof(Part, code), 1, 513, "code");
        AddFieldToStruct("FuzzPart", offsetof(Part, note), 1, 569, "note");
        SealTaggedStruct("FuzzPart", sizeof(Part), 2 * max_records);
        AddFieldToStruct(tag, offsetof(Record, id), 1, 515, "id");
        AddFieldToStruct(tag, offsetof(Record, name), 1, 569, "name");
        AddFieldToStruct(tag, offsetof(Record, trace), 1, 570, "trace");
        AddFieldToStruct(tag, offsetof(Record, parts), 2, 519, "<FuzzPart>parts");
        AddFieldToStruct(tag, offsetof(Record, label), 8, 516, "label");
        // The library's own packed size must agree with packed_size, 4 + 8 + 104 + 20 + 8 = 144,
        // since record counts and buffer sizes here are computed from that constant.
        return SealTaggedStruct(tag, sizeof(Record), max_records) == 0 &&
               GetStructSize(tag) == packed_size;
    }();
    if (!defined)
        std::abort();
}

// The count is taken from the whole length, text and trace bodies included: 300 bytes ask for 300
// / 144 = 2 records. The records may point into packed, so it must outlive them.
int unpack(char* packed, int length, Record* records)
{
    define();
    return _taggedStructSwap(tag, nullptr, packed, reinterpret_cast<char*>(records), 0,
                             length / packed_size, sizeof(Record), length);
}

} // namespace struct_unpack

namespace {

using struct_unpack::Record;

// The half-open range [begin, end) that unpacked pointers are held against; it owns nothing.
struct Received {
    const char* begin;
    const char* end;

    // A text that starts inside and ends there; its length with the zero byte.
    std::size_t text(const char* text) const
    {
        // A pointer equal to end is refused too, since even an empty text needs its zero byte
        // inside.
        if (text < begin || text >= end)
            std::abort();
        // The search is bounded by end, where strlen would run on past an unterminated text.
        const void* zero = std::memchr(text, 0, static_cast<std::size_t>(end - text));
        if (zero == nullptr)
            std::abort();
        return static_cast<std::size_t>(static_cast<const char*>(zero) - text) + 1;
    }

    // The ASPECTRUM body, which must lie inside; its bytes.
    std::size_t trace(const Record& record) const
    {
        unsigned int size;
        const char* body;
        std::memcpy(&size, record.trace + 96, sizeof size);
        std::memcpy(&body, record.trace + 104, sizeof body);
        // The size counts 4-byte words. Widening before the multiplication keeps 0x40000000 words
        // from wrapping to 0 bytes.
        const std::size_t bytes = static_cast<std::size_t>(size) * 4;
        // An empty body may sit exactly at end. Comparing with the bytes left avoids forming body
        // + bytes, which could overflow.
        if (body < begin || body > end || bytes > static_cast<std::size_t>(end - body))
            std::abort();
        return bytes;
    }
};

// Sums what the record needs behind its fixed part: name "ab", two trace words and notes "" and
// "x" give 3 + 8 + 1 + 2 = 14 bytes.
std::size_t checkInside(const Received& received, const Record& record)
{
    std::size_t bodies = received.text(record.name) + received.trace(record);
    for (const auto& part : record.parts)
        bodies += received.text(part.note);
    return bodies;
}

// The two records point into different buffers, so texts and bodies are compared by content and
// the body pointers themselves are left out.
void expectSame(const Record& a, const Record& b)
{
    unsigned int sizeA;
    unsigned int sizeB;
    const char* bodyA;
    const char* bodyB;
    std::memcpy(&sizeA, a.trace + 96, sizeof sizeA);
    std::memcpy(&sizeB, b.trace + 96, sizeof sizeB);
    std::memcpy(&bodyA, a.trace + 104, sizeof bodyA);
    std::memcpy(&bodyB, b.trace + 104, sizeof bodyB);
    // Equal sizes are established before the bodies are compared, so sizeA bounds both reads. The
    // label is compared as 8 raw bytes because it need not be terminated.
    bool same = a.id == b.id && std::strcmp(a.name, b.name) == 0 &&
                std::memcmp(a.trace, b.trace, 96) == 0 && sizeA == sizeB &&
                std::memcmp(bodyA, bodyB, static_cast<std::size_t>(sizeA) * 4) == 0 &&
                std::memcmp(a.label, b.label, sizeof a.label) == 0;
    for (int i = 0; i < 2; ++i)
        same = same && a.parts[i].code == b.parts[i].code &&
               std::strcmp(a.parts[i].note, b.parts[i].note) == 0;
    if (!same)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 1 << 20)
        return 0;
    // An exact heap copy: reads past the received bytes are caught, and the records may point
    // into it.
    std::vector<char> received(reinterpret_cast<const char*>(data), reinterpret_cast<const char*>(data) + size);
    const int length = static_cast<int>(size);

    Record all[struct_unpack::max_records] = {};
    // This pass with direction -1 has neither its result nor its records examined; it can only
    // reveal crashes and memory errors.
    _taggedStructSwap(struct_unpack::tag, nullptr, received.data(), reinterpret_cast<char*>(all), -1,
                      length / struct_unpack::packed_size, sizeof(Record), length);

    Record records[struct_unpack::max_records] = {};
    const int converted = struct_unpack::unpack(received.data(), length, records);
    if (converted <= 0)
        return 0;
    const Received inside{received.data(), received.data() + received.size()};
    std::size_t bodies = 0;
    for (int i = 0; i < converted; ++i)
        bodies += checkInside(inside, records[i]);

    // Exactly the fixed parts plus the bodies, 144 + 14 = 158 bytes for the single record above,
    // so packing has no slack to hide an overrun in.
    std::vector<char> packed(static_cast<std::size_t>(converted) * struct_unpack::packed_size + bodies);
    const int packedLength = static_cast<int>(packed.size());
    if (_taggedStructSwap(struct_unpack::tag, nullptr, packed.data(), reinterpret_cast<char*>(records), 1,
                          converted, sizeof(Record), packedLength) != converted)
        std::abort();
    Record again[struct_unpack::max_records] = {};
    if (struct_unpack::unpack(packed.data(), packedLength, again) != converted)
        std::abort();
    for (int i = 0; i < converted; ++i)
        expectSame(records[i], again[i]);
    return 0;
}
