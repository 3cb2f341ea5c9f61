#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "vask/toolkit.h"

namespace {

// Central European time with summer time: 24.12.2023 18:30 is 17:30 UTC, 15.7.2024 12:00 is
// 10:00 UTC.
constexpr std::int64_t christmas_evening = 1703439000;
constexpr std::int64_t new_year_2024 = 1704063600;
constexpr std::int64_t july_noon = 1721037600;

class TimeTexts : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        tzset();
    }
};

TEST_F(TimeTexts, PlainNumbersAndNow)
{
    EXPECT_EQ(parseVaskTimeString("12.05"), 12.05);
    EXPECT_EQ(parseVaskTimeString("1000"), 1000.0);
    EXPECT_EQ(parseVaskTimeString(""), 0.0);
    for (const char* now : {"now", "NOW", "Now", "no dot here"}) {
        const double before = static_cast<double>(std::time(nullptr));
        const double parsed = parseVaskTimeString(now);
        EXPECT_GE(parsed, before) << now;
        EXPECT_LE(parsed, static_cast<double>(std::time(nullptr))) << now;
    }
}

TEST_F(TimeTexts, DatesAndTimesInLocalTime)
{
    EXPECT_EQ(parseVaskTimeString("24.12.2023 18:30"), christmas_evening);
    EXPECT_EQ(parseVaskTimeString("24.12.23_18:30"), christmas_evening);
    EXPECT_EQ(parseVaskTimeString("1.1.2024 00:00:00.25"), new_year_2024 + 0.25);
    EXPECT_EQ(parseVaskTimeString("15.07.2024 12:00:00"), july_noon);  // summer time
    EXPECT_EQ(parseVaskTimeString("15.7.24 12"), july_noon);
    const std::time_t now = std::time(nullptr);
    std::tm today{};
    localtime_r(&now, &today);
    const std::string thisYear = "24.12." + std::to_string(today.tm_year + 1900) + " 18:30";
    EXPECT_EQ(parseVaskTimeString("24.12 18:30"), parseVaskTimeString(thisYear.c_str()));
}

// The day keeps its first 16 characters (all zeros: day 0 is the last of June), the text its
// first 128 (the fraction's digits beyond double precision do not count).
TEST_F(TimeTexts, OverlongPartsAreCut)
{
    const std::string text = std::string(40, '0') + "15.07.2024 12:00:00." + std::string(200, '5');
    EXPECT_NEAR(parseVaskTimeString(text.c_str()), july_noon - 15 * 86400 + 0.5555555555, 1e-6);
}

TEST_F(TimeTexts, CalendarTexts)
{
    char text[26];
    const std::time_t july = july_noon;
    ASSERT_NE(ctime_r(&july, text), nullptr);
    EXPECT_EQ(parseCtimeStr(text), july_noon) << text;
    EXPECT_EQ(parseCtimeStr("Jan 1"), 0);
    EXPECT_EQ(parseCtimeStr("no month at all 2024"), 0);
    EXPECT_EQ(parseCtimeStr(nullptr), 0);

    EXPECT_EQ(parseCDateAndTimeStr("Jul 15 2024", "12:00:00"), july_noon);
    EXPECT_EQ(parseCDateAndTimeStr("Jul 15 2024", "12"), july_noon);  // missing fields are 0
    EXPECT_EQ(parseCDateAndTimeStr("Jul 15 2024", nullptr), 0);
    EXPECT_EQ(parseCDateAndTimeStr("Jul 1", "12:00:00"), 0);
}

} // namespace
