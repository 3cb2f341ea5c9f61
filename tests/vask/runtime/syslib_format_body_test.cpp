/*
 * Checks how the body of a header format is found: the format of its elements, its size and its
 * address. Test elements are plain zeroed bytes with a size and a pointer written at the expected
 * offsets, so the tests pin the memory layout as well as the accessors. Formats without a body
 * pointer must yield null and 0.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "vask/syslib_formats.h"

namespace {

TEST(FormatBody, ElementFormatOfTheBody)
{
    // MDA (575) and simple formats are their own body format, and 540 + 256 reduces to 540 first.
    const struct { int format; int body; } cases[] = {
        {540, 517}, {570, 517}, {579, 517}, {567, 514}, {571, 514},
        {575, 575}, {515, 515}, {540 + 256, 517}, {767, 767},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GetFormatDataType(c.format), c.body) << c.format;
}

TEST(FormatBody, SizeAndPointerOfNativeElements)
{
    // The pointer is aligned to 8 bytes: after a size at 96 it stands at 104, not 100.
    const struct { int format; int sizeAt; int pointerAt; } cases[] = {
        {567, 188, 192}, {571, 188, 192}, {570, 96, 104}, {579, 244, 248},
    };
    char body[4];
    for (const auto& c : cases) {
        // The largest layout ends at 248 + 8 = 256 bytes.
        std::vector<char> element(256, 0);
        const unsigned int size = 17;
        void* pointer = body;
        std::memcpy(element.data() + c.sizeAt, &size, sizeof size);
        std::memcpy(element.data() + c.pointerAt, &pointer, sizeof pointer);
        EXPECT_EQ(GetFormatBodyBufferSize(element.data(), c.format), 17u) << c.format;
        EXPECT_EQ(GetFormatBodyPtr(element.data(), c.format), body) << c.format;
        EXPECT_EQ(static_cast<void*>(GetFormatBodyPtrAddr(element.data(), c.format)),
                  element.data() + c.pointerAt)
            << c.format;
        EXPECT_EQ(static_cast<void*>(GetFormatBodyBufferSizeAddr(element.data(), c.format)),
                  element.data() + c.sizeAt)
            << c.format;
    }
    // Bytes of 1 show that a null or 0 does not come from reading the element.
    std::vector<char> element(256, 1);
    for (int format : {540, 569, 575, 515}) {  // a SPECTRUM body is in place
        EXPECT_EQ(GetFormatBodyPtr(element.data(), format), nullptr) << format;
        EXPECT_EQ(GetFormatBodyPtrAddr(element.data(), format), nullptr) << format;
        EXPECT_EQ(GetFormatBodyBufferSize(element.data(), format), 0u) << format;
        EXPECT_EQ(GetFormatBodyBufferSizeAddr(element.data(), format), nullptr) << format;
    }
    EXPECT_EQ(GetFormatBodyPtr(nullptr, 570), nullptr);
    EXPECT_EQ(GetFormatBodyBufferSize(nullptr, 570), 0u);
}

} // namespace
