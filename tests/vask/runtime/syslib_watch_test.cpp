#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "vask/syslib_watch.h"

namespace {

using namespace std::chrono_literals;
using vask::WatchAdvice;
using us = std::chrono::microseconds;

struct Seen {
    std::vector<us> gaps, wakeUps;
};

WatchAdvice advised(const Seen& seen, us cap = 200us)
{
    WatchAdvice advice(cap);
    for (us gap : seen.gaps)
        advice.sawGap(gap);
    for (us delay : seen.wakeUps)
        advice.sawWakeUp(delay);
    return advice;
}

TEST(WatchAdvice, LooksOnlyWhileTheEventComesWithinTwoWakeUps)
{
    struct Case {
        const char* what;
        Seen seen;
        us window;
    } cases[] = {
        {"nothing seen yet: sleeps, and so learns the wake-up", {}, 0us},
        {"never slept: the wake-up is unknown", {{10us}, {}}, 0us},
        {"a quick answer: twice its gap and a wake-up", {{10us}, {20us}}, 40us},
        {"an answer of two wake-ups still pays", {{40us}, {20us}}, 100us},
        {"an answer slower than two wake-ups: sleeps", {{41us}, {20us}}, 0us},
        {"a round trip of a ZeroMQ peer on a quiet host: sleeps", {{130us}, {10us}}, 0us},
        {"a look is never longer than the cap", {{90us}, {60us}}, 200us},
        {"a gap over the cap: sleeps, however slow wake-ups are", {{250us}, {300us}}, 0us},
        {"a negative gap counts as none", {{-5us}, {20us}}, 20us},
    };
    for (const Case& c : cases)
        EXPECT_EQ(advised(c.seen).window(), c.window) << c.what;
}

TEST(WatchAdvice, FollowsAChangeOfLoadEitherWay)
{
    WatchAdvice advice(200us);
    advice.sawGap(20us);
    advice.sawWakeUp(40us);
    EXPECT_GT(advice.window(), 0us);
    // The answers slow down: the look stops after a few of them, not after the first.
    advice.sawGap(300us);
    EXPECT_GT(advice.window(), 0us);
    for (int i = 0; i < 30; ++i)
        advice.sawGap(300us);
    EXPECT_EQ(advice.window(), 0us);
    // Sleeping, the waiter still learns: answers quick again turn the look back on.
    for (int i = 0; i < 30; ++i)
        advice.sawGap(20us);
    EXPECT_GT(advice.window(), 0us);
    // Wake-ups that come at once make sleeping the cheaper wait.
    for (int i = 0; i < 30; ++i)
        advice.sawWakeUp(2us);
    EXPECT_EQ(advice.window(), 0us);
}

} // namespace
