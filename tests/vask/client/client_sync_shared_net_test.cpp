// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
// Synchronous calls that meet a running link of the same request against the engine test
// server, a program of its own: a read of a property the process subscribes is answered from
// the subscription, and equal calls of several threads at once take the answer of the one
// that runs. The callers run the client cycle themselves.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "client/client_cb_lock.h"
#include "engine_link_fixture.h"
#include "vask/client_attach.h"
#include "vask/client_close.h"
#include "vask/client_contbl.h"
#include "vask/client_sync.h"
#include "vask/syslib_log.h"
#include "vask/transport_hooks.h"

namespace {

using linktest::Calls;
using linktest::callback;
using linktest::cycleUntil;

constexpr int timer = 3;
constexpr int readAccess = 1, writeAccess = 2;
constexpr int int32 = 515;
constexpr int subscriptionMs = 100;
// The threads' calls wait this long at most: on a loaded machine three callers at once may take
// more than a second, and what the tests show is what they get, not how soon.
constexpr int callMs = 3000;
constexpr std::int32_t served = 42;

// Runs call(thread, round) for the rounds in `threads` threads that start together; the calls
// whose code was not 0, named by thread and round.
template <class Call>
std::vector<std::string> inThreads(int threads, int rounds, Call call)
{
    std::vector<std::vector<std::string>> failures(static_cast<std::size_t>(threads));
    std::atomic<int> ready{0};
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t)
        running.emplace_back([&, t] {
            ++ready;
            while (ready < threads)
                std::this_thread::yield();
            for (int r = 0; r < rounds; ++r)
                if (const int cc = call(t, r); cc != 0)
                    failures[static_cast<std::size_t>(t)].push_back("thread " + std::to_string(t) + " round " +
                                                                    std::to_string(r) + ": " + std::to_string(cc));
        });
    for (std::thread& thread : running)
        thread.join();
    std::vector<std::string> all;
    for (const auto& some : failures)
        all.insert(all.end(), some.begin(), some.end());
    return all;
}

class SharedCalls : public EngineLinks {
protected:
    void SetUp() override
    {
        EngineLinks::SetUp();
        ASSERT_NO_FATAL_FAILURE(
            serve({"--property", "VAL:1:515:1", "--property", "OTHER:1:515:1", "--property", "ECHO:1:515:3"}));
        ASSERT_NO_FATAL_FAILURE(give("VAL", int32, &served, sizeof served));
    }

    // A TIMER link of 100 ms to VAL in the slot (a link to another property takes slot 0
    // first), which has had its first data; then a read of VAL.
    void readWhileSubscribedIn(int slot)
    {
        std::int32_t other = 0, subscribed = 0;
        DTYPE otherOut{1, int32, 0, 0, 0, 0, "", &other};
        DTYPE subscribedOut{1, int32, 0, 0, 0, 0, "", &subscribed};
        if (slot > 0) {
            ASSERT_EQ(AttachLink("/CTX/SRV/DEV0", "OTHER", &otherOut, nullptr, readAccess, 1000, callback, timer), 0);
        }
        const int link =
            AttachLink("/CTX/SRV/DEV0", "VAL", &subscribedOut, nullptr, readAccess, subscriptionMs, callback, timer);
        ASSERT_EQ(link, slot);
        ASSERT_TRUE(cycleUntil([&] { return Calls::last(link) == 0; }));

        std::int32_t read = 0;
        DTYPE readOut{1, int32, 0, 0, 0, 0, "", &read};
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(ExecLinkEx("/CTX/SRV/DEV0", "VAL", &readOut, nullptr, readAccess, 1000), 0);
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(read, served);
        // The subscription holds the answer: the read does not wait for the server.
        EXPECT_LT(took, 2 * subscriptionMs);

        // The server still serves the subscription alone, at its interval, and it goes on.
        EXPECT_EQ(server->command("subscriptions VAL"), "DEV0 3 100 7");
        const std::size_t before = Calls::statuses(link).size();
        EXPECT_TRUE(cycleUntil([&] { return Calls::statuses(link).size() >= before + 3; }));
        EXPECT_EQ(server->command("subscriptions VAL"), "DEV0 3 100 7");
    }
};

TEST_F(SharedCalls, AReadOfTheSubscriptionInTheFirstSlotIsAnsweredFromIt)
{
    readWhileSubscribedIn(0);
}

