// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
// Subscriber processes started and killed one after another, as a supervisor restarts a
// client that crashed: each takes the client port the one before had (the first free one),
// while the server still holds the dead one's subscriptions under that port. Its first link
// has the link id the dead one's first link had and, started within the same second, its
// start time too; as the only program of a container of its own it also has the dead one's
// process id. Once the server has its request, each gets its own device's values alone, the
// first at once, and the dead one's subscriptions end within seconds.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <cstdlib>

#include "child_channel.h"
#include "engine/test_server_program.h"
#include "runtime_fixture.h"
#include "vask_peer_programs.h"

namespace {

constexpr int int32 = 515;
constexpr int dataChange = 2, timer = 3;
constexpr int devices = 10;
// Every delivery of a 100 ms link comes well within this, on any load.
constexpr std::chrono::milliseconds deliveryLimit{3000};
// A delivery made at once comes within this; a link that has had no answer asks again after
// its first time-out, 1.1 s.
constexpr std::chrono::milliseconds atOnce{600};

// DEVk answers 1000 + k.
std::int32_t valueOf(int device) { return 1000 + device; }

// Kills a process that has not been let off within its time: a subscriber that waits for a
// delivery that does not come then ends its channel, and its reader sees it at once.
class KillAfter {
public:
    KillAfter(pid_t pid, std::chrono::milliseconds limit)
        : thread_([this, pid, limit] {
              std::unique_lock<std::mutex> hold(lock_);
              if (!changed_.wait_for(hold, limit, [this] { return done_; }))
                  ::kill(pid, SIGKILL);
          })
    {
    }
    ~KillAfter()
    {
        {
            const std::lock_guard<std::mutex> hold(lock_);
            done_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool done_ = false;
    std::thread thread_;
};

class RestartedSubscribers : public RuntimeDir {
protected:
    void SetUp() override
    {
        RuntimeDir::SetUp();
        server = std::make_unique<vasktest::ServerProgram>(
            std::vector<std::string>{"--property", "VALUE:1:515:1", "--devices", std::to_string(devices)});
        ASSERT_TRUE(server->leadClient(root / "client"));
        std::vector<std::int32_t> values;
        for (int k = 0; k < devices; ++k)
            values.push_back(valueOf(k));
        ASSERT_EQ(server->command(vasktest::valuesCommand("VALUE", int32, values.data(), values.size() * 4)), "ok");
    }

    // Starts a subscriber of DEV`device`, reads its first `deliveries` deliveries and kills
    // it: "" when they are all that device's value with status 0 and the first came within
    // firstWithin of the attach, else what it got. A delivery the server sent under the link's
    // id and start time before it took the link's request in may still come first (one that
    // crossed the request on its way): from the first of its own on, the link gets nothing else.
    // In a process-id namespace of its own, the subscriber is its process 1, as each start of
    // the only program of a container is.
    // A non-zero encoding is set as the application's text encoding.
    std::string subscribeOnce(int device, int mode, int interval, int deliveries,
                              std::chrono::milliseconds firstWithin = deliveryLimit, bool namespaceOfItsOwn = false,
                              int encoding = 0)
    {
        vasktest::ChildProgram child;
        const std::string name = "DEV" + std::to_string(device);
        std::vector<std::string> arguments{name, "VALUE", std::to_string(mode), std::to_string(interval)};
        if (encoding != 0)
            arguments.push_back(std::to_string(encoding));
        std::string program = VASK_TEST_SUBSCRIBER_PROGRAM;
        if (namespaceOfItsOwn) {
            arguments.insert(arguments.begin(), {"--pid", "--fork", "--kill-child", program});
            program = "/usr/bin/unshare";
        }
        if (!child.start(program, arguments))
            return name + " not started";
        const std::string expected = "value " + std::to_string(valueOf(device)) + " status 0";
        std::string seen;
        bool wrong = false;
        {
            const KillAfter limit(child.pid(), deliveryLimit * (deliveries + 1));
            std::string line;
            if (!child.readLine(line) || line.rfind("attached ", 0) != 0)
                return name + " not attached: " + line;
            if (namespaceOfItsOwn && line != "attached 1")
                return name + " not process 1: " + line;
            const auto attached = std::chrono::steady_clock::now();
            bool own = false;
            for (int n = 0; n < deliveries && !wrong; ++n) {
                if (!child.readLine(line)) {
                    seen += "(no more)";
                    wrong = true;
                    break;
                }
                seen += line + "; ";
                wrong = line != expected && own;
                own = own || line == expected;
                wrong = wrong || (n == deliveries - 1 && !own);
                if (n == 0 && std::chrono::steady_clock::now() - attached > firstWithin) {
                    seen += "(after " +
                            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - attached)
                                               .count()) +
                            " ms) ";
                    wrong = true;
                }
            }
        }
        // The namespace's process 1 ends once its parent has: the next subscriber takes its port
        // only when it has ended, which closes its end of the channel.
        if (namespaceOfItsOwn) {
            ::kill(child.pid(), SIGKILL);
            for (std::string rest; child.readLine(rest);) {
            }
        }
        child.kill();
        return wrong ? name + ": " + seen : "";
    }

