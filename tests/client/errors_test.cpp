/*
 * Exercises the lookup from numeric codes to error texts and the exception type that carries such
 * a code. A code in the table gives a lasting text; a code outside it gives a text written into a
 * buffer of the calling thread, so what a pointer shows depends on which thread asked and what it
 * asked last. The tests move from plain lookups to pointer lifetimes, then to several threads, and
 * end with catching the exception by its own type and by two bases.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

#include "kavro/Error.h"
#include "kavro/eq_errors.h"

namespace {

TEST(ErrorTable, KnownCodesGiveTheirTexts)
{
    const struct { int code; const char* text; } cases[] = {
        {0, "ok"},           {17, "nubex line err"},    {55, "profibus no conf."},
        {104, "illegal monitor"}, {120, "faulty channels"}, {500, "no beam"},
        {1008, "alias_disabled"}, {1009, "conf. file error"}, {1015, "system error"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(get_error_string(c.code), c.text) << c.code;
}

TEST(ErrorTable, HoldsExactly104Entries)
{
    EXPECT_EQ(error_table_size(), 104);
}

TEST(ErrorTable, GapsInTheTableAreUnknown)
{
    // A few codes on both sides of every hole in the table.
    for (int code : {12, 36, 39, 44, 49, 76, 99, 110, 112, 115, 128, 142, 144, 499, 501, 999, 1005,
                     1011, 1016, -1, 65536})
        EXPECT_EQ(std::string(get_error_string(code)), "undef. err = " + std::to_string(code));
}

TEST(ErrorTable, KnownTextsStayValidAcrossMisses)
{
    // Kept across a miss: a known text must not live in the buffer that the miss writes, so both
    // characters and address have to stay the same.
    const char* known = get_error_string(119);
    get_error_string(12345);
    EXPECT_STREQ(known, "no ens entry");
    EXPECT_EQ(known, get_error_string(119));
}

TEST(ErrorTable, FallbackBufferIsPerThreadAndReused)
{
    const char* first = get_error_string(1005);
    const char* second = get_error_string(-1);
    EXPECT_EQ(first, second);  // one buffer per thread, reused by the next miss
    EXPECT_STREQ(second, "undef. err = -1");

    const char* other_thread_text = nullptr;
    std::string other_thread_copy;
    std::thread t([&] {
        other_thread_text = get_error_string(777);
        // Copied inside the thread, because its buffer ends with it; after the join only the
        // pointer value is compared, not what it points to.
        other_thread_copy = other_thread_text;
    });
    t.join();
    EXPECT_NE(other_thread_text, second);
    EXPECT_EQ(other_thread_copy, "undef. err = 777");
    EXPECT_STREQ(second, "undef. err = -1");  // untouched by the other thread
}

TEST(ErrorTable, ConcurrentMissesDoNotDisturbEachOther)
{
    std::vector<std::thread> threads;
    // Sized before the threads start and read after they are joined; each thread touches only its
    // own element, so no lock is needed.
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 2000; ++i) {
                // Code ranges do not overlap: thread 0 asks for 2000 to 3999, thread 7 for 72000
                // to 73999. A text that leaked from another thread therefore cannot match.
                int code = 2000 + t * 10000 + i;
                if (std::string(get_error_string(code)) != "undef. err = " + std::to_string(code))
                    ++failures[t];
            }
        });
    for (auto& th : threads)
        th.join();
    for (int f : failures)
        EXPECT_EQ(f, 0);
}

TEST(Exceptions, ErrorCodeCarriesCodeAndMessage)
{
    try {
        throw kavro::ErrorCode(zmq_error, "header too short");
    } catch (const kavro::ErrorCode& e) {
        EXPECT_STREQ(e.what(), "header too short");
        EXPECT_EQ(e.get_message(), "header too short");
        EXPECT_EQ(e.get_error_code(), 125);
    }
    try {
        throw kavro::ErrorCode(125, "as base");
    } catch (const kavro::Error& e) {
        EXPECT_EQ(e.get_message(), "as base");
    }
    try {
        throw kavro::ErrorCode(125, "as runtime_error");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "as runtime_error");
    }
}

} // namespace