TEST_F(SharedCalls, AReadOfTheSubscriptionInTheSecondSlotIsAnsweredFromIt)
{
    readWhileSubscribedIn(1);
}

// A read of a property that a subscription of the process was just attached to, before its
// first answer (nothing sends until the read's wait drives the cycle): the read shares the
// subscription and returns its first value. Its copy of the value comes with the subscription's
// notification, which a caller that suspends the callbacks for its call defers: the read takes
// the value all the same, never 0 with its buffer untouched.
TEST_F(SharedCalls, AReadOfASubscriptionBeforeItsFirstAnswerReturnsThatAnswer)
{
    for (const int flags : {0, accessSuspendCallbacks}) {
        SCOPED_TRACE(flags != 0 ? "callbacks suspended for the read" : "callbacks running");
        std::int32_t subscribed = 0;
        DTYPE subscribedOut{1, int32, 0, 0, 0, 0, "", &subscribed};
        const int link =
            AttachLink("/CTX/SRV/DEV0", "VAL", &subscribedOut, nullptr, readAccess, subscriptionMs, callback, timer);
        ASSERT_GE(link, 0);
        std::int32_t read = -1;
        DTYPE readOut{1, int32, 0, 0, 0, 0, "", &read};
        EXPECT_EQ(ExecLinkEx("/CTX/SRV/DEV0", "VAL", &readOut, nullptr, readAccess | flags, 1000), 0);
        EXPECT_EQ(read, served);
        CloseLink(link);
        cycleUntil([] { return false; }, 300);  // the close goes out before the next attach
    }
}

// A caller that finds the equal link of another synchronous caller running takes its answer.
TEST_F(SharedCalls, EqualReadsOfThreeThreadsAllReturnTheValue)
{
    std::atomic<int> wrongValues{0};
    const std::vector<std::string> failures = inThreads(3, 100, [&](int, int) {
        std::int32_t value = 0;
        DTYPE out{1, int32, 0, 0, 0, 0, "", &value};
        const int cc = ExecLinkEx("/CTX/SRV/DEV0", "VAL", &out, nullptr, readAccess, callMs);
        if (cc == 0 && value != served)
            ++wrongValues;
        return cc;
    });
    EXPECT_TRUE(failures.empty()) << failures.size() << " failed: " << ::testing::PrintToString(failures);
    EXPECT_EQ(wrongValues, 0);
}

// A call that meets another caller's call of the same request still waiting for its answer
// takes that answer, whole, out of the other caller's link, which its answer cancelled and
// which that caller holds until it is done with it; the other caller's next call then takes
// the link up again. (The joiner cannot become a dependent of that link: the other caller's
// attach arms its wait under the same hold of the callbacks' mutex in which its lookup made
// the link, so every later lookup finds the link waited on.) Each caller is held in its wait,
// where it holds the callbacks' mutex no more, at a pass of the client cycle it drives.
namespace heldwait {
enum class Role { none, owner, joiner };
thread_local Role role = Role::none;
std::mutex lock;
std::condition_variable changed;
// 1: the owner's first call waits, its request not yet sent; 2: the joiner has met that call
// and waits on it, not yet driving; 3: the owner's first call has its answer and still holds
// its link; 4: the joiner's call is done.
int step = 0;
// A caller was held while it held the callbacks' mutex: the other could not have gone on.
bool heldTheCallbacks = false;
const std::int32_t* ownerBuffer = nullptr;
void (*realCycle)() = nullptr;

void advanceTo(int next)
{
    step = next;
    changed.notify_all();
}

void holdUntil(std::unique_lock<std::mutex>& held, int next, int wanted)
{
    heldTheCallbacks = heldTheCallbacks || linkCallbackHeldHere();
    advanceTo(next);
    changed.wait_for(held, std::chrono::seconds(5), [wanted] { return step >= wanted; });
}

// The owner's answer is in its buffer; the reception writes it under the callbacks' mutex.
bool ownerAnswered()
{
    const LinkCallbackHold reception(5000);
    return reception.held() && *ownerBuffer == served;
}

void cycleHeld()
{
    {
        std::unique_lock<std::mutex> held(lock);
        if (role == Role::owner && step == 0)
            holdUntil(held, 1, 2);
        else if (role == Role::joiner && step == 1)
            holdUntil(held, 2, 3);
    }
    realCycle();
    // The pass that took the owner's answer in is its wait's last one.
    if (role == Role::owner && ownerAnswered()) {
        std::unique_lock<std::mutex> held(lock);
        if (step == 2)
            holdUntil(held, 3, 4);
    }
}
} // namespace heldwait

