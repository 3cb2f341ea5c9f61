#include "tovel/type_name.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace kavro {
class EventId;
class Timestamp;
class Field;
} // namespace kavro

namespace {

struct Case {
    tovel::string_view actual;
    const char* expected;
};

TEST(TypeName, CompilerSpellingsOfMessageTypes)
{
    const Case cases[] = {
        {tovel::type_name<bool>(), "bool"},
        {tovel::type_name<std::int8_t>(), "signed char"},
        {tovel::type_name<std::uint8_t>(), "unsigned char"},
        {tovel::type_name<std::int16_t>(), "short int"},
        {tovel::type_name<std::uint16_t>(), "short unsigned int"},
        {tovel::type_name<std::int32_t>(), "int"},
        {tovel::type_name<std::uint32_t>(), "unsigned int"},
        {tovel::type_name<std::int64_t>(), "long int"},
        {tovel::type_name<std::uint64_t>(), "long unsigned int"},
        {tovel::type_name<float>(), "float"},
        {tovel::type_name<double>(), "double"},
        {tovel::type_name<kavro::EventId>(), "kavro::EventId"},
        {tovel::type_name<kavro::Timestamp>(), "kavro::Timestamp"},
        {tovel::type_name<kavro::Field>(), "kavro::Field"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.actual, c.expected);
}

TEST(TypeName, IsAvailableAtCompileTime)
{
    constexpr tovel::string_view name = tovel::type_name<const char*>();
    static_assert(name == "const char*");
    EXPECT_EQ(name, "const char*");
}

} // namespace
