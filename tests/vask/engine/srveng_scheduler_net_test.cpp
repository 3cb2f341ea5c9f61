// Run through ctest: every test needs a server process of its own (see runtime_fixture.h);
// ctest also gives the program a network namespace of its own (see netns-run.sh).
// Scheduler passes over subscriptions a loopback caller made, with the pass's clock handed
// in: which contracts are called, and what the caller receives of their results.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <pthread.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "contract_threads.h"
#include "held_mutex.h"
#include "platform_clock.h"
#include "intake_fixture.h"
#include "vask/srvdbase_redirection.h"
#include "vask/srveng_attach.h"
#include "vask/srveng_contract.h"
#include "vask/srveng_cycle.h"
#include "engine/srveng_delivery.h"
#include "vask/srveng_flush.h"
#include "vask/errlist.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_contract_thread.h"
#include "vask/syslib_system.h"
#include "vask/syslib_tasks.h"
#include "vask/syslib_time.h"

namespace {

struct Module {
    std::atomic<int> calls{0};
    int code = 0;           // the answer to every call
    int alone = -1;         // the device number answered with aloneCode, -1: none
    int aloneCode = 0;
    std::int32_t value = 0;  // what an INT32 read returns
    std::string redirectContext, redirectServer;  // a target the module names, when a server is given
    std::string completion;  // the words the module gives with aloneCode, when any
    int delayMs = 0;         // how long each call takes
    std::atomic<int> finished{0};  // calls that have returned
    std::atomic<bool> hold{false};  // keeps every call inside the module until cleared
    std::atomic<int> entered{0};    // calls that reached the module
} eqmState;

int answerOf(const char* device, DTYPE* out);

int moduleCall(const char* device, const char*, DTYPE* out, DTYPE*, short)
{
    ++eqmState.calls;
    ++eqmState.entered;
    // Held at most a minute: a test that never lets go has failed its own wait by then.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (eqmState.hold && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (eqmState.delayMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(eqmState.delayMs));
    const int code = answerOf(device, out);
    ++eqmState.finished;
    return code;
}

int answerOf(const char* device, DTYPE* out)
{
    if (!eqmState.redirectServer.empty())
        SetRedirectionParameters("TSTEQM", eqmState.redirectContext.c_str(), eqmState.redirectServer.c_str(),
                                 "ELSEWHERE", "SETTING.OTHER");
    if (out != nullptr && out->data != nullptr && out->format == ftoi("INT32"))
        std::memcpy(out->data, &eqmState.value, 4);
    if (eqmState.alone >= 0 && device == "DEV" + std::to_string(eqmState.alone)) {
        if (!eqmState.completion.empty())
            SetEqmCompletion("TSTEQM", eqmState.completion.c_str());
        return eqmState.aloneCode;
    }
    return eqmState.code;
}

// One sub-response of a packet at level 7.
struct Item {
    int msgSize, subId, code, numBlks, blkNum, statusSize;
    std::vector<unsigned char> body;
};

struct Packet {
    int totalSize = 0, segments = 0;
    std::vector<Item> items;
};

Packet parse(const std::vector<unsigned char>& b)
{
    Packet p;
    p.totalSize = static_cast<int>(wirepeer::get32(b.data() + 4));
    p.segments = static_cast<int>(wirepeer::get16(b.data() + 12));
    for (std::size_t at = 32; at + 56 <= b.size();) {
        const unsigned char* s = b.data() + at;
        Item i;
        i.msgSize = static_cast<int>(wirepeer::get32(s));
        i.subId = static_cast<int>(wirepeer::get16(s + 4));
        i.code = static_cast<int>(wirepeer::get16(s + 6));
        i.numBlks = static_cast<int>(wirepeer::get16(s + 8));
        i.blkNum = static_cast<int>(wirepeer::get16(s + 10));
        i.statusSize = static_cast<int>(wirepeer::get16(s + 28));
        if (i.msgSize < 56 || at + static_cast<std::size_t>(i.msgSize) > b.size())
            break;
        i.body.assign(s + 56, s + i.msgSize);
        p.items.push_back(i);
        at += static_cast<std::size_t>(i.msgSize);
    }
    return p;
}

class Scheduler : public Intake {
protected:
    void SetUp() override
    {
        Intake::SetUp();
        eqmState.calls = 0;
        eqmState.code = 0;
        eqmState.alone = -1;
        eqmState.value = 0;
        eqmState.redirectContext.clear();
        eqmState.redirectServer.clear();
        eqmState.completion.clear();
        eqmState.delayMs = 0;
        eqmState.finished = 0;
        eqmState.hold = false;
        eqmState.entered = 0;
        intakeModuleCall = moduleCall;
        now = thisCycleTime;
    }
    // A test that ends early (a failed assertion) may leave the module held and SETTING
    // served in threads of its own: the next test in the process starts without them.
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
    std::vector<Packet> received(int ms = 200)
    {
        std::vector<Packet> out;
        for (auto d = datagram(ms); d.has_value(); d = datagram(50)) {
            Packet p = parse(*d);
            EXPECT_EQ(p.totalSize, static_cast<int>(d->size()));
            out.push_back(p);
        }
        return out;
    }
    std::int32_t valueOf(const Packet& p) const
    {
        std::int32_t v = 0;
        if (!p.items.empty() && p.items[0].body.size() >= 4)
            std::memcpy(&v, p.items[0].body.data(), 4);
        return v;
    }