TEST_F(SharedCalls, AJoinerOfAPendingCallGetsItsAnswerWholeBeforeTheOwnerCallsAgain)
{
    using namespace heldwait;
    realCycle = vask::transportHooks.clientCycle;
    vask::transportHooks.clientCycle = cycleHeld;
    step = 0;
    heldTheCallbacks = false;
    ClearMsgTable();

    // The owner reads twice into the same buffer, so that its second call takes its link up
    // again once the joiner is done.
    std::int32_t ownerValue = 0;
    ownerBuffer = &ownerValue;
    int ownerCodes[2] = {-1, -1};
    std::thread owner([&] {
        role = Role::owner;
        for (int& code : ownerCodes) {
            DTYPE out{1, int32, 0, 0, 0, 0, "", &ownerValue};
            code = ExecLinkEx("/CTX/SRV/DEV0", "VAL", &out, nullptr, readAccess, callMs);
        }
    });
    bool ownerWaits = false;
    {
        std::unique_lock<std::mutex> held(lock);
        ownerWaits = changed.wait_for(held, std::chrono::seconds(5), [] { return step >= 1; });
    }
    int cc = -1;
    std::int32_t value = 0;
    if (ownerWaits) {
        role = Role::joiner;
        DTYPE out{1, int32, 0, 0, 0, 0, "", &value};
        cc = ExecLinkEx("/CTX/SRV/DEV0", "VAL", &out, nullptr, readAccess, callMs);
        role = Role::none;
    }
    int reached = 0;
    {
        const std::lock_guard<std::mutex> held(lock);
        reached = step;
        advanceTo(4);
    }
    owner.join();
    vask::transportHooks.clientCycle = realCycle;

    ASSERT_TRUE(ownerWaits) << "the owner's call did not wait";
    EXPECT_FALSE(heldTheCallbacks) << "a caller was held while it held the callbacks' mutex";
    ASSERT_EQ(reached, 3) << "the steps did not meet as meant";
    // The joiner met the owner's link waited on, and made no link of its own.
    std::vector<MsgTblEntry> lines(msgTableSize);
    int count = msgTableSize;
    ASSERT_EQ(GetMsgTable(lines.data(), &count), 0);
    const auto says = [&](const char* text) {
        return std::count_if(lines.begin(), lines.begin() + count, [text](const MsgTblEntry& line) {
            return std::strstr(line.text, text) != nullptr;
        });
    };
    EXPECT_EQ(says("AttachLink [-126]"), 1) << "the call did not meet the owner's waiting link once";
    // The owner's two attaches and the joiner's one: a joiner that found the answer gone would
    // have attached again.
    EXPECT_EQ(says("AttachLink ["), 3);
    EXPECT_EQ(says("add dependent link"), 0);
    EXPECT_EQ(cc, 0);
    EXPECT_EQ(value, served);
    EXPECT_EQ(ownerCodes[0], 0);
    EXPECT_EQ(ownerCodes[1], 0);
    EXPECT_EQ(ownerValue, served);
}

TEST_F(SharedCalls, EqualWritesWithoutOutputOfThreeThreadsAllSucceed)
{
    const std::vector<std::string> failures = inThreads(3, 100, [&](int, int) {
        std::int32_t written = 1234;
        DTYPE in{1, int32, 0, 0, 0, 0, "", &written};
        return ExecLinkEx("/CTX/SRV/DEV2", "ECHO", nullptr, &in, writeAccess, callMs);
    });
    EXPECT_TRUE(failures.empty()) << failures.size() << " failed: " << ::testing::PrintToString(failures);
    std::int32_t read = 0;
    DTYPE back{1, int32, 0, 0, 0, 0, "", &read};
    EXPECT_EQ(ExecLinkEx("/CTX/SRV/DEV2", "ECHO", &back, nullptr, readAccess, callMs), 0);
    EXPECT_EQ(read, 1234);
}

} // namespace
