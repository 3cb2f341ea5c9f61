// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
// Two threads calling synchronously at once against the test front end: each caller runs the
// client cycle itself, as callers do when no receive loop waits in its poll. Both look the
// server's address up on every call while the other one sends to it.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "link_test_support.h"
#include "runtime_fixture.h"
#include "test_fec.h"
#include "test_fec_home.h"
#include "vask/client_attach.h"
#include "vask/client_contbl.h"
#include "vask/client_start.h"
#include "vask/client_stop.h"
#include "vask/client_sync.h"
#include "vask/client_wildcards.h"
#include "vask/syslib_mutex.h"

namespace {

constexpr int readAccess = 1;
constexpr int int32 = 515, flt = 517;
constexpr int rounds = 20;

template <class Call>
std::vector<std::string> inTwoThreads(Call call)
{
    return linktest::inTwoThreads(rounds, call);
}

class SyncThreads : public RuntimeDir {
protected:
    void SetUp() override
    {
        RuntimeDir::SetUp();
        ASSERT_EQ(InitSystemMutexSet(), 0);
        ASSERT_TRUE(fec.listening());
        ASSERT_TRUE(testfec::useFecHome(home, "TESTFEC", fec.offset(), {{"SRV", "CTX", "TSTEQM"}}));
        // A process starts its client as it loads, before any caller.
        ASSERT_EQ(initClient(), 0);
    }

    void TearDown() override
    {
        flushWcLst();
        linktest::closeClientTransport();
        freeConnectionTable();
        RuntimeDir::TearDown();
    }

    testfec::TestFec fec;
};

// Two threads making the process's first synchronous call at once, again and again from a
// stopped client: both start the client (one does, the other finds it started), look the
// server up for the first time and, over TCP, open the first connection to it. Each gets its
// own answer.
class FirstCalls : public RuntimeDir {
protected:
    static constexpr int repetitions = 50;
    static constexpr int connectAccess = 0x2000;

    void SetUp() override
    {
        RuntimeDir::SetUp();
        ASSERT_EQ(InitSystemMutexSet(), 0);
        ASSERT_TRUE(fec.listening());
        ASSERT_TRUE(testfec::useFecHome(home, "TESTFEC", fec.offset(), {{"SRV", "CTX", "TSTEQM"}}));
        fec.set(testfec::int32Row("PROPA", {11}));
        fec.set(testfec::int32Row("PROPB", {22}));
    }

    void TearDown() override
    {
        CloseClients(-1);
        linktest::closeClientTransport();
        freeConnectionTable();
        RuntimeDir::TearDown();
    }

    // Thread t calls with access[t].
    void firstCallsAtOnce(int access)
    {
        firstCallsAtOnce({access, access});
    }
    void firstCallsAtOnce(const std::array<int, 2>& access)
    {
        for (int repetition = 0; repetition < repetitions; ++repetition) {
            ASSERT_EQ(gInitClientDone.load(), 0) << repetition;
            std::atomic<int> wrongValues{0};
            const std::vector<std::string> failures = linktest::inTwoThreads(1, [&](int t, int) {
                std::int32_t value = 0;
                DTYPE out{1, int32, 0, 0, 0, 0, "", &value};
                const int cc =
                    ExecLinkEx("/CTX/SRV/DEV", t == 0 ? "PROPA" : "PROPB", &out, nullptr, readAccess | access[t], 1000);
                if (cc == 0 && value != (t == 0 ? 11 : 22))
                    ++wrongValues;
                return cc;
            });
            EXPECT_TRUE(failures.empty()) << "repetition " << repetition << ": " << ::testing::PrintToString(failures);
            EXPECT_EQ(wrongValues, 0) << repetition;
            EXPECT_EQ(gInitClientDone.load(), -1) << repetition;
            CloseClients(-1);
            linktest::closeClientTransport();
        }
    }

