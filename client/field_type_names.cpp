/*
 * Gives the names of field type ids and storage classes, as used when a field is printed. Each
 * case returns at once, so the throw behind a switch is reached only by a value that has no case.
 */
#include "kavro/Error.h"
#include "kavro/Field.h"
#include "tovel/cat.h"

namespace kavro {

std::string to_string(Field::TypeId type_id)
{
    using TypeId = Field::TypeId;
    // There is no default label, which lets a compiler warn when a new enumerator is not named
    // here.
    switch (type_id) {
    case TypeId::boolean: return "boolean";
    case TypeId::int8: return "int8";
    case TypeId::uint8: return "uint8";
    case TypeId::int16: return "int16";
    case TypeId::uint16: return "uint16";
    case TypeId::int32: return "int32";
    case TypeId::uint32: return "uint32";
    case TypeId::int64: return "int64";
    case TypeId::uint64: return "uint64";
    case TypeId::float32: return "float32";
    case TypeId::float64: return "float64";
    case TypeId::timestamp: return "timestamp";
    case TypeId::event_id: return "event_id";
    case TypeId::string: return "string";
    case TypeId::field: return "field";
    case TypeId::string_view: return "string_view";
    }
    // Such a value can come from a cast integer; it has no name, so the message carries its
    // number.
    throw Error(tovel::cat("Unknown struct field type ID: ", static_cast<unsigned int>(type_id)));
}

std::string to_string(Field::StorageClass storage_class)
{
    switch (storage_class) {
    case Field::StorageClass::vector: return "vector";
    case Field::StorageClass::span: return "span";
    case Field::StorageClass::structure: return "structure";
    }
    throw Error("Unknown storage class");
}

} // namespace kavro
