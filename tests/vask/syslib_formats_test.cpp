/*
 * Pins the format lookups against expected values written out here: code to name and size, name to
 * code, header and record sizes, two kind predicates, and who owns the text of a number name. The
 * big table drives the first test, and the later tests carry their own cases. A rule running
 * through them is that a code is reduced to 512 plus its remainder by 256 before the lookup.
 */
#include "vask/syslib_formats.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

namespace {

// Code, canonical name (null: none) and element size of every assigned format.
const struct { int code; const char* name; int size; } format_rows[] = {
    {512, "double", 8},         {513, "INT16", 2},          {514, "BYTE", 1},
    {515, "INT32", 4},          {516, "char", 1},           {517, "float", 4},
    {518, "INT64", 8},          {519, "STRUCT", 1},         {520, "NAME8", 8},
    {521, "NAME16", 16},        {522, "NAME16FLTINT", 24},  {523, nullptr, 4},
    {524, nullptr, 6},          {525, "NAME32", 32},        {526, "FLTINT", 8},
    {527, "INTINT", 8},         {528, nullptr, 12},         {529, nullptr, 6},
    {530, "INTFLTINT", 12},     {531, "NAME48", 48},        {532, "NAME8I", 12},
    {533, "NAME16I", 20},       {534, "NAME32I", 36},       {535, "NAME48I", 52},
    {536, "USTRING", 96},       {537, "FLTFLTINT", 12},     {538, "FLTINTINT", 12},
    {539, "FILTER", 16},        {540, "SPECTRUM", 4},       {541, "ADDRESS", 16},
    {542, "WINDOW", 16},        {543, "POINT", 8},          {544, nullptr, 12},
    {545, "BOOLEAN", 4},        {546, "IIFF", 16},          {547, "FIFI", 16},
    {548, "NAME64", 64},        {549, "NAME64I", 68},       {550, nullptr, 12},
    {551, nullptr, 12},         {552, "DBLDBL", 16},        {553, "NAME16DBLDBL", 32},
    {554, "NAME16INTINT", 24},  {555, "INTINTINT", 12},     {556, "NAME32DBLDBL", 48},
    {557, "NAME64DBLDBL", 80},  {558, "UNAME", 32},         {559, "xml", 1},
    {560, "DBLDBLDBL", 24},     {561, "NAME64DBLDBLDBL", 88}, {562, "BITFIELD8", 1},
    {563, "BITFIELD16", 2},     {564, "BITFIELD32", 4},     {565, nullptr, 0},
    {566, "NAME64DBL", 72},     {567, "IMAGE", 1},          {568, "HISTORY", 1},
    {569, "STRING", 1},         {570, "ASPECTRUM", 4},      {571, "AIMAGE", 1},
    {572, "KEYVALUE", 1},       {573, "DBLTIME", 16},       {574, "NAME64TIME", 72},
    {575, "MDA", 1},            {576, "UINT16", 2},         {577, "UINT32", 4},
    {578, nullptr, 8},          {579, "GSPECTRUM", 4},      {766, "DEFAULT", 1},
    {767, "NULL", 0},
};

TEST(FormatTable, NamesAndSizesOfEveryCode)
{
    // A row without a name is expected to print as its decimal code, 523 as "523", and is left out
    // of the name-to-code check.
    for (const auto& row : format_rows) {
        const std::string name = row.name != nullptr ? row.name : std::to_string(row.code);
        EXPECT_EQ(GetFormatAsString(row.code), name) << row.code;
        EXPECT_EQ(itof(row.code + 256), name) << row.code;  // reduced to its base
        EXPECT_EQ(GetFormatSize(row.code), row.size) << row.code;
        if (row.name != nullptr) {
            EXPECT_EQ(GetFormatFromString(row.name), row.code) << row.name;
        }
    }
}

TEST(FormatTable, UnassignedAndNegativeCodes)
{
    for (int code : {580, 700, 765, -1, -300})
        EXPECT_EQ(GetFormatSize(code), 0) << code;
    EXPECT_STREQ(itof(580), "580");
    // The remainder keeps the sign of the code: -1 % 256 is -1, and 512 - 1 gives 511, below the
    // first row, so it prints as a number.
    EXPECT_STREQ(itof(-1), "511");
    EXPECT_EQ(GetFormatSize(768), 8);
    EXPECT_STREQ(itof(768), "double");
    EXPECT_EQ(GetFormatSize(-512), 8);  // the remainder is 0, so -512 reads as 512
}

TEST(FormatTable, NamesParse)
{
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
    // Case does not matter, and a suffix from the dot on is dropped. Several spellings may share a
    // code, and "uint64" parses to 578 although 578 itself prints as a number. Unknown names give
    // 767, the same as "NULL".
    for (const auto& c : cases)
        EXPECT_EQ(ftoi(c.name), c.code) << c.name;
    EXPECT_EQ(ftoi(nullptr), 767);
    // Only the first 64 characters count.
    EXPECT_EQ(ftoi((std::string("INT16") + std::string(59, ' ') + "x").c_str()), 767);
    // Here the cut at 64 falls inside the suffix, so the name before the dot survives. In the case
    // above the x is character 65, and the 59 blanks kept before it already make the name unknown.
    EXPECT_EQ(ftoi((std::string("INT16.") + std::string(70, 'x')).c_str()), 513);
}

TEST(FormatTable, HeaderAndRecordSizes)
{
    const struct { int code; int header; int record; } cases[] = {
        {540, 96, 16480}, {570, 96, 112},  {567, 188, 200}, {571, 188, 200},
        {579, 244, 256},  {575, 376, 1},   {512, 0, 8},     {536, 0, 96},
        {569, 0, 1},      {767, 0, 0},     {540 + 256, 96, 16480},
    };
    // Without a header the record size equals the element size, as 8 for 512. For 540 it takes in
    // the header: 96 + 16384 = 16480. Code 575 shows that a record size can also be smaller than
    // the header size.
    for (const auto& c : cases) {
        EXPECT_EQ(GetFormatHeaderSize(c.code), c.header) << c.code;
        EXPECT_EQ(GetFormatTypeSize(c.code), c.record) << c.code;
    }
}

TEST(FormatTable, KindSets)
{
    const std::set<int> variable = {567, 569, 570, 571, 572, 579};
    const std::set<int> simpleString = {516, 520, 521, 525, 531, 548};
    for (int code = 0; code < 1024; ++code) {
        // Codes 55, 311, 567 and 823 all reduce to 567 and must answer alike; a match is reported
        // as -1, not 1.
        const int base = 512 + code % 256;
        EXPECT_EQ(isVariableLengthFormat(code), variable.count(base) ? -1 : 0) << code;
        EXPECT_EQ(isSimpleStringFormat(code), simpleString.count(base) ? -1 : 0) << code;
    }
}

TEST(FormatTable, NumberNamesBelongToTheThread)
{
    // The pointer is kept across the other thread's call: a buffer shared by both threads would
    // now read "601". The other result is copied into a string before its thread ends.
    const char* mine = itof(600);
    std::string other;
    std::thread([&] { other = itof(601); }).join();
    EXPECT_STREQ(mine, "600");
    EXPECT_EQ(other, "601");
}

} // namespace
