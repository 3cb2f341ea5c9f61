/*
 * Checks the texts behind numeric codes: a built-in table of 186 short and long texts, log level
 * names, the coercive-status test, and codes registered at run time. Lookups treat the number
 * differently: cc2str and GetErrorText look at its low 12 bits, while cc2longString and
 * isCoerciveStatus take it as it is. GetErrorText gives the short text for a length up to 32 and
 * the long one above that, with or without a buffer. Registered codes sit in a process-wide table,
 * so the fixture empties it around each of its tests.
 */
#include "vask/errlist.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Wraps GetErrorText for comparison by value. The buffer has one zeroed byte more than the length
// passed, because a text that fills the length is copied without a terminator.
std::string errorText(int code, int length)
{
    std::vector<char> buffer(static_cast<std::size_t>(length) + 1, '\0');
    GetErrorText(code, buffer.data(), length);
    return std::string(buffer.data());
}

TEST(CompletionTexts, ShortTextsOfSystemCodes)
{
    // The code is masked to 12 bits before the lookup: 4101 and 0x7005 both come down to 5, and -1
    // becomes 4095. 186 is the first number past the table, so it gets the formatted fallback.
    const struct { int code; const char* text; } cases[] = {
        {0, "success"},
        {2, "illegal format specification"},
        {5 + 4096, "illegal delimiter"},
        {5 | 0x7000, "illegal delimiter"},
        {59, "String expected"},
        {62, "invalid structure tag"},
        {153, "invalid structure size"},
        {185, "tcp access required"},
        {186, "Error 186"},
        {600, "Error 600"},
        {-1, "Error 4095"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(cc2str(c.code), c.text) << c.code;
}

TEST(CompletionTexts, TableShape)
{
    EXPECT_EQ(GetErrorListSize(), 186);
    EXPECT_EQ(numErr, 186);
    EXPECT_EQ(numErrLongMsg, 186);
    EXPECT_EQ(GetLogLevelListSize(), 4);
    std::set<std::string> shortTexts;
    for (int code = 0; code < numErr; ++code) {
        // The scan is bounded by 32, so a row without a zero in its first 32 bytes yields 32 and
        // fails the limit of 31 below instead of being read further.
        const std::size_t shortLength = strnlen(erlst[code], 32);
        EXPECT_GT(shortLength, 0u) << code;
        EXPECT_LE(shortLength, 31u) << code;
        shortTexts.insert(erlst[code]);
        ASSERT_NE(errLongMsg[code], nullptr) << code;
        EXPECT_GT(std::strlen(errLongMsg[code]), 0u) << code;
        EXPECT_LE(std::strlen(errLongMsg[code]), 123u) << code;
    }
    EXPECT_EQ(shortTexts.size(), 186u);  // no row typed twice
}

TEST(CompletionTexts, LongTexts)
{
    const struct { int code; const char* text; } cases[] = {
        {0, "the call completed successfully"},
        {40, "the tagged structure has already been sealed and cannot accept further field "
             "entries (reserved)"},
        {62, "the specified structure tag is not in the structure registry"},
        {79, "a nubex bus error was encountered"},
        {94, "the incoming vask protocol is not recognized (reserved, internal)"},
        {172, "record length is too long to process within the vask kernel"},
        {185, "access requires CM_NETWORK which was not supplied! (used in contract coercion)"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(cc2longString(c.code), c.text) << c.code;
    EXPECT_STREQ(cc2longString(52), cc2longString(185));
    EXPECT_STREQ(cc2longString(999), "Error 999 (not a system error code)");
    EXPECT_STREQ(cc2longString(5 + 4096), "Error 4101 (not a system error code)");  // not masked
    EXPECT_STREQ(cc2longString(-1), "Error -1 (not a system error code)");
}

TEST(CompletionTexts, LogLevelNames)
{
    EXPECT_STREQ(logLevel2str(0), "INFO");
    EXPECT_STREQ(logLevel2str(1), "WARN");
    EXPECT_STREQ(logLevel2str(2), "ERROR");
    EXPECT_STREQ(logLevel2str(3), "FATAL");
    EXPECT_STREQ(logLevel2str(4), "UNKNOWN");
    EXPECT_STREQ(logLevel2str(-1), "UNKNOWN");
}

TEST(CompletionTexts, CoerciveStatusIsExactlyTheSevenCodes)
{
    const std::set<int> coercive = {52, 121, 146, 157, 167, 179, 185};
    for (int code = 0; code < 4096; ++code)
        EXPECT_EQ(isCoerciveStatus(code), coercive.count(code) ? -1 : 0) << code;
    EXPECT_EQ(isCoerciveStatus(121 + 4096), 0);  // not masked
}

TEST(CompletionTexts, GetErrorTextOfSystemCodes)
{
    // With a null buffer the text itself is returned, and the length serves just to choose: 32
    // gives the short text, 33 the long one.
    EXPECT_STREQ(GetErrorText(37, nullptr, 32), "value out of range");
    EXPECT_STREQ(GetErrorText(62 + 4096, nullptr, 33), errLongMsg[62]);
    EXPECT_EQ(errorText(5, 32), "illegal delimiter");
    EXPECT_EQ(errorText(5, 200), errLongMsg[5]);
    EXPECT_EQ(GetErrorText(700, nullptr, 32), nullptr);
}

TEST(CompletionTexts, GetErrorTextCopiesAtMostLengthCharacters)
{
    char buffer[16];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(GetErrorText(37, buffer, 5), buffer);
    EXPECT_EQ(std::string(buffer, 6), "value#");  // cut, unterminated, nothing written beyond

    std::memset(buffer, '#', sizeof buffer);
    GetErrorText(600, buffer, 10);
    EXPECT_EQ(std::string(buffer, 11), "Error 600 #");

    std::memset(buffer, '#', sizeof buffer);
    GetErrorText(0, buffer, 10);  // a shorter text is padded with zero bytes
    // The explicit length of 11 keeps the embedded zeros in the comparison: seven letters, three
    // zeros, then the untouched filler.
    EXPECT_EQ(std::string(buffer, 11), std::string("success\0\0\0#", 11));
}

// Each test starts and ends with no registered codes.
class RegisteredCodes : public ::testing::Test {
protected:
    void SetUp() override { freeErrorTable(); }
    void TearDown() override { freeErrorTable(); }

    static std::string shortText(int code) { return "short " + std::to_string(code); }
    static std::string longText(int code) { return "long text of code " + std::to_string(code); }

    // Checks each code by short text (length 32), long text (33) and table entry. The null
    // assertion guards the dereference after it; when it fails it leaves this helper, not the
    // calling test.
    static void expectFound(const std::vector<int>& codes)
    {
        for (int code : codes) {
            EXPECT_EQ(errorText(code, 32), shortText(code)) << code;
            EXPECT_EQ(errorText(code, 33), longText(code)) << code;
            ASSERT_NE(getErrTblItem(code), nullptr) << code;
            EXPECT_EQ(getErrTblItem(code)->code, code);
        }
    }

    // Registers codes 37 apart, such as 512, 549, 586, so there are gaps between them. The strings
    // passed are temporaries that die with the statement, so later lookups succeed only if the
    // table holds its own copies.
    static std::vector<int> registerCodes(int first, int count)
    {
        std::vector<int> codes;
        for (int i = 0; i < count; ++i) {
            const int code = first + 37 * i;
            EXPECT_EQ(RegisterErrorCode(code, shortText(code).c_str(), longText(code).c_str()), 0);
            codes.push_back(code);
        }
        return codes;
    }
};

// 512 is the lowest code accepted; a refusal gives 112 and leaves the table empty. The number is
// judged as given: masked to 12 bits, -600 would be 3496 and high enough.
TEST_F(RegisteredCodes, BelowFirstRegistrableCodeIsRefused)
{
    EXPECT_EQ(RegisterErrorCode(511, "a", "b"), 112);
    EXPECT_EQ(RegisterErrorCode(-600, "a", "b"), 112);
    EXPECT_EQ(numRegisteredErrors, 0);
    EXPECT_EQ(gRegisteredErrors, nullptr);
    EXPECT_EQ(errorText(511, 32), "Error 511 : unknown");
}

TEST_F(RegisteredCodes, WithoutTextsTheTextsAreEmpty)
{
    ASSERT_EQ(RegisterErrorCode(512, nullptr, nullptr), 0);
    EXPECT_EQ(numRegisteredErrors, 1);
    EXPECT_STREQ(GetErrorText(512, nullptr, 32), "");
    EXPECT_STREQ(GetErrorText(512, nullptr, 33), "");
}

TEST_F(RegisteredCodes, CC2StrKnowsOnlySystemCodes)
{
    ASSERT_EQ(RegisterErrorCode(600, "registered", "registered long"), 0);
    EXPECT_STREQ(cc2str(600), "Error 600");
    EXPECT_EQ(errorText(600, 32), "registered");
    EXPECT_EQ(errorText(600 + 0x10000, 32), "registered");  // flags above 12 bits are ignored
}

// Short texts keep at most 32 characters and long ones 128, each followed by a zero byte. The
// short text of 701 has exactly 32 and loses nothing.
TEST_F(RegisteredCodes, TextsAreCutAndStayTerminated)
{
    const std::string long32(32, 's');
    const std::string text40 = long32 + "12345678";
    const std::string text140 = std::string(128, 'l') + "0123456789ab";
    ASSERT_EQ(RegisterErrorCode(700, text40.c_str(), text140.c_str()), 0);
    ASSERT_EQ(RegisterErrorCode(701, long32.c_str(), "x"), 0);
    EXPECT_EQ(std::string(GetErrorText(700, nullptr, 32)), long32);
    EXPECT_EQ(std::string(GetErrorText(700, nullptr, 128)), std::string(128, 'l'));
    EXPECT_EQ(std::string(GetErrorText(701, nullptr, 32)), long32);
}

TEST_F(RegisteredCodes, FoundBeforeAndAfterTheCrossReference)
{
    // Nine codes, 512 to 808, stay below the count of ten at which the cross-reference is built,
    // so these lookups run without it.
    std::vector<int> codes = registerCodes(512, 9);
    expectFound(codes);
    for (int code : registerCodes(512 + 37 * 9, 1))  // the tenth builds the cross-reference
        codes.push_back(code);
    EXPECT_EQ(numRegisteredErrors, 10);
    expectFound(codes);
    for (int code : registerCodes(512 + 37 * 10, 5))
        codes.push_back(code);
    EXPECT_EQ(numRegisteredErrors, 15);
    expectFound(codes);
    EXPECT_EQ(getErrTblItem(4000), nullptr);
    EXPECT_EQ(errorText(4000, 32), "Error 4000 : unknown");
    EXPECT_EQ(gRegisteredErrors->code, codes.back());  // newest first
}

TEST_F(RegisteredCodes, FreeingForgetsEveryCode)
{
    // Five codes stay short of the cross-reference and fifteen go past it, so freeing is checked
    // in both states.
    for (int count : {5, 15}) {
        const std::vector<int> codes = registerCodes(600, count);
        expectFound(codes);
        freeErrorTable();
        EXPECT_EQ(numRegisteredErrors, 0);
        EXPECT_EQ(gRegisteredErrors, nullptr);
        EXPECT_EQ(errorText(600, 32), "Error 600 : unknown") << count;
        for (int code : codes) {
            EXPECT_EQ(getErrTblItem(code), nullptr) << code;
            EXPECT_EQ(errorText(code, 33), "Error " + std::to_string(code) + " : unknown");
        }
    }
    // Registration starts afresh, cross-reference included.
    expectFound(registerCodes(900, 12));
}

// Fallback texts belong to the thread that asked for them.
TEST(CompletionTextThreads, EachThreadKeepsItsOwnFallbackText)
{
    constexpr int rounds = 20000;
    auto work = [](int code, int* mismatches) {
        const std::string expected = "Error " + std::to_string(code);
        const std::string expectedLong = expected + " (not a system error code)";
        // The pointers are taken once and read again after each later pair of calls, so the short
        // and long texts must not share a buffer. If the threads shared one, the other thread's
        // 187 could turn up behind this thread's 186.
        const char* text = cc2str(code);
        const char* longText = cc2longString(code);
        for (int i = 0; i < rounds; ++i) {
            cc2str(code);
            cc2longString(code);
            if (expected != text || expectedLong != longText)
                ++*mismatches;
        }
    };
    int mismatches186 = 0;
    int mismatches187 = 0;
    // 186 and 187 lie just past the table, so both threads take the path that formats a fallback.
    std::thread first(work, 186, &mismatches186);
    std::thread second(work, 187, &mismatches187);
    first.join();
    second.join();
    EXPECT_EQ(mismatches186, 0);
    EXPECT_EQ(mismatches187, 0);
}

} // namespace
