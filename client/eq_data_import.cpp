// EqData::set(const kavro::Structure&, KavroDataTypeId): an EqData rebuilt from the
// structured form that get_structure gives, read by position (names are never looked at).

#include "kavro/eq_data.h"

#include <cstdint>
#include <functional>
#include <type_traits>

#include "eq_data_import.h"
#include "kavro/Error.h"
#include "kavro/Field.h"
#include "kavro/Structure.h"
#include "kavro/serialization.h"
#include "tovel/cat.h"
#include "tovel/variant.h"

namespace eq_import {

// The importers index Fields by position after this test, so both too few and too many are
// refused.
void verify_num_fields(const kavro::Structure& structure, unsigned int n)
{
    if (structure.size() != n)
        throw kavro::Error(tovel::cat("Deserialization: Unexpected number of fields (", n,
                                      " expected, but found ", structure.size(), ")"));
}

} // namespace eq_import

namespace {

using kavro::Field;
using kavro::Structure;

// True when some view of the Structure (a span, a string view, also in nested Structures)
// points at memory for which in_memory is true.
bool views_any(const Structure& structure, const std::function<bool(const void*)>& in_memory)
{
    for (const Field& field : structure) {
        const bool hit = tovel::visit(
            [&](const auto& value) -> bool {
                using A = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<A, kavro::StructureHolder>) {
                    // A nested holder may be empty, so it is tested before the search goes down
                    // into it.
                    return value.get() != nullptr && views_any(*value.get(), in_memory);
                } else if constexpr (std::is_same_v<A, Field::Vector<tovel::string_view>>) {
                    // The memory of the texts is tested, not the array of views; an empty view is
                    // skipped because its pointer refers to no characters.
                    for (tovel::string_view text : value)
                        if (!text.empty() && in_memory(text.data()))
                            return true;
                    return false;
                } else if constexpr (std::is_same_v<A, Field::Span<typename A::value_type>>) {
                    return !value.empty() && in_memory(value.data());
                } else {
                    return false;
                }
            },
            field.get_value());
        if (hit)
            return true;
    }
    return false;
}

} // namespace

void EqData::set(const kavro::Structure& structure, KavroDataTypeId type)
{
    // Setters replace or overwrite the array space and the record; a Structure that views
    // this object's own payload (its export, for example) is copied before anything changes.
    const auto record = reinterpret_cast<std::uintptr_t>(&block());
    // Addresses are compared as integers since p may belong to an unrelated object. With the
    // record at 1000 and a block of 200 bytes, 1199 is inside and 1200 is not; address >= record
    // is tested first so that the subtraction cannot wrap.
    const auto in_this_object = [this, record](const void* p) {
        const auto address = reinterpret_cast<std::uintptr_t>(p);
        return space_room(p) > 0 || (address >= record && address - record < sizeof(EqDataBlock));
    };
    // An owning Structure skips the search. The copy is made owning, so the nested call does not
    // enter this branch again and the recursion ends after one step.
    if (!structure.is_owning() && views_any(structure, in_this_object)) {
        Structure copy = structure;
        copy.make_owning();
        set(copy, type);
        return;
    }

    switch (type) {
    case DATA_NULL:
        eq_import::verify_num_fields(structure, 0);
        init();
        return;
    case DATA_STRUCTURE: {
        assign_type(DATA_STRUCTURE);
        // The Structure is written twice: the first pass counts the bytes, so that the space can
        // be allocated at its exact size before the second pass fills it.
        kavro::Serializer<kavro::DummyStorage> counter;
        counter.write(structure);
        const std::size_t size = counter.storage().size();
        char* space = alloc_space(size);
        kavro::Serializer<kavro::SpanStorage> writer(kavro::SpanStorage(tovel::span<char>(space, size)));
        writer.write(structure);
        payload().structure = {uint32_t(size), space};
        return;
    }
    case DATA_XYZS:
        // The count is tested first, so a wrong number of Fields is reported ahead of the lack of
        // a setter.
        eq_import::verify_num_fields(structure, 3);
        throw kavro::Error("DATA_XYZS cannot be imported into EqData (no setter)");
    case DATA_IMAGE: eq_import::set_image(*this, structure); return;
    case DATA_GSPECTRUM: eq_import::set_gspectrum(*this, structure); return;
    case DATA_A_BYTE: eq_import::set_byte_array(*this, structure); return;
    case DATA_MDA_FLOAT:
    case DATA_MDA_DOUBLE: eq_import::set_multi_dimensional(*this, structure, type); return;
    default: break;
    }
    // Each family returns false for a foreign type without touching the value, so the chain stops
    // at the first that knows the type. A fault in the Fields leaves by exception, and the later
    // families are not tried.
    if (eq_import::set_single_value(*this, structure, type) || eq_import::set_text(*this, structure, type) ||
        eq_import::set_single_record(*this, structure, type) ||
        eq_import::set_plain_array(*this, structure, type) ||
        eq_import::set_record_array(*this, structure, type))
        return;
    throw kavro::Error(tovel::cat("Cannot parse data type ", int(type), " from structured data"));
}
