// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
// Links attached and closed by one thread while another runs the client cycle, against the
// engine test server, a program of its own. The cycle serves and notifies the links; the
// closes and the attaches reuse the entries the cycle has just walked. A standing link's
// callback now and then takes longer than a close waits for the callbacks' mutex, so some
// closes go on beside a callback in progress.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "engine_link_fixture.h"
#include "vask/client_attach.h"
#include "vask/client_close.h"
#include "vask/client_contbl.h"
#include "vask/client_cycle.h"

namespace {

constexpr int timer = 3;
constexpr int readAccess = 1;
constexpr int int32 = 515;
constexpr int intervalMs = 20;
constexpr int standing = 3;
constexpr int churned = 3;
constexpr auto churnFor = std::chrono::seconds(2);

std::atomic<int> standingCalls{0};
std::atomic<int> churnedCalls{0};

// Every tenth call outlasts a close's bounded wait for the callbacks' mutex (three ticks).
void slowNowAndThen(int, int)
{
    if (++standingCalls % 10 == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
}

void counted(int, int)
{
    ++churnedCalls;
}

class ChurnBesideTheCycle : public EngineLinks {
protected:
    void SetUp() override
    {
        EngineLinks::SetUp();
        ASSERT_NO_FATAL_FAILURE(serve({"--property", "VAL:1:515:1"}));
        const std::int32_t served = 7;
        ASSERT_NO_FATAL_FAILURE(give("VAL", int32, &served, sizeof served));
    }
    void TearDown() override
    {
        cycling = false;
        if (cycle.joinable())
            cycle.join();
        EngineLinks::TearDown();
    }

    void startCycle()
    {
        cycling = true;
        cycle = std::thread([this] {
            while (cycling) {
                clientCycle();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }

    std::atomic<bool> cycling{false};
    std::thread cycle;
};

TEST_F(ChurnBesideTheCycle, LinksAttachedAndClosedWhileTheCycleServesOthers)
{
    std::int32_t standingValues[standing] = {};
    DTYPE standingOuts[standing];
    for (int i = 0; i < standing; ++i) {
        standingOuts[i] = DTYPE{1, int32, 0, 0, 0, 0, "", &standingValues[i]};
        ASSERT_GE(AttachLink(("/CTX/SRV/DEV" + std::to_string(i)).c_str(), "VAL", &standingOuts[i], nullptr,
                             readAccess, intervalMs, slowNowAndThen, timer),
                  0);
    }
    startCycle();

    std::int32_t churnedValues[churned] = {};
    DTYPE churnedOuts[churned];
    int links[churned] = {-1, -1, -1};
    int attaches = 0;
    const auto end = std::chrono::steady_clock::now() + churnFor;
    for (int round = 0; std::chrono::steady_clock::now() < end; ++round) {
        const int i = round % churned;
        if (links[i] >= 0) {
            EXPECT_EQ(CloseLink(links[i]), 0);
        }
        churnedOuts[i] = DTYPE{1, int32, 0, 0, 0, 0, "", &churnedValues[i]};
        // Each round another device: a link a close left to the walk is not bound again as the
        // parent of an equal request.
        const int device = standing + round % (100 - standing);
        links[i] = AttachLink(("/CTX/SRV/DEV" + std::to_string(device)).c_str(), "VAL", &churnedOuts[i], nullptr,
                              readAccess, intervalMs + i, counted, timer);
        ASSERT_GE(links[i], 0) << "round " << round;
        ++attaches;
        std::this_thread::sleep_for(std::chrono::milliseconds(2 + round % 10));
    }
    for (const int id : links)
        if (id >= 0)
            CloseLink(id);
    cycling = false;
    cycle.join();

    EXPECT_GT(attaches, 20);
    // The standing links were served throughout, the churned ones too.
    EXPECT_GT(standingCalls.load(), standing * 20);
    EXPECT_GT(churnedCalls.load(), 0);
}

} // namespace
