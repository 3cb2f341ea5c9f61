// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
// A child forked while other threads of its parent hold the numbers of the server's sockets
// (the client cycle's watch): those uses never end in the child, and its own stops must not
// wait for them. The child makes library calls (the path under test) but no thread, and
// reports what it saw through a pipe; the parent's watching thread waits in a poll of its
// own at the fork, holding no lock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "runtime/word_access.h"
#include "server_transport_fixture.h"
#include "vask/srvip.h"
#include "vask/syslib_settings.h"

namespace {

// A thread that watches the server's sockets, as the client cycle does, and goes on watching
// until this object ends (at most 30 s).
class HeldWatch {
public:
    HeldWatch()
    {
        if (pipe(wake_) != 0)
            return;
        thread_ = std::thread([this] {
            pollfd set[9];
            const int count = watchServerSockets(set, 0, 8);
            watching_ = true;
            set[count] = pollfd{wake_[0], POLLIN, 0};
            poll(&set[count], 1, 30000);
            unwatchServerSockets();
        });
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!watching_.load() && std::chrono::steady_clock::now() < bound)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~HeldWatch()
    {
        if (thread_.joinable()) {
            const char byte = 0;
            (void)!write(wake_[1], &byte, 1);
            thread_.join();
        }
        close(wake_[0]);
        close(wake_[1]);
    }
    HeldWatch(const HeldWatch&) = delete;
    HeldWatch& operator=(const HeldWatch&) = delete;
    bool watching() const { return watching_.load(); }

private:
    int wake_[2] = {-1, -1};
    std::atomic<bool> watching_{false};
    std::thread thread_;
};

bool isOpen(int fd)
{
    return fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

// Runs work in a forked child and gives back the numbers it reported; none when it did not
// end within 30 s (then killed) or ended otherwise than reporting.
template <typename Work>
std::vector<int> reportOfAChild(Work work)
{
    int ends[2];
    if (pipe(ends) != 0)
        return {};
    const pid_t child = fork();
    if (child == 0) {
        close(ends[0]);
        const std::vector<int> report = work();
        (void)!write(ends[1], report.data(), report.size() * sizeof(int));
        _exit(0);
    }
    close(ends[1]);
    std::vector<int> got;
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (child > 0 && !ended) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd p{ends[0], POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1)
            break;
        int values[16];
        const ssize_t n = read(ends[0], values, sizeof values);
        if (n <= 0)
            ended = true;
        else
            got.insert(got.end(), values, values + n / static_cast<ssize_t>(sizeof(int)));
    }
    close(ends[0]);
    if (child > 0) {
        if (!ended)
            kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return {};
    }
    return got;
}

class ForkBesideAWatch : public ServerTransport {
protected:
    void SetUp() override
    {
        ServerTransport::SetUp();
        ASSERT_EQ(initIPServer(), 0);
    }

    // In the child: rounds of a start and a stop of the server's transport.
    static bool stopsAndStarts(int rounds)
    {
        gDieAnotherDay = 1;
        for (int round = 0; round < rounds; ++round) {
            gInitIPServicesDone = 0;
            if (initIPServer() != 0)
                return false;
            closeIPServer();
        }
        return true;
    }
};

// A stop of the parent beside its watch leaves its numbers to the watch; the child has no
// watch, so it closes them at once, and the numbers each of its own stops leave are closed at
// the stop: 20 stops and starts keep its descriptors.
TEST_F(ForkBesideAWatch, AChildsStopsAndStartsKeepNoDescriptorsOfItsParentsWatch)
{
    const HeldWatch watch;
    ASSERT_TRUE(watch.watching());
    const int number = vask::loadWord(udpSrvSck);
    ASSERT_GT(number, 0);
    closeIPServer();
    ASSERT_TRUE(isOpen(number)) << "the parent's watch holds the number";
    const std::vector<int> report = reportOfAChild([number] {
        const int parentsNumberOpen = isOpen(number) ? 1 : 0;
        if (!stopsAndStarts(1))
            return std::vector<int>{};
        const int before = srvtest::openDescriptors();
        if (!stopsAndStarts(20))
            return std::vector<int>{};
        return std::vector<int>{parentsNumberOpen, before, srvtest::openDescriptors()};
    });
    ASSERT_EQ(report.size(), 3u) << "the child did not report";
    EXPECT_EQ(report[0], 0) << "the child kept a number its parent's stop left to the parent's watch";
    EXPECT_LE(report[2], report[1]) << "descriptors after 20 stops and starts in the child, from " << report[1];
}

// The forking thread's own use goes on in the child beside its parent's watch: a stop of the
// child within it leaves the number open, and the use's end closes it.
TEST_F(ForkBesideAWatch, TheForkingThreadsOwnUseHoldsTheNumbersInTheChildUntilItEnds)
{
    const HeldWatch watch;
    ASSERT_TRUE(watch.watching());
    std::optional<vask::srvip::ServerSocketsHeld> held;
    held.emplace();
    const int number = vask::loadWord(udpSrvSck);
    ASSERT_GT(number, 0);
    const std::vector<int> report = reportOfAChild([&held, number] {
        closeIPServer();
        const int openWithinTheUse = isOpen(number) ? 1 : 0;
        held.reset();
        const int openAfterTheUse = isOpen(number) ? 1 : 0;
        return std::vector<int>{openWithinTheUse, openAfterTheUse};
    });
    held.reset();
    ASSERT_EQ(report.size(), 2u) << "the child did not report";
    EXPECT_EQ(report[0], 1) << "the child's stop closed a number its own use held";
    EXPECT_EQ(report[1], 0) << "the child's use ended and its stop's number stayed";
}

} // namespace
