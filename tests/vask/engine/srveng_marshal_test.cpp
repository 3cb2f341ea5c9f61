// What a contract's data become around the module's call: adjustable arrays packed from the
// module's elements, structure records unpacked and packed, and the refusals before a call.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "contract_fixture.h"
#include "vask/srvdbase.h"
#include "vask/srveng_contract.h"
#include "engine/srveng_marshal.h"
#include "vask/swaplib.h"

using namespace contractfixture;

namespace {

// Checks how doContract turns a contract's data into a module's call and the module's output back
// into bytes. A test takes a contract from make, tags its header and runs doContract, which calls
// the equipment function below unless the contract is refused first. That function picks its
// output by property name and leaves native records, some holding pointers, to be packed into
// outBuf. The tests then compare result codes, packed bytes or sizes, and the call count, which
// SetUp clears.
constexpr int STRUCT = 519, STRING = 569, ASPECTRUM = 570;

// Atomic because the last test runs two contracts at once, each in its own thread.
std::atomic<int> calls{0};
// Static storage, since the records carry pointers to these bodies that are followed after the
// equipment function has returned.
float shortBody[10], longBody[20];

int equipment(const char*, const char* property, DTYPE* out, DTYPE* in, short)
{
    ++calls;
    if (std::strcmp(property, "NAMES") == 0) {
        static const char* names[] = {"a", nullptr, "bc"};
        std::memcpy(out->data, names, sizeof names);
        // Fewer than the five the contract asks for: the packed size follows the count set here.
        out->elemCount = 3;
    } else if (std::strcmp(property, "SPECTRA") == 0) {
        auto* records = static_cast<unsigned char*>(out->data);
        const std::uint32_t lengths[] = {10, 20};
        float* bodies[] = {shortBody, longBody};
        for (int i = 0; i < 2; ++i) {
            unsigned char* r = records + i * GetFormatTypeSize(ASPECTRUM);
            // A native record keeps the body's length in elements at byte 96 and its pointer at
            // byte 104, while a packed one has a byte offset at 96 and a byte length at 100.
            std::memcpy(r + 96, &lengths[i], 4);
            std::memcpy(r + 104, &bodies[i], sizeof bodies[i]);
        }
        out->elemCount = 2;
    } else if (std::strcmp(property, "TEXTS") == 0) {
        // Fills every record it is told of, as a module may.
        std::memset(out->data, 0, static_cast<std::size_t>(out->elemCount) * 16);
        // Each record carries its own index in its first field, so that a packed record shows
        // which native one it came from.
        for (std::uint32_t r = 0; r < out->elemCount; ++r)
            std::memcpy(static_cast<char*>(out->data) + r * 16, &r, sizeof r);
    } else if (std::strcmp(property, "PAIRS") == 0 && in != nullptr && in->elemCount > 0) {
        // Echoes the records written, slowly: they share the tag's data area with the output.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Only the count is set, as the input already lies where the output is read. A second run
        // let in during the sleep would replace these records.
        out->elemCount = in->elemCount;
    }
    return 0;
}

class Marshalling : public ModuleContracts {
protected:
    void SetUp() override
    {
        ModuleContracts::SetUp();
        calls = 0;
        ASSERT_NO_FATAL_FAILURE(registerModule(equipment));
        ASSERT_GE(RegisterProperty(module, "NAMES", 128 * 5, STRING, 1, "names"), 0);
        ASSERT_GE(RegisterProperty(module, "SPECTRA", 2, ASPECTRUM, 1, "spectra"), 0);
        ASSERT_GE(RegisterProperty(module, "PAIRS", 10, STRUCT, 3, "pairs"), 0);
        ASSERT_GE(RegisterProperty(module, "TEXTS", 1, STRUCT, 1, "texts"), 0);
        if (findstruct("CntText") == nullptr) {
            // A number and a text: a record of variable length, with room for one at first.
            ASSERT_EQ(AddFieldToStruct("CntText", 0, 1, INT32, "n"), 0);
            ASSERT_EQ(AddFieldToStruct("CntText", 8, 1, STRING, "s"), 0);
            ASSERT_EQ(SealTaggedStruct("CntText", 16, 1), 0);
        }
        // Two INT32 fields at offsets 0 and 4 make the 8-byte record that the sizes in the tests
        // are counted in. A tag already registered is left as it is.
        if (findstruct("CntPair") == nullptr) {
            ASSERT_EQ(fillstruct("CntPair", 0, 1, INT32), 0);
            ASSERT_EQ(fillstruct("CntPair", 4, 1, INT32), 0);
            ASSERT_EQ(fillstruct("CntPair", 8, 1, 767), 0);
        }
    }
    // Copies at most 16 bytes and adds no terminator, so a shorter text relies on the rest of the
    // field being zero already.
    static void tag(char (&field)[16], const char* text) { std::memcpy(field, text, strnlen(text, 16)); }
};

// The texts take 2 + 1 + 3 = 6 bytes: the null pointer is packed as a lone terminator, which keeps
// the later texts in their places.
TEST_F(Marshalling, StringsArePackedWithTheirTerminators)
{
    Contract& c = make("NAMES", 128 * 5, STRING);
    tag(c.header.outputTag, "5");
    EXPECT_EQ(doContract(&c, -1) & 0xfff, 0);
    EXPECT_EQ(c.sizeElements, 6u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(c.outBuf), 6), std::string("a\0\0bc\0", 6));
    EXPECT_EQ(calls, 1);
}

