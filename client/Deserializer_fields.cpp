/*
 * Decodes Structures and Fields from the reader's current position. Each Field is a name, a kind
 * byte, an element count and then its elements; the kind selects the overload that reads them, and
 * nested Fields lead back into the same read, with their depth counted in the reader. Counts are
 * checked against limits before memory is reserved for them. Unless owning is asked for, numbers
 * and strings become views of the input buffer, which must then outlive the Fields.
 */
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "kavro/Error.h"
#include "kavro/StructureHolder.h"
#include "kavro/serialization.h"
#include "tovel/cat.h"

namespace kavro {

namespace {

// The fewest bytes one encoded Field can take: name length, kind byte, element count.
constexpr std::size_t min_field_bytes = 3;
// The fewest bytes one encoded string can take: its length code.
constexpr std::size_t min_string_bytes = 1;

// Only 0 and 1 may be looked at as bool; anything else would be undefined behaviour.
void throw_if_not_booleans(const char* bytes, std::size_t count)
{
    const auto* first = reinterpret_cast<const unsigned char*>(bytes);
    // Stops at the first byte above 1, so the error can name the value found.
    const auto* bad = std::find_if(first, first + count, [](unsigned char b) { return b > 1; });
    if (bad != first + count)
        throw Error(tovel::cat("Deserialization: Invalid boolean value ", unsigned(*bad)));
}

} // namespace

// Counts the levels of nested Fields being read; the reader recurses once per level.
class Deserializer::NestingGuard {
public:
    explicit NestingGuard(Deserializer& reader) : reader_(reader)
    {
        // Checked before the increment: when a constructor throws, its destructor does not run, so
        // the depth must still be unchanged here.
        if (reader_.nesting_depth_ >= max_nesting_depth)
            throw Error(tovel::cat("Deserialization: Maximum nesting depth exceeded (",
                                   reader_.nesting_depth_ + 1, " > ", max_nesting_depth, ")"));
        ++reader_.nesting_depth_;
    }
    // Runs on exceptions too, so a failed read leaves the depth as it was before that level.
    ~NestingGuard() { --reader_.nesting_depth_; }

