/*
 * Checks that sortDataValues orders an array in place by the key its format code implies: signed
 * or unsigned numbers, the first member of a record, or names regardless of case. The helpers copy
 * the input, wrap it in a DTYPE, sort it and return the result for comparison.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "toolkit_text_fixture.h"

namespace {

using namespace texttest;

// perElement: values of T in one element of format.
template <typename T>
std::vector<T> sorted(std::vector<T> values, int format, int expectedCode = 0, std::size_t perElement = 1)
{
    // elemCount counts records, not values: six integers with two per element give 3.
    DTYPE d = object(static_cast<std::uint32_t>(values.size() / perElement), format, values.data());
    EXPECT_EQ(sortDataValues(&d), expectedCode) << format;
    return values;
}

std::vector<std::string> sortedNames(const std::vector<const char*>& names)
{
    std::vector<std::array<char, 16>> rows(names.size());
    // strncpy fills short names with zeros but leaves a 16-character name unterminated, hence the
    // bounded strnlen when reading back.
    for (std::size_t i = 0; i < names.size(); ++i)
        std::strncpy(rows[i].data(), names[i], 16);
    DTYPE d = object(static_cast<std::uint32_t>(rows.size()), 521, rows.data());
    EXPECT_EQ(sortDataValues(&d), 0);
    std::vector<std::string> out;
    for (const auto& row : rows)
        out.emplace_back(row.data(), strnlen(row.data(), 16));
    return out;
}

TEST(SortDataValues, NumbersBySignedness)
{
    EXPECT_EQ(sorted<std::int32_t>({5, -1, 3}, 515), (std::vector<std::int32_t>{-1, 3, 5}));
    EXPECT_EQ(sorted<std::uint32_t>({4294967295u, 1}, 577), (std::vector<std::uint32_t>{1, 4294967295u}));
    // Under the signed format 515 the bits of 4294967295 mean -1, so it sorts before 1.
    EXPECT_EQ(sorted<std::uint32_t>({1, 4294967295u}, 515), (std::vector<std::uint32_t>{4294967295u, 1}));
    EXPECT_EQ(sorted<std::uint16_t>({65535, 2, 7}, 576), (std::vector<std::uint16_t>{2, 7, 65535}));
    EXPECT_EQ(sorted<double>({2.5, -1, 0.5, -7}, 512), (std::vector<double>{-7, -1, 0.5, 2.5}));
}

TEST(SortDataValues, RecordsTravelWithTheirKeys)
{
    EXPECT_EQ(sorted<DBLDBL>({{2, 20}, {1, 10}}, 552)[0].d2, 10.0);
    const auto pairs = sorted<std::int32_t>({3, 30, -1, -10, 2, 20}, 527, 0, 2);
    EXPECT_EQ(pairs, (std::vector<std::int32_t>{-1, -10, 2, 20, 3, 30}));
}

TEST(SortDataValues, NamesIgnoringCase)
{
    // Names differing in case alone compare as equal and their order is not kept: ALPHA moves
    // ahead of Alpha here but stays behind it below.
    EXPECT_EQ(sortedNames({"beta", "Alpha", "ALPHA"}), (std::vector<std::string>{"ALPHA", "Alpha", "beta"}));
    EXPECT_EQ(sortedNames({"Alpha", "ALPHA"}), (std::vector<std::string>{"Alpha", "ALPHA"}));
    EXPECT_EQ(sortedNames({"SIXTEEN_CHARS_ZZ", "sixteen_chars_ya"}),
              (std::vector<std::string>{"sixteen_chars_ya", "SIXTEEN_CHARS_ZZ"}));
}

TEST(SortDataValues, RefusalsAndShortData)
{
    // Refused formats answer 2 and leave the order alone; a single character has nothing to sort
    // and succeeds.
    EXPECT_EQ(sorted<std::uint8_t>({2, 1}, 514, 2), (std::vector<std::uint8_t>{2, 1}));
    EXPECT_EQ(sorted<std::int64_t>({2, 1}, 518, 2), (std::vector<std::int64_t>{2, 1}));
    EXPECT_EQ(sorted<char>({'b'}, 516), (std::vector<char>{'b'}));
    EXPECT_EQ(sortDataValues(nullptr), 20);
}

} // namespace
