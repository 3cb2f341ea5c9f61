// EqData storage: header and error word, lengths, deep copies and the append rules.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/eq_sample_blocks.h"
#include "kavro/eq_data.h"

using eq_test::SampleBlock;

namespace {

// A hand-built record of one type whose payload the test fills in.
struct Block : SampleBlock {
    // The base is built as DATA_NULL and the type is changed afterwards, so no sample payload for
    // that type is requested. A test must fill the payload member that matches the type it passed.
    explicit Block(int type) : SampleBlock(DATA_NULL, 0) { block()->data.type = type; }
    EqPayload& p() { return block()->data.payload; }
    // The value works on this block in place instead of on a copy, so the Block must outlive it
    // and later changes to the block show through it.
    EqData view() { return EqData(block(), false); }
};

// An EqData that owns a copy of a hand-built record.
EqData copy_of(Block& b)
{
    // The view needs a name because copy_from takes an address. The returned copy no longer
    // depends on b.
    EqData wrapped = b.view();
    EqData copy;
    copy.copy_from(&wrapped);
    return copy;
}

// An "A_FLOAT" record of the given elements.
struct Floats : Block {
    // An empty list is allowed and gives an A_FLOAT record with count 0, which the append tests
    // use both as source and as target.
    Floats(std::initializer_list<float> values) : Block(DATA_A_FLOAT)
    {
        p().a_float = array<float>(values.size());
        std::copy(values.begin(), values.end(), p().a_float.data);
    }
};

TEST(EqData, NewValueIsEmptyNull)
{
    const EqData d;
    EXPECT_EQ(d.type(), DATA_NULL);
    EXPECT_STREQ(EqData::type_string(d.type()), "NULL");
    EXPECT_EQ(d.error(), 0);
    EXPECT_EQ(d.length(), 0);
    EXPECT_EQ(d.array_length(), 0);
    EXPECT_EQ(d.time(), 0);
    EXPECT_EQ(d.get_event_id(), kavro::EventId(0));
}

TEST(EqData, TypeNames)
{
    // Names are matched to ids by position, so a new type must go in the same place here as in
    // all_type_ids().
    const char* names[] = {
        "NULL", "INT", "FLOAT", "STRING", "BOOL", "DOUBLE", "TEXT", "TDS", "XY", "IIII", "IFFF",
        "USTR", "TTII", "SPECTRUM", "XML", "XYZS", "IMAGE", "GSPECTRUM", "SHORT", "LONG", "USHORT",
        "UINT", "ULONG", "STRUCTURE", "A_FLOAT", "A_TDS", "A_XY", "A_USTR", "A_INT", "A_BYTE",
        "A_XYZS", "MDA_FLOAT", "A_DOUBLE", "A_BOOL", "A_SHORT", "A_LONG", "MDA_DOUBLE", "A_USHORT",
        "A_UINT", "A_ULONG", "A_THUMBNAIL", "A_TS_BOOL", "A_TS_INT", "A_TS_FLOAT", "A_TS_DOUBLE",
        "A_TS_LONG", "A_TS_STRING", "A_TS_USTR", "A_TS_XML", "A_TS_XY", "A_TS_IIII", "A_TS_IFFF",
        "A_TS_SPECTRUM", "A_TS_XYZS", "A_TS_GSPECTRUM", "KEYVAL", "A_TS_SHORT", "A_TS_USHORT",
        "A_TS_UINT", "A_TS_ULONG"};
    const std::vector<int>& ids = eq_test::all_type_ids();
    // A fatal check, because the loop below indexes names with positions taken from ids.
    ASSERT_EQ(ids.size(), std::size(names));
    for (std::size_t i = 0; i < ids.size(); ++i)
        EXPECT_STREQ(EqData::type_string(ids[i]), names[i]) << ids[i];
    // Numbers between and outside the known ids, including a negative one, must give the fallback
    // text and not a neighbour's name.
    for (int unnamed : {5, 8, 17, 23, 98, 104, 119, 121, 999, 1011, 1012, 1021, -1})
        EXPECT_STREQ(EqData::type_string(unnamed), "illegal type") << unnamed;
}

TEST(EqData, ErrorWordReading)
{
    struct Case {
        uint32_t word;
        int error, xerror, cycle, auth;
    };
    // The two top bits choose how the rest is read. With both clear, bits 0-15 are the error and
    // bits 16-29 the xerror, so 0x00030005 gives 5 and 3. Bit 30 alone makes the low bits a cycle
    // mask. Bit 31 wins over bit 30, so 0xc0000001 has no cycle mask and its auth mask keeps bit
    // 30 as 0x40000001.
    const Case cases[] = {
        {0, 0, 0, 0, 0},
        {0x00000066, 102, 0, 0, 0},
        {0x00030005, 5, 3, 0, 0},
        {0x3fffffff, 0xffff, 0x3fff, 0, 0},
        {0x40000005, 0, 0, 5, 0},
        {0x80000003, 0, 0, 0, 3},
        {0xc0000001, 0, 0, 0, 0x40000001},
    };
    for (const Case& c : cases) {
        EqDataBlock block{};
        block.error = static_cast<int>(c.word);
        const EqData d(&block, false);
        EXPECT_EQ(d.error(), c.error) << std::hex << c.word;
        EXPECT_EQ(d.xerror(), c.xerror) << std::hex << c.word;
        EXPECT_EQ(d.cycle_mask(), c.cycle) << std::hex << c.word;
        EXPECT_EQ(d.auth_mask(), c.auth) << std::hex << c.word;
    }
}

TEST(EqData, ErrorWordWriting)
{
    EqDataBlock block{};
    EqData d(&block, false);
    // The code is cut to 16 bits, so 0x12345 is stored as 0x2345. Without the cut the extra bit
    // would land in the xerror field.
    d.error(0x12345);
    EXPECT_EQ(block.error, 0x2345);
    d.error(-1);
    EXPECT_EQ(block.error, 0xffff);
    // All 30 mask bits plus the marker bit 30 give 0x7fffffff. Bit 31 has to stay clear, or the
    // word would read as an auth mask. The earlier error 0xffff is gone because error() reads 0
    // for a mask.
    d.cycle_mask(-1);
    EXPECT_EQ(static_cast<uint32_t>(block.error), 0x7fffffffu);
    EXPECT_EQ(d.cycle_mask(), 0x3fffffff);
    EXPECT_EQ(d.error(), 0);

    EqData e;
    // The time is set before the value and the errors, and read back at the end, to show that none
    // of those calls touches it.
    e.time(1234, 56);
    e.set(3.5);
    e.xerror(5, 3, "text");
    EXPECT_EQ(e.error(), 5);
    EXPECT_EQ(e.xerror(), 3);
    EXPECT_EQ(e.type(), DATA_STRING);
    EXPECT_EQ(e.get_string_view(), "text");
    // 0x7fff has 15 bits but the field has 14. The top one would fall on bit 30 and turn the error
    // into a cycle mask.
    e.xerror(1, 0x7fff, "");
    EXPECT_EQ(e.xerror(), 0x3fff) << "bits 30 and 31 stay clear";
    EXPECT_EQ(e.cycle_mask(), 0);
    // The two-argument form also resets the xerror left by the call before.
    e.error(3, "abc");
    EXPECT_EQ(e.error(), 3);
    EXPECT_EQ(e.xerror(), 0);
    EXPECT_EQ(e.get_string_view(), "abc");
    // Short messages were stored as STRING above; 100 characters switch the value to TEXT.
    e.error(4, std::string(100, 'e'));
    EXPECT_EQ(e.type(), DATA_TEXT);
    long seconds = 0;
    int microseconds = 0;
    e.time(&seconds, &microseconds);
    EXPECT_EQ(seconds, 1234);
    EXPECT_EQ(microseconds, 56);
}

TEST(EqData, CheckError)
{
    char buffer[64];
    EqData d;
    // With no buffer the result is 1 although this value holds no error, so a caller cannot take 1
    // as proof of an error in the value itself.
    EXPECT_EQ(d.check_error(nullptr, 10), 1);
    EXPECT_EQ(d.check_error(buffer, sizeof buffer), 0);

    // A cycle mask makes the word nonzero but is not an error, so the check must go by error() and
    // not by the raw word.
    d.cycle_mask(1);
    EXPECT_EQ(d.check_error(buffer, sizeof buffer), 0);

    // The value is an int and carries no message, so the text has to come from the code 102. The
    // buffer is filled beforehand so that stale content cannot pass for a result.
    d.set(7);
    d.error(102);
    std::strcpy(buffer, "unchanged");
    ASSERT_EQ(d.check_error(buffer, sizeof buffer), 1);
    EXPECT_STREQ(buffer, "rpc error");
    // Four bytes hold three characters and the terminator, so "rpc error" is cut to "rpc".
    ASSERT_EQ(d.check_error(buffer, 4), 1);
    EXPECT_STREQ(buffer, "rpc");

    // A code without a known text falls back to a message with its number.
    d.error(4242);
    d.check_error(buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "undef. err = 4242");

    d.error(7, "server says no");
    d.check_error(buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "server says no");

    // For an array of USTR the message is the text of the first record.
    Block ustr(DATA_A_USTR);
    ustr.p().a_ustr = ustr.array<USTR>(1);
    ustr.p().a_ustr.data[0].text = ustr.text("first element");
    ustr.block()->error = 118;
    EXPECT_EQ(ustr.view().check_error(buffer, sizeof buffer), 1);
    EXPECT_STREQ(buffer, "first element");

    // A value without any block counts as an error and has its own message.
    const EqData no_block(nullptr, false);
    EXPECT_EQ(no_block.check_error(buffer, sizeof buffer), 1);
    EXPECT_STREQ(buffer, "unavailable server");
}

TEST(EqData, StrCopy)
{
    // Eight bytes leave room for seven characters and the terminator. The source length may be
    // shorter than the text, and a null character inside the source ends the copy early, so
    // "ab\0cd" gives "ab".
    char dst[8];
    EXPECT_STREQ(EqData::str_copy(dst, sizeof dst, "abcdefghij", 10), "abcdefg");
    EXPECT_STREQ(EqData::str_copy(dst, sizeof dst, "abcdefghij", 3), "abc");
    EXPECT_STREQ(EqData::str_copy(dst, sizeof dst, "ab\0cd", 5), "ab");
    // The boundary case: eight characters into eight bytes lose the last one to the terminator.
    EXPECT_STREQ(EqData::str_copy(dst, sizeof dst, "abcdefgh", 8), "abcdefg");
    // A zero size or a null source must leave the destination as it was, without even writing a
    // terminator.
    std::strcpy(dst, "keep");
    EqData::str_copy(dst, 0, "x", 1);
    EqData::str_copy(dst, sizeof dst, nullptr, 1);
    EXPECT_STREQ(dst, "keep");
    EXPECT_EQ(EqData::str_copy(nullptr, 4, "x", 1), nullptr);
}

TEST(EqData, Lengths)
{
    Block ustr(DATA_USTR);
    ustr.p().ustr.text = ustr.text("hello");
    // Text lengths include the terminator: five characters give 6.
    EXPECT_EQ(ustr.view().length(), 6);
    EXPECT_EQ(ustr.view().array_length(), 0);
    EXPECT_EQ(ustr.view().string_length(0), 6);

    Block iiii(DATA_IIII);
    EXPECT_EQ(iiii.view().length(), 4);
    Block structure(DATA_STRUCTURE);
    // The 40 bytes of a structure do not show in either length, which stay 1 and 0.
    structure.p().structure = structure.array<char>(40);
    EXPECT_EQ(structure.view().length(), 1);
    EXPECT_EQ(structure.view().array_length(), 0);

    Floats a({1, 2, 3});
    EXPECT_EQ(a.view().length(), 3);
    EXPECT_EQ(a.view().string_length(0), 0);

    SampleBlock spectrum(DATA_SPECTRUM, 1);
    const EqData s(spectrum.block(), false);
    EXPECT_EQ(s.array_length(), 6);
    // For a spectrum the string length is that of its comment, while array_length() counts its
    // data.
    EXPECT_EQ(s.string_length(0), int(std::strlen("spectrum comment 1") + 1));

    SampleBlock texts(DATA_A_TS_STRING, 1);
    const EqData t(texts.block(), false);
    // Index 2 is the last of three texts; indexes just past the end and below zero give 0 instead
    // of reading outside the array.
    EXPECT_EQ(t.string_length(2), int(std::strlen("ts 3") + 1));
    EXPECT_EQ(t.string_length(3), 0);
    EXPECT_EQ(t.string_length(-1), 0);
}

// Counts stored by a sender or a caller never make the value report more than its storage.
TEST(EqData, StoredCountsAreCutToStorage)
{
    Block huge(DATA_A_FLOAT);
    // The count claims 4294967295 elements while four are allocated, so this test asks for lengths
    // and must not read or copy the elements. The answer is the A_FLOAT limit.
    huge.p().a_float = {0xffffffffu, huge.make<float>(4)};
    EXPECT_EQ(huge.view().array_length(), 262144);
    EXPECT_EQ(huge.view().length(), 262144);

    Block missing(DATA_A_INT);
    // A count without storage is reported as 0, so a loop over array_length() never follows the
    // null pointer.
    missing.p().a_int = {12, nullptr};
    EXPECT_EQ(missing.view().array_length(), 0);

    Block ustr(DATA_USTR);
    // The 200 characters are cut to 80 bytes including the terminator, which leaves 79 visible
    // characters in the copy.
    ustr.p().ustr.text = ustr.text(std::string(200, 'u'));
    EXPECT_EQ(ustr.view().length(), 80);
    EqData copy = copy_of(ustr);
    EXPECT_EQ(copy.length(), 80);
    EXPECT_EQ(copy.get_string_view().size(), 79u);

    Block comment(DATA_SPECTRUM);
    comment.p().spectrum.comment = {500, comment.make<char>(500)};
    std::memset(comment.p().spectrum.comment.data, 'c', 499);
    EXPECT_EQ(copy_of(comment).string_length(0), 80);
}

TEST(EqData, SizeEstimates)
{
    EqData d;
    d.set(1);
    // Base size 44 plus 4 bytes for the int. A short needs 2, giving 46, but with a first argument
    // of 1 it is counted as 4 and also gives 48.
    EXPECT_EQ(d.size(1, -1), 48);
    d.set(short(1));
    EXPECT_EQ(d.size(1, -1), 48);
    EXPECT_EQ(d.size(0, -1), 46);
    d.set("abc");
    // "abc" takes 4 bytes with its terminator. A first argument of 1 counts four bytes for each of
    // them, as conv2int does, so 4 becomes 16.
    EXPECT_EQ(d.size(1, -1), 60 + 16);
    EXPECT_EQ(d.size(0, -1), 60 + 4);

    SampleBlock image(DATA_IMAGE, 1);  // 11 pixels, comment "image 1"
    EXPECT_EQ(EqData(image.block(), false).size(0, -1), 44 + 8 + 11 + 160);
    // The 8 comment bytes become 32 and the 11 pixels are rounded up to 12; the fixed parts stay
    // the same.
    EXPECT_EQ(EqData(image.block(), false).size(1, -1), 44 + 32 + 12 + 160);

    Floats a({1, 2, 3, 4, 5});
    EXPECT_EQ(a.view().size(1, -1), 60 + 20);
    // The second argument limits the elements counted: -1 takes all five, 2 gives 8 bytes, and 9
    // is cut back to the five present.
    EXPECT_EQ(a.view().size(1, 2), 60 + 8);
    EXPECT_EQ(a.view().size(1, 9), 60 + 20);

    SampleBlock ustr(DATA_A_USTR, 1);  // texts "ustr 1" .. "ustr 4"
    // Two records take 80 bytes, and each text has 7 bytes with its terminator, counted four
    // times.
    EXPECT_EQ(EqData(ustr.block(), false).size(1, 2), 60 + 80 + 2 * 4 * 7);

    // 64 spectra of the largest size: above 2^31 bytes.
    Block big(DATA_A_TS_GSPECTRUM);
    big.p().a_ts_gspectrum = big.array<TS_GSPECTRUM>(64);
    // All 64 records point at this one float, which works because the estimate goes by the counts
    // and reads no elements.
    float dummy = 0;
    for (int i = 0; i < 64; ++i)
        big.p().a_ts_gspectrum.data[i].value.data = {6291456, &dummy};
    EXPECT_EQ(big.view().size(1, -1), 60L + 216 * 64 + 64L * 4 * 6291456);

    EXPECT_EQ(EqData::conv2int(5, 1), 20);
    EXPECT_EQ(EqData::conv2int(5, 0), 5);
    EXPECT_EQ(EqData::conv2int(-5, 1), 0);
}

TEST(EqData, CopyFromCutsArraysToCapacity)
{
    struct Case {
        int type;
        uint32_t count;
        int kept;
    };
    // FLOAT and DOUBLE stop at the same number of bytes: 262144 * 4 and 131072 * 8 are both
    // 1048576. The TDS case is one element over its limit.
    const Case cases[] = {
        {DATA_A_FLOAT, 300000, 262144}, {DATA_A_DOUBLE, 131073, 131072}, {DATA_A_BOOL, 9000, 8192},
        {DATA_A_TDS, 2001, 2000},       {DATA_A_THUMBNAIL, 12000, 10000},
    };
    for (const Case& c : cases) {
        Block b(c.type);
        // The descriptor is written through a_double whatever the type is, which relies on the
        // payload's array members sharing their place and layout. Six doubles give 48 bytes per
        // element.
        b.p().a_double = {c.count, b.make<double>(std::size_t(c.count) * 6)};  // room for any element
        EqData wrapped = b.view();
        EqData copy;
        copy.copy_from(&wrapped);
        EXPECT_EQ(copy.array_length(), c.kept) << EqData::type_string(c.type);
    }
}

TEST(EqData, CopyFromAndAddFromTreatNullRecordTextsDifferently)
{
    Block src(DATA_A_USTR);
    // Record 1 gets no text and is the null case. copy_from must turn it into a single space
    // (length 2 with the terminator), add_from into an empty text (length 1).
    src.p().a_ustr = src.array<USTR>(2);
    src.p().a_ustr.data[0].text = src.text("zero");

    Block blank(DATA_A_USTR);
    blank.p().a_ustr = blank.array<USTR>(2);
    blank.p().a_ustr.data[0].text = blank.text("zero");
    blank.p().a_ustr.data[1].text = blank.text(" ");
    Block empty(DATA_A_USTR);
    empty.p().a_ustr = empty.array<USTR>(2);
    empty.p().a_ustr.data[0].text = empty.text("zero");
    empty.p().a_ustr.data[1].text = empty.text("");

    const EqData source = src.view();
    EqData copied;
    copied.copy_from(&source);
    EXPECT_TRUE(copied.data_equal(blank.view()));
    EXPECT_EQ(copied.string_length(1), 2);

    EqData added;
    added.add_from(&source);
    EXPECT_TRUE(added.data_equal(empty.view()));
    EXPECT_EQ(added.string_length(1), 1);

    // The same difference holds for the texts of XYZS records.
    Block xyzs(DATA_A_XYZS);
    xyzs.p().a_xyzs = xyzs.array<XYZS>(1);
    EqData from_xyzs = xyzs.view();
    copied.copy_from(&from_xyzs);
    EXPECT_EQ(copied.string_length(0), 2);
    EqData added_xyzs;
    added_xyzs.add_from(&from_xyzs);
    EXPECT_EQ(added_xyzs.string_length(0), 1);
}

TEST(EqData, XyzsCopiesKeepTheLocationAndCompareEqual)
{
    SampleBlock sample(DATA_XYZS, 1);
    const EqData original(sample.block(), false);
    EqData copy;
    copy.copy_from(&original);
    EXPECT_TRUE(copy.data_equal(original));
    EXPECT_TRUE(copy == original);

    SampleBlock same(DATA_XYZS, 1);
    EXPECT_TRUE(EqData(same.block(), false).data_equal(original));
    // Changing the location alone must make the data differ, so the comparison has to look at that
    // text as well as the other fields.
    same.block()->data.payload.xyzs.location = same.text("elsewhere");
    EXPECT_FALSE(EqData(same.block(), false).data_equal(original));
}

TEST(EqData, AddFromIntoEmptyTakesTheHeader)
{
    Floats first({1, 2, 3});
    first.block()->time = 99;
    first.block()->error = 5;
    first.block()->microseconds = 7;
    first.block()->reserved[2] = 11;
    const EqData source = first.view();
    EqData target;
    target.add_from(&source);
    EXPECT_TRUE(target == source);
    EXPECT_EQ(target.error(), 5);
    EXPECT_EQ(target.time(), 99);
}

TEST(EqData, AddFromAppendsSameArrays)
{
    Floats first({1, 2, 3});
    Floats second({4, 5});
    Floats joined({1, 2, 3, 4, 5});
    const EqData a = first.view();
    const EqData b = second.view();
    EqData target;
    target.add_from(&a);
    target.add_from(&b);
    EXPECT_TRUE(target.data_equal(joined.view()));

    // One word of each kind: an error, a cycle mask and an auth mask. A source carrying any of
    // them adds nothing, so the target keeps its five elements.
    for (uint32_t word : {5u, 0x40000001u, 0x80000001u}) {
        second.block()->error = static_cast<int>(word);
        target.add_from(&b);
        EXPECT_TRUE(target.data_equal(joined.view())) << std::hex << word;
    }
}

TEST(EqData, AddFromRefusesOtherTypes)
{
    Block ints(DATA_A_INT);
    ints.p().a_int = ints.array<int>(2);
    const EqData other = ints.view();

    // A target that already has elements ignores a source of another type and keeps its error word
    // clear.
    Floats first({1, 2});
    EqData target = copy_of(first);
    target.add_from(&other);
    EXPECT_TRUE(target.data_equal(first.view()));
    EXPECT_EQ(target.error(), 0);

    // An empty target reacts differently: it gets error 111, but keeps its own type and stays
    // empty.
    Floats none({});
    EqData empty = copy_of(none);
    empty.add_from(&other);
    EXPECT_EQ(empty.error(), 111);
    EXPECT_EQ(empty.type(), DATA_A_FLOAT);
    EXPECT_EQ(empty.array_length(), 0);
}

TEST(EqData, AddFromIgnoresNullSelfAndEmptySources)
{
    Floats first({1, 2});
    EqData target = copy_of(first);
    Floats none({});
    const EqData empty = none.view();
    target.add_from(nullptr);
    // Appending a value to itself must do nothing; otherwise the two elements would become four.
    target.add_from(&target);
    target.add_from(&empty);
    EXPECT_TRUE(target.data_equal(first.view()));
}

TEST(EqData, AddFromCapsTheTotal)
{
    struct Case {
        int type;
        uint32_t each;
        int total;
    };
    // Each source fits its limit by itself, and twice its count does not: 5000 + 5000 booleans
    // stop at 8192.
    const Case cases[] = {
        {DATA_A_BOOL, 5000, 8192},     {DATA_A_FLOAT, 200000, 262144}, {DATA_A_DOUBLE, 100000, 131072},
        {DATA_A_USTR, 3000, 4000},     {DATA_A_XYZS, 600, 1000},       {DATA_A_THUMBNAIL, 6000, 10000},
        {DATA_A_BYTE, 20000000, 33554432},
    };
    for (const Case& c : cases) {
        Block b(c.type);
        // The byte array sits behind other fields in its payload, so it cannot be set through
        // a_float as the other types are.
        if (c.type == DATA_A_BYTE)
            b.p().a_byte.bytes = b.array<unsigned char>(c.each);
        else
            b.p().a_float = {c.each, reinterpret_cast<float*>(b.make<THUMBNAIL>(c.each))};  // room for any element
        const EqData source = b.view();
        EqData target;
        target.add_from(&source);
        target.add_from(&source);
        EXPECT_EQ(target.array_length(), c.total) << EqData::type_string(c.type);
    }
}

TEST(EqData, AddFromKeepsEarlierRecordsWhenTheSpaceGrows)
{
    SampleBlock first(DATA_A_THUMBNAIL, 1);
    SampleBlock second(DATA_A_THUMBNAIL, 2);
    const EqData a(first.block(), false);
    const EqData b(second.block(), false);
    EqData target;
    target.copy_from(&a);  // space of exactly three records
    target.add_from(&b);
    ASSERT_EQ(target.array_length(), 6);

    // The expected six records hold the old three first and the new three behind them, so the test
    // catches both lost records and a wrong order.
    Block expected(DATA_A_THUMBNAIL);
    expected.p().a_thumbnail = expected.array<THUMBNAIL>(6);
    std::memcpy(expected.p().a_thumbnail.data, first.block()->data.payload.a_thumbnail.data, 3 * sizeof(THUMBNAIL));
    std::memcpy(expected.p().a_thumbnail.data + 3, second.block()->data.payload.a_thumbnail.data, 3 * sizeof(THUMBNAIL));
    EXPECT_TRUE(target.data_equal(expected.view()));
}

TEST(EqData, AddFromTakesTheByteHeaderOfTheLastSource)
{
    SampleBlock first(DATA_A_BYTE, 1);
    SampleBlock second(DATA_A_BYTE, 2);
    const EqData a(first.block(), false);
    const EqData b(second.block(), false);
    EqData target;
    target.add_from(&a);
    target.add_from(&b);
    EXPECT_EQ(target.array_length(), 18);
    Block expected(DATA_A_BYTE);
    // This copies the whole byte payload, including the descriptor that points at the second
    // sample's bytes. The next line must replace that descriptor before the memcpy calls, or they
    // would write into the sample.
    expected.p().a_byte = second.block()->data.payload.a_byte;
    expected.p().a_byte.bytes = expected.array<unsigned char>(18);
    std::memcpy(expected.p().a_byte.bytes.data, first.block()->data.payload.a_byte.bytes.data, 9);
    std::memcpy(expected.p().a_byte.bytes.data + 9, second.block()->data.payload.a_byte.bytes.data, 9);
    EXPECT_TRUE(target.data_equal(expected.view()));
}

TEST(EqData, AddFromReplacesOtherTypesAsCopies)
{
    SampleBlock first(DATA_SPECTRUM, 1);
    SampleBlock second(DATA_SPECTRUM, 2);
    second.block()->time = 4242;
    const EqData a(first.block(), false);
    const EqData b(second.block(), false);
    EqData target;
    target.add_from(&a);
    EXPECT_TRUE(target == a);
    // A spectrum is not appended to: the second source replaces the first one entirely.
    target.add_from(&b);
    EXPECT_TRUE(target == b);
}

TEST(EqData, AddFromClearsAnErrorTarget)
{
    EqData target;
    // The message is stored as the target's value, so add_from has to drop that text as well as
    // the error code before it takes the floats.
    target.error(7, "bad");
    Floats first({8, 9});
    const EqData a = first.view();
    target.add_from(&a);
    EXPECT_EQ(target.error(), 0);
    EXPECT_TRUE(target.data_equal(a));
}

TEST(EqData, AssignmentIsDeep)
{
    EqData a;
    const EqData& itself = a;
    a = itself;
    EXPECT_EQ(a.type(), DATA_NULL);

    SampleBlock sample(DATA_A_TS_SPECTRUM, 1);
    const EqData source(sample.block(), false);
    EqData b(source);
    a = b;
    EXPECT_TRUE(a == source);
    // Changing b afterwards must not reach a, which would happen if the two shared their storage.
    b.set(1.5f);
    EXPECT_TRUE(a == source);
    // Self-assignment is repeated now that there is data to lose: releasing the old space before
    // copying would destroy the source.
    a = itself;
    EXPECT_TRUE(a == source);
}

TEST(EqData, PositionsInMultiDimensionalArrays)
{
    std::vector<float> elements(12);
    MDA_FLOAT mda{};
    mda.ndim = 2;
    mda.dims[0] = 3;
    mda.dims[1] = 4;
    mda.data = {12, elements.data()};
    // With dimensions 3 x 4 the last index runs fastest: {2, 3} is 2 * 4 + 3 = 11, the last of 12
    // elements.
    const int i23[] = {2, 3};
    const int i30[] = {3, 0};
    // The flat position would be 1 * 4 - 1 = 3, which lies inside the array, so each index has to
    // be checked on its own and not just the result.
    const int negative[] = {1, -1};
    EXPECT_EQ(EqData::get_pos(i23, 2, &mda), &elements[11]);
    EXPECT_EQ(EqData::get_pos(i30, 2, &mda), nullptr);
    EXPECT_EQ(EqData::get_pos(negative, 2, &mda), nullptr);
    // The number of indexes must match ndim.
    EXPECT_EQ(EqData::get_pos(i23, 1, &mda), nullptr);
    // The dimensions still allow position 11, but the storage now ends at 10, so the stored count
    // has to be checked too.
    mda.data.count = 11;
    EXPECT_EQ(EqData::get_pos(i23, 2, &mda), nullptr);

    // With ndim 0 or 7 the indexes are not used, so null is accepted and the first element is
    // returned.
    mda.ndim = 0;
    EXPECT_EQ(EqData::get_pos(nullptr, 0, &mda), &elements[0]);
    mda.ndim = 7;
    EXPECT_EQ(EqData::get_pos(nullptr, 7, &mda), &elements[0]);

    std::vector<double> doubles(4);
    MDA_DOUBLE big{};
    big.ndim = 6;
    for (int& d : big.dims)
        d = 0x7fffffff;
    big.data = {4, doubles.data()};
    const int last[] = {0, 0, 0, 0, 0, 3};
    // The position is 0x7fffffff + 3, which no longer fits a signed 32-bit int; a wrapped result
    // could slip past the check against four elements.
    const int far[] = {0, 0, 0, 0, 1, 3};
    const int farthest[] = {1, 0, 0, 0, 0, 0};  // 0x7fffffff^5: no 64-bit product holds it
    EXPECT_EQ(EqData::get_posd(last, 6, &big), &doubles[3]);
    EXPECT_EQ(EqData::get_posd(far, 6, &big), nullptr);
    EXPECT_EQ(EqData::get_posd(farthest, 6, &big), nullptr);
}

TEST(EqData, IndexErrorNamesTheType)
{
    Block b(DATA_A_XY);
    try {
        b.view().throw_index_out_of_range(8192);
        // Reached only if the call returns instead of throwing.
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Index out of range (A_XY): 8192");
    }
}

// A text stored from this object's own array space, at a size that makes the space grow.
TEST(EqData, TextFromOwnSpaceSurvivesReallocation)
{
    const std::string long_text(100, 'q');
    Block text(DATA_TEXT);
    text.p().text = text.text(long_text);
    EqData d = copy_of(text);  // space of exactly 101 bytes
    ASSERT_EQ(d.array_length(), 101);
    // The 101 bytes include the old terminator, so the new text needs 102 and the space must grow
    // while the source still lies in it. Freeing the old space before copying would read released
    // memory.
    d.set(tovel::string_view(d.get_char_array(), 101));
    EXPECT_EQ(d.type(), DATA_TEXT);
    EXPECT_EQ(d.array_length(), 102);
    // The view is built with an explicit length so that the old terminator counts as the last
    // character.
    EXPECT_EQ(d.get_string_view(), tovel::string_view(long_text.c_str(), 101));

    d.set("shorter");
    // Again the source is a view of the value being set, this time with a text of unchanged
    // length.
    d.set(d.get_string_view());
    EXPECT_EQ(d.get_string_view(), "shorter");
}

} // namespace
