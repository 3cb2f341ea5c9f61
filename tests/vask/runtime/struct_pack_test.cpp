/*
 * Exercises the conversion between native records, whose text and image fields hold pointers, and
 * a packed form where such a field is an int32 offset from the buffer start plus an int32 byte
 * length, with the bodies behind the records. _taggedStructSwap converts an array by registered
 * tag, _systemStructSwap does so from a field list, and _structSwap converts one record. The
 * direction is 1 to pack, 0 to unpack until the received bytes are covered, and -1 to unpack
 * without that stop. Layouts are described field by field, and mostly sealed, before converting.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "registry_fixture.h"
#include "vask/srvdbase.h"
#include "vask/swaplib.h"

namespace {

// Copies the bytes instead of casting the pointer, because packed fields may start at unaligned
// offsets, such as 6 in the nested records.
std::int32_t int32At(const std::vector<char>& bytes, int offset)
{
    std::int32_t value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

void putInt32(std::vector<char>& bytes, int offset, std::int32_t value)
{
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// 40 fixed bytes and one STRING: packed 48 bytes, native 48.
struct Labelled {
    char name[32];
    std::int32_t a;
    std::int32_t b;
    const char* text;
};
static_assert(sizeof(Labelled) == 48, "native record of the test structure");

// Fixture with the Labelled layout registered. A failed registration is fatal in SetUp, so no test
// body runs on an incomplete layout.
class Packing : public Registry {
protected:
    void SetUp() override
    {
        Registry::SetUp();
        ASSERT_EQ(AddFieldToStruct("Labelled", 0, 32, 516, "name"), 0);
        ASSERT_EQ(AddFieldToStruct("Labelled", 32, 1, 515, "a"), 0);
        ASSERT_EQ(AddFieldToStruct("Labelled", 36, 1, 515, "b"), 0);
        ASSERT_EQ(AddFieldToStruct("Labelled", 40, 1, 569, "text"), 0);
        ASSERT_EQ(SealTaggedStruct("Labelled", 48, 4), 0);
    }
    void TearDown() override
    {
        // The setting outlives a test, so it is put back here, which is reached even when an
        // assertion ends the test early.
        SetMarshallBooleanAsByte(0);
        Registry::TearDown();
    }

    // Two records with "ab" and "xyz": 96 record bytes, then "ab\0xyz\0"; the buffer is one
    // sentinel byte longer than the packing.
    static std::vector<char> packTwo(int* result)
    {
        Labelled records[2] = {{"first", 1, 2, "ab"}, {"second", 3, 4, "xyz"}};
        std::vector<char> packed(104, '\x55');
        *result = _taggedStructSwap("Labelled", nullptr, packed.data(),
                                    reinterpret_cast<char*>(records), 1, 2, sizeof(Labelled), 103);
        return packed;
    }
};

TEST_F(Packing, TextsFollowTheRecords)
{
    EXPECT_EQ(GetStructSize("Labelled"), 48);
    int result = 0;
    const std::vector<char> packed = packTwo(&result);
    EXPECT_EQ(result, 2);
    EXPECT_EQ(std::string(packed.data()), "first");
    EXPECT_EQ(int32At(packed, 32), 1);
    EXPECT_EQ(int32At(packed, 36), 2);
    // In a packed record the text's offset sits at 40 and its length at 44; the second record
    // starts at 48, hence 88 and 92. Offsets count from the start of the buffer: 96 is 2 * 48, and
    // 99 follows the three bytes of "ab". Lengths include the zero byte.
    EXPECT_EQ(int32At(packed, 40), 96);
    EXPECT_EQ(int32At(packed, 44), 3);
    EXPECT_EQ(std::string(packed.data() + 48), "second");
    EXPECT_EQ(int32At(packed, 88), 99);
    EXPECT_EQ(int32At(packed, 92), 4);
    EXPECT_EQ(std::string(packed.data() + 96, 7), std::string("ab\0xyz\0", 7));
    EXPECT_EQ(packed[103], '\x55');
}

TEST_F(Packing, OneRecordHandsBackTheVariableOffset)
{
    Labelled record = {"solo", 5, 6, "xyz"};
    std::vector<char> packed(48 + 100 + 4);
    // The running offset says where the next body goes and is moved past it: 100 + 4 = 104. The
    // result counts the bytes the record covers, 40 fixed, 8 for offset and length and 4 of body,
    // wherever the body lies, so both calls give 52.
    int variableOffset = 100;
    EXPECT_EQ(_structSwap(findstruct("Labelled")->fields, packed.data(), 0, &variableOffset,
                          reinterpret_cast<char*>(&record), 1, static_cast<int>(packed.size())),
              40 + 8 + 4);
    EXPECT_EQ(variableOffset, 104);
    EXPECT_EQ(int32At(packed, 40), 100);
    EXPECT_STREQ(packed.data() + 100, "xyz");
    // Without a running offset the body follows the record.
    EXPECT_EQ(_structSwap(findstruct("Labelled")->fields, packed.data(), 0, nullptr,
                          reinterpret_cast<char*>(&record), 1, static_cast<int>(packed.size())),
              52);
    EXPECT_EQ(int32At(packed, 40), 48);
    EXPECT_STREQ(packed.data() + 48, "xyz");
}

TEST_F(Packing, NeverWritesPastTheBuffer)
{
    Labelled records[2] = {{"first", 1, 2, "ab"}, {"second", 3, 4, "xyz"}};
    std::vector<char> packed(104, '\x55');
    // The length is one byte short: "ab" fits at 96 to 98, but "xyz" with its zero needs 99 to
    // 102. The whole call then fails with the negated code 103 instead of reporting one record.
    EXPECT_EQ(_taggedStructSwap("Labelled", nullptr, packed.data(), reinterpret_cast<char*>(records),
                                1, 2, sizeof(Labelled), 102),
              -103);
    EXPECT_EQ(std::string(packed.data() + 99, 5), std::string(5, '\x55'));  // "xyz\0" did not fit
}

// Unpacking a STRING copies no characters: the native pointer is the buffer address plus the
// stored offset. The text pointers are therefore valid only while the packed buffer keeps its
// storage. EXPECT_EQ compares addresses here, EXPECT_STREQ the characters.
TEST_F(Packing, UnpackedTextsPointIntoTheBuffer)
{
    int result = 0;
    std::vector<char> packed = packTwo(&result);
    ASSERT_EQ(result, 2);
    Labelled records[4] = {};
    EXPECT_EQ(_taggedStructSwap("Labelled", nullptr, packed.data(), reinterpret_cast<char*>(records),
                                0, 103 / 48, sizeof(Labelled), 103),
              2);
    EXPECT_STREQ(records[0].name, "first");
    EXPECT_EQ(records[1].a, 3);
    EXPECT_EQ(records[1].b, 4);
    EXPECT_EQ(records[0].text, packed.data() + 96);
    EXPECT_EQ(records[1].text, packed.data() + 99);
    EXPECT_STREQ(records[1].text, "xyz");
}

TEST_F(Packing, UnpackingStopsWhenTheReceivedBytesAreCovered)
{
    const std::string text(59, 'a');
    Labelled sent[2] = {{"one", 1, 1, text.c_str()}, {"two", 2, 2, text.c_str()}};
    // Each text takes 60 bytes with its zero, so two records cover 2 * (48 + 60) = 216. Dividing
    // by the fixed size alone gives 216 / 48 = 4, so the count passed when unpacking is just an
    // upper bound.
    std::vector<char> packed(216);
    ASSERT_EQ(_taggedStructSwap("Labelled", nullptr, packed.data(), reinterpret_cast<char*>(sent), 1,
                                2, sizeof(Labelled), 216),
              2);

    Labelled received[4] = {};
    EXPECT_EQ(_taggedStructSwap("Labelled", nullptr, packed.data(), reinterpret_cast<char*>(received),
                                0, 216 / 48, sizeof(Labelled), 216),
              2);
    EXPECT_EQ(received[1].text, text);
    EXPECT_EQ(received[2].text, nullptr);
    // Without the early stop the third record is read from the texts: its offset is "aaaa".
    EXPECT_EQ(_taggedStructSwap("Labelled", nullptr, packed.data(), reinterpret_cast<char*>(received),
                                -1, 216 / 48, sizeof(Labelled), 216),
              -103);
}

// Offsets 40 and 44 alter the first record's text entry, 88 the second's. Body offset 100 fails
// because 100 + 4 exceeds 103, and length 2 ends on the 'b' of "ab" instead of a zero byte. A
// received length of 90 cuts into the second record, which needs 96, and 101 cuts into its body,
// which ends at 103.
TEST_F(Packing, ReceivedBytesThatPointAstrayAreRefused)
{
    // A change at a byte offset (none: -1), the received length, and what the second record
    // alone gives: 52 bytes covered (40 fixed, 8, the body of 4) or 103.
    const struct { const char* what; int offset; std::int32_t value; int length; int second; } cases[] = {
        {"body offset past the end", 88, 200, 103, 103},
        {"body running past the end", 88, 100, 103, 103},
        {"negative body offset", 40, -1, 103, 52},
        {"negative body length", 44, -5, 103, 52},
        {"text without its zero byte", 44, 2, 103, 52},
        {"record fields past the received length", -1, 0, 90, 103},
        {"body past the received length", -1, 0, 101, 103},
    };
    for (const auto& c : cases) {
        int result = 0;
        std::vector<char> packed = packTwo(&result);
        ASSERT_EQ(result, 2);
        if (c.offset >= 0)
            putInt32(packed, c.offset, c.value);
        Labelled records[2] = {};
        EXPECT_EQ(_taggedStructSwap("Labelled", nullptr, packed.data(),
                                    reinterpret_cast<char*>(records), -1, 2, sizeof(Labelled),
                                    c.length),
                  -103)
            << c.what;
        // Converts the second record alone, from offset 48. Changes to the first record leave its
        // result at 52, while a failure shows as a positive 103, unlike the negated code of the
        // array call.
        EXPECT_EQ(_structSwap(findstruct("Labelled")->fields, packed.data(), 48, nullptr,
                              reinterpret_cast<char*>(&records[1]), 0, c.length),
                  c.second)
            << c.what;
    }
}

// With the setting at -1 a native boolean is one byte but still four bytes packed, so 3 bytes
// become 12. Packing keeps the value, 5 staying 5, while unpacking turns the nonzero 7 into 1. The
// setting takes effect at conversion, so one registered layout serves both native sizes below.
TEST_F(Packing, BooleansHeldAsBytesTravelAsInt32)
{
    ASSERT_EQ(AddFieldToStruct("Flags", 0, 3, 545, "bits"), 0);
    ASSERT_EQ(SealTaggedStruct("Flags", 3, 1), 0);
    SetMarshallBooleanAsByte(-1);
    EXPECT_EQ(GetMarshallBooleanAsByte(), -1);

    unsigned char bytes[3] = {0, 1, 5};
    std::vector<char> packed(12, '\x55');
    EXPECT_EQ(_taggedStructSwap("Flags", nullptr, packed.data(), reinterpret_cast<char*>(bytes), 1, 1,
                                3, 12),
              1);
    EXPECT_EQ(int32At(packed, 0), 0);
    EXPECT_EQ(int32At(packed, 4), 1);
    EXPECT_EQ(int32At(packed, 8), 5);

    putInt32(packed, 0, 0);
    putInt32(packed, 4, 7);
    putInt32(packed, 8, 0);
    unsigned char unpacked[3] = {9, 9, 9};
    EXPECT_EQ(_taggedStructSwap("Flags", nullptr, packed.data(), reinterpret_cast<char*>(unpacked), 0,
                                1, 3, 12),
              1);
    EXPECT_EQ(unpacked[0], 0);
    EXPECT_EQ(unpacked[1], 1);
    EXPECT_EQ(unpacked[2], 0);

    // Otherwise they are int32 in the record as well.
    SetMarshallBooleanAsByte(0);
    // With the setting off, the record size passed grows from 3 to 12 and the 7 arrives unchanged.
    std::int32_t wide[3] = {0, 0, 0};
    EXPECT_EQ(_taggedStructSwap("Flags", nullptr, packed.data(), reinterpret_cast<char*>(wide), 0, 1,
                                12, 12),
              1);
    EXPECT_EQ(wide[1], 7);
}

TEST_F(Packing, AFieldWithoutElementsEndsTheRecord)
{
    // Fields are walked from the newest: "last", then "none", where the walk ends.
    ASSERT_EQ(AddFieldToStruct("Stops", 0, 1, 515, "first"), 0);
    ASSERT_EQ(AddFieldToStruct("Stops", 4, 0, 515, "none"), 0);
    ASSERT_EQ(AddFieldToStruct("Stops", 8, 1, 515, "last"), 0);
    const std::int32_t native[3] = {11, 22, 33};
    // The packed position of "last" is 4, as "first" takes four bytes and "none" takes no room.
    // The walk writes 33 there, meets "none" and stops before "first", so the result is four bytes
    // and the filler at 0 remains.
    std::vector<char> packed(8, '\x55');
    EXPECT_EQ(_structSwap(findstruct("Stops")->fields, packed.data(), 0, nullptr,
                          const_cast<char*>(reinterpret_cast<const char*>(native)), 1, 8),
              4);
    EXPECT_EQ(int32At(packed, 4), 33);
    EXPECT_EQ(int32At(packed, 0), 0x55555555);
}

TEST_F(Packing, AdjustableBodiesStayInTheBufferAndCountElements)
{
    // ASPECTRUM (112-byte element: size at 96, body at 104), AIMAGE (200: size 188, body 192).
    ASSERT_EQ(AddFieldToStruct("Traces", 0, 1, 570, "spectrum"), 0);
    ASSERT_EQ(AddFieldToStruct("Traces", 112, 1, 571, "image"), 0);
    ASSERT_EQ(SealTaggedStruct("Traces", 312, 1), 0);
    // Natively the elements take 112 + 200 = 312 bytes. Packed, size and pointer give way to an
    // 8-byte offset and length, making 96 + 8 = 104 and 188 + 8 = 196, together 300.
    EXPECT_EQ(GetStructSize("Traces"), 300);

    std::vector<unsigned char> native(312);
    const float floats[3] = {1.5f, 2.5f, 3.5f};
    const unsigned char pixels[5] = {1, 2, 3, 4, 5};
    std::memcpy(native.data(), "ramp", 5);
    const unsigned int spectrumSize = 3;
    const void* spectrumBody = floats;
    std::memcpy(native.data() + 96, &spectrumSize, 4);
    std::memcpy(native.data() + 104, &spectrumBody, 8);
    std::memcpy(native.data() + 112, "pict", 5);
    const unsigned int imageSize = 5;
    const void* imageBody = pixels;
    std::memcpy(native.data() + 112 + 188, &imageSize, 4);
    std::memcpy(native.data() + 112 + 192, &imageBody, 8);

    std::vector<char> packed(317);
    ASSERT_EQ(_taggedStructSwap("Traces", nullptr, packed.data(), reinterpret_cast<char*>(native.data()),
                                1, 1, 312, 317),
              1);
    // The newest field's body first.
    EXPECT_EQ(int32At(packed, 104 + 188), 300);
    // The image's 5 bytes lie at 300 and the spectrum's 3 * 4 = 12 bytes at 305, ending at 317.
    // The packed length is in bytes, so the 12 must be turned back into 3 elements when unpacking.
    EXPECT_EQ(int32At(packed, 104 + 192), 5);
    EXPECT_EQ(int32At(packed, 96), 305);
    EXPECT_EQ(int32At(packed, 100), 12);

    std::vector<unsigned char> back(312);
    ASSERT_EQ(_taggedStructSwap("Traces", nullptr, packed.data(), reinterpret_cast<char*>(back.data()),
                                0, 1, 312, 317),
              1);
    unsigned int size;
    void* body;
    std::memcpy(&size, back.data() + 96, 4);
    std::memcpy(&body, back.data() + 104, 8);
    EXPECT_EQ(size, 3u);  // elements, not bytes
    EXPECT_EQ(body, packed.data() + 305);
    // The body starts at the odd offset 305, so it is compared as bytes instead of being read
    // through a float pointer.
    EXPECT_EQ(std::memcmp(body, floats, sizeof floats), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(back.data()), "ramp");
    std::memcpy(&size, back.data() + 112 + 188, 4);
    std::memcpy(&body, back.data() + 112 + 192, 8);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(body, packed.data() + 300);
    EXPECT_STREQ(reinterpret_cast<const char*>(back.data() + 112), "pict");
}

// Unlike the adjustable image, this element brings its own buffer: the size field holds the
// capacity and the pointer the address, and both must be set before unpacking. Of the six received
// bytes four are copied. The cut is not an error, and the remaining dots show that nothing is
// written beyond.
TEST_F(Packing, ImageBodiesFillTheElementsOwnBufferAtMost)
{
    ASSERT_EQ(AddFieldToStruct("Picture", 0, 1, 567, "image"), 0);
    ASSERT_EQ(SealTaggedStruct("Picture", 200, 1), 0);
    std::vector<char> packed(196 + 6);
    putInt32(packed, 188, 196);
    putInt32(packed, 192, 6);
    std::memcpy(packed.data() + 196, "ABCDEF", 6);

    char buffer[8];
    std::memset(buffer, '.', sizeof buffer);
    std::vector<unsigned char> native(200);
    const unsigned int capacity = 4;
    void* body = buffer;
    std::memcpy(native.data() + 188, &capacity, 4);
    std::memcpy(native.data() + 192, &body, 8);
    EXPECT_EQ(_taggedStructSwap("Picture", nullptr, packed.data(), reinterpret_cast<char*>(native.data()),
                                0, 1, 200, static_cast<int>(packed.size())),
              1);
    EXPECT_EQ(std::string(buffer, 8), "ABCD....");
}

// INT16 and a STRING, nested twice in an outer record.
struct Part {
    std::int16_t code;
    const char* note;
};
// Native and packed sizes differ: Part takes 16 bytes natively, as the pointer is aligned to 8,
// but 2 + 8 = 10 packed, so Assembly goes from 40 bytes to 4 + 2 * 10 = 24.
struct Assembly {
    std::int32_t id;
    Part parts[2];
};

TEST_F(Packing, NestedRecordsAppendTheirBodiesBehindAllRecords)
{
    ASSERT_EQ(AddFieldToStruct("Part", 0, 1, 513, "code"), 0);
    ASSERT_EQ(AddFieldToStruct("Part", 8, 1, 569, "note"), 0);
    ASSERT_EQ(SealTaggedStruct("Part", sizeof(Part), 2), 0);
    ASSERT_EQ(AddFieldToStruct("Assembly", 0, 1, 515, "id"), 0);
    // The tag in angle brackets names the nested layout, which is registered before it is used
    // here.
    ASSERT_EQ(AddFieldToStruct("Assembly", offsetof(Assembly, parts), 2, 519, "<Part>parts"), 0);
    ASSERT_EQ(SealTaggedStruct("Assembly", sizeof(Assembly), 2), 0);
    EXPECT_EQ(GetStructSize("Assembly"), 24);
    EXPECT_EQ(StructIsBlittable("Assembly"), 0);

    Assembly sent = {7, {{1, "p"}, {2, "qq"}}};
    std::vector<char> packed(29);
    ASSERT_EQ(_taggedStructSwap("Assembly", nullptr, packed.data(), reinterpret_cast<char*>(&sent), 1,
                                1, sizeof(Assembly), 29),
              1);
    EXPECT_EQ(int32At(packed, 0), 7);
    // The first part starts at 4, so its text offset and length are at 6 and 10; the second starts
    // at 14, with them at 16 and 20. Bodies begin at 24, behind both parts: "p" fills 24 and 25,
    // "qq" 26 to 28.
    EXPECT_EQ(int32At(packed, 6), 24);
    EXPECT_EQ(int32At(packed, 10), 2);
    EXPECT_EQ(int32At(packed, 16), 26);
    EXPECT_EQ(int32At(packed, 20), 3);
    EXPECT_EQ(std::string(packed.data() + 24, 5), std::string("p\0qq\0", 5));

    Assembly received = {};
    ASSERT_EQ(_taggedStructSwap("Assembly", nullptr, packed.data(), reinterpret_cast<char*>(&received),
                                0, 1, sizeof(Assembly), 29),
              1);
    EXPECT_EQ(received.id, 7);
    EXPECT_EQ(received.parts[1].code, 2);
    EXPECT_EQ(received.parts[0].note, packed.data() + 24);
    EXPECT_STREQ(received.parts[1].note, "qq");
    EXPECT_EQ(_structSwap(findstruct("Assembly")->fields, packed.data(), 0, nullptr,
                          reinterpret_cast<char*>(&received), 0, 29),
              29);  // the nested records' bodies included
}

TEST_F(Packing, NestedBodiesCountTowardsTheReceivedBytes)
{
    ASSERT_EQ(AddFieldToStruct("Part", 0, 1, 513, "code"), 0);
    ASSERT_EQ(AddFieldToStruct("Part", 8, 1, 569, "note"), 0);
    ASSERT_EQ(SealTaggedStruct("Part", sizeof(Part), 4), 0);
    ASSERT_EQ(AddFieldToStruct("Assembly", 0, 1, 515, "id"), 0);
    ASSERT_EQ(AddFieldToStruct("Assembly", offsetof(Assembly, parts), 2, 519, "<Part>parts"), 0);
    ASSERT_EQ(SealTaggedStruct("Assembly", sizeof(Assembly), 4), 0);

    const std::string note(40, 'n');
    Assembly sent[2] = {{1, {{1, note.c_str()}, {2, note.c_str()}}}, {2, {{3, note.c_str()}, {4, ""}}}};
    // The first record covers 24 + 41 + 41 = 106 bytes and the second 24 + 41 + 1 = 66, as an
    // empty text still takes its zero byte. Were the nested bodies left out of the sum, unpacking
    // would not stop after the second record.
    const int length = 2 * 24 + 3 * 41 + 1;  // 172: seven records' worth by length
    std::vector<char> packed(length);
    ASSERT_EQ(_taggedStructSwap("Assembly", nullptr, packed.data(), reinterpret_cast<char*>(sent), 1, 2,
                                sizeof(Assembly), length),
              2);
    Assembly received[4] = {};
    EXPECT_EQ(_taggedStructSwap("Assembly", nullptr, packed.data(), reinterpret_cast<char*>(received),
                                0, length / 24, sizeof(Assembly), length),
              2);
    EXPECT_EQ(received[1].parts[0].note, note);
    EXPECT_EQ(received[2].id, 0);
}

TEST_F(Packing, NestedTagsThatCannotBeConverted)
{
    StructFieldEntry* ghost = nullptr;
    // This list is built directly, not under a tag, and the "Ghost" it refers to is not
    // registered, so conversion gives 62. The caller owns the list and releases it with
    // freeStruct.
    ASSERT_EQ(addtostruct(&ghost, 0, 1, 519, "Ghost", "g"), 0);
    char native[8] = {};
    std::vector<char> packed(8);
    EXPECT_EQ(_structSwap(ghost, packed.data(), 0, nullptr, native, 0, 8), 62);
    freeStruct(ghost);

    // A structure that holds itself would recurse without end.
    ASSERT_EQ(AddFieldToStruct("Loop", 0, 1, 515, "x"), 0);
    ASSERT_EQ(AddFieldToStruct("Loop", 4, 1, 519, "<Loop>self"), 0);
    std::vector<char> loop(4096);
    std::vector<char> loopNative(4096);
    EXPECT_EQ(_structSwap(findstruct("Loop")->fields, loop.data(), 0, nullptr, loopNative.data(), 0,
                          4096),
              62);
}

TEST_F(Packing, RecordArrayArgumentsAndPlainCopies)
{
    char native[48] = {};
    std::vector<char> packed(48);
    const struct { const char* tag; int count; int recordSize; int result; } cases[] = {
        {"Labelled", 0, 48, -37}, {"Labelled", 1, 0, -37}, {"Unknown", 1, 48, -12},
    };
    for (const auto& c : cases)
        EXPECT_EQ(_taggedStructSwap(c.tag, nullptr, packed.data(), native, 0, c.count, c.recordSize, 48),
                  c.result)
            << c.tag << " " << c.count;

    // A structure closed without fields is copied whole.
    ASSERT_EQ(fillstruct("Blob", 12, 2, 767), 0);
    std::vector<char> blob(24);
    for (int i = 0; i < 24; ++i)
        blob[i] = static_cast<char>(i);
    std::vector<char> copy(24, 0);
    EXPECT_EQ(_taggedStructSwap("Blob", nullptr, blob.data(), copy.data(), 0, 2, 12, 24), 2);
    EXPECT_EQ(copy, blob);
    std::vector<char> out(24, 0);
    EXPECT_EQ(_taggedStructSwap("Blob", nullptr, out.data(), copy.data(), 1, 2, 12, 24), 2);
    EXPECT_EQ(out, blob);
    // Two records of 12 bytes need 24 received bytes, so 23 are refused.
    EXPECT_EQ(_taggedStructSwap("Blob", nullptr, blob.data(), copy.data(), 0, 2, 12, 23), -103);
}

TEST_F(Packing, FieldListsOfSealedEntries)
{
    int result = 0;
    std::vector<char> packed = packTwo(&result);
    ASSERT_EQ(result, 2);
    Labelled records[2] = {};
    const StructFieldEntry* fields = findstruct("Labelled")->fields;
    EXPECT_EQ(_systemStructSwap(fields, packed.data(), reinterpret_cast<char*>(records), 0, 2,
                                sizeof(Labelled), 103),
              2);
    EXPECT_STREQ(records[1].text, "xyz");
    // With 100 received bytes the second text, which ends at 103, is cut off.
    EXPECT_EQ(_systemStructSwap(fields, packed.data(), reinterpret_cast<char*>(records), -1, 2,
                                sizeof(Labelled), 100),
              -103);
    // A null field list is no error: the result is the count passed.
    EXPECT_EQ(_systemStructSwap(nullptr, packed.data(), reinterpret_cast<char*>(records), 0, 2, 48, 103), 2);
    EXPECT_EQ(_systemStructSwap(fields, packed.data(), reinterpret_cast<char*>(records), 0, 0, 48, 103), -37);

    // "Open" is not sealed, and converting with its fields yields zero rather than a negative
    // code.
    ASSERT_EQ(AddFieldToStruct("Open", 0, 1, 515, "x"), 0);
    EXPECT_EQ(_systemStructSwap(findstruct("Open")->fields, packed.data(),
                                reinterpret_cast<char*>(records), 0, 1, 4, 4),
              0);
}

// The first three calls fail with 2 or 62 and leave the destination empty. "float" copies all six
// bytes, the zero included. Passing the same address as source and destination succeeds and leaves
// the text as it was.
TEST_F(Packing, HistoryCopies)
{
    const char source[6] = "abcde";
    char destination[6] = {};
    EXPECT_EQ(cfHistorySwap("HISTORY", source, destination, 0, 6), 2);
    EXPECT_EQ(cfHistorySwap("STRUCT", source, destination, 0, 6), 2);
    EXPECT_EQ(cfHistorySwap("NoSuchTag", source, destination, 0, 6), 62);
    EXPECT_STREQ(destination, "");
    EXPECT_EQ(cfHistorySwap("float", source, destination, 0, 6), 0);
    EXPECT_STREQ(destination, "abcde");
    char same[6] = "same";
    EXPECT_EQ(cfHistorySwap("Labelled", same, same, 0, 6), 0);
    EXPECT_STREQ(same, "same");
}

} // namespace
