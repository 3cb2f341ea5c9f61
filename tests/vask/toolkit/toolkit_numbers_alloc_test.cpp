// The numeric conversions and the sort run without allocating: every allocation of this
// program is counted while a conversion runs.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <new>

#include "toolkit_text_fixture.h"

namespace {

// Per thread, so that allocations of other threads do not disturb the count.
thread_local bool counting = false;
thread_local int allocations = 0;

} // namespace

// Replaces the global operator for the whole program; the default array form ends up here too.
void* operator new(std::size_t size)
{
    if (counting)
        ++allocations;
    // malloc may return null for size 0, which would look like a failure, so one byte is
    // requested.
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace {

using namespace texttest;

TEST(NumbersWithoutAllocation, ReadersWritersAndSort)
{
    std::int16_t shorts[64];
    double doubles[64];
    struct Slot { float value; float pad; } slots[64];
    for (int i = 0; i < 64; ++i)
        shorts[i] = static_cast<std::int16_t>(64 - i);
    DTYPE source = object(64, 513, shorts);
    DTYPE target = object(64, 512, doubles);
    // A failing check inside this window builds a message and may add to the count itself.
    counting = true;
    EXPECT_EQ(GetValuesAsDouble(&source, doubles, 64), 0);
    EXPECT_EQ(GetValuesAsAny(&source, slots, 517, sizeof(Slot), 64, 3), 0);
    EXPECT_EQ(PutValuesFromShortEx(&target, shorts, 64, 5), 0);
    EXPECT_EQ(PutValuesFromAny(&target, slots, 517, 1, sizeof(Slot), 64, 7), 0);
    // Runs last because it reorders the shorts that the calls above read.
    EXPECT_EQ(sortDataValues(&source), 0);
    counting = false;
    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(shorts[0], 1);
    EXPECT_EQ(doubles[0], 60.0);  // slot 7 holds value 4 (64 - 4)
}

} // namespace
