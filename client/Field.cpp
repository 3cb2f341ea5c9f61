/*
 * Answers questions about a Field and converts it, working from the one alternative its variant
 * holds: a vector, a span or a nested structure. Element kind, storage class and ownership are
 * derived from that alternative's type, so there is no separate tag to keep in step. Lookups with
 * [] go through to nested structures, and make_owning replaces views by copies. The throwing
 * helpers at the end put the Field's actual type or size into their messages.
 */
#include "kavro/Field.h"

#include <type_traits>

#include "kavro/Error.h"
#include "kavro/Structure.h"
#include "tovel/cat.h"

namespace kavro {

namespace {

// A vector of string_view does not count as a span here, although its texts lie elsewhere;
// is_owning has to test for it separately.
template <typename A>
constexpr bool is_span_alternative = !std::is_same_v<A, StructureHolder>
    && std::is_same_v<A, FieldSpan<detail::field_element_t<A>>>;

} // namespace

Field::Field(tovel::string_view name, tovel::string_view text)
    : value_(single_element_vector(text)), name_(name.data(), name.size())
{
}

// Depends on the element type alone, so a vector and a span of the same elements give the same
// kind.
Field::TypeId Field::get_type_id() const
{
    return tovel::visit(
        [](const auto& alternative) {
            using A = std::decay_t<decltype(alternative)>;
            return type_id_of<detail::field_element_t<A>>();
        },
        value_);
}

// Says how the elements are held, not who owns the data: a vector of string_view is reported as a
// vector although it is not owning.
Field::StorageClass Field::get_storage_class() const
{
    return tovel::visit(
        [](const auto& alternative) {
            using A = std::decay_t<decltype(alternative)>;
            if constexpr (std::is_same_v<A, StructureHolder>)
                return StorageClass::structure;
            else if constexpr (is_span_alternative<A>)
                return StorageClass::span;
            else
                return StorageClass::vector;
        },
        value_);
}

// A span and a vector of string_view are not owning; other vectors are. A nested structure is
// asked itself, because the answer depends on what it contains.
bool Field::is_owning() const
{
    return tovel::visit(
        [](const auto& alternative) {
            using A = std::decay_t<decltype(alternative)>;
            if constexpr (std::is_same_v<A, StructureHolder>)
                return alternative.is_owning();
            else
                return !is_span_alternative<A> && !std::is_same_v<A, Vector<tovel::string_view>>;
        },
        value_);
}

std::uint32_t Field::size() const
{
    return tovel::visit(
        [](const auto& alternative) { return static_cast<std::uint32_t>(alternative.size()); },
        value_);
}

Field::TypeId Field::to_type_id(std::uint8_t byte)
{
    // Tested before the cast, so 0, 16 to 127 and 129 to 255 throw and never become a TypeId.
    if ((byte >= 1 && byte <= 15) || byte == 128)
        return static_cast<TypeId>(byte);
    throw Error(tovel::cat("Unknown struct field type ID: ", static_cast<unsigned int>(byte)));
}

// Finds a nested Field by name. A Field that holds anything but a structure throws, and the
// message names its kind.
Field& Field::operator[](tovel::string_view name)
{
    if (auto* holder = tovel::get_if<StructureHolder>(&value_))
        return (*holder->get())[name];
    throw Error(tovel::cat("[]-lookup by index is not supported for fields of type ",
                           to_string(get_type_id())));
}

const Field& Field::operator[](tovel::string_view name) const
{
    if (const auto* holder = tovel::get_if<StructureHolder>(&value_))
        return (*holder->get())[name];
    throw Error(tovel::cat("[]-lookup by index is not supported for fields of type ",
                           to_string(get_type_id())));
}

// The index counts nested Fields, not the elements of a numeric or string Field; those throw here
// whatever the index.
Field& Field::operator[](unsigned int index)
{
    if (auto* holder = tovel::get_if<StructureHolder>(&value_))
        return holder->get()->at(index);
    throw Error(tovel::cat("[]-lookup by index is not supported for fields of type ",
                           to_string(get_type_id())));
}

const Field& Field::operator[](unsigned int index) const
{
    if (const auto* holder = tovel::get_if<StructureHolder>(&value_))
        return holder->get()->at(index);
    throw Error(tovel::cat("[]-lookup by index is not supported for fields of type ",
                           to_string(get_type_id())));
}

// Copies whatever the Field merely views, after which the viewed buffer may go. A Field that
// already owns its data is left untouched, so repeated calls cost no further copies.
void Field::make_owning()
{
    if (is_owning())
        return;

    // Handled ahead of the visit: the structure is converted in place, and the holder stays the
    // active alternative.
    if (auto* holder = tovel::get_if<StructureHolder>(&value_)) {
        holder->get()->make_owning();
        return;
    }

    // Each replacement is complete before it takes the place of the views.
    tovel::visit(
        [this](const auto& alternative) {
            using A = std::decay_t<decltype(alternative)>;
            using T = detail::field_element_t<A>;
            if constexpr (std::is_same_v<A, Vector<tovel::string_view>>) {
                Vector<std::string> texts;
                texts.reserve(alternative.size());
                for (tovel::string_view text : alternative)
                    texts.emplace_back(text.data(), text.size());
                // The assignment destroys the vector being visited, so nothing after it may use
                // the visited alternative. The element type changes from string_view to
                // std::string.
                value_ = std::move(texts);
            } else if constexpr (is_span_alternative<A>) {
                // The storage class changes from span to vector here, while the element type stays
                // the same.
                value_ = Vector<T>(alternative.begin(), alternative.end());
            }
        },
        value_);
}

// The Field must hold a nested structure. The span points at the holder's own Fields, so it must
// not be used after the structure is changed or destroyed.
tovel::span<const Field> Field::nested_span() const
{
    const auto& holder = tovel::get<StructureHolder>(value_);
    return {holder.begin(), holder.size()};
}

void Field::throw_element_type_mismatch(TypeId requested) const
{
    throw Error(tovel::cat("Field type mismatch: ", to_string(requested),
                           " requested, but type is ", to_string(get_type_id())));
}

// Names the storage class as well, since the element type may match while the storage does not.
void Field::throw_field_type_mismatch_for_vector(TypeId requested) const
{
    throw Error(tovel::cat({"Field type mismatch: vector<", to_string(requested),
                            "> requested, but type is ", to_string(get_storage_class()), "<",
                            to_string(get_type_id()), ">"}));
}

void Field::throw_index_error(unsigned int index) const
{
    throw Error(tovel::cat("Element index ", index, " is out of range (field has ", size(),
                           " elements)"));
}

} // namespace kavro