    // The item of the sub-request id among the packets, if any.
    static std::optional<Item> itemOf(const std::vector<Packet>& packets, int subId)
    {
        for (const Packet& p : packets)
            for (const Item& i : p.items)
                if (i.subId == subId)
                    return i;
        return std::nullopt;
    }
    static std::string textOf(const Item& item)
    {
        const char* text = reinterpret_cast<const char*>(item.body.data());
        return std::string(text, strnlen(text, item.body.size()));
    }
    // The caller still holds its subscription of the device's SETTING.
    static bool subscribed(const std::string& device)
    {
        for (int i = 0; i < ncontracts; ++i) {
            const Contract* c = ContractList[i];
            if (c != nullptr && c->state == contractActive && c->nClients > 0 &&
                std::strncmp(c->header.device, device.c_str(), sizeof c->header.device) == 0)
                return true;
        }
        return false;
    }

    double now = 0;
};

TEST_F(Scheduler, AModuleNotReadyIsCalledEveryPassUntilItAnswers)
{
    ASSERT_EQ(send({part("SETTING", "DEV1", 1, "INT32", 3, 1000)}), 0);
    Contract* c = ContractList[0];
    const long lastCall = c->lastCallSeconds;
    eqmState.code = 29;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(pass(0.01 * i), 0);
    EXPECT_EQ(eqmState.calls, 3);
    EXPECT_EQ(c->lastCallSeconds, lastCall);
    EXPECT_TRUE(received(100).empty());

    eqmState.code = 0;
    eqmState.value = 5;
    EXPECT_EQ(pass(0.05), 0);
    EXPECT_EQ(eqmState.calls, 4);
    EXPECT_NE(c->lastCallSeconds, lastCall);
    const auto got = received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].items.at(0).code, 0);
    EXPECT_EQ(valueOf(got[0]), 5);
}

TEST_F(Scheduler, APassLaterThanTwiceTheIntervalIsAMissedSchedule)
{
    ASSERT_EQ(send({part("SETTING", "DEV1", 1, "INT32", 3, 1000)}), 0);
    ASSERT_EQ(pass(0), 0);
    const unsigned misses = gContractMisses;
    ClearMsgTable();
    ASSERT_EQ(pass(1.0), 0);
    EXPECT_EQ(gContractMisses, misses);
    ASSERT_EQ(pass(3.5), 0);
    EXPECT_EQ(gContractMisses, misses + 1);
    EXPECT_EQ(ContractList[0]->misses, 1u);
    MsgTblEntry entries[4] = {};
    int count = 4;
    ASSERT_EQ(GetMsgTable(entries, &count), 0);
    ASSERT_GE(count, 1);
    EXPECT_NE(std::string(entries[0].text).find("missed last schedule (2500 vs 2000)"), std::string::npos)
        << entries[0].text;
    EXPECT_EQ(eqmState.calls, 3);
}

TEST_F(Scheduler, OnlyChangesReachADataChangeSubscriber)
{
    // mode, values of the passes at 0, 1 and 2 s, and which passes deliver
    struct Case {
        int mode;
        std::vector<bool> delivered;
    };
    const std::vector<std::int32_t> values = {7, 7, 8};
    // A caller that must acknowledge a change is served by time until it does; this one
    // need not.
    const int acknowledgments = gRequireAcknowledgments;
    gRequireAcknowledgments = 0;
    for (const Case& k : {Case{2, {true, false, true}}, Case{3, {true, true, true}}}) {
        SCOPED_TRACE(k.mode);
        const std::string device = "DEV" + std::to_string(k.mode);
        ASSERT_EQ(send({part("SETTING", device.c_str(), 1, "INT32", k.mode, 1000)}), 0);
        for (std::size_t i = 0; i < values.size(); ++i) {
            eqmState.value = values[i];
            now += 1.0;
            ASSERT_EQ(pass(0), 0);
            const auto got = received(100);
            ASSERT_EQ(got.size(), k.delivered[i] ? 1u : 0u) << "pass " << i;
            if (k.delivered[i]) {
                EXPECT_EQ(valueOf(got[0]), values[i]);
            }
        }
        ASSERT_EQ(send({part("SETTING", device.c_str(), 1, "INT32", 0, 1000)}), 0);
        received(50);
    }
    gRequireAcknowledgments = acknowledgments;
}