    testfec::TestFec fec;
};

TEST_F(FirstCalls, TwoFirstCallersOfOneServerBothGetTheirAnswers)
{
    firstCallsAtOnce(0);
}

TEST_F(FirstCalls, TwoCallersOpeningTheFirstConnectionBothGetTheirAnswers)
{
    firstCallsAtOnce(connectAccess);
    // Every request went over the connections (one packet may carry both calls).
    const std::vector<testfec::Record> records = fec.records();
    ASSERT_GE(records.size(), static_cast<std::size_t>(repetitions));
    for (const testfec::Record& r : records)
        EXPECT_EQ(r.transport, testfec::Transport::tcp);
}

// One caller's answer comes over UDP, which it takes in itself, while the other's comes over
// its connection: both note the sender of what they took in.
TEST_F(FirstCalls, AFirstCallOverUdpBesideAFirstCallOverTcpBothGetTheirAnswers)
{
    firstCallsAtOnce({0, connectAccess});
}

TEST_F(SyncThreads, TwoCallersOfOneServerBothGetTheirAnswers)
{
    fec.set(testfec::int32Row("PROPA", {11}));
    fec.set(testfec::int32Row("PROPB", {22}));
    std::atomic<int> wrongValues{0};
    const std::vector<std::string> failures = inTwoThreads([&](int t, int) {
        std::int32_t value = 0;
        DTYPE out{1, int32, 0, 0, 0, 0, "", &value};
        const int cc = ExecLinkEx("/CTX/SRV/DEV", t == 0 ? "PROPA" : "PROPB", &out, nullptr, readAccess, 1000);
        if (cc == 0 && value != (t == 0 ? 11 : 22))
            ++wrongValues;
        return cc;
    });
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
    EXPECT_EQ(wrongValues, 0);
}

TEST_F(SyncThreads, TwoWildcardCallersOfOneServerBothGetTheirAnswers)
{
    const float values[3] = {5, 6, 7};
    std::vector<unsigned char> bytes(sizeof values);
    std::memcpy(bytes.data(), values, sizeof values);
    fec.set(testfec::row("", "VAL", flt, 3, bytes));
    std::atomic<int> wrongValues{0};
    const std::vector<std::string> failures = inTwoThreads([&](int, int) {
        float got[3] = {};
        DTYPE out{3, flt, 0, 0, 0, 0, "", got};
        const int cc = ExecLinkEx("/CTX/SRV/*", "VAL", &out, nullptr, readAccess, 1000);
        if (cc == 0 && (got[0] != 5 || got[2] != 7))
            ++wrongValues;
        return cc;
    });
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
    EXPECT_EQ(wrongValues, 0);
}

TEST_F(SyncThreads, TwoCallersOfOnePropertyWithoutSharedLinksFillTheirOwnBuffers)
{
    // The second caller is refused a link of its own and waits for the first one's answer.
    SetAllowDependentLinks(0);
    fec.set(testfec::int32Row("PROPA", {33}));
    fec.set(testfec::int32Row("PROPB", {22}));
    // Another property takes the table's first slot.
    std::int32_t first = 0;
    DTYPE firstOut{1, int32, 0, 0, 0, 0, "", &first};
    ASSERT_EQ(ExecLinkEx("/CTX/SRV/DEV", "PROPB", &firstOut, nullptr, readAccess, 1000), 0);
    // Slow answers, so that the calls meet on the running link.
    fec.setDelay(30);
    std::atomic<int> wrongValues{0};
    std::atomic<int> answered{0};
    const std::vector<std::string> failures = inTwoThreads([&](int, int) {
        std::int32_t value = 0;
        DTYPE out{1, int32, 0, 0, 0, 0, "", &value};
        int cc = ExecLinkEx("/CTX/SRV/DEV", "PROPA", &out, nullptr, readAccess, 1000);
        if (cc == 0 && value != 33)
            ++wrongValues;
        if (cc == 0)
            ++answered;
        // "link exists" is the honest refusal when, on a starved host, the other caller's next
        // call holds the link through every one of this caller's attempts.
        return cc == 114 ? 0 : cc;
    });
    SetAllowDependentLinks(-1);
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
    EXPECT_EQ(wrongValues, 0);
    EXPECT_GE(answered, rounds);
}

} // namespace
