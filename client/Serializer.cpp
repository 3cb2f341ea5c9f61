/*
 * Turns Fields and Structures into bytes appended to a storage. Each Serializer call makes a
 * short-lived FieldWriter on the same storage, which writes a field as its name, a type byte, an
 * element count and the elements. Nested structures go through the same path recursively. Padding
 * is computed from the storage's current size, so alignment counts from the start of the storage
 * and the bytes depend on what was written before.
 */
#include <cstdint>
#include <string>
#include <type_traits>

#include "kavro/Field.h"
#include "kavro/Structure.h"
#include "kavro/StructureHolder.h"
#include "kavro/serialization.h"
#include "tovel/variant.h"

namespace kavro {

// Elements go out as the bytes they occupy in memory.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the wire format is little-endian");

namespace {

// Offset 13 with alignment 8 gives 3. The outer remainder turns the 8 that an aligned offset such
// as 16 would give into 0.
constexpr std::size_t padding_to(std::size_t offset, std::size_t alignment)
{
    return (alignment - offset % alignment) % alignment;
}

// Arrays of these types are copied in one piece; other element types are written one by one.
template <typename T>
constexpr bool is_block_element = detail::is_one_of<T, bool, std::int8_t, std::uint8_t, std::int16_t,
                                                    std::uint16_t, std::int32_t, std::uint32_t,
                                                    std::int64_t, std::uint64_t, float, double>;

template <typename Storage>
class FieldWriter {
public:
    explicit FieldWriter(Storage& storage) : storage_(storage) {}

    // Counts up to 127 take one byte, so 0x80 can mark the long form. A count of 200 with the
    // marker at offset 10 gets five zeros, and its eight bytes start at offset 16.
    void length(std::size_t n)
    {
        if (n <= 127) {
            byte(static_cast<std::uint8_t>(n));
            return;
        }
        byte(0x80);
        storage_.append_zeros(padding_to(storage_.size(), 8));
        const std::uint64_t value = n;
        storage_.append(reinterpret_cast<const char*>(&value), sizeof value);
    }

    void field(const Field& field)
    {
        text(field.get_name());
        // The lambda's parameter hides the member function of the same name, hence the this->.
        tovel::visit([this](const auto& value) { this->value(value); }, field.get_value());
    }

private:
    void byte(std::uint8_t value)
    {
        const char c = static_cast<char>(value);
        storage_.append(&c, 1);
    }

    void text(tovel::string_view s)
    {
        length(s.size());
        storage_.append(s.data(), s.size());
    }

    void kind(Field::TypeId type_id) { byte(static_cast<std::uint8_t>(type_id)); }

    // A vector and a span of the same elements produce the same bytes.
    template <typename Elements>
    void value(const Elements& elements)
    {
        using T = typename Elements::value_type;
        // Three doubles whose count ends at offset 10 get six zeros, then 24 bytes from offset 16.
        if constexpr (is_block_element<T>) {
            kind(Field::type_id_of<T>());
            length(elements.size());
            // Empty blocks are aligned too, so that the reader skips the same bytes.
            storage_.append_zeros(padding_to(storage_.size(), sizeof(T)));
            storage_.append(reinterpret_cast<const char*>(elements.data()),
                            static_cast<std::size_t>(elements.size()) * sizeof(T));
        } else if constexpr (std::is_same_v<T, Timestamp> || std::is_same_v<T, EventId>) {
            kind(Field::type_id_of<T>());
            length(elements.size());
            // Only the first element can need padding, since each takes eight bytes. Unlike an
            // empty block, an empty list adds none.
            for (const T& element : elements) {
                storage_.append_zeros(padding_to(storage_.size(), 8));
                const std::int64_t number = wire_number(element);
                storage_.append(reinterpret_cast<const char*>(&number), sizeof number);
            }
        } else {
            // A new element type without a branch of its own stops the build here.
            static_assert(std::is_same_v<T, std::string> || std::is_same_v<T, tovel::string_view>);
            kind(Field::TypeId::string);
            length(elements.size());
            for (const T& element : elements)
                text(element);
        }
    }

    // As a non-template, this overload is preferred to the template above for a StructureHolder.
    void value(const StructureHolder& holder)
    {
        kind(Field::TypeId::field);
        length(holder.size());
        for (const Field& nested : holder)
            field(nested);
    }

    static std::int64_t wire_number(Timestamp t) { return t.nanoseconds_since_epoch(); }
    static std::int64_t wire_number(EventId id) { return id.value(); }

    Storage& storage_;
};

} // namespace

template <typename Storage>
void Serializer<Storage>::write_length(std::size_t n)
{
    FieldWriter<Storage>(storage_).length(n);
}

template <typename Storage>
void Serializer<Storage>::write(const Field& field)
{
    FieldWriter<Storage>(storage_).field(field);
}

// The top level has only a count before its fields; a nested structure also has a name and a type
// byte.
template <typename Storage>
void Serializer<Storage>::write(const Structure& structure)
{
    FieldWriter<Storage> writer(storage_);
    writer.length(structure.size());
    for (const Field& field : structure)
        writer.field(field);
}

// The member templates are defined in this file, so a further storage type needs a line here.
template class Serializer<SpanStorage>;
template class Serializer<VectorStorage>;
template class Serializer<DummyStorage>;

} // namespace kavro