    // A copy would lower the depth a second time.
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;

private:
    Deserializer& reader_;
};

// Reads the elements as one block, padded at its start to the element size. Three int32 values at
// offset 5 start at offset 8, take 12 bytes and leave the position at 20. The padding is skipped
// even when the count is 0.
template <typename T>
Field Deserializer::deserialize_to_field(tovel::string_view name, std::size_t count, Owning owning, Type<T>)
{
    static_assert(std::is_arithmetic_v<T>, "kinds 1 to 11 only");
    // Must come before the multiplication below, which could otherwise overflow and take too few
    // bytes.
    throw_if_field_too_large(count, sizeof(T));
    skip_to_alignment(sizeof(T));
    const std::size_t byte_count = count * sizeof(T);
    const char* bytes = take(byte_count);
    if constexpr (std::is_same_v<T, bool>)
        throw_if_not_booleans(bytes, count);

    // The owning form copies the block, so the Field's elements do not depend on the input buffer.
    if (owning == Owning::yes) {
        Field::Vector<T> elements;
        elements.resize(static_cast<std::uint32_t>(count));
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (byte_count != 0)
            std::memcpy(elements.data(), bytes, byte_count);
        return Field(name, std::move(elements));
    }
    // The input is 8-aligned (in place or copied) and the block starts at an offset
    // that is a multiple of sizeof(T), so this is an aligned address.
    return Field(name, Field::Span<T>(reinterpret_cast<const T*>(bytes), count));
}

// The template's body is visible in this file alone, so a call from another file links against one
// of these instantiations; a new element type needs its own line.
template Field Deserializer::deserialize_to_field(tovel::string_view, std::size_t, Owning, Type<bool>);
template Field Deserializer::deserialize_to_field(tovel::string_view, std::size_t, Owning, Type<std::int8_t>);
template Field Deserializer::deserialize_to_field(tovel::string_view, std::size_t, Owning, Type<std::uint8_t>);
template Field Deserializer::deserialize_to_field(tovel::string_view, std::size_t, Owning, Type<std::int16_t>);
template Field Deserializer::deserialize_to_field(tovel::string_view, std::size_t, Owning, Type<std::uint16_t>);
template Field Deserializer::deserialize_to_field(tovel::string_view, std::size_t, Owning, Type<std::int32_t>);
template Field Deserializer::deserialize_to_field(tovel::string_view, std::size_t, Owning, Type<std::uint32_t>);
template Field Deserializer::deserialize_to_field(tovel::string_view, std::size_t, Owning, Type<std::int64_t>);
template Field Deserializer::deserialize_to_field(tovel::string_view, std::size_t, Owning, Type<std::uint64_t>);
template Field Deserializer::deserialize_to_field(tovel::string_view, std::size_t, Owning, Type<float>);
template Field Deserializer::deserialize_to_field(tovel::string_view, std::size_t, Owning, Type<double>);

namespace {

// Both overloads take the same integer, so the unused tag argument picks the result type.
Timestamp from_wire(Type<Timestamp>, std::int64_t number) { return Timestamp::from_nanoseconds(number); }
EventId from_wire(Type<EventId>, std::int64_t number) { return EventId(number); }

} // namespace

// Builds each element from a 64-bit integer, so the result is a vector of its own and never a
// view. The alignment step moves the position before the first element at most, since 8 bytes keep
// it aligned. With a count of 0 no padding is skipped, unlike in the arithmetic blocks.
template <typename T>
Field Deserializer::read_eight_byte_elements(tovel::string_view name, std::size_t count)
{
    throw_if_field_too_large(count, 8);
    Field::Vector<T> elements;
    elements.reserve(reservable(count, 8));
    for (std::size_t i = 0; i < count; ++i) {
        skip_to_alignment(8);
        std::int64_t number;
        std::memcpy(&number, take(sizeof number), sizeof number);
        elements.emplace_back(from_wire(Type<T>{}, number));
    }
    return Field(name, std::move(elements));
}

// There is no Owning parameter because the elements are converted copies in either mode.
Field Deserializer::deserialize_to_field(tovel::string_view name, std::size_t count, Type<Timestamp>)
{
    return read_eight_byte_elements<Timestamp>(name, count);
}

Field Deserializer::deserialize_to_field(tovel::string_view name, std::size_t count, Type<EventId>)
{
    return read_eight_byte_elements<EventId>(name, count);
}

void Deserializer::throw_if_too_many_strings(std::size_t count) const
{
    if (count > max_strings_per_field)
        throw Error(tovel::cat("Deserialization: Maximum number of string entries per field exceeded (", count,
                               " > ", max_strings_per_field, ")"));
}

// S decides the ownership: std::string copies each text, while string_view keeps pointing into the
// input buffer. Strings follow one another without padding, except for what a long length code
// needs.
template <typename S>
Field Deserializer::read_strings(tovel::string_view name, std::size_t count)
{
    throw_if_too_many_strings(count);
    Field::Vector<S> strings;
    strings.reserve(reservable(count, min_string_bytes));
    std::size_t total_bytes = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const tovel::string_view text = read(Type<tovel::string_view>{});
        strings.emplace_back(text.data(), text.size());
        total_bytes += text.size();
        // Checked after each string, so reading stops at the first one that takes the sum over the
        // limit. The sum counts text bytes, not the length codes.
        throw_if_max_bytes_per_field_exceeded(total_bytes);
    }
    return Field(name, std::move(strings));
}

Field Deserializer::deserialize_to_field(tovel::string_view name, std::size_t count, Type<std::string>)
{
    return read_strings<std::string>(name, count);
}

Field Deserializer::deserialize_to_field(tovel::string_view name, std::size_t count, Type<tovel::string_view>)
{
    return read_strings<tovel::string_view>(name, count);
}

