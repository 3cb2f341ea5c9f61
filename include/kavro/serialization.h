#ifndef KAVRO_SERIALIZATION_H
#define KAVRO_SERIALIZATION_H

// Writer and reader of the binary structured-data format: little-endian numbers, every
// count and string length as a length code, alignment counted from the buffer's first
// byte (not from a memory address).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kavro/EventId.h"
#include "kavro/Field.h"
#include "kavro/Owning.h"
#include "kavro/Structure.h"
#include "kavro/Timestamp.h"
#include "tovel/span.h"
#include "tovel/string_view.h"

class EqData;

namespace kavro {

struct ZmqMessageHeader;

// Writes into a fixed buffer provided by the caller; never grows, never owns the bytes.
class SpanStorage {
public:
    // Throws kavro::Error for a null or empty buffer.
    explicit SpanStorage(tovel::span<char> buffer);

    std::size_t size() const noexcept { return position_; }
    std::size_t capacity() const noexcept { return capacity_; }
    const char* data() const noexcept { return data_; }

    // Returns new_size when it fits, else throws kavro::Error naming the capacity.
    std::size_t check_new_size(std::size_t new_size) const;

    // A failing append stores nothing and leaves the position where it was.
    void append(const char* bytes, std::size_t n)
    {
        const std::size_t new_size = checked_end(n);
        std::memcpy(data_ + position_, bytes, n);
        position_ = new_size;
    }

    void append_zeros(std::size_t n)
    {
        const std::size_t new_size = checked_end(n);
        std::memset(data_ + position_, 0, n);
        position_ = new_size;
    }

private:
    // Compares with the free room so that position + n cannot wrap around.
    std::size_t checked_end(std::size_t n) const
    {
        if (n > capacity_ - position_)
            throw_not_enough_space();
        return position_ + n;
    }

    [[noreturn]] void throw_not_enough_space() const;

    char* data_;
    std::size_t capacity_;
    std::size_t position_ = 0;
};

// Appends to a byte vector of its own. Clearing it restarts alignment at its first byte.
class VectorStorage {
public:
    std::size_t size() const noexcept { return bytes_.size(); }
    const char* data() const noexcept { return bytes_.data(); }
    const std::vector<char>& bytes() const noexcept { return bytes_; }

    void reserve(std::size_t n) { bytes_.reserve(n); }
    void clear() noexcept { bytes_.clear(); }

    // Most appends are single bytes (length codes, kinds) or no padding at all.
    void append(const char* bytes, std::size_t n)
    {
        if (n == 1)
            bytes_.push_back(*bytes);
        else
            bytes_.insert(bytes_.end(), bytes, bytes + n);
    }

    void append_zeros(std::size_t n)
    {
        if (n != 0)
            bytes_.resize(bytes_.size() + n);
    }

private:
    std::vector<char> bytes_;
};

// Stores nothing; counts the bytes that the same writes would produce from offset 0.
class DummyStorage {
public:
    std::uint64_t size() const noexcept { return count_; }

    void append(const char*, std::size_t n) noexcept { count_ += n; }
    void append_zeros(std::size_t n) noexcept { count_ += n; }

private:
    std::uint64_t count_ = 0;
};

// Writes Fields and Structures through one storage. Every write appends at the end;
// nothing is overwritten. Instantiated for SpanStorage, VectorStorage and DummyStorage.
template <typename Storage>
class Serializer {
public:
    Serializer() = default;
    explicit Serializer(Storage storage) : storage_(std::move(storage)) {}

    Storage& storage() noexcept { return storage_; }
    const Storage& storage() const noexcept { return storage_; }

    void write_length(std::size_t n);
    // Name, kind byte, element count and elements. Throws tovel::bad_variant_access for a
    // Field without a value.
    void write(const Field& field);
    // Number of Fields, then each Field. The reader's limits are not checked here.
    void write(const Structure& structure);

