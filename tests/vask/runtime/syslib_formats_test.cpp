/*
 * Pins the table of data formats: codes, names and aliases, element, header and record sizes, and
 * the kinds into which the codes fall. Most lookups first reduce a code to 512 plus its remainder
 * by 256, so many tests repeat a call with 256 added and expect the same answer. Expected values
 * are written out in tables here and compared over every row, or over a wide range of codes where
 * a set must be exact. The final test runs the text functions in two threads, since they return
 * pointers to texts that the caller does not own.
 */
#include "vask/syslib_formats.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vask/syslib_modes.h"

namespace {

// Code, canonical name (null: none), element size and segments of every assigned format.
const struct { int code; const char* name; int size; int segments; } format_rows[] = {
    {512, "double", 8, 1}, {513, "INT16", 2, 1}, {514, "BYTE", 1, 1}, {515, "INT32", 4, 1},
    {516, "char", 1, 1}, {517, "float", 4, 1}, {518, "INT64", 8, 1}, {519, "STRUCT", 1, 1},
    {520, "NAME8", 8, 1}, {521, "NAME16", 16, 1}, {522, "NAME16FLTINT", 24, 3},
    {523, nullptr, 4, 1}, {524, nullptr, 6, 1}, {525, "NAME32", 32, 1}, {526, "FLTINT", 8, 2},
    {527, "INTINT", 8, 2}, {528, nullptr, 12, 1}, {529, nullptr, 6, 1}, {530, "INTFLTINT", 12, 3},
    {531, "NAME48", 48, 1}, {532, "NAME8I", 12, 2}, {533, "NAME16I", 20, 2},
    {534, "NAME32I", 36, 2}, {535, "NAME48I", 52, 2}, {536, "USTRING", 96, 5},
    {537, "FLTFLTINT", 12, 3}, {538, "FLTINTINT", 12, 3}, {539, "FILTER", 16, 4},
    {540, "SPECTRUM", 4, 1}, {541, "ADDRESS", 16, 4}, {542, "WINDOW", 16, 4}, {543, "POINT", 8, 2},
    {544, nullptr, 12, 1}, {545, "BOOLEAN", 4, 1}, {546, "IIFF", 16, 4}, {547, "FIFI", 16, 4},
    {548, "NAME64", 64, 1}, {549, "NAME64I", 68, 2}, {550, nullptr, 12, 1}, {551, nullptr, 12, 1},
    {552, "DBLDBL", 16, 2}, {553, "NAME16DBLDBL", 32, 3}, {554, "NAME16INTINT", 24, 3},
    {555, "INTINTINT", 12, 3}, {556, "NAME32DBLDBL", 48, 3}, {557, "NAME64DBLDBL", 80, 3},
    {558, "UNAME", 32, 5}, {559, "xml", 1, 1}, {560, "DBLDBLDBL", 24, 3},
    {561, "NAME64DBLDBLDBL", 88, 4}, {562, "BITFIELD8", 1, 1}, {563, "BITFIELD16", 2, 1},
    {564, "BITFIELD32", 4, 1}, {565, nullptr, 0, 1}, {566, "NAME64DBL", 72, 2},
    {567, "IMAGE", 1, 1}, {568, "HISTORY", 1, 1}, {569, "STRING", 1, 1}, {570, "ASPECTRUM", 4, 1},
    {571, "AIMAGE", 1, 1}, {572, "KEYVALUE", 1, 1}, {573, "DBLTIME", 16, 1},
    {574, "NAME64TIME", 72, 1}, {575, "MDA", 1, 1}, {576, "UINT16", 2, 1}, {577, "UINT32", 4, 1},
    {578, nullptr, 8, 1}, {579, "GSPECTRUM", 4, 1}, {766, "DEFAULT", 1, 1}, {767, "NULL", 0, 1},
};

TEST(FormatTable, NamesAndSizesOfEveryCode)
{
    for (const auto& row : format_rows) {
        // A format without a canonical name is written as its decimal code.
        const std::string name = row.name != nullptr ? row.name : std::to_string(row.code);
        EXPECT_EQ(GetFormatAsString(row.code), name) << row.code;
        EXPECT_EQ(itof(row.code + 256), name) << row.code;  // reduced to its base
        EXPECT_EQ(GetFormatSize(row.code), row.size) << row.code;
        EXPECT_EQ(GetNumberSegments(row.code), row.segments) << row.code;
        // Only canonical names are parsed back here. A code without one may still have an accepted
        // alias: "uint64" gives 578, which prints as "578".
        if (row.name != nullptr) {
            EXPECT_EQ(GetFormatFromString(row.name), row.code) << row.name;
        }
    }
}

TEST(FormatTable, UnassignedAndNegativeCodes)
{
    // The remainder keeps the sign of the code, so -1 reduces to 512 - 1 = 511 and -300 to 512 -
    // 44 = 468. Both fall below the first format and have size 0.
    for (int code : {580, 700, 765, -1, -300})
        EXPECT_EQ(GetFormatSize(code), 0) << code;
    EXPECT_STREQ(itof(580), "580");
    EXPECT_STREQ(itof(-1), "511");
    // 768 is three times 256, so its remainder is 0 and it reads as 512.
    EXPECT_EQ(GetFormatSize(768), 8);
    EXPECT_STREQ(itof(768), "double");
    EXPECT_EQ(GetFormatSize(-512), 8);  // the remainder is 0, so -512 reads as 512
}

TEST(FormatTable, NamesParse)
{
    // Case does not matter, and what follows a point is ignored: "float.SPECTRUM" is read as
    // float. Text that matches no name gives 767, as does an empty part before the point.
    const struct { const char* name; int code; } cases[] = {
        {"DOUBLE", 512},     {"double.TRACE", 512}, {"float.SPECTRUM", 517},
        {"Name16", 521},     {"uint64", 578},       {"xml", 559},
        {"FWINDOW", 546},    {"IIFF", 546},         {"LONG", 515},
        {"text", 516},       {"bit", 523},          {"HITTS", 524},
        {"tdsi", 544},       {"intdbl", 550},       {"LI", 527},
        {"namedbldbl", 553}, {"CHAR64I", 549},      {"INTFLTFLTFLTNAME", 558},
        {"", 767},           {"CTQSr4", 767},       {".INT32", 767},
        {"NULL", 767},       {"default", 766},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ftoi(c.name), c.code) << c.name;
    EXPECT_EQ(ftoi(nullptr), 767);
    // Only the first 64 characters count.
    EXPECT_EQ(ftoi((std::string("INT16") + std::string(59, ' ') + "x").c_str()), 767);
    // The point comes sixth, so the name is complete long before the limit of 64 characters.
    EXPECT_EQ(ftoi((std::string("INT16.") + std::string(70, 'x')).c_str()), 513);
}

TEST(FormatTable, HeaderAndRecordSizes)
{
    // A SPECTRUM record holds its data in place: 96 + 4096 * 4 = 16480. The records of 570, 567,
    // 571 and 579 end in a body pointer instead, for example 104 + 8 = 112. MDA has a header of
    // 376 bytes, yet its record size is 1.
    const struct { int code; int header; int record; } cases[] = {
        {540, 96, 16480}, {570, 96, 112},  {567, 188, 200}, {571, 188, 200},
        {579, 244, 256},  {575, 376, 1},   {512, 0, 8},     {536, 0, 96},
        {569, 0, 1},      {767, 0, 0},     {540 + 256, 96, 16480},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetFormatHeaderSize(c.code), c.header) << c.code;
        EXPECT_EQ(GetFormatTypeSize(c.code), c.record) << c.code;
    }
}

