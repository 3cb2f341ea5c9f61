// The directory connection of the name-service client: opened on demand, closed after
// 120 s idle, closed after directory failures, bounded against a directory that never
// answers, and the ENSHOST forms that reach the test directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ens_directory.h"
#include "kavro/eq_adr.h"

namespace {

using ens_test::Info;
using ens_test::text_of;

constexpr int64_t second = 1000000000;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int resolve(eq_ens& ens, const std::string& address, Info& info)
{
    EqAdr adr(address);
    return ens.ens_resolve(&adr, info.get());
}

int names(eq_ens& ens, const std::string& address, EqData& out)
{
    EqAdr adr(address);
    return ens.ens_names(&adr, &out);
}

TEST(Connection, KeptAt119SecondsIdleAndClosedAt120)
{
    auto now = std::make_shared<std::atomic<int64_t>>(1000 * second);
    auto ens = ens_test::make_client(
        "127.0.0.1", [now] { return kavro::Timestamp::from_nanoseconds(now->load()); });
    EXPECT_FALSE(ens->connected());

    Info info;
    ASSERT_EQ(resolve(*ens, "TESTFAC/DEV1/L/P", info), 1);
    ASSERT_EQ(info->ens_status, 0);
    ASSERT_TRUE(ens->connected());

    *now += 119 * second;
    ens->disconnect(true);
    EXPECT_TRUE(ens->connected());

    *now += second - 1;
    ens->disconnect(true);
    EXPECT_TRUE(ens->connected());

    *now += 1;
    ens->disconnect(true);
    EXPECT_FALSE(ens->connected());

    // Reopened by the next use, and a successful use starts the idle time again.
    EqData out;
    ASSERT_EQ(names(*ens, "TESTFAC/*", out), 1);
    EXPECT_TRUE(ens->connected());
    *now += 119 * second;
    ens->disconnect(true);
    EXPECT_TRUE(ens->connected());
    *now += second;
    ens->disconnect(true);
    EXPECT_FALSE(ens->connected());
}

TEST(Connection, DisconnectWithoutIdleCheckClosesAtOnce)
{
    auto ens = ens_test::make_client();
    Info info;
    ASSERT_EQ(resolve(*ens, "LOCFAC/LOCDEV/L2/P", info), 1);
    ASSERT_TRUE(ens->connected());
    ens->disconnect(false);
    EXPECT_FALSE(ens->connected());
}

TEST(Connection, ThreadsShareOneClient)
{
    auto ens = ens_test::make_client();
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&ens, &wrong, t] {
            for (int i = 0; i < 25; ++i) {
                if ((t + i) % 3 == 0) {
                    ens->disconnect(i % 2 == 0);
                } else if ((t + i) % 3 == 1) {
                    Info info;
                    if (resolve(*ens, "LOCFAC/LOCDEV/L3/P", info) != 1 ||
                        text_of(info->server) != "LOCSRV3")
                        ++wrong;
                } else {
                    EqData out;
                    if (names(*ens, "LOCFAC/LOCDEV/*", out) != 1 || out.length() != 5)
                        ++wrong;
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Stops the test directory for one test and starts it again afterwards.
class DirectoryStopped : public ::testing::Test {
protected:
    void TearDown() override { ens_test::start_directory(); }
};

TEST_F(DirectoryStopped, ListingsGiveEnsErrorAndLookupsFail)
{
    auto connected_before = ens_test::make_client();
    Info warm_up;
    ASSERT_EQ(resolve(*connected_before, "TESTFAC/DEV1/L/P", warm_up), 1);
    ASSERT_TRUE(connected_before->connected());

    ens_test::stop_directory();

    // An open connection whose directory went away.
    EqData out;
    EXPECT_EQ(names(*connected_before, "TESTFAC/*", out), 0);
    EXPECT_EQ(out.error(), 103);
    EXPECT_STREQ(out.get_char_array(), "ens error");
    EXPECT_FALSE(connected_before->connected());

    // A new connection: opening sends nothing, the first search fails.
    auto fresh = ens_test::make_client();
    EXPECT_EQ(names(*fresh, "*", out), 0);
    EXPECT_EQ(out.error(), 103);
    EXPECT_FALSE(fresh->connected());

    // A lookup that reaches the location stage fails and closes the connection ...
    Info with_location;
    EXPECT_EQ(resolve(*fresh, "LOCFAC/LOCDEV/L1/P", with_location), 0);
    EXPECT_EQ(with_location->ens_status, 1);
    EXPECT_EQ(text_of(with_location->host), "DUMMY");
    EXPECT_FALSE(fresh->connected());

    // ... while one that stops at the device stage ends as "no answer".
    Info device_only;
    EXPECT_EQ(resolve(*fresh, "TESTFAC/DEV1", device_only), 1);
    EXPECT_EQ(device_only->ens_status, 1);
    EXPECT_EQ(text_of(device_only->host), "DUMMY");

    ens_test::start_directory();
    Info after_restart;
    ASSERT_EQ(resolve(*fresh, "TESTFAC/DEV1/L/P", after_restart), 1);
    EXPECT_EQ(after_restart->ens_status, 0);
    EXPECT_EQ(text_of(after_restart->server), "TESTSRV");
}

// A directory on the test directory's address (127.0.0.1:389) that never answers. With
// accepting, connections complete and are held in silence; without, the listener's queue is
// full, so a new connection is never answered at all. Everything is closed after give_up at
// the latest, so that a client without a bound of its own lets the test end too, and is seen
// to have waited for it.
class SilentDirectory {
public:
    SilentDirectory(bool accepting, std::chrono::seconds give_up) : accepting_(accepting)
    {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        const sockaddr_in address = directory_address();
        ready_ = bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                 listen(listener_, accepting ? 16 : 0) == 0;
        if (ready_ && !accepting)
            fill_queue();
        watcher_ = std::thread([this, give_up] { serve(Clock::now() + give_up); });
    }
    ~SilentDirectory()
    {
        stop_ = true;
        watcher_.join();
    }
    SilentDirectory(const SilentDirectory&) = delete;
    SilentDirectory& operator=(const SilentDirectory&) = delete;

    bool ready() const { return ready_; }
    // Whether it gave up and closed everything.
    bool gave_up() const { return gave_up_; }

private:
    static sockaddr_in directory_address()
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(389);
        return address;
    }

    void fill_queue()
    {
        for (int i = 0; i < 4; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            const sockaddr_in address = directory_address();
            connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
            held_.push_back(fd);
        }
        std::this_thread::sleep_for(50ms);
    }

    void serve(Clock::time_point deadline)
    {
        while (!stop_ && Clock::now() < deadline) {
            pollfd watch{listener_, POLLIN, 0};
            if (accepting_ && poll(&watch, 1, 100) > 0) {
                const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0)
                    held_.push_back(fd);
            } else if (!accepting_) {
                std::this_thread::sleep_for(100ms);
            }
        }
        gave_up_ = !stop_;
        for (int fd : held_)
            close(fd);
        close(listener_);
    }

    const bool accepting_;
    int listener_ = -1;
    bool ready_ = false;
    std::vector<int> held_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> gave_up_{false};
    std::thread watcher_;
};

// The client's wait for the directory: for the connection and for each search.
constexpr auto directory_wait = 3s;
// Far beyond the client's own waits in a case, however loaded the machine: a client that is
// still waiting then had no bound of its own.
constexpr auto directory_give_up = 10 * directory_wait;

std::chrono::milliseconds since(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// The client fails by its own waits, while the directory is still silent; a loaded machine
// only lengthens them.
TEST_F(DirectoryStopped, SilentDirectoryFailsWithinTheWait)
{
    ens_test::stop_directory();
    for (const bool accepting : {true, false}) {
        SCOPED_TRACE(accepting ? "connection accepted, never answered" : "connection never answered");
        SilentDirectory silent(accepting, directory_give_up);
        ASSERT_TRUE(silent.ready());
        auto ens = ens_test::make_client();

        // A listing makes one search: one wait, then "ens error" and the connection closed.
        EqData out;
        auto start = Clock::now();
        EXPECT_EQ(names(*ens, "TESTFAC/*", out), 0);
        EXPECT_FALSE(silent.gave_up()) << "the listing waited for the directory to give up";
        EXPECT_GE(since(start), directory_wait - 200ms);
        EXPECT_EQ(out.error(), 103);
        EXPECT_STREQ(out.get_char_array(), "ens error");
        EXPECT_FALSE(ens->connected());

        // A lookup of a location meets the silence in the device and the location stage.
        Info info;
        start = Clock::now();
        EXPECT_EQ(resolve(*ens, "LOCFAC/LOCDEV/L1/P", info), 0);
        EXPECT_FALSE(silent.gave_up()) << "the lookup waited for the directory to give up";
        EXPECT_GE(since(start), 2 * directory_wait - 200ms);
        EXPECT_EQ(info->ens_status, 1);
        EXPECT_EQ(text_of(info->host), "DUMMY");
        EXPECT_FALSE(ens->connected());
    }
}

TEST(Enshost, BlanksAndPrefixesReachTheDirectory)
{
    for (const char* enshost : {"  ldap://127.0.0.1  ", "\t127.0.0.1\n", "127.0.0.1:",
                                "ldap://127.0.0.1::"}) {
        SCOPED_TRACE(enshost);
        auto ens = ens_test::make_client(enshost);
        Info info;
        ASSERT_EQ(resolve(*ens, "TESTFAC/DEV1/L/P", info), 1);
        EXPECT_EQ(info->ens_status, 0);
    }
}

TEST(Enshost, UnsupportedEntriesAreReportedAndSkipped)
{
    ::testing::internal::CaptureStderr();
    auto ens = ens_test::make_client(" ens://ens-only.example:ldap://127.0.0.1 ");
    const std::string warning = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(warning, ::testing::EndsWith(
                             " eq_ens               WARNING: ENSHOST contains unsupported ens:// "
                             "servers:  ens-only.example\n"));

    Info info;
    ASSERT_EQ(resolve(*ens, "LOCFAC/LOCDEV/L3/P", info), 1);
    EXPECT_EQ(info->ens_status, 0);
    EXPECT_EQ(text_of(info->server), "LOCSRV3");
}

} // namespace