    // The server's live subscriptions of VALUE.
    int subscriptions()
    {
        const std::string list = server->command("subscriptions VALUE");
        return list.empty() ? 0 : static_cast<int>(std::count(list.begin(), list.end(), ';')) + 1;
    }

    // Whether this process may make process-id namespaces (root, or the capability).
    static bool namespacesAllowed() { return std::system("/usr/bin/unshare --pid --fork true 2>/dev/null") == 0; }

    std::unique_ptr<vasktest::ServerProgram> server;
};

// Timer links every 100 ms, each of another device than the one before: the dead one's
// subscription delivers while the new one starts, and went on delivering to it.
TEST_F(RestartedSubscribers, EachGetsItsOwnDevicesValues)
{
    std::vector<std::string> wrong;
    for (int i = 0; i < 10; ++i)
        if (const std::string failure = subscribeOnce(i % devices, timer, 100, 3); !failure.empty())
            wrong.push_back(failure);
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " of 10, first: " << wrong.front();
}

// Data-change links of one device: a new one's request, under the dead one's link id and (in
// the same second) start time, looked like a renewal of the dead one's subscription, whose
// value had gone out already, and got none until its link timed out and asked again.
TEST_F(RestartedSubscribers, EachGetsItsFirstValueAtOnce)
{
    std::vector<std::string> wrong;
    for (int i = 0; i < 6; ++i)
        if (const std::string failure = subscribeOnce(3, dataChange, 1000, 1, atOnce); !failure.empty())
            wrong.push_back(failure);
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " of 6, first: " << wrong.front();
}

// The same, each subscriber process 1 of a namespace of its own: the dead one had its process id,
// and its subscription went on delivering under the link id and start time the new one's link has.
// Also when the application set a text encoding (the same at each start), which the request
// header's encoding field carries then.
TEST_F(RestartedSubscribers, EachOfTheSameProcessIdGetsItsOwnDevicesValues)
{
    if (!namespacesAllowed())
        GTEST_SKIP() << "no process-id namespaces here";
    for (const int encoding : {0, 1, 0xFFFF}) {
        std::vector<std::string> wrong;
        for (int i = 0; i < 10; ++i)
            if (const std::string failure = subscribeOnce(i % devices, timer, 100, 3, deliveryLimit, true, encoding);
                !failure.empty())
                wrong.push_back(failure);
        EXPECT_TRUE(wrong.empty()) << "encoding " << encoding << ": " << wrong.size()
                                   << " of 10, first: " << wrong.front();
    }
}

// Data-change subscribers restarted one after another, of the same process id and of others:
// each dead one's subscription is renewed by no one and ends within seconds once the next
// process came, instead of being served for hours. Left: the last one's own.
TEST_F(RestartedSubscribers, TheDeadOnesDataChangeSubscriptionsEnd)
{
    const bool own = namespacesAllowed();
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(subscribeOnce(i % devices, dataChange, 1000, 1, deliveryLimit, own && i % 2 == 0), "");
    // Renewals are asked for 5 s, one round a port each 5 s at most (a round that falls inside
    // the window is asked at its end): the server's pass ends what is not renewed within about
    // 10 s of the last restart. The bound leaves a slow machine room.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (subscriptions() > 1 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_LE(subscriptions(), 1) << server->command("subscriptions VALUE");
}

// Timer links that join a contract another live process keeps: the server makes no answer at
// once for them (a timer link that joins is not due), so their first value is the contract's
// next timer delivery, which looks like any later one. A client that took only an answer as a
// fresh link's first value would get theirs only after the link's time-out.
TEST_F(RestartedSubscribers, AJoinerOfAKeptContractGetsItsFirstValueAtOnce)
{
    vasktest::ChildProgram keeper;
    ASSERT_TRUE(keeper.start(VASK_TEST_SUBSCRIBER_PROGRAM, {"DEV0", "VALUE", std::to_string(timer), "100"}));
    std::string line;
    ASSERT_TRUE(keeper.readLine(line));
    ASSERT_EQ(line.rfind("attached ", 0), 0u) << line;
    ASSERT_TRUE(keeper.readLine(line));
    ASSERT_EQ(line, "value 1000 status 0");
    std::vector<std::string> wrong;
    for (int i = 0; i < 6; ++i)
        if (const std::string failure = subscribeOnce(0, timer, 100, 3, atOnce); !failure.empty())
            wrong.push_back(failure);
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " of 6, first: " << wrong.front();
}

} // namespace