TEST_F(Scheduler, ALargeResultArrivesInBlocksOnePerDeliveryPass)
{
    // 500 doubles: 4000 bytes in packets of at most 1472 bytes.
    ASSERT_EQ(send({part("SINE", "DEV1", 500, "DOUBLE", 3, 1000)}), 0);
    ASSERT_EQ(pass(0), 0);
    const auto got = received();
    ASSERT_EQ(got.size(), 3u);
    const int sizes[] = {1384, 1384, 1232};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(got[i].items.size(), 1u);
        EXPECT_EQ(got[i].items[0].body.size(), static_cast<std::size_t>(sizes[i]));
        EXPECT_EQ(got[i].items[0].blkNum, i + 1);
        EXPECT_EQ(got[i].items[0].numBlks, 3);
    }
}

TEST_F(Scheduler, SmallResultsShareAPacketButARedirectionOrATagRequestGoesAlone)
{
    ASSERT_EQ(send({part("SETTING", "DEV1", 1, "INT32", 3, 1000), part("SETTING", "DEV2", 1, "INT32", 3, 1000)}),
              0);
    ASSERT_EQ(pass(0), 0);
    auto got = received();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].items.size(), 2u);
    EXPECT_EQ(got[0].segments, 2);
    EXPECT_EQ(got[0].totalSize, 32 + got[0].items[0].msgSize + got[0].items[1].msgSize);

    eqmState.alone = 2;
    // A redirection names a server elsewhere.
    eqmState.redirectServer = "OTHERSRV";
    for (int code : {121, 130, 157, 167}) {
        SCOPED_TRACE(code);
        eqmState.aloneCode = code;
        // A redirected caller is served once: it subscribes again.
        ASSERT_EQ(send({part("SETTING", "DEV2", 1, "INT32", 3, 1000)}), 0);
        received(50);
        now += 1.0;
        ASSERT_EQ(pass(0), 0);
        got = received();
        ASSERT_EQ(got.size(), 2u);
        for (const Packet& p : got)
            EXPECT_EQ(p.items.size(), 1u);
    }
}

TEST_F(Scheduler, AnErrorCarriesTheStatusBlockOfItsLevel)
{
    ASSERT_EQ(send({part("SETTING", "DEV1", 1, "INT32", 3, 1000)}), 0);
    eqmState.code = 73;
    ASSERT_EQ(pass(0), 0);
    const auto got = received();
    ASSERT_EQ(got.size(), 1u);
    const Item& item = got[0].items.at(0);
    EXPECT_EQ(item.code, 73);
    EXPECT_EQ(item.statusSize, 192);
    ASSERT_EQ(item.body.size(), 192u);
    const std::string text(reinterpret_cast<const char*>(item.body.data()));
    EXPECT_EQ(text, cc2str(73));
}

// A system code's status block is its short text, the module's words only explain an access
// denial; an application's registered code carries the module's words, else its registered
// text. A denial without words and data not held here end the subscription.
TEST_F(Scheduler, AnErrorsStatusTextFollowsItsCode)
{
    constexpr int registered = 600;
    ASSERT_EQ(RegisterErrorCode(registered, "a registered failure", nullptr), 0);
    struct Case {
        int code;
        std::string words;  // the module's
        std::string text;   // the caller's
        bool servedOnce;
    };
    const Case cases[] = {
        {105, "", cc2str(105), true},
        {105, "only operators read this", "only operators read this", false},
        {133, "", cc2str(133), true},
        {133, "words of the module", cc2str(133), true},
        {73, "words of the module", cc2str(73), false},
        {registered, "", "a registered failure", false},
        {registered, "words of the module", "words of the module", false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& k = cases[i];
        SCOPED_TRACE(k.code);
        SCOPED_TRACE(k.words);
        const std::string device = "DEV" + std::to_string(i);
        eqmState.alone = static_cast<int>(i);
        eqmState.aloneCode = k.code;
        eqmState.completion = k.words;
        auto request = part("SETTING", device.c_str(), 1, "INT32", 3, 1000);
        request.sub.id = static_cast<int>(100 + i);
        ASSERT_EQ(send({request}), 0);
        now += 1.0;
        ASSERT_EQ(pass(0), 0);
        const auto item = itemOf(received(), request.sub.id);
        ASSERT_TRUE(item.has_value());
        EXPECT_EQ(item->code, k.code);
        EXPECT_EQ(textOf(*item), k.text);
        EXPECT_EQ(subscribed(device), !k.servedOnce);
    }
}

// The server answers for a module that idles: the text of the module's last answer, a tag
// here, does not come with it.
TEST_F(Scheduler, AnAnswerWithoutAModuleCallCarriesTheTextOfItsCode)
{
    ASSERT_EQ(send({part("SETTING", "DEV1", 1, "INT32", 3, 1000)}), 0);
    eqmState.alone = 1;
    eqmState.aloneCode = 157;
    eqmState.completion = "ATAG";
    ASSERT_EQ(pass(0), 0);
    auto got = received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(textOf(got[0].items.at(0)), "ATAG");
    module->idle = 1;
    ASSERT_EQ(pass(1.0), 0);
    got = received();
    module->idle = 0;
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].items.at(0).code, 163);
    EXPECT_EQ(textOf(got[0].items.at(0)), cc2str(163));
}

