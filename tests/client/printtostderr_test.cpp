/*
 * Prints log lines while standard error is captured and compares the text with the expected
 * layout, mask rule and length limit. A line is the local time, a blank, a tag field of 20
 * characters, a blank, the message and a line end, so the tag starts at offset 20 and the message
 * at offset 41. The global mask KAVRO_debug is shared state between the tests and the print
 * functions: a test sets it before it prints, and the fixture sets it to 0 afterwards.
 */
#include "kavro/printtostderr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>

#include "kavro/Timestamp.h"

namespace {

// Restores KAVRO_debug after each test.
class PrintToStderr : public ::testing::Test {
protected:
    void TearDown() override { KAVRO_debug = 0; }

    static std::string capture(const std::function<void()>& print)
    {
        ::testing::internal::CaptureStderr();
        print();
        return ::testing::internal::GetCapturedStderr();
    }
};

std::time_t parse_local_time(const std::string& text)
{
    std::tm broken_down{};
    // With -1, mktime works out from the date whether daylight saving time applies. The 0 left by
    // the initializer would mean standard time and give a result one hour off in summer.
    broken_down.tm_isdst = -1;
    EXPECT_NE(strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &broken_down), nullptr);
    return std::mktime(&broken_down);
}

TEST_F(PrintToStderr, LineLayoutIsTimeTagOfTwentyAndMessage)
{
    // The printed time has whole seconds, so it is checked against a reading on either side of the
    // call. A second that ticks over in between still passes.
    const std::time_t before = kavro::Timestamp::now().to_time_t();
    const std::string line =
        capture([] { kavro::printtostderr("eq_ens", "hello world", kavro::always_print); });
    const std::time_t after = kavro::Timestamp::now().to_time_t();

    std::smatch match;
    ASSERT_TRUE(std::regex_match(
        line, match, std::regex(R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d) (.{20}) (.*)\n)")))
        << line;
    const std::time_t printed = parse_local_time(match[1].str());
    EXPECT_GE(printed, before);
    EXPECT_LE(printed, after);
    EXPECT_EQ(match[2].str(), "eq_ens              ");
    EXPECT_EQ(match[3].str(), "hello world");
}

TEST_F(PrintToStderr, TagIsPaddedOrCutToTwentyCharacters)
{
    struct Case {
        std::string tag;
        std::string printed;
    };
    // Up to 20 characters the tag is filled with blanks on the right. From 21 on, the first 17
    // characters stay and three dots follow, so the field keeps its width: 17 + 3 = 20.
    const Case cases[] = {
        {"", std::string(20, ' ')},
        {"abc", "abc" + std::string(17, ' ')},
        {"exactly_twenty_chars", "exactly_twenty_chars"},
        {"twenty_one_characters", "twenty_one_charac..."},
        {std::string(100, 'z'), std::string(17, 'z') + "..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        const std::string line =
            capture([&c] { kavro::printtostderr(c.tag, "m", kavro::always_print); });
        // 19 characters of time and one blank come first.
        ASSERT_GE(line.size(), 20u + 20u + 3u);
        EXPECT_EQ(line.substr(20, 20), c.printed);
        EXPECT_EQ(line.substr(40), " m\n");
    }
}

TEST_F(PrintToStderr, MaskRule)
{
    struct Case {
        int mask;
        uint32_t level;
        bool printed;
    };
    // A line prints when mask and level share a bit, or when the level has its top bit set,
    // whatever the mask. Mask 6 (binary 110) lets level 2 (010) through but not level 9 (1001),
    // which has no bit in common with it.
    const Case cases[] = {
        {0, 1, false},
        {0, 0x40000000u, false},
        {0, 0x80000000u, true},
        {0, 0x80000001u, true},
        {-1, 0, false},          // level 0 never prints
        {6, 2, true},
        {6, 1, false},
        {6, 4, true},
        {6, 9, false},
        {0x7fffffff, 0x40000000u, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mask " << c.mask << " level " << c.level);
        KAVRO_debug = c.mask;
        const std::string out = capture([&c] { kavro::printtostderr("t", "x", c.level); });
        EXPECT_EQ(!out.empty(), c.printed);
    }
}

TEST_F(PrintToStderr, MessageIsWrittenAsGivenWithOneLineEnd)
{
    const std::string out =
        capture([] { kavro::printtostderr("t", "ends in newline\n", kavro::always_print); });
    EXPECT_THAT(out, ::testing::EndsWith(" ends in newline\n\n"));
    // The first line end sits one place before the last character, so the message's own newline is
    // kept and exactly one more is added.
    EXPECT_EQ(out.find('\n'), out.size() - 2);
}

TEST_F(PrintToStderr, PrintfFormsFormatAndCutAt1023Characters)
{
    std::string out = capture([] { kavro::printftostderr("tag", "%s=%d", "value", 42); });
    EXPECT_THAT(out, ::testing::EndsWith(" tag                  value=42\n"));

    const std::string long_text(2000, 'q');
    out = capture([&long_text] { kavro::printftostderr("tag", "%s", long_text.c_str()); });
    EXPECT_THAT(out, ::testing::EndsWith(" " + std::string(1023, 'q') + "\n"));
    EXPECT_EQ(out.size(), 20u + 20u + 1u + 1023u + 1u);
}

TEST_F(PrintToStderr, PrintfWithLevelFollowsTheMask)
{
    KAVRO_debug = 4;
    // Mask 4 and level 2 share no bit, so nothing at all is written, not even the time and the
    // tag.
    EXPECT_EQ(capture([] { kavro::printftostderr("tag", 2, "%d", 1); }), "");
    EXPECT_THAT(capture([] { kavro::printftostderr("tag", 4, "%d", 7); }),
                ::testing::EndsWith(" 7\n"));
    KAVRO_debug = 0;
    EXPECT_EQ(capture([] { kavro::printftostderr("tag", 4, "%d", 7); }), "");
}

} // namespace
