// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
// Synchronous reads of several threads beside stops and starts of the client in another
// thread, as a process does that reconnects or reloads its settings while it reads: the
// process's own TIMER links are attached again after every start, and the calls go to the
// engine test server, a program of its own, whose every device answers a value of its own. The
// callers run the client cycle themselves, or the library's cycle timer runs it beside them
// (its sleep and passes meet each stop and start too). A start hands the stopped client's link slots out
// again beside calls that began before the stop: whatever a stop does to a call, a call that
// returns 0 has filled its own output with its own device's value.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine_link_fixture.h"
#include "vask/client_attach.h"
#include "vask/client_start.h"
#include "vask/client_stop.h"
#include "vask/client_sync.h"
#include "vask/tcycler.h"

namespace {

constexpr int readAccess = 1;
constexpr int int32 = 515;
constexpr int timerMode = 3;
constexpr int timerMs = 100;
constexpr int readDevices = 8;            // the readers' DEV0..DEV7
constexpr int readers = 4;                // two pairs, each pair reading the same devices in turn
constexpr int timerDevices[] = {20, 21};  // the process's own TIMER links
constexpr int servedDevices = 24;
constexpr std::int32_t untouched = -7;    // what an output holds before its call
#if defined(__SANITIZE_THREAD__)
constexpr auto stressFor = std::chrono::milliseconds(1500);
#else
constexpr auto stressFor = std::chrono::milliseconds(3000);
#endif
// After the stops, the readers read on this long without one.
constexpr auto quietFor = std::chrono::milliseconds(1500);
// The readers' links, a few each, the TIMER links and the slots of calls that a stop met and
// that have not ended yet: far fewer than this.
constexpr int maxLinkId = 64;

// DEVk answers 1000 + k.
std::int32_t valueOf(int device) { return 1000 + device; }

void timerCallback(int, int) {}

// Who runs the client cycle beside the readers.
enum class Cycle { byTheCallers, byTheCycleTimer };

class SyncBesideRestarts : public EngineLinks, public ::testing::WithParamInterface<Cycle> {
protected:
    void SetUp() override
    {
        EngineLinks::SetUp();
        ASSERT_NO_FATAL_FAILURE(serve({"--property", "VAL:1:515:1", "--devices", std::to_string(servedDevices)}));
        std::vector<std::int32_t> values;
        for (int k = 0; k < servedDevices; ++k)
            values.push_back(valueOf(k));
        ASSERT_NO_FATAL_FAILURE(give("VAL", int32, values.data(), values.size() * sizeof values[0]));
    }

    void TearDown() override
    {
        if (cycleStarted && !cycleTerminated)
            SystemKillCycleTimer();
        SystemWaitCycleTimer();
        EngineLinks::TearDown();
    }

    // The process's own TIMER links, attached anew after a start; each keeps its buffer. The
    // highest link id they got so far is kept.
    void attachTimerLinks()
    {
        for (std::size_t i = 0; i < std::size(timerDevices); ++i) {
            timerValues[i] = untouched;
            timerOutputs[i] = DTYPE{1, int32, 0, 0, 0, 0, "", &timerValues[i]};
            const std::string name = "/CTX/SRV/DEV" + std::to_string(timerDevices[i]);
            const int id = AttachLink(name.c_str(), "VAL", &timerOutputs[i], nullptr, readAccess, timerMs,
                                      timerCallback, timerMode);
            highestTimerLinkId = std::max(highestTimerLinkId, id);
        }
    }

    // Reads of readers without pause, counted from the time they begin at.
    struct QuietReads {
        std::atomic<long> begun{0}, answered{0}, longest{0};  // longest in ms
        std::atomic<std::int64_t> from{std::numeric_limits<std::int64_t>::max()};  // steady ns
        void count(std::chrono::steady_clock::time_point began, int cc)
        {
            if (began.time_since_epoch().count() < from.load())
                return;
            ++begun;
            if (cc == 0)
                ++answered;
            const long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now() - began)
                                                  .count());
            for (long seen = longest.load(); ms > seen && !longest.compare_exchange_weak(seen, ms);) {
            }
        }
        void countFromNow() { from = std::chrono::steady_clock::now().time_since_epoch().count(); }
    };

    // One read of DEVk into value (untouched before the call), counted by the quiet stretch: its
    // completion code.
    static int readDevice(int device, std::int32_t& value, QuietReads& quiet)
    {
        value = untouched;
        DTYPE out{1, int32, 0, 0, 0, 0, "", &value};
        const std::string name = "/CTX/SRV/DEV" + std::to_string(device);
        const auto began = std::chrono::steady_clock::now();
        const int cc = ExecLinkEx(name.c_str(), "VAL", &out, nullptr, readAccess, 1000);
        quiet.count(began, cc);
        return cc;
    }

    // The quiet stretch after the last start: every read that begins in it is answered, as
    // before any stop, in the time of an answer.
    static void expectAllAnswered(const QuietReads& quiet, int stops)
    {
        EXPECT_GT(quiet.begun.load(), 100) << "reads begun in the quiet stretch after " << stops << " stops";
        EXPECT_EQ(quiet.answered.load(), quiet.begun.load())
            << quiet.answered << " of " << quiet.begun << " reads answered in the quiet stretch after " << stops
            << " stops; the longest took " << quiet.longest << " ms";
        EXPECT_LT(quiet.longest.load(), 500) << "the longest read of the quiet stretch, in ms";
    }

    int highestTimerLinkId = -1;

    std::int32_t timerValues[std::size(timerDevices)] = {};
    DTYPE timerOutputs[std::size(timerDevices)] = {};
};