// Two packed records of 104 bytes end at 208. The bodies of 10 and 20 floats add 40 and 80 bytes,
// so the second starts at 208 + 40 = 248 and the total is 328.
TEST_F(Marshalling, SpectraGetADirectoryOfOffsetsAndLengths)
{
    Contract& c = make("SPECTRA", 2, ASPECTRUM, "DEV1", 1, 4096);
    tag(c.header.outputTag, "2");
    EXPECT_EQ(doContract(&c, -1) & 0xfff, 0);
    EXPECT_EQ(c.sizeElements, 328u);
    std::uint32_t offset = 0, length = 0;
    std::memcpy(&offset, c.outBuf + 104 + 96, 4);
    std::memcpy(&length, c.outBuf + 104 + 100, 4);
    EXPECT_EQ(offset, 248u);
    EXPECT_EQ(length, 80u);
}

// The six packed bytes do not fit the buffer of four, and none of it may be written, not even the
// part that would fit.
TEST_F(Marshalling, APackedResultBeyondThePropertysOwnBufferIsRefused)
{
    Contract& c = make("NAMES", 0, STRING, "DEV1", 1, 4);
    c.header.outputSize = 128 * 5;
    c.noCompare = -1;
    tag(c.header.outputTag, "5");
    EXPECT_EQ(doContract(&c, -1) & 0xfff, 25);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(c.outBuf[i], 0xEE) << i;
}

TEST_F(Marshalling, AnAdjustableCountThatIsNoNumberIsRefused)
{
    for (const char* text : {"0", "x"}) {
        Contract& c = make("NAMES", 128, STRING);
        tag(c.header.outputTag, text);
        EXPECT_EQ(doContract(&c, -1) & 0xfff, 23) << text;
    }
    EXPECT_EQ(calls, 0);
}

TEST_F(Marshalling, StructureRecordsAreCheckedBeforeTheCall)
{
    Contract& unknown = make("PAIRS", 80, STRUCT);
    tag(unknown.header.outputTag, "NoSuchTag");
    EXPECT_EQ(doContract(&unknown, -1), 62);

    Contract& c = make("PAIRS", 0, STRUCT, "DEV1", 2);
    c.header.inputFormat = STRUCT - 512;
    tag(c.header.inputTag, "CntPair");
    // 81 bytes are ten 8-byte records and one byte over, so they are no whole number of records.
    std::vector<unsigned char> input(10 * 8 + 1, 1);
    c.inBuf = input.data();
    c.inBytes = static_cast<int>(input.size());
    c.header.inputSize = c.inBytes;
    EXPECT_EQ(doContract(&c, -1), 153);
    EXPECT_EQ(calls, 0);
    // The input belongs to this test's vector, so the contract must not keep pointing at it.
    c.inBuf = nullptr;
}

TEST_F(Marshalling, StructureOutputIsPackedFromTheNativeRecords)
{
    Contract& c = make("PAIRS", 3 * 8, STRUCT);
    tag(c.header.outputTag, "CntPair");
    EXPECT_EQ(doContract(&c, -1) & 0xfff, 0);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(c.sizeElements, 24u);
}

// The tag starts with room for one record and must grow to 50 before the call. Zeroed text
// pointers pack as one terminator each, giving 50 * (16 + 1) = 850 bytes.
TEST_F(Marshalling, AVariableLengthStructureOutputHasRoomForEveryRecordTheModuleIsTold)
{
    const StructRegistryEntry* entry = findstruct("CntText");
    ASSERT_NE(entry, nullptr);
    ASSERT_TRUE(entry->variableLength);
    constexpr int records = 50;
    Contract& c = make("TEXTS", records * entry->size, STRUCT, "DEV1", 1, 4096);
    tag(c.header.outputTag, "CntText");
    EXPECT_EQ(doContract(&c, -1) & 0xfff, 0);
    EXPECT_EQ(calls, 1);
    EXPECT_GE(entry->reservedCount, records);
    // Every record is packed, each with its empty text behind the records.
    EXPECT_EQ(c.sizeElements, static_cast<std::uint32_t>(records * (entry->size + 1)));
    std::int32_t last = -1;
    std::memcpy(&last, c.outBuf + (records - 1) * entry->size, sizeof last);
    EXPECT_EQ(last, records - 1);
}

TEST_F(Marshalling, RunsOfOneStructureTagTakeTurnsWithItsDataArea)
{
    std::vector<std::int32_t> written[2] = {{1, 1}, {2, 2}};
    Contract* runs[2];
    for (int i = 0; i < 2; ++i) {
        Contract& c = make("PAIRS", 8, STRUCT, "DEV1", 1);
        tag(c.header.outputTag, "CntPair");
        // The header takes the input format less 512, here 519 - 512 = 7.
        c.header.inputFormat = STRUCT - 512;
        tag(c.header.inputTag, "CntPair");
        c.inBuf = reinterpret_cast<unsigned char*>(written[i].data());
        c.inBytes = c.header.inputSize = 8;
        runs[i] = &c;
    }
    // A result never set stays -1, which masks to 4095 and fails the check for 0.
    int results[2] = {-1, -1};
    std::thread first([&] { results[0] = doContract(runs[0], -1); });
    std::thread second([&] { results[1] = doContract(runs[1], -1); });
    first.join();
    second.join();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(results[i] & 0xfff, 0) << i;
        std::int32_t echoed[2] = {};
        std::memcpy(echoed, runs[i]->outBuf, sizeof echoed);
        EXPECT_EQ(echoed[0], written[i][0]) << i;
        EXPECT_EQ(echoed[1], written[i][1]) << i;
        runs[i]->inBuf = nullptr;
    }
}

} // namespace
