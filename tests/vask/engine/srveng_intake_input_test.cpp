// A contract's input as the module sees it: spectrum and image records point into their own
// data, and records pointing outside the input are refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "vask/srveng_intake.h"

namespace {

constexpr int spectrumFormat = 570 - 512, imageFormat = 571 - 512;

struct Input {
    Contract contract{};
    std::vector<unsigned char> wire;

    Input(int format, int records, int recordBytes, int headerBytes, int dataBytes, int inBytes)
    {
        contract.header.inputFormat = static_cast<std::uint8_t>(format);
        std::snprintf(contract.header.inputTag, sizeof contract.header.inputTag, "%d", records);
        contract.inBytes = inBytes;
        contract.inBuf = static_cast<unsigned char*>(std::calloc(1, static_cast<std::size_t>((inBytes & ~7) + 8)));
        wire.assign(static_cast<std::size_t>(records * recordBytes + records * dataBytes), 0);
        for (int i = 0; i < records; ++i) {
            unsigned char* r = wire.data() + i * recordBytes;
            std::memset(r, 'A' + i, static_cast<std::size_t>(headerBytes));
            const std::int32_t offset = records * recordBytes + i * dataBytes, size = dataBytes;
            std::memcpy(r + headerBytes, &offset, 4);
            std::memcpy(r + headerBytes + 4, &size, 4);
            std::memset(wire.data() + offset, '0' + i, static_cast<std::size_t>(dataBytes));
        }
    }
    ~Input() { std::free(contract.inBuf); }
    void setRecord(int i, int recordBytes, int headerBytes, std::int32_t offset, std::int32_t size)
    {
        std::memcpy(wire.data() + i * recordBytes + headerBytes, &offset, 4);
        std::memcpy(wire.data() + i * recordBytes + headerBytes + 4, &size, 4);
    }
    int prep() { return prepArrayInput(&contract, wire.data(), static_cast<int>(wire.size())); }
};

TEST(ArrayInput, SpectrumRecordsPointAtTheirDataAndCompareByIt)
{
    Input in(spectrumFormat, 2, 104, 96, 40, 2 * 112 + 2 * 40);
    ASSERT_EQ(in.prep(), 0);
    for (int i = 0; i < 2; ++i) {
        const unsigned char* native = in.contract.inBuf + 112 * i;
        EXPECT_EQ(native[0], 'A' + i);
        std::int32_t count = 0;
        std::memcpy(&count, native + 96, 4);
        EXPECT_EQ(count, 10);
        const unsigned char* body = nullptr;
        std::memcpy(&body, native + 104, sizeof body);
        ASSERT_GE(body, in.contract.inBuf);
        ASSERT_LE(body + 40, in.contract.inBuf + ((in.contract.inBytes & ~7) + 8));
        EXPECT_EQ(body[0], '0' + i);
        EXPECT_EQ(body[39], '0' + i);
    }
    EXPECT_EQ(cmpArrayInput(&in.contract, in.wire.data(), static_cast<int>(in.wire.size())), 0);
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
        in.setRecord(1, c.recordBytes, c.headerBytes, c.offset, c.size);
        EXPECT_EQ(in.prep(), 30) << c.what;
    }
}

} // namespace
