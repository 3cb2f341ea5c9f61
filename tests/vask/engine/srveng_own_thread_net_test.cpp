// Run through ctest: every test needs a server process of its own (see runtime_fixture.h);
// ctest also gives the program a network namespace of its own (see netns-run.sh).
// Contracts served in threads of their own while the cycle goes on with their records: what
// the module learns of its callers and of its access word, and which output block a delivery
// reads beside a run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "contract_threads.h"
#include "intake_fixture.h"
#include "vask/srvdbase_callers.h"
#include "vask/srvdbase_properties.h"
#include "vask/srveng_attach.h"
#include "vask/srveng_flush.h"
#include "vask/srveng_intake.h"
#include "vask/syslib_time.h"

namespace {

constexpr int boundMs = 20000;  // every wait of these tests ends with a failure after this

// Waits at most boundMs for done(): false when it is still not so.
template <class Condition>
bool within(Condition done)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The module's SETTING: each call counts, stays while held (writing its value over and over
// into the output meanwhile when told to), asks who calls when told to, and answers the next
// code of its script. What a call writes here the test reads once the call has finished.
struct Module {
    std::atomic<int> entered{0};
    std::atomic<int> finished{0};
    std::atomic<bool> hold{false};
    bool writeWhileHeld = false;
    bool askCaller = false;
    std::vector<int> answers;      // the code of call i; 0 beyond
    std::vector<int> accessWords;  // of every call, in order
    std::int32_t value = 0;
    int callerCode = -1, callerCount = 0;
    std::string callerName;
} eqmState;

void resetModule()
{
    eqmState.entered = 0;
    eqmState.finished = 0;
    eqmState.hold = false;
    eqmState.writeWhileHeld = false;
    eqmState.askCaller = false;
    eqmState.answers.clear();
    eqmState.accessWords.clear();
    eqmState.value = 0;
    eqmState.callerCode = -1;
    eqmState.callerCount = 0;
    eqmState.callerName.clear();
}

void writeValue(DTYPE* out)
{
    if (out != nullptr && out->data != nullptr && out->format == ftoi("INT32"))
        std::memcpy(out->data, &eqmState.value, 4);
}

int moduleCall(const char*, const char* property, DTYPE* out, DTYPE*, short access)
{
    if (std::strncmp(property, "SETTING", 8) != 0)
        return 0;
    const int call = eqmState.entered++;
    eqmState.accessWords.push_back(access);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    while (eqmState.hold && std::chrono::steady_clock::now() < end) {
        if (eqmState.writeWhileHeld)
            writeValue(out);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (eqmState.askCaller) {
        char names[4 * 16] = {};
        short levels[4] = {};
        int count = 4;
        eqmState.callerCode = GetCallerInfo("TSTEQM", names, nullptr, nullptr, levels, &count);
        eqmState.callerCount = count;
        eqmState.callerName.assign(names, strnlen(names, 16));
    }
    writeValue(out);
    const int code = call < static_cast<int>(eqmState.answers.size()) ? eqmState.answers[call] : 0;
    ++eqmState.finished;
    return code;
}

class OwnThreadRuns : public Intake {
protected:
    void SetUp() override
    {
        Intake::SetUp();
        resetModule();
        intakeModuleCall = moduleCall;
        now = thisCycleTime;
    }
    void TearDown() override
    {
        eqmState.hold = false;
        SetCallPropertyInSeparateThread("TSTEQM", "SETTING", 0);
        intakeModuleCall = nullptr;
        Intake::TearDown();
    }

    // One pass of the server cycle's kind at the time given, seconds after the start.
    int pass(double after)
    {
        double at = now + after;
        return doScheduler(&at, 1000, 0, nullptr, nullptr);
    }
    // The request as the transport hands it on from the client given.
    static int sendFrom(ClnTblEntry* client, const std::vector<wirepeer::RequestPart>& parts, const char* user)
    {
        std::vector<unsigned char> packet = wirepeer::encodeRequest(header(user), parts);
        return getConsumerRequest(client, packet.data(), static_cast<int>(packet.size()), 1472);
    }
    // The tables emptied for the next case of a test.
    static void freshTables()
    {
        vasktest::clearServerTables();
        ASSERT_EQ(allocServerTables(), 0);
    }

    double now = 0;
};

// A flush on a thread of its own, the engine's monotonic clock moved on meanwhile so that its
// bounded wait for a run still out passes at once. One that has not ended within the bound
// holds the kernel mutex for good: the test fails and the process ends at once.
void flushGivingUpOnTheRun()
{
    static const vask::ClockSeam clock = {vasktest::platformWall, vasktest::SkippingClock::steady,
                                          vasktest::platformSleep};
    vask::setClockSeam(&clock);
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread([done] {
        flushContractTable();
        *done = true;
    }).detach();
    const bool ended = within([&done] {
        vasktest::SkippingClock::aheadNs += 60000000000LL;
        return done->load();
    });
    vask::setClockSeam(nullptr);
    if (!ended) {
        ADD_FAILURE() << "the flush did not end";
        std::fflush(nullptr);
        std::_Exit(1);
    }
}

// A module served in a thread of its own asks who calls once its caller has gone: the cycle
// has freed that caller's entries meanwhile, and the module learns the caller as it was when
// its run started.
TEST_F(OwnThreadRuns, AModuleAskingWhoCallsLearnsItsCallerAsAtTheStartOfTheRunAfterTheCallerWent)
{
    enum Departure { connectionReset, subscriptionCancelled, flushGivesUp };
    struct Case {
        const char* what;
        Departure how;
    };
    const Case cases[] = {{"its connection is reset", connectionReset},
                          {"it cancels its subscription", subscriptionCancelled},
                          {"a flush gives up on the run", flushGivesUp}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        resetModule();
        eqmState.askCaller = true;
        eqmState.hold = true;
        ASSERT_EQ(SetCallPropertyInSeparateThread("TSTEQM", "SETTING", -1), 0);
        vasktest::JoinableContractThreads threads;

        // The caller: over a connection of its own, or by datagrams from the fixture's peer.
        SckAddr leaver = caller;
        ClnTblEntry* client = nullptr;
        vasktest::TcpPair connection;
        if (k.how == connectionReset) {
            connection = connectPair();
            socklen_t length = sizeof leaver;
            ASSERT_EQ(getpeername(connection.server, reinterpret_cast<sockaddr*>(&leaver), &length), 0);
            client = LocateConsumerInList(&leaver);
            ASSERT_NE(client, nullptr);
            client->socket = connection.server;
            client->inetProtocol = transportTCP;
        } else {
            client = entryOf(leaver);
        }
        auto subscription = part("SETTING", "DEV1", 1, "INT32", modeTimer, 1000);
        ASSERT_EQ(sendFrom(client, {subscription}, "LEAVER"), 0);
        ASSERT_EQ(pass(0), 0);
        ASSERT_TRUE(within([] { return eqmState.entered == 1; })) << "the run did not reach the module";

        switch (k.how) {
        case connectionReset:
            CloseConnectionSocket(connection.server, transportTCP, -1);
            break;
        case subscriptionCancelled: {
            auto cancel = subscription;
            cancel.sub.mode = modeCancel;
            ASSERT_EQ(send({cancel}, &leaver, "LEAVER"), 0);
            ASSERT_EQ(pass(0.1), 0);  // takes the caller out of the contract
            break;
        }
        case flushGivesUp:
            flushGivingUpOnTheRun();
            rejectEarlierThan = 0;
            break;
        }
        if (k.how != flushGivesUp) {
            // Another peer's request: the client table lets the entry of a client in no
            // contract go.
            const auto other = datagramPair();
            ASSERT_EQ(send({part("SINE", "DEV2", 1, "DOUBLE", modeSingle, 1000)}, &other.peer.address, "OTHER"), 0);
        }
        EXPECT_EQ(find(leaver), nullptr) << "the caller's entry is still in the client table";

        eqmState.hold = false;
        ASSERT_TRUE(threads.joinWithin(0, boundMs)) << "the run did not end";
        EXPECT_EQ(eqmState.callerCode, 0);
        EXPECT_EQ(eqmState.callerCount, 1);
        EXPECT_EQ(eqmState.callerName, "LEAVER");
        freshTables();
    }
}

// The access word a module gets in a thread of its own is the one it gets in the cycle: 0x40
// on the first call, 0x4 on the call after one that answered "not ready" (29), and nothing
// from the passes that find the run still out.
TEST_F(OwnThreadRuns, AModuleGetsTheAccessWordsInItsOwnThreadThatItGetsInTheCycle)
{
    struct Case {
        const char* what;
        std::vector<int> answers;
        std::vector<int> words;  // what the cycle's runs get
    };
    const Case cases[] = {{"every run answers", {0, 0, 0, 0, 0}, {65, 1, 1, 1, 1}},
                          {"a run not ready", {0, 29, 0, 0, 0}, {65, 1, 5, 1, 1}},
                          {"two runs not ready", {29, 29, 0, 0, 0}, {65, 5, 5, 1, 1}}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<int> seen[2];
        for (const bool own : {false, true}) {
            SCOPED_TRACE(own ? "in a thread of its own" : "in the cycle");
            resetModule();
            eqmState.answers = k.answers;
            ASSERT_EQ(SetCallPropertyInSeparateThread("TSTEQM", "SETTING", own ? -1 : 0), 0);
            vasktest::JoinableContractThreads threads;
            ASSERT_EQ(send({part("SETTING", "DEV1", 1, "INT32", modeTimer, 200)}), 0);
            double at = 0;
            for (std::size_t run = 0; run < k.answers.size(); ++run, at += 0.25) {
                ASSERT_EQ(pass(at), 0);
                if (own) {
                    ASSERT_TRUE(threads.joinWithin(run, boundMs)) << "run " << run << " did not end";
                    ASSERT_EQ(pass(at + 0.001), 0);  // takes the run in
                    ASSERT_EQ(ContractList[0]->ownRun, nullptr);
                }
                ASSERT_EQ(eqmState.finished, static_cast<int>(run + 1));
            }
            seen[own ? 1 : 0] = eqmState.accessWords;
            freshTables();
        }
        EXPECT_EQ(seen[0], k.words);
        EXPECT_EQ(seen[1], seen[0]);
    }
}

// A DATACHANGE caller that missed the last result asks again while a run of the contract's own
// thread writes the next one into the record's other buffer. A pass of the scheduler thread's
// kind (it leaves such contracts to their threads) sends nothing then: the record holds no
// result of the run yet. The caller gets the run's result from the collection.
TEST_F(OwnThreadRuns, ADataChangeRetryBesideARunGetsTheRunsResult)
{
    ASSERT_EQ(SetCallPropertyInSeparateThread("TSTEQM", "SETTING", -1), 0);
    vasktest::JoinableContractThreads threads;
    auto subscription = part("SETTING", "DEV1", 1, "INT32", modeDataChange, 1000);
    ASSERT_EQ(send({subscription}), 0);
    eqmState.value = 1;
    ASSERT_EQ(pass(0), 0);
    ASSERT_TRUE(threads.joinWithin(0, boundMs)) << "the first run did not end";
    ASSERT_EQ(pass(0.001), 0);
    auto delivered = [this]() -> std::int32_t {
        const auto got = answer(boundMs);
        if (!got.has_value() || got->code != 0 || got->status.size() < 4)
            return -1;
        std::int32_t v = 0;
        std::memcpy(&v, got->status.data(), 4);
        return v;
    };
    ASSERT_EQ(delivered(), 1);

    eqmState.value = 2;
    eqmState.writeWhileHeld = true;
    eqmState.hold = true;
    ASSERT_EQ(pass(1.5), 0);
    ASSERT_TRUE(within([] { return eqmState.entered == 2; })) << "the second run did not reach the module";
    subscription.sub.mode = modeDataChange | modeRetry;  // the caller missed the last result
    ASSERT_EQ(send({subscription}), 0);
    double at = now + 1.6;
    ASSERT_EQ(doScheduler(&at, 1000, 2, nullptr, nullptr), 0);
    // A datagram sent is in the caller's socket when the pass returns.
    EXPECT_FALSE(answer(0).has_value()) << "a result was delivered while the run was out";
    eqmState.hold = false;
    ASSERT_TRUE(threads.joinWithin(1, boundMs)) << "the second run did not end";
    ASSERT_EQ(pass(1.7), 0);
    EXPECT_EQ(delivered(), 2);
}

// A caller that retries while a run of the contract's own thread is out. When the property has
// a buffer of its own, the module writes it in the run's thread: no delivery reads it then
// (ThreadSanitizer would see the two threads on the same bytes). With the engine's block the
// record reads "not ready" until the run is collected. Either way the retry is answered with
// the run's result once the run is collected, and the pass that finds the run still out
// cancels nothing the caller is owed: the caller asks every 5 s, another caller every 200 ms,
// so the collection answers the retry only if it is still owed.
TEST_F(OwnThreadRuns, ARetryWhileARunIsOutIsAnsweredAndNeverReadsTheBufferTheModuleWrites)
{
    enum PassKind { schedulerThread, cycle };
    struct Case {
        const char* what;
        bool ownBuffer;
        PassKind pass;
        std::optional<std::int32_t> atOnce;  // what the retry gets from the pass beside the run
        std::optional<std::int32_t> after;   // what the caller gets from the collection
    };
    const Case cases[] = {
        {"a buffer of its own, a pass of the scheduler thread's kind", true, schedulerThread, std::nullopt, 2},
        {"a buffer of its own, a pass of the cycle", true, cycle, std::nullopt, 2},
        {"the engine's block, a pass of the scheduler thread's kind", false, schedulerThread, std::nullopt, 2},
        {"the engine's block, a pass of the cycle", false, cycle, std::nullopt, 2},
    };
    static std::int32_t ownBuffer[4] = {};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        resetModule();
        ASSERT_EQ(SetPropertyBuffer("TSTEQM", "SETTING", k.ownBuffer ? ownBuffer : nullptr), 0);
        std::unique_ptr<void, void (*)(void*)> ownBufferGoes(
            ownBuffer, [](void*) { SetPropertyBuffer("TSTEQM", "SETTING", nullptr); });
        ASSERT_EQ(SetCallPropertyInSeparateThread("TSTEQM", "SETTING", -1), 0);
        vasktest::JoinableContractThreads threads;
        auto slow = part("SETTING", "DEV1", 1, "INT32", modeTimer, 5000);
        ASSERT_EQ(send({slow}), 0);
        const auto other = datagramPair();
        ASSERT_EQ(send({part("SETTING", "DEV1", 1, "INT32", modeTimer, 200)}, &other.peer.address, "OTHER"), 0);
        ASSERT_EQ(live(), 1);
        Contract* const c = ContractList[0];
        ASSERT_EQ(c->outBuf == reinterpret_cast<unsigned char*>(ownBuffer), k.ownBuffer);
        auto value = [](const std::optional<Answer>& got) -> std::optional<std::int32_t> {
            if (!got.has_value() || got->code != 0 || got->status.size() < 4)
                return std::nullopt;
            std::int32_t v = 0;
            std::memcpy(&v, got->status.data(), 4);
            return v;
        };
        auto owed = [this, c]() -> int {
            const ClnTblEntry* client = find(caller);
            for (const ContractClient* e = c->clients; e != nullptr; e = e->next != e ? e->next : nullptr)
                if (e->client == client && client != nullptr)
                    return e->xferReason;
            return -1;
        };

        eqmState.value = 1;
        ASSERT_EQ(pass(0), 0);
        ASSERT_TRUE(threads.joinWithin(0, boundMs)) << "the first run did not end";
        ASSERT_EQ(pass(0.001), 0);
        ASSERT_EQ(value(answer(boundMs)), 1);

        eqmState.value = 2;
        eqmState.writeWhileHeld = true;
        eqmState.hold = true;
        ASSERT_EQ(pass(0.25), 0);
        ASSERT_TRUE(within([] { return eqmState.entered == 2; })) << "the second run did not reach the module";
        slow.sub.mode = modeTimer | modeRetry;  // the caller missed the last result
        ASSERT_EQ(send({slow}), 0);
        double at = now + 0.26;
        ASSERT_EQ(doScheduler(&at, 1000, k.pass == cycle ? 0 : 2, nullptr, nullptr), 0);
        ASSERT_NE(c->ownRun, nullptr) << "the run was collected while the module held it";
        // A datagram sent is in the caller's socket when the pass returns.
        EXPECT_EQ(value(answer(0)), k.atOnce);
        if (!k.atOnce.has_value()) {
            EXPECT_NE(owed(), 0) << "the retry is no longer owed";
        }

        eqmState.hold = false;
        ASSERT_TRUE(threads.joinWithin(1, boundMs)) << "the second run did not end";
        ASSERT_EQ(pass(0.3), 0);
        ASSERT_EQ(c->ownRun, nullptr) << "the run was not collected";
        EXPECT_EQ(value(answer(k.after.has_value() ? boundMs : 0)), k.after);
        EXPECT_EQ(owed(), 0);
        freshTables();
    }
}

// A property buffer set while a contract's own thread is out leaves that run's output block
// alone: the run writes into it until it is collected.
TEST_F(OwnThreadRuns, APropertyBufferSetWhileARunIsOutWaitsForTheRun)
{
    ASSERT_EQ(SetCallPropertyInSeparateThread("TSTEQM", "SETTING", -1), 0);
    vasktest::JoinableContractThreads threads;
    ASSERT_EQ(send({part("SETTING", "DEV1", 1, "INT32", modeTimer, 1000)}), 0);
    eqmState.value = 7;
    eqmState.hold = true;
    ASSERT_EQ(pass(0), 0);
    ASSERT_TRUE(within([] { return eqmState.entered == 1; })) << "the run did not reach the module";
    static std::int32_t buffer[4] = {};
    EXPECT_EQ(SetPropertyBuffer("TSTEQM", "SETTING", buffer), 97);
    eqmState.hold = false;
    ASSERT_TRUE(threads.joinWithin(0, boundMs)) << "the run did not end";
    ASSERT_EQ(pass(0.001), 0);
    EXPECT_EQ(SetPropertyBuffer("TSTEQM", "SETTING", buffer), 0);
    EXPECT_EQ(ContractList[0]->outBuf, reinterpret_cast<unsigned char*>(buffer));
    EXPECT_EQ(SetPropertyBuffer("TSTEQM", "SETTING", nullptr), 0);
}

} // namespace
