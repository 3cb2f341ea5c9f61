// A count in the input is a claim, not a fact: the reader must not reserve room for more
// elements than the bytes that remain can hold. This program records the largest single
// heap request made while a short hostile input is read.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "client/serialization_test_util.h"
#include "kavro/Error.h"
#include "kavro/serialization.h"

namespace {
std::size_t largest_request = 0;
bool recording = false;

void record(std::size_t size)
{
    if (recording && size > largest_request)
        largest_request = size;
}
} // namespace

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer owns malloc; it reports every allocation to this hook instead. Declared
// here because GCC does not install the header that declares it.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));

namespace {
void on_malloc(const volatile void*, std::size_t size) { record(size); }
void on_free(const volatile void*) {}
const int hooks_installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
} // namespace
#else
// operator new and the small vector's calloc both end up here; glibc's free releases
// what these return.
extern "C" void* __libc_malloc(std::size_t size);
extern "C" void* __libc_calloc(std::size_t count, std::size_t size);

extern "C" void* malloc(std::size_t size)
{
    record(size);
    return __libc_malloc(size);
}

extern "C" void* calloc(std::size_t count, std::size_t size)
{
    record(count * size);
    return __libc_calloc(count, size);
}
#endif

namespace kavro {
namespace {

using test::hex;
using test::PlacedBytes;

// Reads one Structure and returns the largest single allocation made meanwhile.
std::size_t largest_allocation_while_reading(const std::vector<char>& bytes, Owning owning)
{
    PlacedBytes placed(bytes, 0);
    Deserializer reader(placed.span());
    largest_request = 0;
    recording = true;
    try {
        reader.read(owning, Type<Structure>{});
    } catch (const Error&) {
    }
    recording = false;
    return largest_request;
}

TEST(DeserializerAllocation, DeclaredCountsDoNotReserveBeyondTheInput)
{
    struct Case {
        const char* what;
        std::string bytes;
    };
    const Case cases[] = {
        // 12500000 time stamps (the most the size limit allows), no elements present.
        {"time stamps", "01 01 66 0c 80 00 00 00 20 bc be 00 00 00 00 00"},
        {"event ids", "01 01 66 0d 80 00 00 00 20 bc be 00 00 00 00 00"},
        // 200000 strings, no strings present.
        {"strings", "01 01 66 0e 80 00 00 00 40 0d 03 00 00 00 00 00"},
        // 1000 nested Fields, then a Structure of 1000 Fields, nothing following.
        {"nested fields", "01 01 66 0f 80 00 00 00 e8 03 00 00 00 00 00 00"},
        {"fields", "80 00 00 00 00 00 00 00 e8 03 00 00 00 00 00 00"},
    };
    for (const Case& c : cases) {
        for (Owning owning : {Owning::yes, Owning::no}) {
            // A few Fields or strings of room at most, not the declared count.
            EXPECT_LT(largest_allocation_while_reading(hex(c.bytes), owning), 1024u) << c.what;
        }
    }
}

TEST(DeserializerAllocation, HonestCountsReserveOnce)
{
    // 1000 time stamps that are all there: one block of 8000 bytes is enough.
    Field::Vector<Timestamp> stamps;
    for (int i = 0; i < 1000; ++i)
        stamps.push_back(Timestamp::from_nanoseconds(i));
    const Structure s{Field("t", std::move(stamps))};
    const std::size_t largest = largest_allocation_while_reading(test::encode(s), Owning::no);
    EXPECT_GE(largest, 8000u);
    EXPECT_LT(largest, 8000u + 1024);
}

} // namespace
} // namespace kavro
