// A contract's input as the module sees it: spectrum and image records point into their own
// data, records pointing outside the input are refused, and a string input is as many strings
// as its bytes hold, whatever count its tag names.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/srveng_marshal.h"
#include "vask/srveng_intake.h"

namespace {

// Builds array inputs by hand and checks what prepArrayInput makes of them, with no server or
// network involved. Spectrum and image cases go through the Input fixture, which lays out a wire
// image and a zeroed native buffer; the tests then read the native records back, compare them with
// the wire, or expect a refusal. String cases fill a Contract directly and take a second step,
// prepAdjustableArrayInputPreCall, which turns the prepared bytes into the pointer array and count
// that a module receives. The constants are the format codes less 512, because the header keeps
// them in one byte.
constexpr int spectrumFormat = 570 - 512, imageFormat = 571 - 512;

// The wire image holds the fixed-size records first and their data blocks after them. Each record
// is its header followed by a 4-byte offset, counted from the start of the image, and a 4-byte
// size. Two spectrum records of 104 bytes with 40 data bytes each give 288 bytes, with data at 208
// and 248. The fixture owns inBuf and frees it.
struct Input {
    Contract contract{};
    std::vector<unsigned char> wire;

    Input(int format, int records, int recordBytes, int headerBytes, int dataBytes, int inBytes)
    {
        contract.header.inputFormat = static_cast<std::uint8_t>(format);
        std::snprintf(contract.header.inputTag, sizeof contract.header.inputTag, "%d", records);
        contract.inBytes = inBytes;
        // Rounding down to a multiple of 8 and adding 8 leaves at least one zero byte after the
        // input: 304 bytes get 312.
        contract.inBuf = static_cast<unsigned char*>(std::calloc(1, static_cast<std::size_t>((inBytes & ~7) + 8)));
        wire.assign(static_cast<std::size_t>(records * recordBytes + records * dataBytes), 0);
        for (int i = 0; i < records; ++i) {
            unsigned char* r = wire.data() + i * recordBytes;
            // Headers are filled with A, B and data with 0, 1, so a record joined to the wrong
            // data shows up.
            std::memset(r, 'A' + i, static_cast<std::size_t>(headerBytes));
            const std::int32_t offset = records * recordBytes + i * dataBytes, size = dataBytes;
            std::memcpy(r + headerBytes, &offset, 4);
            std::memcpy(r + headerBytes + 4, &size, 4);
            std::memset(wire.data() + offset, '0' + i, static_cast<std::size_t>(dataBytes));
        }
    }
    ~Input() { std::free(contract.inBuf); }
    // Overwrites only the offset and size of record i; the image keeps its length, so the new
    // values may point anywhere.
    void setRecord(int i, int recordBytes, int headerBytes, std::int32_t offset, std::int32_t size)
    {
        std::memcpy(wire.data() + i * recordBytes + headerBytes, &offset, 4);
        std::memcpy(wire.data() + i * recordBytes + headerBytes + 4, &size, 4);
    }
    int prep() { return prepArrayInput(&contract, wire.data(), static_cast<int>(wire.size())); }
};

TEST(ArrayInput, SpectrumRecordsPointAtTheirDataAndCompareByIt)
{
    // A native record takes 112 bytes against 104 on the wire: the count sits at byte 96 and an
    // 8-byte pointer at 104 replaces the offset.
    Input in(spectrumFormat, 2, 104, 96, 40, 2 * 112 + 2 * 40);
    ASSERT_EQ(in.prep(), 0);
    for (int i = 0; i < 2; ++i) {
        const unsigned char* native = in.contract.inBuf + 112 * i;
        EXPECT_EQ(native[0], 'A' + i);
        std::int32_t count = 0;
        std::memcpy(&count, native + 96, 4);
        // The 40 data bytes are counted as 10 elements of 4 bytes.
        EXPECT_EQ(count, 10);
        const unsigned char* body = nullptr;
        std::memcpy(&body, native + 104, sizeof body);
        // The pointer must lie within the allocation before its bytes are read.
        ASSERT_GE(body, in.contract.inBuf);
        ASSERT_LE(body + 40, in.contract.inBuf + ((in.contract.inBytes & ~7) + 8));
        EXPECT_EQ(body[0], '0' + i);
        EXPECT_EQ(body[39], '0' + i);
    }
    EXPECT_EQ(cmpArrayInput(&in.contract, in.wire.data(), static_cast<int>(in.wire.size())), 0);
    // Changes only the last data byte of the second record, so the comparison has to follow the
    // records to their data to notice.
    in.wire.back() = 'x';
    EXPECT_NE(cmpArrayInput(&in.contract, in.wire.data(), static_cast<int>(in.wire.size())), 0);
}

TEST(ArrayInput, RecordsPointingOutsideTheInputAreRefused)
{
    struct Case {
        const char* what;
        int format, recordBytes, headerBytes, nativeBytes;
        std::int32_t offset, size;
    } cases[] = {
        {"spectrum data past the end", spectrumFormat, 104, 96, 112, 208, 4000},
        {"spectrum data inside the records", spectrumFormat, 104, 96, 112, 8, 40},
        {"spectrum negative size", spectrumFormat, 104, 96, 112, 208, -8},
        {"spectrum negative offset", spectrumFormat, 104, 96, 112, -100, 8},
        {"image offset far beyond", imageFormat, 196, 188, 200, 0x7ffffff0, 16},
    };
    for (const Case& c : cases) {
        Input in(c.format, 2, c.recordBytes, c.headerBytes, 40, 2 * c.nativeBytes + 2 * 40);
        // Record 0 stays valid, so the refusal has to come from checking the later record as well.
        in.setRecord(1, c.recordBytes, c.headerBytes, c.offset, c.size);
        EXPECT_EQ(in.prep(), 30) << c.what;
    }
}

// The module gets the strings the input held, never more than the tag names: a count beyond
// them (the largest a tag can name, too) leaves no null pointer within the count.
TEST(ArrayInput, AStringInputIsTheStringsItsBytesHold)
{
    struct Case {
        const char* what;
        int format;
        const char* tag;
        std::string bytes;
        std::vector<std::string> strings;
    } cases[] = {
        {"two strings, the largest count", 569 - 512, "2147483647", std::string("ab\0cd\0", 6), {"ab", "cd"}},
        {"two key-values, a count of 5", 572 - 512, "5", std::string("a=1\0b=2\0", 8), {"a=1", "b=2"}},
        {"fewer named than held", 569 - 512, "1", std::string("ab\0cd\0", 6), {"ab"}},
        {"empty strings, one a byte", 569 - 512, "9", std::string("\0\0", 2), {"", ""}},
        {"the last one unterminated", 569 - 512, "3", std::string("x\0abc", 5), {"x", "abc"}},
    };
    for (const Case& c : cases) {
        Contract contract{};
        contract.header.inputFormat = static_cast<std::uint8_t>(c.format);
        std::snprintf(contract.header.inputTag, sizeof contract.header.inputTag, "%s", c.tag);
        contract.header.inputSize = static_cast<std::int32_t>(c.bytes.size());
        contract.inBytes = contract.header.inputSize;
        // The spare zero bytes also end an unterminated last string: the 5 bytes of "x", NUL,
        // "abc" get 8.
        contract.inBuf = static_cast<unsigned char*>(std::calloc(1, (c.bytes.size() & ~std::size_t{7}) + 8));
        ASSERT_EQ(prepArrayInput(&contract, reinterpret_cast<const unsigned char*>(c.bytes.data()),
                                 static_cast<int>(c.bytes.size())),
                  0)
            << c.what;
        DTYPE in{static_cast<std::uint32_t>(contract.header.inputSize), static_cast<std::int16_t>(512 + c.format), 0, 0,
                 0, 0, {}, contract.inBuf};
        std::memcpy(in.tag, contract.header.inputTag, sizeof in.tag);
        ASSERT_EQ(prepAdjustableArrayInputPreCall(&contract, &in), 0) << c.what;
        // The count is the smaller of the tag's number and the strings held: 2147483647 over two
        // strings gives 2, and 1 over two gives 1. A mismatch stops here, before the loop indexes
        // the pointers.
        ASSERT_EQ(in.elemCount, c.strings.size()) << c.what;
        const auto* strings = static_cast<char* const*>(in.data);
        for (std::size_t i = 0; i < c.strings.size(); ++i)
            EXPECT_EQ(std::string(strings[i]), c.strings[i]) << c.what << " " << i;
        std::free(contract.inStrings);
        std::free(contract.inBuf);
    }
}

} // namespace
