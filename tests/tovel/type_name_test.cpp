/*
 * Compares the text that type_name gives for built-in and user-declared types with the spelling
 * expected from the compiler in use. The expected spellings are chosen by the preprocessor, and
 * the last test repeats one comparison during compilation.
 */
#include "tovel/type_name.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace kavro {
// Declarations are enough here: the name of a class can be taken while the class is still
// incomplete, and it comes out with its namespace.
class EventId;
class Timestamp;
class Field;
} // namespace kavro

namespace {

struct Case {
    tovel::string_view actual;
    const char* expected;
};

// The spellings where the two compilers differ.
#ifdef __clang__
constexpr const char* shortInt = "short";
constexpr const char* shortUnsigned = "unsigned short";
constexpr const char* longInt = "long";
constexpr const char* longUnsigned = "unsigned long";
constexpr const char* charPointer = "const char *";
#else
// This branch serves every compiler that does not define __clang__; one with a third way of
// spelling these types would need its own set.
constexpr const char* shortInt = "short int";
constexpr const char* shortUnsigned = "short unsigned int";
constexpr const char* longInt = "long int";
constexpr const char* longUnsigned = "long unsigned int";
constexpr const char* charPointer = "const char*";
#endif

TEST(TypeName, CompilerSpellingsOfMessageTypes)
{
    // The two 64-bit rows expect std::int64_t and std::uint64_t to be the long types. On a
    // platform that builds them from long long those rows would not match.
    const Case cases[] = {
        {tovel::type_name<bool>(), "bool"},
        {tovel::type_name<std::int8_t>(), "signed char"},
        {tovel::type_name<std::uint8_t>(), "unsigned char"},
        {tovel::type_name<std::int16_t>(), shortInt},
        {tovel::type_name<std::uint16_t>(), shortUnsigned},
        {tovel::type_name<std::int32_t>(), "int"},
        {tovel::type_name<std::uint32_t>(), "unsigned int"},
        {tovel::type_name<std::int64_t>(), longInt},
        {tovel::type_name<std::uint64_t>(), longUnsigned},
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
    // The comparison runs in the compiler, so a type_name that could not be evaluated there would
    // break the build rather than fail the test.
    static_assert(name == tovel::string_view(charPointer));
    EXPECT_EQ(name, charPointer);
}

} // namespace
