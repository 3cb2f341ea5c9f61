// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
// Subscriber processes started and killed one after another, as a supervisor restarts a
// client that crashed: each takes the client port the one before had, while the server still
// serves the dead one's subscription under that port until its renewal runs out. Each must
// get its own device's values, never the dead one's.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_channel.h"
#include "engine/test_server_program.h"
#include "runtime_fixture.h"
#include "vask_peer_programs.h"

namespace {

constexpr int int32 = 515;
constexpr int dataChange = 2, timer = 3;
constexpr int devices = 10;
// A subscription's deliveries come within this (its first at once, then every 100 ms).
constexpr std::chrono::seconds firstDeliveryLimit{3};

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

    // Starts a subscriber of DEV`device` and reads its first `deliveries` lines: "" when they
    // are all that device's value with status 0, else what was wrong.
    std::string subscribeOnce(vasktest::ChildProgram& child, int device, int mode, int interval, int deliveries)
    {
        if (!child.start(VASK_TEST_SUBSCRIBER_PROGRAM, {"DEV" + std::to_string(device), "VALUE", std::to_string(mode),
                                                        std::to_string(interval)}))
            return "not started";
        const std::string expected = "value " + std::to_string(valueOf(device)) + " status 0";
        const KillAfter limit(child.pid(), firstDeliveryLimit);
        for (int n = 0; n < deliveries; ++n) {
            std::string line;
            if (!child.readLine(line))
                return "ended after " + std::to_string(n) + " deliveries";
            if (line != expected)
                return "DEV" + std::to_string(device) + " delivery " + std::to_string(n) + ": " + line;
        }
        return "";
    }

    // Subscribers of DEV0, DEV1, ... one after another, each killed after its deliveries: the
    // ones that got another's values (or none).
    std::vector<std::string> churn(int processes, int mode, int interval, int deliveries)
    {
        std::vector<std::string> wrong;
        for (int i = 0; i < processes; ++i) {
            vasktest::ChildProgram child;
            const std::string failure = subscribeOnce(child, i % devices, mode, interval, deliveries);
            if (!failure.empty())
                wrong.push_back(failure);
            child.kill();
        }
        return wrong;
    }

    std::unique_ptr<vasktest::ServerProgram> server;
};

// Timer links every 100 ms: the dead one's contract delivers between the new one's start and
// its own first delivery; its first two deliveries are its device's.
TEST_F(RestartedSubscribers, EachTimerSubscriberGetsItsOwnDevicesValues)
{
    const std::vector<std::string> wrong = churn(12, timer, 100, 2);
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " of 12, first: " << wrong.front();
}

// A data-change link of the device the dead one asked for too: its first delivery is due at
// once, whatever the server still holds of the dead one's subscription.
TEST_F(RestartedSubscribers, ADataChangeSubscriberOfTheDeadOnesDeviceGetsItsFirstValueAtOnce)
{
    std::vector<std::string> wrong;
    for (int i = 0; i < 8; ++i) {
        vasktest::ChildProgram child;
        const std::string failure = subscribeOnce(child, 3, dataChange, 1000, 1);
        if (!failure.empty())
            wrong.push_back(failure);
        child.kill();
    }
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " of 8, first: " << wrong.front();
}

} // namespace