TEST_F(Scheduler, AFlushWaitsForTheKernelMutexEmptiesBothTablesAndRefusesRequestsAWhile)
{
    ASSERT_EQ(send({part("SETTING", "DEV1", 1, "INT32", 3, 1000), part("SETTING", "DEV2", 1, "INT32", 3, 1000)}),
              0);
    ASSERT_EQ(live(), 2);
    ASSERT_EQ(nconsumers, 1);
    HeldMutex pass(hSystemKernelMutex);
    ASSERT_TRUE(pass.isHeld());
    std::atomic<bool> flushed{false};
    std::thread console([&flushed] {
        flushContractTable();
        flushed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(flushed);
    EXPECT_EQ(live(), 2);
    pass.release();
    console.join();
    EXPECT_TRUE(flushed);
    EXPECT_EQ(ncontracts, 0);
    EXPECT_EQ(nconsumers, 0);

    timeval tv{};
    gettimeofday(&tv, nullptr);
    thisCycleTime = static_cast<double>(tv.tv_sec) + 1.0;
    EXPECT_EQ(send({part("SETTING", "DEV1", 1, "INT32", 1, 1000)}), 29);
    EXPECT_EQ(live(), 0);
    EXPECT_FALSE(datagram(100).has_value());
}

// The flush frees the records it empties: a contract served in a thread of its own is called a
// last time, and that thread must be done with the record before the flush returns. A
// subscription's last call runs the module in that thread; an expired single call only returns
// its data and starts no thread (one started would write into the freed record: AddressSanitizer
// tells).
TEST_F(Scheduler, AFlushOutlivesTheLastCallOfAContractServedInAThreadOfItsOwn)
{
    struct Case {
        const char* what;
        int mode;
        int lastCalls;  // module calls the flush makes
    };
    for (const Case& k : {Case{"a subscription", 3, 1}, Case{"an expired single call", 1, 0}}) {
        SCOPED_TRACE(k.what);
        ASSERT_EQ(send({part("SETTING", "DEV1", 1, "INT32", k.mode, 1000)}), 0);
        ASSERT_EQ(ncontracts, 1);
        Contract* c = ContractList[0];
        ASSERT_NE(c, nullptr);
        c->separateThread = -1;  // as for a property that runs in a thread of its own
        // The single call is answered by the pass after its thread stored the result.
        for (int i = 0; k.mode == 1 && i < 500 && c->state != contractExpired; ++i) {
            ASSERT_EQ(pass(i), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_EQ(c->state, k.mode == 1 ? contractExpired : contractActive);
        if (k.mode == 1) {
            // Once its thread stored the result, the contract is left without a thread, as
            // after the last answer of a single call.
            ASSERT_TRUE(vasktest::awaitOwnThread(c)) << "the single call's thread did not end its run";
            ASSERT_EQ(doContract(c, -1), 0);
        }
        ASSERT_EQ(c->thread, 0u);
        eqmState.delayMs = 50;
        const int calls = eqmState.calls, finished = eqmState.finished;
        ASSERT_EQ(flushContractTable(), 0);
        EXPECT_EQ(eqmState.calls - calls, k.lastCalls);
        EXPECT_EQ(eqmState.finished - finished, k.lastCalls);
        EXPECT_EQ(ncontracts, 0);
        EXPECT_EQ(ContractList[0], nullptr);
        eqmState.delayMs = 0;
        rejectEarlierThan = 0;
        while (datagram(50).has_value()) {
        }
    }
}

TEST_F(Scheduler, AResultDeliveredWellAfterItFellDueCountsAMissOfItsClient)
{
    ASSERT_EQ(send({part("SETTING", "DEV1", 1, "INT32", 3, 1000)}), 0);
    ASSERT_EQ(pass(0), 0);
    received();
    Contract* c = ContractList[0];
    ContractClient* e = c->clients;
    ASSERT_NE(e, nullptr);
    const std::int16_t timerMode = e->mode;
    // mode, seconds since it fell due, counted: a timer client may wait twice its interval,
    // a data-change client its interval and 60 ms.
    const struct {
        std::int16_t mode;
        double waited;
        bool miss;
    } cases[] = {{timerMode, 1.9, false}, {timerMode, 2.1, true}, {modeDataChange, 1.05, false},
                 {modeDataChange, 1.1, true}};
    for (const auto& k : cases) {
        const unsigned clientMisses = gClientMisses, misses = e->misses;
        double at = now + 10.0;
        e->mode = k.mode;
        e->xferReason = 0x10;
        e->renewalCounter = 5;
        const double due = at - k.waited;
        e->lastDeliverySeconds = static_cast<long>(due);
        e->lastDeliveryMicroseconds = std::lround((due - static_cast<double>(e->lastDeliverySeconds)) * 1e6);
        ASSERT_GE(doDelivery(&at, nullptr, nullptr, 0), 0);
        EXPECT_EQ(e->xferReason, 0) << k.waited;
        EXPECT_EQ(e->misses - misses, k.miss ? 1u : 0u) << k.mode << " " << k.waited;
        EXPECT_EQ(gClientMisses - clientMisses, k.miss ? 1u : 0u) << k.mode << " " << k.waited;
        received();
    }
}

// A caller's read of a property it subscribes, under the id of another link, is answered at
// once on an entry of its own; the subscription's entry keeps its id, mode and interval, and
// later passes deliver it as before.
TEST_F(Scheduler, ASingleCallBesideTheCallersSubscriptionLeavesItAlone)
{
    constexpr int subscription = 9, read = 12;
    eqmState.value = 5;
    ASSERT_EQ(send({part("SETTING", "DEV1", 1, "INT32", modeTimer, 100)}), 0);
    ASSERT_EQ(pass(0), 0);
    ASSERT_TRUE(itemOf(received(), subscription).has_value());

    wirepeer::RequestPart single = part("SETTING", "DEV1", 1, "INT32", modeSingle, 1000);
    single.sub.id = read;
    ASSERT_EQ(send({single}), 0);
    const std::optional<Item> answer = itemOf(received(), read);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->code, 0);
    ASSERT_GE(answer->body.size(), 4u);
    std::int32_t value = 0;
    std::memcpy(&value, answer->body.data(), 4);
    EXPECT_EQ(value, 5);

    const Contract* c = ContractList[0];
    ASSERT_EQ(c->nClients, 1);
    const ContractClient* e = c->clients;
    EXPECT_EQ(e->subId, subscription);
    EXPECT_EQ(e->mode, modeTimer);
    EXPECT_EQ(e->pollingInterval, 100);
    EXPECT_GT(e->renewalCounter, 1);
    EXPECT_EQ(c->pollingInterval, 100);
    EXPECT_EQ(ClnTbl[0]->numContracts, 1);
    for (double at : {0.2, 0.4}) {
        ASSERT_EQ(pass(at), 0);
        const std::vector<Packet> later = received();
        EXPECT_TRUE(itemOf(later, subscription).has_value()) << at;
        EXPECT_FALSE(itemOf(later, read).has_value()) << at;
    }
}

TEST_F(Scheduler, ADeliveryPassForAllRemovesAClientInNoContract)
{
    ASSERT_EQ(send({part("SETTING", "DEV1", 1, "INT32", 3, 1000)}), 0);
    ASSERT_EQ(nconsumers, 1);
    ClnTblEntry* client = ClnTbl[0];
    // As a cancelled or expired last link leaves it.
    client->numContracts = 0;
    double at = now + 0.01;
    doDelivery(&at, client, nullptr, 0);
    EXPECT_EQ(nconsumers, 1);
    doDelivery(&at, nullptr, nullptr, 0);
    EXPECT_EQ(nconsumers, 0);
    EXPECT_EQ(ContractList[0]->nClients, 0);
}

// The status block of a redirection: the whole target at level 7, the server's and the
// property's first 16 characters at level 5; the caller is served it once.
TEST_F(Scheduler, ARedirectionCarriesItsTargetInTheLayoutOfTheLevel)
{
    eqmState.redirectContext = "OTHERCTX";
    eqmState.redirectServer = "OTHERSRV";
    eqmState.code = 121;
    std::vector<unsigned char> target(192, 0);
    std::memcpy(target.data(), "OTHERCTX", 8);
    std::memcpy(target.data() + 32, "OTHERSRV", 8);
    std::memcpy(target.data() + 64, "ELSEWHERE", 9);
    std::memcpy(target.data() + 128, "SETTING.OTHER", 13);
    for (int level : {7, 6, 5}) {
        SCOPED_TRACE(level);
        ASSERT_EQ(send({part("SETTING", "DEV1", 1, "INT32", 3, 1000)}), 0);
        ClnTblEntry* client = ClnTbl[0];
        ASSERT_NE(ContractList[0]->clients, nullptr);
        // As a caller of that level leaves its entries.
        client->vaskProtocol = static_cast<std::int16_t>(level);
        ContractList[0]->clients->vaskProtocol = static_cast<std::int16_t>(level);
        now += 1.0;
        ASSERT_EQ(pass(0), 0);
        const auto d = datagram(500);
        ASSERT_TRUE(d.has_value());
        const int header = level > 6 ? 32 : 2, sub = level == 5 ? 24 : level == 6 ? 44 : 56;
        const std::size_t status = level == 5 ? 32 : 192;
        ASSERT_EQ(d->size(), header + sub + status);
        EXPECT_EQ(wirepeer::get16(d->data() + header + (level == 7 ? 6 : 4)), 121u);
        const std::vector<unsigned char> got(d->begin() + header + sub, d->end());
        std::vector<unsigned char> expected = target;
        if (level == 5) {
            expected.assign(32, 0);
            std::memcpy(expected.data(), target.data() + 32, 16);
            std::memcpy(expected.data() + 16, target.data() + 128, 16);
        }
        EXPECT_EQ(got, expected);
        // Served once: the caller then asks where it was sent.
        EXPECT_EQ(ContractList[0]->nClients, 0);
        EXPECT_FALSE(datagram(100).has_value());
        ASSERT_TRUE(vasktest::clearServerTables()) << "a contract's own thread did not end its run";
        ASSERT_EQ(allocServerTables(), 0);
    }
}

// A module that redirects its caller to no server or to this very one is answered as a
// configuration error, with that code's text.
TEST_F(Scheduler, ARedirectionToNoOtherServerIsAConfigurationError)
{
    std::snprintf(module->context, sizeof module->context, "%s", "TESTCTX");
    eqmState.code = 121;
    const struct {
        const char *context, *server;
    } targets[] = {{"", ""}, {"TESTCTX", "TSTSRV"}};
    for (const auto& t : targets) {
        SCOPED_TRACE(t.server);
        eqmState.redirectContext = t.context;
        eqmState.redirectServer = t.server;
        // A module that names no target leaves its answer slot empty.
        if (*t.server == '\0')
            std::memset(module->callInfo, 0, sizeof module->callInfo);
        ASSERT_EQ(send({part("SETTING", "DEV1", 1, "INT32", 3, 1000)}), 0);
        now += 1.0;
        ASSERT_EQ(pass(0), 0);
        const auto got = received();
        ASSERT_EQ(got.size(), 1u);
        const Item& item = got[0].items.at(0);
        EXPECT_EQ(item.code, 111);
        const auto* text = reinterpret_cast<const char*>(item.body.data());
        EXPECT_EQ(std::string(text, strnlen(text, item.body.size())), cc2str(111));
        EXPECT_EQ(ContractList[0]->lastReturnCode, 111);
    }
}

// Every tenth pass over all clients counts each client's contracts again: a count above the
// tables' is lowered, and a client found in none leaves the client table.
TEST_F(Scheduler, EveryTenthDeliveryPassSetsEachClientsCountOfContracts)
{
    ASSERT_EQ(send({part("SETTING", "DEV1", 1, "INT32", 3, 1000), part("SETTING", "DEV2", 1, "INT32", 3, 1000)}),
              0);
    ASSERT_EQ(pass(0), 0);
    received();
    ASSERT_EQ(nconsumers, 1);
    ClnTblEntry* subscriber = ClnTbl[0];
    ASSERT_EQ(subscriber->numContracts, 2);
    subscriber->numContracts = 5;
    // A caller the tables count in a contract that holds no entry of it.
    SckAddr other = caller;
    auto* port = &reinterpret_cast<sockaddr_in*>(&other)->sin_port;
    *port = htons(static_cast<std::uint16_t>(ntohs(*port) + 1));
    ClnTblEntry* stray = entryOf(other);
    ASSERT_NE(stray, nullptr);
    stray->numContracts = 1;
    ASSERT_EQ(nconsumers, 2);
    double at = now + 0.01;
    for (int i = 0; i < 10; ++i)
        doDelivery(&at, nullptr, nullptr, 0);
    EXPECT_EQ(subscriber->numContracts, 2);
    EXPECT_EQ(find(other) == nullptr ? 0 : find(other)->numContracts, 0);
    doDelivery(&at, nullptr, nullptr, 0);
    EXPECT_EQ(find(other), nullptr);
    EXPECT_EQ(nconsumers, 1);
    EXPECT_EQ(ContractList[0]->nClients, 1);
    EXPECT_EQ(ContractList[1]->nClients, 1);
}

TEST_F(Scheduler, AConsistencyPassRaisesACountOfContractsThatIsTooLow)
{
    ASSERT_EQ(send({part("SETTING", "DEV1", 1, "INT32", 3, 1000), part("SETTING", "DEV2", 1, "INT32", 3, 1000),
                    part("SETTING", "DEV3", 1, "INT32", 3, 1000)}),
              0);
    ASSERT_EQ(pass(0), 0);
    received();
    ASSERT_EQ(nconsumers, 1);
    ClnTblEntry* subscriber = ClnTbl[0];
    ASSERT_EQ(subscriber->numContracts, 3);
    subscriber->numContracts = 1;
    double at = now + 0.01;
    for (int i = 0; i < 10; ++i)
        doDelivery(&at, nullptr, nullptr, 0);
    EXPECT_EQ(subscriber->numContracts, 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(ContractList[i]->nClients, 1) << i;
}

TEST_F(Scheduler, APassOfTheServerCycleSaysItIsInsideTheScheduler)
{
    gServerCycleState = 0;
    ASSERT_EQ(pass(0), 0);
    char state[64 + 1] = {};
    GetServerCycleState(state);
    EXPECT_STREQ(state, "inside scheduler");
}

// Contract threads started joinable, so that a test knows when a thread's run has ended; every
// one is let go from the module and joined before the test's tables go. A join is bounded: a
// thread that does not end fails the test and is left. The module's hold is let go before the
// threads are joined, at the end of the scope.
class JoinableContractThreads : public vasktest::JoinableContractThreads {
public:
    ~JoinableContractThreads() { eqmState.hold = false; }
    // Waits up to 20 s for the i-th thread started (from 0) to end.
    void join(std::size_t i)
    {
        if (i < count() && !joinWithin(i, 20000))
            ADD_FAILURE() << "contract thread " << i << " did not end within 20 s";
    }
};

using vasktest::SkippingClock;

// Runs a flush on a thread of its own while step() runs every 10 ms; false when it has not
// ended within the test's own bound of 20 s (one that spins holds the kernel mutex for ever, and
// the process cannot go on: it ends at once).
template <class Step>
bool flushEnds(Step step)
{
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread([done] {
        flushContractTable();
        *done = true;
    }).detach();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!*done && std::chrono::steady_clock::now() < end) {
        step();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return *done;
}

void mustEnd(bool ended)
{
    if (!ended) {
        ADD_FAILURE() << "the flush did not end";
        std::fflush(nullptr);
        std::_Exit(1);
    }
}


// A run in a thread of its own that ends with 29 (the module is held by a write, or the stock
// resource by a stock write) could not be made now: the next passes run it again, the caller
// gets its answer once the module is free, and a flush afterwards ends.
TEST_F(Scheduler, AnOwnThreadsRunThatWasNotReadyIsRunAgainAndAnswered)
{
    ASSERT_EQ(SetCallPropertyInSeparateThread("TSTEQM", "SETTING", -1), 0);
    auto write = [](int value, int id) {
        auto w = part("SETTING", "DEV1", 0, "NULL", modeSingle, 1000);
        w.sub.access = 2;
        w.sub.id = id;
        input(w, value);
        return w;
    };
    auto read = part("SETTING", "DEV2", 1, "INT32", modeSingle, 1000);
    read.sub.id = 21;
    auto log = part("SRVLOGFILE", "#0", 0, "NULL", modeSingle, 1000);
    log.sub.access = 2;
    log.sub.id = 22;
    log.sub.sizeIn = 9;
    log.sub.formatIn = ftoi("CHAR") - 512;
    log.data.assign({'n', 'o', 't', 'e', 's', '.', 'l', 'o', 'g'});
    struct Case {
        const char* what;
        bool moduleWrite;  // a first write holds the module; else another stock write the resource
        wirepeer::RequestPart second;
    };
    const Case cases[] = {{"a second write of the property", true, write(2, 20)},
                          {"a read during a write", true, read},
                          {"a stock write beside another", false, log}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        JoinableContractThreads threads;
        eqmState.entered = 0;
        if (k.moduleWrite) {
            eqmState.hold = true;
            ASSERT_EQ(send({write(1, 19)}), 0);
            for (int i = 0; i < 20000 && eqmState.entered == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ASSERT_EQ(eqmState.entered, 1);
        } else {
            ASSERT_EQ(WaitForMutex(hStkAccessMutex, -1), 0);
            __atomic_store_n(&gStockResourceBusy, -1, __ATOMIC_RELEASE);
        }
        const std::size_t before = threads.count();
        ASSERT_EQ(send({k.second}), 0);
        ASSERT_EQ(threads.count(), before + 1);
        threads.join(before);  // its run ended, with the module or the resource held
        eqmState.hold = false;
        if (!k.moduleWrite) {
            __atomic_store_n(&gStockResourceBusy, 0, __ATOMIC_RELEASE);
            ReleaseSystemMutex(hStkAccessMutex);
        }
        std::optional<Item> answered;
        for (int i = 0; i < 2000 && !answered.has_value(); ++i) {
            ASSERT_EQ(pass(0.001 * i), 0);
            answered = itemOf(received(5), k.second.sub.id);
        }
        if (!answered.has_value()) {
            ADD_FAILURE() << "no answer";
            continue;
        }
        EXPECT_NE(answered->code, 29);
        if (k.moduleWrite) {
            EXPECT_EQ(answered->code, 0);
        }
        mustEnd(flushEnds([] {}));
        EXPECT_EQ(ncontracts, 0);
        rejectEarlierThan = 0;
        while (datagram(20).has_value()) {
        }
    }
    SetCallPropertyInSeparateThread("TSTEQM", "SETTING", 0);
}

// A flush waits a bounded time for a thread of its own that does not come back: the contract
// is left to that thread, which frees what it still uses when it ends.
TEST_F(Scheduler, AFlushLeavesAContractToAThreadThatDoesNotComeBack)
{
    ASSERT_EQ(SetCallPropertyInSeparateThread("TSTEQM", "SETTING", -1), 0);
    JoinableContractThreads threads;
    ASSERT_EQ(send({part("SETTING", "DEV1", 1, "INT32", modeTimer, 1000)}), 0);
    eqmState.hold = true;
    ASSERT_EQ(pass(0), 0);
    for (int i = 0; i < 20000 && eqmState.entered == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(eqmState.entered, 1);
    ClearMsgTable();
    static const vask::ClockSeam clock = {vasktest::platformWall, SkippingClock::steady, vasktest::platformSleep};
    vask::setClockSeam(&clock);
    const bool ended = flushEnds([] { SkippingClock::aheadNs += 60000000000LL; });
    vask::setClockSeam(nullptr);
    EXPECT_TRUE(ended);
    EXPECT_EQ(eqmState.finished, 0);  // the module still holds the thread
    eqmState.hold = false;
    mustEnd(ended || flushEnds([] {}));
    EXPECT_EQ(ncontracts, 0);
    EXPECT_EQ(ContractList[0], nullptr);
    threads.join(0);
    EXPECT_EQ(eqmState.finished, 1);
    const std::string log = logText("fec.log");
    EXPECT_NE(log.find("left to its own thread"), std::string::npos) << log;
    SetCallPropertyInSeparateThread("TSTEQM", "SETTING", 0);
}

// A flush meets a record whose removal a pass would put off, because another record's call of
// the same module still runs in a thread of its own: after its last call nothing of the record
// is in use, and it is freed with the others. The contracts made after the flush take slots of
// their own and are served while that call is still out. LeakSanitizer tells a record left
// behind the table's end, which the next contract's slot overwrote.
TEST_F(Scheduler, AFlushFreesARecordWhoseModuleIsBusyWithAnotherRecordsCall)
{
    ASSERT_EQ(SetCallPropertyInSeparateThread("TSTEQM", "SETTING", -1), 0);
    JoinableContractThreads threads;
    auto description = [](const char* device) { return part("SETTING.DESC", device, 64, "CHAR", modeTimer, 1000); };
    ASSERT_EQ(send({description("DEV1"), part("SETTING", "DEV1", 1, "INT32", modeTimer, 1000)}), 0);
    ASSERT_EQ(ncontracts, 2);
    eqmState.hold = true;
    ASSERT_EQ(pass(0), 0);
    for (int i = 0; i < 20000 && eqmState.entered == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(eqmState.entered, 1);
    ASSERT_NE(module->busy, 0);  // the own thread's call is inside the module
    while (datagram(50).has_value()) {
    }
    static const vask::ClockSeam clock = {vasktest::platformWall, SkippingClock::steady, vasktest::platformSleep};
    vask::setClockSeam(&clock);
    const bool ended = flushEnds([] { SkippingClock::aheadNs += 60000000000LL; });
    vask::setClockSeam(nullptr);
    mustEnd(ended);
    EXPECT_EQ(ncontracts, 0);
    int left = 0;
    for (int i = 0; i < ContractListCapacity; ++i)
        left += ContractList[i] != nullptr;
    EXPECT_EQ(left, 0) << "records left behind the table's end";
    EXPECT_EQ(eqmState.finished, 0);  // the call is still out

    rejectEarlierThan = 0;
    ASSERT_EQ(send({description("DEV2"), description("DEV3")}), 0);
    ASSERT_EQ(ncontracts, 2);
    EXPECT_NE(ContractList[0], ContractList[1]);
    ASSERT_EQ(pass(10), 0);
    const auto got = received();
    int answers = 0;
    for (const Packet& p : got)
        for (const Item& i : p.items) {
            ++answers;
            EXPECT_EQ(i.code & 0xfff, 170);  // a static property's answer, with its data
            EXPECT_EQ(textOf(i), "a setting");
        }
    EXPECT_EQ(answers, 2);
    eqmState.hold = false;
    threads.join(0);
    EXPECT_EQ(eqmState.finished, 1);
    for (int i = 0; i < ncontracts; ++i) {
        ASSERT_NE(ContractList[i], nullptr);
        EXPECT_EQ(ContractList[i]->state, contractActive) << i;
        EXPECT_EQ(ContractList[i]->nClients, 1) << i;
    }
    SetCallPropertyInSeparateThread("TSTEQM", "SETTING", 0);
}

// A pass that comes while a contract's own thread is inside its run leaves that run's record
// alone: the answer carries the data stamp of the pass that started it.
TEST_F(Scheduler, APassBesideAnOwnThreadsRunLeavesItsRecordAlone)
{
    ASSERT_EQ(SetCallPropertyInSeparateThread("TSTEQM", "SETTING", -1), 0);
    JoinableContractThreads threads;
    ASSERT_EQ(send({part("SETTING", "DEV1", 1, "INT32", modeTimer, 1000)}), 0);
    Contract* c = ContractList[0];
    eqmState.hold = true;
    eqmState.value = 42;
    ASSERT_EQ(pass(0.25), 0);
    for (int i = 0; i < 20000 && eqmState.entered == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(eqmState.entered, 1);
    ASSERT_EQ(pass(1.5), 0);  // the thread is inside the module
    EXPECT_TRUE(received(20).empty());
    eqmState.hold = false;
    threads.join(0);
    ASSERT_EQ(pass(1.75), 0);
    const auto got = received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(valueOf(got[0]), 42);
    EXPECT_EQ(c->tv_sec, static_cast<std::int32_t>(now + gDataTimeStampOffset));
    EXPECT_EQ(c->tv_usec, 250000);
    EXPECT_EQ(eqmState.calls, 1);
    SetCallPropertyInSeparateThread("TSTEQM", "SETTING", 0);
}

} // namespace