Field Deserializer::deserialize_to_field(tovel::string_view name, std::size_t count, Owning owning, Type<Field>)
{
    if (count > max_fields_per_structure)
        throw Error(tovel::cat("Deserialization: Maximum number of fields exceeded (", count, " > ",
                               max_fields_per_structure, ")"));
    // Held until the whole nested structure is read, so the depth counts the enclosing levels and
    // not the siblings. Without it, deeply nested input could exhaust the stack.
    const NestingGuard guard(*this);
    StructureHolder holder;
    // Refers to the structure inside the holder, so it must not be used once the holder has been
    // moved into the Field.
    Structure& nested = *holder.get();
    nested.reserve(reservable(count, min_field_bytes));
    // The owning choice is passed down, so all levels below follow the same mode as the outermost
    // call.
    for (std::size_t i = 0; i < count; ++i)
        nested.push_back(read(owning, Type<Field>{}));
    return Field(name, std::move(holder));
}

// The three reads must stay in this order, as each one starts where the last ended. The count is
// passed on unchecked; the overload for the kind applies the limit that suits it.
Field Deserializer::read(Owning owning, Type<Field>)
{
    const tovel::string_view name = read(Type<tovel::string_view>{});
    const Field::TypeId type_id = read(Type<Field::TypeId>{});
    const std::size_t count = read_length();

    switch (type_id) {
    case Field::TypeId::boolean:
        return deserialize_to_field(name, count, owning, Type<bool>{});
    case Field::TypeId::int8:
        return deserialize_to_field(name, count, owning, Type<std::int8_t>{});
    case Field::TypeId::uint8:
        return deserialize_to_field(name, count, owning, Type<std::uint8_t>{});
    case Field::TypeId::int16:
        return deserialize_to_field(name, count, owning, Type<std::int16_t>{});
    case Field::TypeId::uint16:
        return deserialize_to_field(name, count, owning, Type<std::uint16_t>{});
    case Field::TypeId::int32:
        return deserialize_to_field(name, count, owning, Type<std::int32_t>{});
    case Field::TypeId::uint32:
        return deserialize_to_field(name, count, owning, Type<std::uint32_t>{});
    case Field::TypeId::int64:
        return deserialize_to_field(name, count, owning, Type<std::int64_t>{});
    case Field::TypeId::uint64:
        return deserialize_to_field(name, count, owning, Type<std::uint64_t>{});
    case Field::TypeId::float32:
        return deserialize_to_field(name, count, owning, Type<float>{});
    case Field::TypeId::float64:
        return deserialize_to_field(name, count, owning, Type<double>{});
    case Field::TypeId::timestamp:
        return deserialize_to_field(name, count, Type<Timestamp>{});
    case Field::TypeId::event_id:
        return deserialize_to_field(name, count, Type<EventId>{});
    case Field::TypeId::string:
        // For strings the ownership lies in the element type, so the mode is turned into a type
        // here instead of being passed on.
        if (owning == Owning::yes)
            return deserialize_to_field(name, count, Type<std::string>{});
        return deserialize_to_field(name, count, Type<tovel::string_view>{});
    case Field::TypeId::field:
        return deserialize_to_field(name, count, owning, Type<Field>{});
    case Field::TypeId::string_view:
        break;
    }
    // string_view never travels: the writer sends such Fields as kind 14.
    throw Error(tovel::cat("Deserialization: Unhandled type id ", to_string(type_id)));
}

// Reads the outermost level: a field count, then that many Fields. It takes no nesting guard, so
// this level does not count towards the depth limit; the first nested Field is level 1.
Structure Deserializer::read(Owning owning, Type<Structure>)
{
    const std::size_t count = read_length();
    // The limit itself is allowed. The check comes before the reservation, which narrows the count
    // to 32 bits.
    if (count > max_fields_per_structure)
        throw Error(tovel::cat("Deserialization: Structure has too many fields (", count, " > ",
                               max_fields_per_structure, ")"));
    Structure structure;
    structure.reserve(reservable(count, min_field_bytes));
    for (std::size_t i = 0; i < count; ++i)
        structure.push_back(read(owning, Type<Field>{}));
    return structure;
}

} // namespace kavro
