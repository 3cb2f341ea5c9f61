/*
 * Shared helpers for the text tests: a descriptor builder, native layouts to compare converted
 * bytes with, and a test class that registers one structure nested in another.
 */
#ifndef TESTS_VASK_TOOLKIT_TEXT_FIXTURE_H
#define TESTS_VASK_TOOLKIT_TEXT_FIXTURE_H

#include <cstdint>
#include <cstring>

#include "registry_fixture.h"
#include "vask/toolkit.h"

namespace texttest {

// The descriptor borrows data without copying it, and the const_cast drops const even for sources,
// so the buffer must outlive the descriptor. A tag as long as its field is stored without a
// terminator.
inline DTYPE object(std::uint32_t count, int format, const void* data, const char* tag = "")
{
    DTYPE d{};
    d.elemCount = count;
    d.format = static_cast<std::int16_t>(format);
    std::strncpy(d.tag, tag, sizeof d.tag);
    d.data = const_cast<void*>(data);
    return d;
}

// Native records of the compound formats.
struct NamedInt {  // NAME16I
    char name[16];
    std::int32_t value;
};
struct NamedDouble {  // NAME64DBL, NAME64TIME
    char name[64];
    double value;
};
// Four 4-byte members put text at offset 16 and make the record 96 bytes long.
struct UString {
    std::int32_t number;
    float a, b;
    std::int32_t time;
    char text[80];
};

// The structures "AB" {INT32 a, double b} and "Outer" {INT32 x, AB inner}.
struct AB {
    std::int32_t a;
    double b;
};
struct Outer {
    std::int32_t x;
    AB inner;
};
constexpr const char* outer_text = "{\n  x: 5\n  inner: \n  {\n    a: 1\n    b: 2.5\n  }\n}\n";

class Structures : public Registry {
protected:
    void SetUp() override
    {
        Registry::SetUp();
        ASSERT_EQ(AddFieldToStruct("AB", 0, 1, 515, "a"), 0);
        // Offset 8 matches double's usual 8-byte alignment, with four bytes of padding after a.
        ASSERT_EQ(AddFieldToStruct("AB", 8, 1, 512, "b"), 0);
        ASSERT_EQ(SealTaggedStruct("AB", sizeof(AB), 1), 0);
        ASSERT_EQ(AddFieldToStruct("Outer", 0, 1, 515, "x"), 0);
        ASSERT_EQ(AddFieldToStruct("Outer", 8, 1, 519, "<AB>inner"), 0);
        ASSERT_EQ(SealTaggedStruct("Outer", sizeof(Outer), 1), 0);
    }
};

} // namespace texttest

#endif
