// Import of single values, texts and plain numeric arrays.

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

#include "eq_data_import.h"
#include "kavro/Error.h"
#include "kavro/Field.h"
#include "tovel/cat.h"

namespace eq_import {

namespace {

using kavro::Field;
using kavro::Structure;

// The kind is tested before the count.
template <class T>
void set_one(EqData& data, const Structure& structure)
{
    verify_num_fields(structure, 1);
    const tovel::span<const T> elements = structure[0].span<T>();
    // An empty field fails here just like one with several elements, and data is still untouched
    // because its setter runs last.
    if (elements.size() != 1)
        throw kavro::Error(
            tovel::cat("Deserialization: Field has ", elements.size(), " elements, expected 1"));
    // The type code is not passed on: the overload of set picked by T decides what data becomes,
    // so T must fit the type tested in set_single_value.
    data.set(elements[0]);
}

// "STRING" and "TEXT": the setter chooses between them by length, and keeps "TEXT".
void set_eq_data_string_from_structure(EqData& data, const Structure& structure, int type)
{
    verify_num_fields(structure, 1);
    const Field& field = structure[0];
    const std::string name(field.get_name().data(), field.get_name().size());
    if (field.size() != 1)
        throw kavro::Error(
            tovel::cat("Deserialization: Field '", name, "' has ", field.size(), " elements, expected 1"));
    const Field::TypeId kind = field.get_type_id();
    if (kind != Field::TypeId::string && kind != Field::TypeId::string_view)
        throw kavro::Error(tovel::cat("Deserialization: Field '", name, "' should contain a string, but has type ",
                                      kavro::to_string(kind)));
    const tovel::string_view text = field.as<tovel::string_view>(0);
    // The type is set before the text; otherwise a short text meant for "TEXT" would be left to
    // the setter's choice by length.
    data.set_type(type);
    data.set(text);
}

// A count beyond what an int holds is beyond every array's capacity anyway.
int clamped_count(std::size_t n)
{
    // The comparison is made in size_t, before the cast: 3000000000 becomes 2147483647, where a
    // bare cast to int would turn negative.
    return int(std::min<std::size_t>(n, INT_MAX));
}

// Sets type and length first, then asks the getter for the storage and copies the elements in as
// raw bytes. The caller has to pair type with the getter that serves it.
template <class T>
void set_array(EqData& data, const Structure& structure, int type, T* (EqData::*getter)() const)
{
    verify_num_fields(structure, 1);
    const tovel::span<const T> elements = structure[0].span<T>();
    data.set_type(type);
    data.length(clamped_count(elements.size()));
    T* stored = (data.*getter)();
    if (stored == nullptr)
        return;
    // The length is read back because length() stops at the type's capacity: with room for 100
    // elements, 120 incoming ones are cut to 100. The max keeps a negative length from becoming a
    // huge size_t.
    const std::size_t n = std::min<std::size_t>(std::size_t(std::max(data.length(), 0)), elements.size());
    // An empty span may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (n > 0)
        std::memcpy(stored, elements.data(), n * sizeof(T));
}

// The stored elements are ints, so a raw copy as in set_array would pack several bools into one
// int; each element is converted to 0 or 1 instead.
void set_bool_array(EqData& data, const Structure& structure)
{
    verify_num_fields(structure, 1);
    const tovel::span<const bool> elements = structure[0].span<bool>();
    data.set_type(DATA_A_BOOL);
    data.length(clamped_count(elements.size()));
    int* stored = data.get_int_array();
    if (stored == nullptr)
        return;
    const std::size_t n = std::min<std::size_t>(std::size_t(std::max(data.length(), 0)), elements.size());
    for (std::size_t i = 0; i < n; ++i)
        stored[i] = elements[i] ? 1 : 0;
}

} // namespace

// False means that type is not a single value and data was left alone, so the caller can try
// another group; a structure that does not fit throws instead.
bool set_single_value(EqData& data, const Structure& structure, int type)
{
    switch (type) {
    case DATA_INT: set_one<int32_t>(data, structure); return true;
    case DATA_FLOAT: set_one<float>(data, structure); return true;
    case DATA_BOOL: set_one<bool>(data, structure); return true;
    case DATA_DOUBLE: set_one<double>(data, structure); return true;
    case DATA_SHORT: set_one<int16_t>(data, structure); return true;
    case DATA_LONG: set_one<int64_t>(data, structure); return true;
    case DATA_USHORT: set_one<uint16_t>(data, structure); return true;
    case DATA_UINT: set_one<uint32_t>(data, structure); return true;
    case DATA_ULONG: set_one<uint64_t>(data, structure); return true;
    default: return false;
    }
}

bool set_text(EqData& data, const Structure& structure, int type)
{
    switch (type) {
    case DATA_STRING:
    case DATA_TEXT: set_eq_data_string_from_structure(data, structure, type); return true;
    case DATA_XML:
        verify_num_fields(structure, 1);
        data.set_xml(structure[0].as<std::string>(0));
        return true;
    default: return false;
    }
}

bool set_plain_array(EqData& data, const Structure& structure, int type)
{
    switch (type) {
    case DATA_A_FLOAT: set_array<float>(data, structure, type, &EqData::get_float_array); return true;
    case DATA_A_INT: set_array<int>(data, structure, type, &EqData::get_int_array); return true;
    case DATA_A_DOUBLE: set_array<double>(data, structure, type, &EqData::get_double_array); return true;
    case DATA_A_BOOL: set_bool_array(data, structure); return true;
    case DATA_A_SHORT: set_array<short>(data, structure, type, &EqData::get_short_array); return true;
    // The element type has to match the getter's return pointer exactly; int64_t would not compile
    // here on a platform where it is long long.
    case DATA_A_LONG: set_array<long>(data, structure, type, &EqData::get_long_array); return true;
    case DATA_A_USHORT:
        set_array<unsigned short>(data, structure, type, &EqData::get_ushort_array);
        return true;
    case DATA_A_UINT: set_array<unsigned int>(data, structure, type, &EqData::get_uint_array); return true;
    case DATA_A_ULONG: set_array<unsigned long>(data, structure, type, &EqData::get_ulong_array); return true;
    default: return false;
    }
}

} // namespace eq_import
