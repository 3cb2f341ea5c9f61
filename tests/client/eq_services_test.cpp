/*
 * Checks the helper functions for number and address parsing, local time text, the host name,
 * string copies, thread names and signal masks. The two parsers run over tables of a text and its
 * expected result, and SCOPED_TRACE names the row that fails. Tests that change a thread's name or
 * signal mask work in a thread of their own and join it, so the thread running the tests keeps its
 * state. The time zone belongs to the whole process, so a guard object changes it and puts it
 * back.
 */
#include "kavro/eq_services.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// The value is compared only when has_value is true; refused texts carry 0 as a filler.
struct IntCase {
    const char* text;
    bool has_value;
    int value;
};

TEST(ParseDecimalOrHexadecimalInt, Table)
{
    // The lowest int is written as a subtraction because 2147483648 alone does not fit an int.
    // Decimal texts must match as a whole, so "12a" is refused, while a hexadecimal text may have
    // a tail, so "0x1G" gives 1.
    const IntCase cases[] = {
        {"123", true, 123},
        {"0", true, 0},
        {"2147483647", true, 2147483647},
        {"-2147483648", true, -2147483647 - 1},
        {"-17", true, -17},
        {"2147483648", false, 0},
        {"-2147483649", false, 0},
        {"99999999999999999999", false, 0},
        {"0x1F", true, 31},
        {"0XfF", true, 255},
        {"0x7fffffff", true, 2147483647},
        {"0x80000000", false, 0},   // does not fit a signed 32-bit int
        {"0x", false, 0},
        {"0x1G", true, 1},          // reading stops at the first non-hex digit
        {"0xG", false, 0},
        {"0x -1f", true, -31},      // the hex reader skips blanks and takes a sign
        {"+5", false, 0},
        {"12a", false, 0},
        {"-", false, 0},
        {"-1x", false, 0},
        {"", false, 0},
        {" 12", false, 0},
    };
    for (const IntCase& c : cases) {
        SCOPED_TRACE(c.text);
        const auto result = kavro::parse_decimal_or_hexadecimal_int(c.text);
        // An ASSERT leaves the test on a mismatch, so an empty result is not dereferenced below;
        // the remaining rows are then not run.
        ASSERT_EQ(result.has_value(), c.has_value);
        if (c.has_value) {
            EXPECT_EQ(*result, c.value);
        }
    }
}

TEST(ParseDecimalOrHexadecimalInt, ReadsOnlyTheViewNotBeyondIt)
{
    const char text[] = "12345";
    // The view covers "12" and is followed by more digits instead of a zero. A parser that read on
    // to the end of the array would return 12345.
    const auto result = kavro::parse_decimal_or_hexadecimal_int(tovel::string_view(text, 2));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, 12);
}

// Two outcomes have no port: an accepted text without one keeps its host, while a refused text
// gives an empty host.
struct HostCase {
    const char* text;
    const char* host;
    bool has_port;
    int port;
};

TEST(ParseHostnameAndPort, Table)
{
    // An IPv6 address needs brackets to carry a port, since its own colons would be ambiguous;
    // "fe80::1:2" is therefore all host. Ports may be hexadecimal, so 0x50 is 80 and 0x1bb is 443,
    // and they must lie between 0 and 65535.
    const HostCase cases[] = {
        {"server", "server", false, 0},
        {"server:80", "server", true, 80},
        {"server:0x50", "server", true, 80},
        {"server:0", "server", true, 0},
        {"server:65535", "server", true, 65535},
        {"server:65536", "", false, 0},
        {"server:", "", false, 0},
        {":80", "", false, 0},
        {"server:-1", "", false, 0},
        {"server:http", "", false, 0},
        {"", "", false, 0},
        {"::1", "::1", false, 0},
        {"fe80::1:2", "fe80::1:2", false, 0},
        {"[::1]:443", "::1", true, 443},
        {"[::1]:0x1bb", "::1", true, 443},
        {"[::1]:99999", "", false, 0},   // pattern allows 5 digits, the range check refuses
        {"[::1]", "", false, 0},
        {"[::1]:", "", false, 0},
        {"host::1", "", false, 0},       // not an IPv6 address, two colons
        {"a:b:c:g", "", false, 0},
    };
    for (const HostCase& c : cases) {
        SCOPED_TRACE(c.text);
        const auto result = kavro::parse_hostname_and_port(c.text);
        EXPECT_EQ(result.first, c.host);
        ASSERT_EQ(result.second.has_value(), c.has_port);
        if (c.has_port) {
            EXPECT_EQ(*result.second, c.port);
        }
    }
}