TEST(FormatTable, EveryAcceptedName)
{
    // Aliases beyond the canonical names. They parse to a code but are not what the code prints
    // as, so they are checked in one direction only.
    const struct { int code; std::vector<const char*> names; } aliases[] = {
        {513, {"SHORT"}}, {514, {"INT8", "UINT8"}}, {515, {"LONG"}}, {516, {"TEXT"}},
        {517, {"SINGLE"}}, {518, {"DLONG"}}, {520, {"CHAR8"}}, {521, {"CHAR16"}},
        {522, {"NAME16FI", "CHAR16FI"}}, {523, {"BIT"}}, {524, {"HITTS"}}, {525, {"CHAR32"}},
        {526, {"FI"}}, {527, {"II", "LI", "LNGINT"}}, {530, {"TDS", "IFI"}}, {531, {"CHAR48"}},
        {532, {"CHAR8I"}}, {533, {"CHAR16I"}}, {534, {"CHAR32I"}}, {535, {"CHAR48I"}},
        {537, {"XYS", "FFI"}}, {538, {"FIS"}}, {539, {"IFFF", "INTFLTFLTFLT"}},
        {541, {"INTINTINTINT", "IIII"}}, {542, {"TTII"}}, {543, {"XY", "FLTFLT"}},
        {544, {"TDSI", "INTFLTSHTSHT"}}, {546, {"INTINTFLTFLT", "FWINDOW"}},
        {547, {"FLTINTFLTINT"}}, {548, {"CHAR64"}}, {549, {"CHAR64I"}},
        {550, {"LNGDBL", "INTDBL"}}, {551, {"FLTDBL"}}, {553, {"NAMEDBLDBL"}},
        {554, {"NAME16II", "CHAR16II"}}, {555, {"III"}}, {558, {"IFFFNAME", "INTFLTFLTFLTNAME"}},
        {578, {"UINT64"}},
    };
    for (const auto& row : aliases) {
        for (const char* name : row.names) {
            EXPECT_EQ(ftoi(name), row.code) << name;
            std::string lower(name);
            // The cast to unsigned char is needed because std::tolower is undefined for negative
            // character values.
            for (char& c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            EXPECT_EQ(ftoi(lower.c_str()), row.code) << lower;
        }
    }
}

TEST(FormatTable, IssueExamples)
{
    EXPECT_EQ(GetFormatSize(768), 8);
    EXPECT_EQ(GetFormatSize(-1), 0);
    EXPECT_STREQ(itof(580), "580");
    EXPECT_STREQ(itof(578), "578");
    const struct { const char* name; int code; } names[] = {
        {"uint64", 578}, {"FWINDOW", 546}, {"double.TRACE", 512}, {"xml", 559}, {"", 767}};
    for (const auto& n : names)
        EXPECT_EQ(ftoi(n.name), n.code) << n.name;
    EXPECT_EQ(GetFormatTypeSize(540), 16480);
    EXPECT_EQ(GetNumberSegments(573), 1);  // two members, yet one segment
    EXPECT_EQ(GetNumberSegments(540), 1);
    EXPECT_EQ(GetNumberSegments(580), 1);
    EXPECT_EQ(GetNumberSegments(522 + 256), 3);
    // 825 reduces to 569, a format of variable length. The adjustable test takes the code as it
    // stands and therefore says no.
    EXPECT_EQ(isVariableLengthFormat(825), -1);
    EXPECT_EQ(isAdjustableLengthFormat(825), 0);
    // The primary format is a 64-character name here, although the canonical name of 553 speaks of
    // NAME16.
    EXPECT_EQ(getPrimaryFormat(553), 548);
}

// Fixes the byte layout of the data object. Each field starts where the one before it ends, up to
// the 16-byte tag at 24 and the data at 40, so inserting, resizing or moving a field shifts those
// behind it.
TEST(FormatTable, DataObjectFieldOrder)
{
    EXPECT_EQ(offsetof(DTYPE, elemCount), 0u);
    EXPECT_EQ(offsetof(DTYPE, format), 4u);
    EXPECT_EQ(offsetof(DTYPE, xferFlag), 6u);
    EXPECT_EQ(offsetof(DTYPE, dataStamp), 8u);
    EXPECT_EQ(offsetof(DTYPE, sysStamp), 12u);
    EXPECT_EQ(offsetof(DTYPE, timeStamp), 16u);
    EXPECT_EQ(offsetof(DTYPE, tag), 24u);
    EXPECT_EQ(sizeof(DTYPE::tag), 16u);
    EXPECT_EQ(offsetof(DTYPE, data), 40u);
}

TEST(FormatTable, StandardCapacities)
{
    // Formats without a capacity of their own answer 1, and so do unassigned codes such as 580 and
    // -1.
    const struct { int code; int capacity; } cases[] = {
        {540, 4096},   {570, 4096}, {567, 500000}, {571, 500000}, {579, 1048576},
        {569, 128},    {572, 128},  {575, 1},      {512, 1},      {519, 1},
        {580, 1},      {-1, 1},     {540 + 256, 4096},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GetFormatStandardCapacity(c.code), c.capacity) << c.code;
}

// The exact sets of each kind, over every code and its reductions.
TEST(FormatKinds, ExactSets)
{
    // Larger kinds are built from smaller ones: numbers are the integers plus double and float,
    // strings are the simple strings plus four more formats.
    const std::set<int> integer = {513, 514, 515, 518, 562, 563, 564, 576, 577, 578};
    std::set<int> number = integer;
    number.insert({512, 517});
    const std::set<int> simple = {512, 513, 514, 515, 516, 517, 518, 520, 521,
                                  525, 531, 545, 548, 576, 577, 578};
    const std::set<int> simpleString = {516, 520, 521, 525, 531, 548};
    std::set<int> string = simpleString;
    string.insert({536, 558, 569, 572});
    const std::set<int> taggable = {519, 562, 563, 564, 565, 568, 569, 570, 571, 572, 575};
    const std::set<int> variable = {567, 569, 570, 571, 572, 579};
    // Lists the exceptions: a code is queueable unless it is in this set. The row below marks that
    // with its inverted flag.
    const std::set<int> notQueueable = {567, 570, 571, 579};
    const std::set<int> time = {573, 574};
    // Pairs the two spellings of each test function so that both are held to one set. Where only
    // one spelling is used, it stands in both columns.
    const struct {
        const char* name;
        int (*lower)(int);
        int (*upper)(int);
        const std::set<int>& set;
        bool inverted;
    } kinds[] = {
        {"integer", isIntegerFormat, IsIntegerFormat, integer, false},
        {"number", isNumberFormat, IsNumberFormat, number, false},
        {"simple", isSimpleFormat, IsSimpleFormat, simple, false},
        {"simple string", isSimpleStringFormat, IsSimpleStringFormat, simpleString, false},
        {"string", isStringFormat, IsStringFormat, string, false},
        {"taggable", isTaggableFormat, IsTaggableFormat, taggable, false},
        {"variable", isVariableLengthFormat, IsVariableLengthFormat, variable, false},
        {"queueable", isQueueableFormat, isQueueableFormat, notQueueable, true},
        {"time", isTimeFormat, isTimeFormat, time, false},
    };
    for (const auto& kind : kinds) {
        // Runs through negative codes and several multiples of 256. Reduced codes reach from 257
        // to 767, and those below 512 are in none of the sets.
        for (int code = -600; code < 1100; ++code) {
            const int reduced = 512 + code % 256;
            const bool member = kind.set.count(reduced) != 0;
            // The functions answer -1 for yes and 0 for no, so a caller that compares with 1 would
            // go wrong.
            const int expected = member != kind.inverted ? -1 : 0;
            ASSERT_EQ(kind.lower(code), expected) << kind.name << " " << code;
            ASSERT_EQ(kind.upper(code), expected) << kind.name << " " << code;
        }
    }
    EXPECT_EQ(isSimpleFormat(545), -1);  // BOOLEAN is simple but no number
    EXPECT_EQ(isNumberFormat(545), 0);
}

TEST(FormatKinds, AdjustableCodesAreNotReduced)
{
    // Checks that only the literal codes 569 to 572 count; 825 to 828, which would reduce to them,
    // must give 0.
    for (int code = -1100; code < 1100; ++code)
        ASSERT_EQ(isAdjustableLengthFormat(code), code >= 569 && code <= 572 ? -1 : 0) << code;
    EXPECT_EQ(isAdjustableLengthFormat(540), 0);  // SPECTRUM is neither adjustable
    EXPECT_EQ(isVariableLengthFormat(540), 0);    // nor of variable length
}

// The switch is a global that makes every tried code taggable, even unassigned ones. It must be
// back at 0 afterwards, or the test of exact sets would fail if it ran later. The loop uses
// EXPECT, which goes on after a failure, so the reset is still reached.
TEST(FormatKinds, TaggingMakesEveryFormatTaggable)
{
    ASSERT_EQ(DataTagging, 0);
    EXPECT_EQ(isTaggableFormat(512), 0);
    DataTagging = 1;
    for (int code : {512, 516, 580, 767, -1, 1000})
        EXPECT_EQ(IsTaggableFormat(code), -1) << code;
    DataTagging = 0;
    EXPECT_EQ(isTaggableFormat(512), 0);
    EXPECT_EQ(isTaggableFormat(575), -1);
}

TEST(DerivedFormats, PrimaryAndElevated)
{
    // The primary format is what a compound is reduced to, such as 541 to 515. The elevated one
    // goes the other way for some plain formats: 512 to 552, 517 to 526, 521 to 533, and the
    // integers 513, 515, 576 and 577 all to 527. Codes without a mapping come back unchanged,
    // among them 532 and 574 although they are compounds, and 531 although NAME48I exists.
    const struct { int code; int primary; int elevated; } cases[] = {
        {522, 521, 522}, {533, 521, 533}, {554, 521, 554}, {526, 517, 526}, {537, 517, 537},
        {538, 517, 538}, {543, 517, 543}, {547, 517, 547}, {527, 515, 527}, {541, 515, 541},
        {555, 515, 555}, {534, 525, 534}, {535, 531, 535}, {549, 548, 549}, {553, 548, 553},
        {556, 548, 556}, {557, 548, 557}, {561, 548, 561}, {566, 548, 566}, {552, 512, 552},
        {560, 512, 560}, {573, 512, 573}, {532, 532, 532}, {574, 574, 574}, {512, 512, 552},
        {513, 513, 527}, {515, 515, 527}, {576, 576, 527}, {577, 577, 527}, {517, 517, 526},
        {521, 521, 533}, {525, 525, 534}, {548, 548, 549}, {514, 514, 514}, {531, 531, 531},
        {767, 767, 767}, {600, 600, 600},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(getPrimaryFormat(c.code), c.primary) << c.code;
        EXPECT_EQ(getElevatedMcaFormat(c.code), c.elevated) << c.code;
    }
    EXPECT_EQ(getPrimaryFormat(553 + 256), 548);  // reduced first
    EXPECT_EQ(getElevatedMcaFormat(512 + 256), 552);
}

// Each thread keeps the texts of its own calls while another thread names other codes.
TEST(FormatNameThreads, EachThreadKeepsItsTexts)
{
    // Holds a thread's inputs, the texts it expects, and the first mismatch it met.
    struct Texts {
        int code;
        int mode;
        std::string format;
        std::string access;
        std::string transfer;
        std::string failure;
    };
    auto name = [](Texts* t) {
        // Repeats the calls to give the threads a chance to overlap, and stops at the first
        // mismatch so that its text is kept.
        for (int i = 0; i < 2000 && t->failure.empty(); ++i) {
            const char* format = itof(t->code);
            const char* access = itom(t->mode);
            const char* transfer = GetModeAsString(t->mode);
            // All three pointers are fetched before any is compared, so the functions must not
            // share one buffer even within a thread. Comparing with std::string compares the
            // characters, not the addresses.
            if (format != t->format || access != t->access || transfer != t->transfer)
                t->failure = std::string(format) + " " + access + " " + transfer;
        }
    };
    // 600 and 700 have no names, so their texts are numbers that differ between the threads; the
    // modes likewise give different combined texts.
    Texts first{600, 0x0200, "600", "READ|NETWORK", "CANCEL|NETWORK", ""};
    Texts second{700, 0x8002, "700", "WRITE|INDEPENDENT", "DATACHANGE|SYNCNOTIFY", ""};
    std::thread one(name, &first);
    std::thread two(name, &second);
    // Both threads must be joined before the failures are read, because they write to these
    // objects without a lock.
    one.join();
    two.join();
    EXPECT_EQ(first.failure, "");
    EXPECT_EQ(second.failure, "");
}

} // namespace