    // --- ZeroMQ frames: the same as the free functions of kavro/zmq_frames.h ---------------
    // The EqData frame; for VectorStorage and DummyStorage only.
    void write(const ::EqData& data);

private:
    Storage storage_;
};

extern template class Serializer<SpanStorage>;
extern template class Serializer<VectorStorage>;
extern template class Serializer<DummyStorage>;

// Reads the format from a byte span that may come from an untrusted peer: every count is
// checked against the limits and against the bytes that remain before anything is
// reserved or copied, and every failure throws kavro::Error "Deserialization: ...".
//
// Input at an address that is a multiple of 8 is read in place, so views (Owning::no)
// point into the caller's bytes. Other input is first copied into a buffer of the
// Deserializer, and views then live only until the next reset() or its destruction.
class Deserializer {
public:
    using Callback = std::function<void(tovel::span<const char>)>;

    static constexpr std::uint64_t max_bytes_per_field = 100000000;
    static constexpr std::uint64_t max_strings_per_field = 200000;
    static constexpr std::uint64_t max_string_length = 2000000;
    static constexpr std::uint64_t max_fields_per_structure = 1000;
    // Levels of nested Fields below a Structure; bounds the reader's recursion.
    static constexpr std::uint64_t max_nesting_depth = 64;

    explicit Deserializer(tovel::span<const char> bytes);
    // The callback, when not empty, is called by reset() with the caller's span just
    // before misaligned input is copied.
    Deserializer(tovel::span<const char> bytes, const Callback& callback);
    ~Deserializer();

    // Views may point into the inline buffer, so a Deserializer stays where it is.
    Deserializer(const Deserializer&) = delete;
    Deserializer& operator=(const Deserializer&) = delete;

    // Starts over on new bytes at position 0.
    void reset(tovel::span<const char> bytes, const Callback& callback = Callback());

    std::size_t read_length();
    Field::TypeId read(Type<Field::TypeId>);
    tovel::string_view read(Type<tovel::string_view>);
    Field read(Owning owning, Type<Field>);
    Structure read(Owning owning, Type<Structure>);

    // --- ZeroMQ frames: the same as the free functions of kavro/zmq_frames.h ---------------
    ZmqMessageHeader read(Type<ZmqMessageHeader>);
    ::EqData read(Type<::EqData>);

    void throw_if_max_bytes_per_field_exceeded(std::size_t n) const;

    // Readers of one Field's elements, given its name, its element count and, where the
    // kind offers views, the Owning flag. T is one of the numeric element types of kinds
    // 1 to 11.
    template <typename T>
    Field deserialize_to_field(tovel::string_view name, std::size_t count, Owning owning, Type<T>);
    Field deserialize_to_field(tovel::string_view name, std::size_t count, Type<Timestamp>);
    Field deserialize_to_field(tovel::string_view name, std::size_t count, Type<EventId>);
    Field deserialize_to_field(tovel::string_view name, std::size_t count, Type<std::string>);
    Field deserialize_to_field(tovel::string_view name, std::size_t count, Type<tovel::string_view>);
    Field deserialize_to_field(tovel::string_view name, std::size_t count, Owning owning, Type<Field>);

private:
    class NestingGuard;

    std::size_t remaining() const noexcept { return size_ - position_; }

    // The n bytes at the position, which then moves past them.
    const char* take(std::size_t n)
    {
        if (n > remaining())
            throw_past_end(n);
        const char* bytes = data_ + position_;
        position_ += n;
        return bytes;
    }

    void skip_to_alignment(std::size_t alignment) { take((alignment - position_ % alignment) % alignment); }

    // Elements to reserve for a declared count: never more than the remaining bytes can
    // hold at min_bytes each, so a lying count cannot make us allocate.
    std::uint32_t reservable(std::size_t count, std::size_t min_bytes) const noexcept;

    template <typename T>
    Field read_eight_byte_elements(tovel::string_view name, std::size_t count);
    template <typename S>
    Field read_strings(tovel::string_view name, std::size_t count);

    [[noreturn]] void throw_past_end(std::size_t n) const;
    // count x element_size against max_bytes_per_field, refusing a product that overflows.
    void throw_if_field_too_large(std::size_t count, std::size_t element_size) const;
    void throw_if_too_many_strings(std::size_t count) const;

    alignas(8) char inline_buffer_[256];
    std::unique_ptr<char[]> heap_buffer_;
    const char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t position_ = 0;
    std::uint64_t nesting_depth_ = 0;
};

} // namespace kavro

#endif
