// The history loop of the module: pages asked backwards from the end time, joined in
// ascending order, and every way the loop ends.

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <vector>

#include "history_pager.h"

namespace {

using Element = pykavro::ts_element<double>;
using pykavro::gather_history;

// A server that answers each request by its end time from a table of pages and records the
// end times it was asked for; an end time without a page answers the fallback.
struct FakeServer {
    std::map<std::int64_t, std::vector<double>> pages_by_end;
    std::function<std::vector<double>(std::int64_t)> fallback = [](std::int64_t) { return std::vector<double>{}; };
    std::int64_t failing_end = -1;
    std::vector<std::int64_t> asked;

    bool operator()(const TTII& request, std::vector<Element>& page)
    {
        asked.push_back(request.time2);
        if (request.time2 == failing_end)
            return false;
        const auto found = pages_by_end.find(request.time2);
        const std::vector<double> times = found != pages_by_end.end() ? found->second : fallback(request.time2);
        for (double t : times)
            page.push_back({t, t * 10.0, 1});
        return true;
    }
};

std::vector<double> times_of(const std::deque<Element>& history)
{
    std::vector<double> times;
    for (const Element& e : history)
        times.push_back(e.time);
    return times;
}

TTII request(std::int64_t start, std::int64_t end) { return TTII{start, end, 7, 8}; }

TEST(HistoryPager, JoinsPagesAscendingAndMovesTheEndToTheEarliestTime)
{
    FakeServer server;
    server.pages_by_end = {{200, {100, 120, 150}}, {100, {40, 70, 100}}};
    std::deque<Element> history;
    ASSERT_TRUE(gather_history(request(40, 200), std::ref(server), history));
    // The element at second 100 is on both pages and listed twice.
    EXPECT_EQ(times_of(history), (std::vector<double>{40, 70, 100, 100, 120, 150}));
    EXPECT_EQ(server.asked, (std::vector<std::int64_t>{200, 100}));
    EXPECT_EQ(history.front().value, 400.0);
}

TEST(HistoryPager, StopRules)
{
    const struct {
        const char* name;
        std::int64_t start;
        std::map<std::int64_t, std::vector<double>> pages;
        std::vector<double> expected;
        std::vector<std::int64_t> asked;
    } cases[] = {
        {"first page reaches the start", 100, {{200, {90, 150}}}, {90, 150}, {200}},
        {"first page starts exactly at the start", 90, {{200, {90, 150}}}, {90, 150}, {200}},
        // Whole seconds decide: 100.5 counts as having reached start 100.
        {"fractional first time", 100, {{200, {100.5, 150}}}, {100.5, 150}, {200}},
        {"empty first answer", 0, {{200, {}}}, {}, {200}},
        {"empty later page", 0, {{200, {100, 150}}, {100, {}}}, {100, 150}, {200, 100}},
        {"same page again", 0, {{200, {100, 150}}, {100, {100, 150}}}, {100, 150}, {200, 100}},
        // Ends the loop instead of asking the same end time for ever.
        {"later page", 0, {{200, {100, 150}}, {100, {120, 130}}}, {100, 150}, {200, 100}},
        {"end moved to whole seconds", 0, {{200, {100.75, 150}}, {100, {99.5}}, {99, {}}}, {99.5, 100.75, 150},
         {200, 100, 99}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server;
        server.pages_by_end = c.pages;
        std::deque<Element> history;
        ASSERT_TRUE(gather_history(request(c.start, 200), std::ref(server), history));
        EXPECT_EQ(times_of(history), c.expected);
        EXPECT_EQ(server.asked, c.asked);
    }
}

TEST(HistoryPager, AFailedPageFailsTheRead)
{
    FakeServer server;
    server.pages_by_end = {{200, {100, 150}}};
    server.failing_end = 100;
    std::deque<Element> history;
    EXPECT_FALSE(gather_history(request(0, 200), std::ref(server), history));
    EXPECT_EQ(server.asked, (std::vector<std::int64_t>{200, 100}));
}

TEST(HistoryPager, AServerThatNeverReachesTheStartIsAskedAtMostThePageLimit)
{
    FakeServer server;
    // Always one element one second before the end: progress, but never the start.
    server.fallback = [](std::int64_t end) { return std::vector<double>{double(end - 1)}; };
    std::deque<Element> history;
    ASSERT_TRUE(gather_history(request(0, 1000), std::ref(server), history, 5));
    EXPECT_EQ(times_of(history), (std::vector<double>{995, 996, 997, 998, 999}));
    EXPECT_EQ(server.asked, (std::vector<std::int64_t>{1000, 999, 998, 997, 996}));
    EXPECT_GT(pykavro::history_page_limit, 1000);
}

TEST(HistoryPager, RequestKeepsStartAndIntegers)
{
    std::vector<TTII> seen;
    auto fetch = [&](const TTII& r, std::vector<Element>& page) {
        seen.push_back(r);
        if (seen.size() == 1)
            page.push_back({50, 1, 0});
        return true;
    };
    std::deque<Element> history;
    ASSERT_TRUE(gather_history(request(10, 60), fetch, history));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].time1, 10);
    EXPECT_EQ(seen[1].time2, 50);
    EXPECT_EQ(seen[1].i1, 7);
    EXPECT_EQ(seen[1].i2, 8);
}

} // namespace