TEST_P(SyncBesideRestarts, EveryReadThatReturnsZeroHasItsOwnDevicesValue)
{
    ASSERT_EQ(initClient(), 0);
    if (GetParam() == Cycle::byTheCycleTimer)
        SystemStartCycleTimer();
    attachTimerLinks();

    std::atomic<bool> done{false};
    std::atomic<long> reads{0}, answered{0};
    QuietReads quiet;
    std::mutex wrongLock;
    std::vector<std::string> wrong;
    // The two readers of a pair often meet on one device: one shares the other's running link.
    auto reader = [&](int t) {
        for (int n = 0; !done; ++n) {
            const int device = (n + readDevices / 2 * (t % 2)) % readDevices;
            std::int32_t value = untouched;
            const int cc = readDevice(device, value, quiet);
            ++reads;
            if (cc != 0)
                continue;
            ++answered;
            if (value == valueOf(device))
                continue;
            const std::lock_guard<std::mutex> hold(wrongLock);
            wrong.push_back("DEV" + std::to_string(device) + " gave " +
                            (value == untouched ? std::string("nothing") : std::to_string(value)));
        }
    };
    std::vector<std::thread> reading;
    for (int t = 0; t < readers; ++t)
        reading.emplace_back(reader, t);

    // Stops and starts at a few times the pace of a process that reconnects every 100 ms.
    int stops = 0;
    const auto end = std::chrono::steady_clock::now() + stressFor;
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10 + stops % 20));
        CloseClients(-1);
        EXPECT_EQ(initClient(), 0);
        attachTimerLinks();
        ++stops;
    }
    // A stop beside calls leaves nothing that the next starts keep: the stops' calls gave
    // their slots back, and the links' ids stay as low as the links in use.
    EXPECT_LT(highestTimerLinkId, maxLinkId) << "the highest TIMER link id after " << stops << " stops";
    quiet.countFromNow();
    std::this_thread::sleep_for(quietFor);
    done = true;
    for (std::thread& thread : reading)
        thread.join();

    expectAllAnswered(quiet, stops);
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << reads << " reads (" << answered << " answered, " << stops
                               << " stops) returned 0 without their own value: " << ::testing::PrintToString(wrong);
    // The reads went on between the stops.
    EXPECT_GT(answered.load(), stops);
}

// Two readers without pause, as a retry loop reads, and a reconnect or a few of them: the reads
// after it are answered as they were before it.
TEST_P(SyncBesideRestarts, ReadsAfterAFewStopsAndStartsAreAnsweredAgain)
{
    ASSERT_EQ(initClient(), 0);
    if (GetParam() == Cycle::byTheCycleTimer)
        SystemStartCycleTimer();
    attachTimerLinks();
    std::atomic<bool> done{false};
    std::atomic<long> wrongValues{0};
    QuietReads quiet;
    auto reader = [&](int t) {
        for (int n = 0; !done; ++n) {
            const int device = (n + readDevices / 2 * t) % readDevices;
            std::int32_t value = untouched;
            const int cc = readDevice(device, value, quiet);
            if (cc == 0 && value != valueOf(device))
                ++wrongValues;
        }
    };
    std::vector<std::thread> reading;
    for (int t = 0; t < 2; ++t)
        reading.emplace_back(reader, t);
    int stops = 0;
    for (const int planned : {1, 5}) {
        SCOPED_TRACE(std::to_string(planned) + " stops 100 ms apart");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        for (int i = 0; i < planned; ++i, ++stops) {
            if (i > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            CloseClients(-1);
            ASSERT_EQ(initClient(), 0);
            attachTimerLinks();
        }
        quiet.from = std::numeric_limits<std::int64_t>::max();
        quiet.begun = quiet.answered = quiet.longest = 0;
        quiet.countFromNow();
        std::this_thread::sleep_for(quietFor);
        expectAllAnswered(quiet, stops);
    }
    done = true;
    for (std::thread& thread : reading)
        thread.join();
    EXPECT_EQ(wrongValues.load(), 0);
    EXPECT_LT(highestTimerLinkId, maxLinkId);
}

INSTANTIATE_TEST_SUITE_P(Cycles, SyncBesideRestarts, ::testing::Values(Cycle::byTheCallers, Cycle::byTheCycleTimer),
                         [](const ::testing::TestParamInfo<Cycle>& info) {
                             return info.param == Cycle::byTheCallers ? "ByTheCallers" : "ByTheCycleTimer";
                         });

} // namespace
