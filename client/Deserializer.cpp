/*
 * Turns a span of bytes into lengths, kind codes and strings for the field readers. A reset puts
 * the bytes at an 8-aligned address, in place or copied; after that the reads take bytes in order
 * from the shared position, and lengths are checked against the format's limits before they are
 * used. Strings come back as views into that buffer, so they last no longer than it does.
 */
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>

#include "kavro/Error.h"
#include "kavro/serialization.h"
#include "tovel/cat.h"

namespace kavro {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the wire format is little-endian");

Deserializer::Deserializer(tovel::span<const char> bytes)
{
    reset(bytes);
}

Deserializer::Deserializer(tovel::span<const char> bytes, const Callback& callback)
{
    reset(bytes, callback);
}

Deserializer::~Deserializer() = default;

void Deserializer::reset(tovel::span<const char> bytes, const Callback& callback)
{
    // Until the new bytes are in place, a failed reset leaves nothing to read.
    position_ = 0;
    data_ = nullptr;
    size_ = 0;

    // Aligned input is used where it lies, so the caller must keep it alive while the reader and
    // its views are in use. A null, empty span also ends here with size 0 and never reaches the
    // copies below.
    if (reinterpret_cast<std::uintptr_t>(bytes.data()) % 8 == 0) {
        data_ = bytes.data();
        size_ = bytes.size();
        return;
    }

    if (callback)
        callback(bytes);

    // Copied to an 8-aligned address, every offset the format aligns is an aligned
    // address too, so views of 2- to 8-byte elements are properly aligned.
    if (bytes.size() <= sizeof inline_buffer_) {
        // The bytes may be part of this same buffer, left from an earlier reset, so the copy must
        // allow overlap.
        std::memmove(inline_buffer_, bytes.data(), bytes.size());
        data_ = inline_buffer_;
    } else {
        // The new block is filled before the old one goes, in case the bytes lie in it.
        std::unique_ptr<char[]> block(new char[bytes.size()]);
        std::memcpy(block.get(), bytes.data(), bytes.size());
        heap_buffer_ = std::move(block);
        data_ = heap_buffer_.get();
    }
    size_ = bytes.size();
}

// Lengths 0 to 127 are the byte itself; 0x80 announces eight more bytes at the next multiple of 8.
// With 0x80 at offset 5, the value is read from offsets 8 to 15. The result can be any 64-bit
// number, so callers must check it.
std::size_t Deserializer::read_length()
{
    const auto first = static_cast<std::uint8_t>(*take(1));
    if (first < 0x80)
        return first;
    if (first != 0x80)
        throw Error(tovel::cat("Deserialization: Unsupported storage mode ", unsigned(first)));
    skip_to_alignment(8);
    std::uint64_t value;
    std::memcpy(&value, take(sizeof value), sizeof value);
    return value;
}

Field::TypeId Deserializer::read(Type<Field::TypeId>)
{
    const auto byte = static_cast<std::uint8_t>(*take(1));
    try {
        return Field::to_type_id(byte);
    } catch (const std::exception& e) {
        throw Error(tovel::cat("Deserialization: ", e.what()));
    }
}

tovel::string_view Deserializer::read(Type<tovel::string_view>)
{
    const std::size_t n = read_length();
    if (n > max_string_length)
        throw Error(tovel::cat("Deserialization: String too long (", n, " bytes > ", max_string_length,
                               " bytes)"));
    return tovel::string_view(take(n), n);
}

void Deserializer::throw_if_max_bytes_per_field_exceeded(std::size_t n) const
{
    if (n > max_bytes_per_field)
        throw Error(tovel::cat("Deserialization: Field too large (", n, " bytes > ", max_bytes_per_field,
                               " bytes)"));
}

void Deserializer::throw_if_field_too_large(std::size_t count, std::size_t element_size) const
{
    std::size_t bytes;
    // A plain product could wrap: 2^61 elements of 8 bytes would give 0 and pass the limit.
    if (__builtin_mul_overflow(count, element_size, &bytes))
        throw Error(tovel::cat("Deserialization: Field too large (", count, " elements of ", element_size,
                               " bytes > ", max_bytes_per_field, " bytes)"));
    throw_if_max_bytes_per_field_exceeded(bytes);
}

// Caps a reservation by what the rest of the input could hold: a count of 1000000 with 24 bytes
// left and 8 per element reserves 3. The reading loop still runs to the full count and throws when
// the bytes run out.
std::uint32_t Deserializer::reservable(std::size_t count, std::size_t min_bytes) const noexcept
{
    // Callers have checked count against limits far below 2^32.
    return static_cast<std::uint32_t>(std::min(count, remaining() / min_bytes));
}

void Deserializer::throw_past_end(std::size_t n) const
{
    throw Error(tovel::cat("Deserialization: Cannot advance past end of buffer (position ", position_, " + ",
                           n, " > ", size_, ")"));
}

} // namespace kavro
