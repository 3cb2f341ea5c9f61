/*
 * Registers two tagged structures and checks how their records are measured, packed and compared.
 * Records of fixed size are sized, copied into a packed buffer and compared with that copy.
 * Records with a text pointer are measured together with their texts and compared with other
 * native records. The fixture registers both layouts before each test, because the records
 * themselves carry only a tag.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "registry_fixture.h"
#include "vask/client_contbl.h"
#include "vask/client_linkdata.h"

namespace {

// INT32 at 0, INT16 at 4, double at 16: 24 native bytes, 14 packed.
struct Three {
    std::int32_t first;
    std::int16_t second;
    char gap[10];
    double third;
};
static_assert(offsetof(Three, third) == 16 && sizeof(Three) == 24, "native layout");

struct Labelled {
    char name[32];
    std::int32_t a, b;
    const char* text;
};

class LinkStructs : public Registry {
protected:
    void SetUp() override
    {
        Registry::SetUp();
        defineThreeFields("Three");
        // Fields are added first and the structure is sealed last, with its native size.
        ASSERT_EQ(SealTaggedStruct("Three", sizeof(Three), 1), 0);
        ASSERT_EQ(AddFieldToStruct("Labelled", 0, 32, 516, "name"), 0);
        ASSERT_EQ(AddFieldToStruct("Labelled", 32, 1, 515, "a"), 0);
        ASSERT_EQ(AddFieldToStruct("Labelled", 36, 1, 515, "b"), 0);
        ASSERT_EQ(AddFieldToStruct("Labelled", 40, 1, 569, "text"), 0);
        ASSERT_EQ(SealTaggedStruct("Labelled", sizeof(Labelled), 1), 0);
    }

    // The descriptor only points at the caller's records, which must outlive it. Zeroing it first
    // leaves the copied tag terminated.
    static DTYPE structs(const char* tag, void* records, std::uint32_t count)
    {
        DTYPE d{};
        d.format = 519;
        d.elemCount = count;
        std::memcpy(d.tag, tag, std::strlen(tag));
        d.data = records;
        return d;
    }
};

TEST_F(LinkStructs, FixedRecordsTravelPacked)
{
    Three records[2] = {{1, 2, {}, 3.5}, {4, 5, {}, 6.5}};
    DTYPE d = structs("Three", records, 2);
    std::uint32_t size = 0;
    setConTblSize(&size, &d, "", "");
    EXPECT_EQ(size, 28u);

    ConTblEntry e{};
    e.sizeIn = size;
    e.formatIn = 519;
    std::memcpy(e.strTagIn, "Three", 5);
    // The way back from bytes to records: 28 bytes at 14 per packed "Three" make 2.
    EXPECT_EQ(getAssignedDataLength(&e, 1), 2);

    std::vector<unsigned char> travelling(28, 0xEE);
    e.dataIn = travelling.data();
    cpyInputDataBytes(&e, &d, 28);
    const unsigned char firstRecord[6] = {1, 0, 0, 0, 2, 0};
    EXPECT_EQ(std::memcmp(travelling.data(), firstRecord, 6), 0);
    // The second record starts at 14, right behind the first, and not at its native offset of 24.
    EXPECT_EQ(std::memcmp(travelling.data() + 14, "\x04\0\0\0\x05\0", 6), 0);

    // The stored input is packed (28 bytes) while the records take 48 natively.
    const StructRegistryEntry* s = findstruct("Three");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(structcmp(s, nullptr, &d, travelling.data(), 28), 0);
    // One byte short of two packed records counts as a difference, even though the bytes present
    // agree.
    EXPECT_EQ(structcmp(s, nullptr, &d, travelling.data(), 27), -1);
    records[1].third = 7.0;
    EXPECT_EQ(structcmp(s, nullptr, &d, travelling.data(), 28), -1);
}

TEST_F(LinkStructs, VariableRecordsCountTheirTexts)
{
    Labelled records[2] = {{"first", 1, 2, "ab"}, {"second", 3, 4, "xyz"}};
    DTYPE d = structs("Labelled", records, 2);
    const StructRegistryEntry* s = findstruct("Labelled");
    ASSERT_NE(s, nullptr);
    // 32 + 4 + 4 + 8 per record, and each text with its terminator.
    EXPECT_EQ(fixStructExtendedSpace(s, &d, "", ""), 2 * 48 + 3 + 4);

    Labelled same[2] = {{"first", 1, 2, "ab"}, {"second", 3, 4, "xyz"}};
    EXPECT_EQ(structcmp(s, nullptr, &d, same, 0), 0);
    // A text that is only the beginning of the other must differ as well.
    same[1].text = "xy";
    EXPECT_EQ(structcmp(s, nullptr, &d, same, 0), -1);
    same[1].text = "xyz";
    same[0].b = 9;
    EXPECT_EQ(structcmp(s, nullptr, &d, same, 0), -1);
    same[0].b = 2;
    // A null text on one side is a difference from "ab".
    same[0].text = nullptr;
    EXPECT_EQ(structcmp(s, nullptr, &d, same, 0), -1);

    records[1].text = nullptr;
    // One null text makes the whole result 0, not the size of the remaining parts.
    EXPECT_EQ(fixStructExtendedSpace(s, &d, "", ""), 0);
}

} // namespace
