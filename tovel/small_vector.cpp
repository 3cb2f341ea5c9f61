/*
 * Provides a vector's heap storage: the next capacity when it is full, zero-filled blocks and
 * their release. A block must be released with the alignment it was allocated with, because that
 * value chooses between aligned operator new and calloc.
 */
#include "tovel/small_vector.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace tovel::detail {

namespace {
constexpr std::uint32_t max_capacity = std::numeric_limits<std::uint32_t>::max();

bool needs_extended_alignment(std::size_t alignment)
{
    return alignment > alignof(std::max_align_t);
}
} // namespace

void throw_max_capacity_reached()
{
    throw std::length_error("Max. capacity reached");
}

std::uint32_t grown_capacity(std::uint32_t capacity)
{
    if (capacity == max_capacity)
        throw_max_capacity_reached();
    const std::uint32_t half = capacity / 2;
    // Compares with the room left, since capacity + half could wrap in 32 bits.
    if (half > max_capacity - capacity)
        return max_capacity;
    // Half of 0 or 1 is 0, so these grow by one: 0, 1, 2, 3, 4, 6, 9.
    return capacity < 2 ? capacity + 1 : capacity + half;
}

void* allocate_zeroed(std::size_t count, std::size_t size, std::size_t alignment)
{
    if (needs_extended_alignment(alignment)) {
        // operator new takes one byte count, so a wrapped product would yield a block that is too
        // small.
        if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size)
            throw std::bad_alloc();
        const std::size_t bytes = count * size;
        void* block = ::operator new(bytes, std::align_val_t(alignment));
        std::memset(block, 0, bytes);
        return block;
    }
    // calloc hands out large blocks as fresh zero pages, so a big reserve does not
    // touch memory it will never use.
    void* block = std::calloc(count, size);
    if (block == nullptr)
        throw std::bad_alloc();
    return block;
}

void deallocate(void* block, std::size_t alignment) noexcept
{
    if (needs_extended_alignment(alignment))
        ::operator delete(block, std::align_val_t(alignment));
    else
        std::free(block);
}

} // namespace tovel::detail