TEST(ParseHostnameAndPort, PatternsAreSafeToUseFromManyThreads)
{
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&failures] {
            for (int i = 0; i < 200; ++i) {
                const auto result = kavro::parse_hostname_and_port("[fe80::1]:8080");
                // The port is tested for presence before it is read. Threads only count failures,
                // and the total is checked after the joins, which also keep the captured counter
                // alive long enough.
                if (result.first != "fe80::1" || !result.second || *result.second != 8080)
                    ++failures;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST(FormatLocaltime, FormatsTheGivenSecondsAsLocalTime)
{
    const std::time_t seconds = 1700000000;
    std::tm expected{};
    // The expected text is made in the zone of the machine, so the test does not depend on where
    // it runs.
    localtime_r(&seconds, &expected);
    char buffer[64];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &expected);

    EXPECT_EQ(kavro::format_localtime(seconds, "%Y-%m-%dT%H:%M:%S"), buffer);
    // The Timestamp form cuts the nanoseconds off.
    EXPECT_EQ(kavro::format_localtime(kavro::Timestamp::from_nanoseconds(1700000000999999999),
                                      "%Y-%m-%dT%H:%M:%S"),
              buffer);
}

// Sets TZ for the life of the object.
class TimeZone {
public:
    // The environment is shared by the whole process, so no other thread should use TZ or local
    // time while the object exists.
    explicit TimeZone(const char* zone)
    {
        // The old value is copied before setenv(), which may invalidate the pointer that getenv()
        // returned.
        if (const char* old = std::getenv("TZ"))
            saved_ = old;
        // Kept apart from saved_ so that an unset TZ and an empty TZ are each restored as they
        // were.
        had_ = std::getenv("TZ") != nullptr;
        setenv("TZ", zone, 1);
        // The C library picks up the new zone here; localtime_r() is not required to look at TZ
        // itself.
        tzset();
    }
    ~TimeZone()
    {
        if (had_)
            setenv("TZ", saved_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::string saved_;
    bool had_ = false;
};

TEST(FormatLocaltime, NullEmptyAndEmptyExpansionGiveEmptyText)
{
    EXPECT_EQ(kavro::format_localtime(std::time_t(0), nullptr), "");
    EXPECT_EQ(kavro::format_localtime(std::time_t(0), ""), "");

    // A zone with an empty abbreviation: "%Z" expands to nothing, for which strftime answers
    // 0 just as for a buffer that is too small. This must end, with an empty text.
    const TimeZone unnamed_zone("<>0");
    EXPECT_EQ(kavro::format_localtime(std::time_t(0), "%Z"), "");
    EXPECT_EQ(kavro::format_localtime(std::time_t(0), "%Z%Z%Z"), "");
    // The brackets make the expansion two characters long, so here strftime returns 2 and not the
    // ambiguous 0.
    EXPECT_EQ(kavro::format_localtime(std::time_t(0), "[%Z]"), "[]");
}

TEST(FormatLocaltime, ExpansionMuchLongerThanTheFormatGrowsTheBuffer)
{
    // The format has 16 characters, but in the C locale each %c expands to 24, which makes 192. A
    // buffer sized from the format alone would be too small.
    const std::string format = "%c%c%c%c%c%c%c%c";
    const std::string result = kavro::format_localtime(std::time_t(86400 * 365), format.c_str());
    EXPECT_GT(result.size(), format.size() + 4);
    EXPECT_NE(result.back(), ' ');  // the guard character is not part of the result

    // Without any conversion the result is as long as the format, which checks a large size as
    // well.
    const std::string long_format(5000, 'x');
    EXPECT_EQ(kavro::format_localtime(std::time_t(0), long_format.c_str()), long_format);
}

TEST(GetHostname, MatchesTheSystemNameAndFits63Characters)
{
    char name[256] = {};
    // The last byte is held back as a zero, because gethostname() need not terminate a name that
    // it cuts.
    ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
    const std::string host = kavro::get_hostname();
    EXPECT_LE(host.size(), 63u);
    EXPECT_EQ(host, std::string(name).substr(0, 63));
}

TEST(AllocateAndCopyString, CopiesWithTerminatorAndLength)
{
    char* copy = nullptr;
    // Starts at a value that no call here should return, so a length left unwritten is noticed.
    uint32_t length = 99;
    const char source[] = "abcdef";
    kavro::allocate_and_copy_string(tovel::string_view(source, 3), copy, length);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(length, 3u);
    EXPECT_STREQ(copy, "abc");
    // The caller owns the copy and frees it with delete[], here before the pointer is reused.
    delete[] copy;

    // An empty view still yields an allocated text holding only the zero, which must be freed too.
    kavro::allocate_and_copy_string(tovel::string_view(), copy, length);
    EXPECT_EQ(length, 0u);
    EXPECT_STREQ(copy, "");
    delete[] copy;
}

std::string current_thread_name()
{
    char name[64] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

TEST(SetThreadName, AcceptsFifteenCharactersAndIgnoresLongerNames)
{
    // Linux limits a thread name to 16 bytes with its zero. The last name has 16 characters and is
    // ignored, not cut, so the name set before it remains.
    std::thread([] {
        kavro::set_thread_name("clnt_dev");
        EXPECT_EQ(current_thread_name(), "clnt_dev");
        kavro::set_thread_name("fifteen_chars_x");
        EXPECT_EQ(current_thread_name(), "fifteen_chars_x");
        kavro::set_thread_name("sixteen_chars_xx");
        EXPECT_EQ(current_thread_name(), "fifteen_chars_x");
    }).join();
}

sigset_t current_mask()
{
    sigset_t mask;
    // With a null new set the call changes nothing and only reports the current mask.
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    return mask;
}

const int library_signals[] = {SIGALRM, SIGINT, SIGPIPE, SIGTERM, SIGURG, SIGUSR1, SIGUSR2};

TEST(BlockUnhandledSignals, BlocksTheSevenSignalsOfTheCallingThreadOnly)
{
    // The mask is not restored by this function, so it is changed in a thread that ends right
    // after the checks.
    std::thread([] {
        kavro::block_unhandled_signals();
        const sigset_t mask = current_mask();
        for (int signal_number : library_signals)
            EXPECT_TRUE(sigismember(&mask, signal_number)) << signal_number;
        // These two are not in the list and stand for the signals that must stay deliverable.
        EXPECT_FALSE(sigismember(&mask, SIGHUP));
        EXPECT_FALSE(sigismember(&mask, SIGQUIT));
    }).join();
    const sigset_t mask = current_mask();
    EXPECT_FALSE(sigismember(&mask, SIGUSR1));
}

TEST(RunWithBlockedSignals, ThreadsStartedInsideInheritTheMaskAndTheCallerGetsItsMaskBack)
{
    std::thread([] {
        bool inherited = true;
        kavro::run_with_blocked_signals([&inherited] {
            // A new thread takes over the mask of the thread that creates it, so the check must
            // run in a thread started inside the callback. The join comes before inherited is
            // read, so the plain bool needs no lock.
            std::thread([&inherited] {
                const sigset_t mask = current_mask();
                for (int signal_number : library_signals)
                    inherited = inherited && sigismember(&mask, signal_number);
            }).join();
        });
        EXPECT_TRUE(inherited);
        const sigset_t mask = current_mask();
        for (int signal_number : library_signals)
            EXPECT_FALSE(sigismember(&mask, signal_number)) << signal_number;
    }).join();
}

TEST(RunWithBlockedSignals, EmptyFunctionThrowsAndTheMaskIsRestored)
{
    std::thread([] {
        EXPECT_THROW(kavro::run_with_blocked_signals(std::function<void()>()),
                     std::bad_function_call);
        EXPECT_THROW(kavro::run_with_blocked_signals([] { throw std::runtime_error("x"); }),
                     std::runtime_error);
        // One check covers both calls above: had either exception left the mask blocked, SIGTERM
        // would still be in it.
        const sigset_t mask = current_mask();
        EXPECT_FALSE(sigismember(&mask, SIGTERM));
    }).join();
}

} // namespace
