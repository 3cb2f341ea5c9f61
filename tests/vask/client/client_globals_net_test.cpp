// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
// Subscriptions to network globals and the decoding of globals packets. "RcvGlb" tests have
// the engine test server broadcast globals to the globals receive thread (or send raw
// datagrams to a server's group); the others hand packets to the library as if received from
// an address, without traffic.
#include <arpa/inet.h>

#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include "globals_fixture.h"
#include "held_mutex.h"
#include "stall_watch.h"
#include "client/client_cb_lock.h"
#include "runtime/codes.h"
#include "vask/client_cycle.h"
#include "vask/client_settings.h"
#include "vask/client_stop.h"
#include "vask/client_sync.h"
#include "vask/syslib_log.h"

namespace {

using globalstest::Globals;
using globalstest::Seen;
using globalstest::doubleItem;
using globalstest::int32Item;
using globalstest::packet;

class RcvGlb : public Globals {};
class NetGlobals : public Globals {
protected:
    // Started with the keyword list read, then the receive loop ended: the test's thread runs
    // the client alone.
    void startAlone()
    {
        start(false);
        ASSERT_NE(isGlobalsParameter("CTX", "GLOBALS", "FOO"), 0);
        receiving = false;
        receiver.join();
    }
};

bool askedFor(const testfec::TestFec& fec, const char* property)
{
    for (const testfec::Record& r : fec.records())
        for (const auto& part : r.packet.parts)
            if (r.wellFormed && part.sub.property == property)
                return true;
    return false;
}

int occurrences(const std::string& text, const std::string& what)
{
    int count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

constexpr int float64 = 512, int32 = 515;

TEST_F(RcvGlb, SystimeFillsTheSubscriberAndKeepsTheTimeOrder)
{
    start(true);
    const double systime = 123.5;
    ASSERT_NO_FATAL_FAILURE(broadcast("SYSTIME", float64, &systime, sizeof systime));
    double value = 0;
    DTYPE d{1, 512, 0, 0, 0, 0, "", &value};
    const int index = recvNetGlobal("SYSTIME", &d, Seen::callback);
    ASSERT_GE(index, 0);
    ASSERT_TRUE(linktest::waitFor([] { return Seen::calls > 0; }));
    stopBroadcast();
    EXPECT_EQ(value, 123.5);
    // The second of the server's last stamp.
    const auto t = static_cast<std::uint32_t>(GetGlobalsTimeStamp(index));
    ASSERT_GT(t, 0u);
    EXPECT_EQ(Seen::lastId, index);  // no callback id given: the index serves
    EXPECT_EQ(Seen::lastStatus, 0);
    EXPECT_FALSE(askedFor(fec, "GLOBALS"));

    // One second older is ignored, the same second taken.
    deliver(packet({doubleItem("SYSTIME", 1.0, t - 1)}));
    EXPECT_EQ(value, 123.5);
    deliver(packet({doubleItem("SYSTIME", 2.0, t)}));
    EXPECT_EQ(value, 2.0);

    // Level 4 carries milliseconds and the microseconds within them.
    deliver(packet({doubleItem("SYSTIME", 3.0, t + 1, 250007)}, 4));
    EXPECT_EQ(value, 3.0);
    EXPECT_NEAR(GetGlobalsTimeStamp(index), t + 1 + 0.250007, 1e-6);
    EXPECT_EQ(GetGlobalDataTypeFromCallbackId(index), 512);
    EXPECT_EQ(GetGlobalDataTypeFromCallbackId(4711), -63);
    EXPECT_EQ(GetGlobalDataType(nglobals), -58);
    EXPECT_EQ(GetGlobalsTimeStamp(-1), 0.0);
}

TEST_F(NetGlobals, DefaultSubscribersAdoptTheFirstValueOrStopThePacket)
{
    start(false);
    const std::uint32_t t = now();
    unsigned char adopted[8] = {};
    DTYPE a{8, 766, 0, 0, 0, 0, "", adopted};
    const int ia = recvNetGlobal("/CTX/SRV/FOO", &a, Seen::callback);
    ASSERT_GE(ia, 0);
    deliver(packet({int32Item("/CTX/FOO", {7, 8}, t)}));
    EXPECT_EQ(GetGlobalDataType(ia), 515);
    EXPECT_EQ(GetGlobalListElement(ia)->size, 2);
    std::int32_t got[2];
    std::memcpy(got, adopted, 8);
    EXPECT_EQ(got[0], 7);
    EXPECT_EQ(got[1], 8);

    // A fresh DEFAULT buffer of 8 bytes cannot take three INT32: 25, and the next item of the
    // packet reaches nobody.
    unsigned char small[8] = {};
    DTYPE b{8, 766, 0, 0, 0, 0, "", small};
    const int ib = recvNetGlobalEx("/CTX/SRV/BAR", &b, Seen::callback, 77);
    ASSERT_GE(ib, 0);
    std::int32_t later = -1;
    DTYPE c{1, 515, 0, 0, 0, 0, "", &later};
    const int ic = recvNetGlobal("/CTX/SRV/BAZ", &c, nullptr);
    ASSERT_GE(ic, 0);
    deliver(packet({int32Item("/CTX/BAR", {1, 2, 3}, t), int32Item("/CTX/BAZ", {99}, t)}));
    EXPECT_EQ(Seen::lastId, 77);
    EXPECT_EQ(Seen::lastStatus, 25);
    EXPECT_EQ(GetGlobalListElement(ib)->status, 25);
    EXPECT_EQ(later, -1);
    deliver(packet({int32Item("/CTX/BAZ", {99}, t)}));
    EXPECT_EQ(later, 99);

    // Level 3 is counted and otherwise ignored.
    const int counted = BRDcount;
    deliver(packet({int32Item("/CTX/BAZ", {5}, t + 1)}, 3));
    EXPECT_EQ(BRDcount, counted + 1);
    EXPECT_EQ(later, 99);

    char name[] = "a/b";
    char *context = nullptr, *server = nullptr, *keyword = nullptr;
    EXPECT_EQ(parseGlobalsKeyword(name, &context, &server, &keyword), 54);
    EXPECT_EQ(recvNetGlobal("a/b", &c, nullptr), -54);
}

// A globals callback that stops the client: the stop frees the globals table and its entries,
// and the walk that ran the callback touches neither after it (a freed entry before).
struct StopsTheClient {
    static inline int calls = 0;
    static void callback(int, int)
    {
        ++calls;
        CloseClients(-1);
    }
};

TEST_F(NetGlobals, AClientStopFromAGlobalsCallbackLeavesTheWalkNothingFreedToTouch)
{
    start(false);
    // The stop comes from this thread, which then runs the client alone.
    receiving = false;
    receiver.join();
    StopsTheClient::calls = 0;
    std::int32_t value = 0;
    DTYPE d{1, int32, 0, 0, 0, 0, "", &value};
    ASSERT_GE(recvNetGlobal("/CTX/SRV/FOO", &d, StopsTheClient::callback), 0);
    std::int32_t other = 0;
    DTYPE e{1, int32, 0, 0, 0, 0, "", &other};
    ASSERT_GE(recvNetGlobal("/CTX/SRV/FOO", &e, StopsTheClient::callback), 0);
    deliver(packet({int32Item("/CTX/FOO", {7}, now())}));
    EXPECT_EQ(StopsTheClient::calls, 1);
    EXPECT_EQ(value, 7);
    EXPECT_EQ(glbTbl, nullptr);
    EXPECT_EQ(nglobals, 0);
}

// A link callback stops the client while a globals callback, which the receiver runs under
// the globals mutex, makes a synchronous call: the call waits for the link-callback mutex that
// the stop's thread holds, so the stop cannot wait for the globals mutex for good. It leaves
// the globals table to the receiver, which flushes it once its callback returned. Whether the
// stop frees what a start makes or not (with 0 the receivers are not ended first).
struct StopBesideAGlobalsCall {
    static inline int stopFree = 0;
    static inline std::atomic<bool> inLinkCallback{false};
    static inline std::atomic<bool> inGlobalsCallback{false};
    static inline std::atomic<bool> callReturned{false};
    static inline std::atomic<int> linkCalls{0};
    static inline std::atomic<int> globalsCalls{0};

    static void reset(int free)
    {
        stopFree = free;
        inLinkCallback = inGlobalsCallback = callReturned = false;
        linkCalls = globalsCalls = 0;
    }
    static void linkCallback(int, int)
    {
        if (linkCalls++ > 0)
            return;
        inLinkCallback = true;
        linktest::waitFor([] { return inGlobalsCallback.load(); });
        // Meanwhile the call comes to its wait for this thread's mutex.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        CloseClients(stopFree);
    }
    static void globalsCallback(int, int)
    {
        if (globalsCalls++ > 0)
            return;
        inGlobalsCallback = true;
        std::int32_t value = 0;
        DTYPE out{1, 515, 0, 0, 0, 0, "", &value};
        ExecLinkEx("/CTX/SRV/DEV", "VALUE", &out, nullptr, 1, 200);
        callReturned = true;
    }
};

class GlobalsCallBesideAStop : public Globals, public ::testing::WithParamInterface<int> {};

TEST_P(GlobalsCallBesideAStop, TheStopFromALinkCallbackEndsAndTheReceiverFlushesTheGlobalsTable)
{
    start(false);
    // The walk's thread runs the client alone: the stop closes the sockets under it.
    receiving = false;
    receiver.join();
    StopBesideAGlobalsCall::reset(GetParam());
    std::int32_t value = 0;
    DTYPE d{1, int32, 0, 0, 0, 0, "", &value};
    ASSERT_GE(recvNetGlobal("/CTX/SRV/FOO", &d, StopBesideAGlobalsCall::globalsCallback), 0);
    // A link of its own whose callback the notification walk runs.
    SetAutoLinkWatchdogs(0);
    ConTblEntry* e = linktest::armLink(nConnectionTableEntries, 3);
    ASSERT_NE(e, nullptr);
    e->callback = StopBesideAGlobalsCall::linkCallback;
    e->isPending = 1;
    e->needsNotification = -1;

    vasktest::bounded("a stop from a link callback beside a globals callback's call", 10000, [] {
        // The datagram comes once the link callback runs (the two notifications, one after
        // the other, write the process's last data stamp).
        std::thread receiver([] {
            linktest::waitFor([] { return StopBesideAGlobalsCall::inLinkCallback.load(); });
            deliver(packet({int32Item("/CTX/FOO", {7}, now())}));
        });
        checkClientNotification();
        receiver.join();
    });
    SetAutoLinkWatchdogs(-1);
    EXPECT_EQ(StopBesideAGlobalsCall::linkCalls, 1);
    EXPECT_EQ(StopBesideAGlobalsCall::globalsCalls, 1);
    EXPECT_TRUE(StopBesideAGlobalsCall::callReturned);
    EXPECT_EQ(value, 7);
    // The stopped client's globals table went once the receiver let the mutex go.
    EXPECT_EQ(glbTbl, nullptr);
    EXPECT_EQ(nglobals, 0);
}

INSTANTIATE_TEST_SUITE_P(NetGlobals, GlobalsCallBesideAStop, ::testing::Values(0, -1),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == 0 ? "ReceiversLeft" : "ReceiversEnded");
                         });

// A new subscriber waits for its first value across client cycles, without the globals mutex
// between them; a stop in another thread flushes the table meanwhile: the wait ends and reads
// no entry of the flushed table.
TEST_F(NetGlobals, AFirstValuesWaitEndsWhenAStopInAnotherThreadFlushesTheTable)
{
    start(false);
    // The subscriber's thread runs the client alone.
    receiving = false;
    receiver.join();
    std::int32_t value = 0;
    DTYPE d{1, int32, 0, 0, 0, 0, "", &value};
    auto subscribed = std::async(std::launch::async, [&d] { return recvNetGlobal("/CTX/CYCLER/CycleNumber", &d, nullptr); });
    ASSERT_TRUE(waitTaken([] { return nglobals > 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    CloseClients(-1);
    ASSERT_EQ(subscribed.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    subscribed.get();
    EXPECT_EQ(glbTbl, nullptr);
    EXPECT_EQ(value, 0);
}

// A synchronous read of a global keeps its entry's index across the first value's wait. A stop
// in another thread flushes the table meanwhile (as CloseClients does, under the globals mutex),
// and another subscriber's entry, of a global whose value is cached, takes that index: the read
// must not hand its caller that other global's value as its own.
struct FlushAndSubscribeAnother {
    static inline std::atomic<int> cycles{0};
    static inline std::int32_t otherValue = 0;
    static inline DTYPE other{1, 515, 0, 0, 0, 0, "", &otherValue};
    static void cycle()
    {
        if (cycles++ != 0)
            return;
        std::thread([] {
            if (WaitForMutex(hSystemGlobalsUpdateMutex, -1) != 0)
                return;
            flushGlobalsTable();
            ReleaseSystemMutex(hSystemGlobalsUpdateMutex);
            recvNetGlobal("/CTX/GLOBALS/BAR", &other, nullptr);
        }).join();
    }
};

TEST_F(NetGlobals, ASynchronousReadWhoseTableWasFlushedDuringItsWaitTakesNoOtherGlobalsValue)
{
    // The keywords are known before the receive loop ends.
    ASSERT_NO_FATAL_FAILURE(startAlone());
    // BAR's value is known from its sender; FOO's never comes.
    deliver(packet({int32Item("/CTX/BAR", {77}, now())}));
    FlushAndSubscribeAnother::cycles = 0;
    vask::transportHooks.clientCycle = FlushAndSubscribeAnother::cycle;
    std::int32_t read = 0;
    DTYPE r{1, 515, 0, 0, 0, 0, "", &read};
    const int cc = ExecLinkEx("/CTX/GLOBALS", "FOO", &r, nullptr, 1, 500);
    vask::transportHooks.clientCycle = globalstest::passOnly;
    ASSERT_GT(FlushAndSubscribeAnother::cycles.load(), 0);
    ASSERT_EQ(FlushAndSubscribeAnother::otherValue, 77);
    EXPECT_NE(read, 77) << "FOO's read got BAR's value";
    EXPECT_NE(cc, 0) << "FOO's read answered success with no value of FOO";
}

// A synchronous read of a global whose first value has not come while another thread holds
// the globals mutex (a globals callback waiting for a lock of the reader's thread) for longer
// than the read's bounded waits: the read may give up, but must not answer success with a value
// that never came.
struct GlobalsHeldAcrossTheFirstValuesWait {
    static inline std::atomic<int> cycles{0};
    static inline std::thread holder;
    static void cycle()
    {
        if (cycles++ != 0) {
            // As the client cycle does: the heartbeat watchdog ends a wait that no value ends.
            globalstest::passOnly();
            checkGlobalsHeartbeats();
            return;
        }
        std::atomic<bool> taken{false};
        holder = std::thread([&taken] {
            if (WaitForMutex(hSystemGlobalsUpdateMutex, -1) != 0)
                return;
            taken = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            ReleaseSystemMutex(hSystemGlobalsUpdateMutex);
        });
        linktest::waitFor([&taken] { return taken.load(); });
    }
};

TEST_F(NetGlobals, ASynchronousReadCutShortByABusyGlobalsMutexAnswersNoValueAsSuccess)
{
    using Held = GlobalsHeldAcrossTheFirstValuesWait;
    ASSERT_NO_FATAL_FAILURE(startAlone());
    Held::cycles = 0;
    vask::transportHooks.clientCycle = Held::cycle;
    std::int32_t read = -5;
    DTYPE r{1, int32, 0, 0, 0, 0, "", &read};
    int cc = 0;
    vasktest::bounded("a synchronous read of a global beside a busy globals mutex", 20000,
                      [&] { cc = ExecLinkEx("/CTX/GLOBALS", "FOO", &r, nullptr, 1, 500); });
    vask::transportHooks.clientCycle = globalstest::passOnly;
    if (Held::holder.joinable())
        Held::holder.join();
    ASSERT_GT(Held::cycles.load(), 0);
    // FOO was never sent: no value, whatever the code says about why.
    EXPECT_NE(cc, 0) << "the read answered success with FOO's value " << read << ", which never came";
}

// A module's thread subscribes to a global while it holds a lock of its own; the globals
// receiver runs another subscription's callback under the globals mutex, and that callback
// takes the same lock (its module's data). The subscription's steps after its first hold of the
// globals mutex (its first value's wait) must not wait for that mutex without a bound.
struct ModuleLockInGlobalsCallback {
    static inline std::mutex moduleLock;
    static inline std::atomic<bool> subscriberWaits{false};
    static inline std::atomic<bool> callbackWaits{false};
    static void callback(int, int)
    {
        callbackWaits = true;
        const std::lock_guard<std::mutex> data(moduleLock);
    }
    // The subscriber's wait drives the client: the reception comes in meanwhile.
    static void cycle()
    {
        if (!subscriberWaits.exchange(true))
            linktest::waitFor([] { return callbackWaits.load(); });
    }
};

TEST_F(NetGlobals, ASubscriptionOfAThreadHoldingALockThatAGlobalsCallbackWaitsForEnds)
{
    using Hold = ModuleLockInGlobalsCallback;
    ASSERT_NO_FATAL_FAILURE(startAlone());
    deliver(packet({int32Item("/CTX/BAR", {1}, now())}));
    std::int32_t bar = 0;
    DTYPE b{1, 515, 0, 0, 0, 0, "", &bar};
    ASSERT_GE(recvNetGlobal("/CTX/GLOBALS/BAR", &b, Hold::callback), 0);
    ASSERT_EQ(bar, 1);
    Hold::callbackWaits = false;
    Hold::subscriberWaits = false;
    vask::transportHooks.clientCycle = Hold::cycle;
    std::thread reception([] {
        linktest::waitFor([] { return Hold::subscriberWaits.load(); });
        deliver(packet({int32Item("/CTX/BAR", {2}, now())}));
    });
    std::int32_t foo = 0;
    DTYPE f{1, 515, 0, 0, 0, 0, "", &foo};
    vasktest::bounded("a subscription beside a globals callback that waits for the subscriber's lock", 10000, [&f] {
        const std::lock_guard<std::mutex> module(Hold::moduleLock);
        recvNetGlobal("/CTX/GLOBALS/FOO", &f, nullptr);
    });
    reception.join();
    vask::transportHooks.clientCycle = globalstest::passOnly;
    EXPECT_TRUE(Hold::callbackWaits);
    EXPECT_EQ(bar, 2);
}

// Links attached to a globals address. The globals server's keyword list is read and a value
// of FOO taken in from its address before the attach: its first value then comes from that
// cache at once, not after the heartbeat's wait. The attach asks for the keywords through the
// receive loop; alone, the loop ends after it and the test's thread runs the client alone.
class GlobalsLinks : public Globals {
protected:
    void startWithFooCached()
    {
        start(false);
        EXPECT_NE(isGlobalsParameter("CTX", "GLOBALS", "FOO"), 0);
        deliver(packet({int32Item("/CTX/FOO", {1}, now())}));
    }

    int attachFoo(DTYPE* d, LinkCallback callback, bool alone)
    {
        startWithFooCached();
        const int id = AttachLink("/CTX/GLOBALS", "FOO", d, nullptr, 1, 1000, callback, 2);
        if (alone) {
            receiving = false;
            receiver.join();
        }
        return id;
    }
};

// A link attached to a globals address is notified from the globals walk; its callback stops
// the client there. The walk hands the value over either from the reception (no link mutex
// held) or from the time-out check, which holds the link-callback mutex around it: the stop
// then leaves the connection table to the end of that hold, but flushes the globals table at
// once. Neither the link nor the globals entry may be touched after the callback.
class StopFromAGlobalLink : public GlobalsLinks, public ::testing::WithParamInterface<bool> {};

TEST_P(StopFromAGlobalLink, LeavesTheWalkNothingFreedToTouch)
{
    StopsTheClient::calls = 0;
    std::int32_t value = 0;
    DTYPE d{1, int32, 0, 0, 0, 0, "", &value};
    const int id = attachFoo(&d, StopsTheClient::callback, true);
    ASSERT_GE(id, 0);
    ASSERT_NE(glbTbl, nullptr);
    ASSERT_EQ(glbTbl[0]->linkId, id + 1);
    if (GetParam()) {
        const LinkCallbackHold timeoutCheck(-1);
        deliver(packet({int32Item("/CTX/FOO", {7}, now())}));
        EXPECT_NE(conTbl.load(), nullptr);  // kept while the hold lasts
    } else {
        deliver(packet({int32Item("/CTX/FOO", {7}, now())}));
    }
    EXPECT_EQ(StopsTheClient::calls, 1);
    EXPECT_EQ(value, 7);
    EXPECT_EQ(glbTbl, nullptr);
    EXPECT_EQ(conTbl.load(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(HandedOver, StopFromAGlobalLink, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "UnderTheLinkCallbackMutex" : "FromTheReception");
                         });

// An attach to a globals address subscribes (an entry of its own, writing the caller's buffer)
// before the rest of the request is judged and its link entry is found. An attach that fails
// after that (here the link-callback mutex busy beyond the look-up's tries; an unknown address
// or no memory alike) returned no link to close: its entry must not go on writing the caller's
// buffer, which the caller may reuse or free at once.
TEST_F(GlobalsLinks, AFailedAttachLeavesNoEntryWritingTheCallersBuffer)
{
    startWithFooCached();
    std::int32_t value = 0;
    DTYPE d{1, int32, 0, 0, 0, 0, "", &value};
    std::promise<void> held, attached;
    std::thread busy([&] {
        const LinkCallbackHold callbacks(-1);
        held.set_value();
        attached.get_future().wait_for(std::chrono::seconds(20));
    });
    held.get_future().wait();
    const int id = AttachLink("/CTX/GLOBALS", "FOO", &d, nullptr, 1, 1000, nullptr, 2);
    attached.set_value();
    busy.join();
    ASSERT_LT(id, 0) << "the attach got its link beside the busy link callbacks";
    value = -1;  // the caller's buffer, its own again
    deliver(packet({int32Item("/CTX/FOO", {9}, now())}));
    EXPECT_EQ(value, -1) << "the failed attach's globals entry wrote the caller's buffer";
    int open = 0;
    for (int i = 0; i < nglobals; ++i)
        open += glbTbl[i] != nullptr && glbTbl[i]->closed == 0 && glbTbl[i]->data == &value;
    EXPECT_EQ(open, 0) << "an entry of the failed attach stays open";
}

// The reception writes a globals link's value into the caller's buffer under the globals
// mutex; once CloseLink answered 0 the caller frees that buffer (the bridge does), so the close
// must not end beside a write under way. A reception thread delivers while the link is closed
// and its buffer freed, round after round (ThreadSanitizer sees a close unordered with the
// writes, AddressSanitizer a write after the free).
TEST_F(GlobalsLinks, AClosedGlobalsLinksBufferIsWrittenNoMore)
{
    startWithFooCached();
    std::atomic<bool> delivering{true};
    std::thread reception([&] {
        // Paced a little: a reception that never lets the mutexes go would keep the attach out.
        for (std::int32_t n = 0; delivering; ++n) {
            deliver(packet({int32Item("/CTX/FOO", {n}, now())}));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    struct Ender {
        std::atomic<bool>& delivering;
        std::thread& reception;
        ~Ender()
        {
            delivering = false;
            reception.join();
        }
    } ender{delivering, reception};
    for (int round = 0; round < 5; ++round) {
        auto buffer = std::make_unique<std::int32_t>(-1);
        DTYPE d{1, int32, 0, 0, 0, 0, "", buffer.get()};
        // Busy (the callbacks' mutex taken by the reception for every try) asks for another try.
        int id = -vask::codes::cc_semaphore_blocked;
        for (int tries = 0; id == -vask::codes::cc_semaphore_blocked && tries < 20; ++tries)
            id = AttachLink("/CTX/GLOBALS", "FOO", &d, nullptr, 1, 1000, nullptr, 2);
        ASSERT_GE(id, 0);
        EXPECT_TRUE(waitTaken([&] { return *buffer >= 0; }));
        int cc = CloseLink(id);
        for (int tries = 0; cc == 132 && tries < 1000; ++tries)
            cc = CloseLink(id);
        ASSERT_EQ(cc, 0);
        buffer.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The globals walk holds the globals mutex when it notifies a link attached to a global, under
// the link-callback mutex; another thread may hold that one while it waits for the globals
// mutex (a callback's synchronous read of a global, a stop). The walk waits a tick at most and
// leaves the link's notification to the next value; its value is in the buffer all the same.
TEST_F(GlobalsLinks, AGlobalsLinkIsNotifiedAtTheNextValueWhileTheLinkCallbacksAreBusy)
{
    std::int32_t value = 0;
    DTYPE d{1, int32, 0, 0, 0, 0, "", &value};
    const int id = attachFoo(&d, Seen::callback, true);
    ASSERT_GE(id, 0);
    const int before = Seen::calls;
    {
        HeldMutex callbacks(hLinkCbMutex);
        ASSERT_TRUE(callbacks.isHeld());
        const auto began = std::chrono::steady_clock::now();
        deliver(packet({int32Item("/CTX/FOO", {7}, now())}));
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
        EXPECT_EQ(value, 7);
        EXPECT_EQ(Seen::calls, before);
    }
    deliver(packet({int32Item("/CTX/FOO", {8}, now())}));
    EXPECT_EQ(value, 8);
    EXPECT_EQ(Seen::calls, before + 1);
    EXPECT_EQ(Seen::lastId, id);
}

// An attach to a globals address subscribes, waits for the first value (running client
// cycles) and then hands the entry to its link by index. A client stop in another thread
// meanwhile flushes the table, and a later attach's new entry may take the same index: the
// hand-over and the close name the table the index belongs to and leave that entry to its own
// link (before, the first link took it, and the second link's close never ended its entry).
TEST_F(GlobalsLinks, AHandOverAfterAFlushLeavesAnotherLinksNewEntryAlone)
{
    startWithFooCached();
    std::int32_t first = 0, second = 0;
    DTYPE d1{1, int32, 0, 0, 0, 0, "", &first};
    unsigned firstTable = 0;
    const int index = recvGlobalForLink("/CTX/GLOBALS/FOO", &d1, &firstTable);
    ASSERT_GE(index, 0);
    ASSERT_EQ(WaitForMutex(hSystemGlobalsUpdateMutex, -1), 0);
    flushGlobalsTable();  // as a client stop does
    ReleaseSystemMutex(hSystemGlobalsUpdateMutex);

    DTYPE d2{1, int32, 0, 0, 0, 0, "", &second};
    unsigned secondTable = 0;
    ASSERT_EQ(recvGlobalForLink("/CTX/GLOBALS/FOO", &d2, &secondTable), index);
    EXPECT_NE(secondTable, firstTable);
    holdGlobalForLink(index, 5, 0, firstTable);
    ASSERT_NE(glbTbl, nullptr);
    EXPECT_EQ(glbTbl[index]->holderLink, -1) << "the first link took the second one's entry";
    EXPECT_EQ(glbTbl[index]->linkId, 0);
    // Nor does the first link's close (or a close that hands its dependents a new buffer) reach
    // the second one's entry: its hand-over never came, so the close names the entry by index.
    std::int32_t elsewhere = 0;
    moveGlobalOfLink(index, firstTable, 5, &elsewhere);
    closeGlobalOfLink(index, firstTable, 5);
    EXPECT_EQ(glbTbl[index]->closed, 0) << "the first link's close ended the second one's entry";
    EXPECT_EQ(glbTbl[index]->data, &second);
    holdGlobalForLink(index, 6, 0, secondTable);
    EXPECT_EQ(glbTbl[index]->holderLink, 7);
    EXPECT_EQ(glbTbl[index]->linkId, 7);
    EXPECT_EQ(glbTbl[index]->data, &second);
}

// A globals link's close while another thread holds the globals mutex (a globals callback that
// runs long) is busy and leaves the link whole, rather than return while the reception may
// still write into the buffer; closed again once the mutex is free.
TEST_F(GlobalsLinks, AGlobalsLinkClosedWhileTheGlobalsAreBusyIsLeftWhole)
{
    std::int32_t value = 0;
    DTYPE d{1, int32, 0, 0, 0, 0, "", &value};
    const int id = attachFoo(&d, nullptr, false);
    ASSERT_GE(id, 0);
    ASSERT_NE(glbTbl, nullptr);
    {
        HeldMutex globals(hSystemGlobalsUpdateMutex);
        ASSERT_TRUE(globals.isHeld());
        EXPECT_EQ(CloseLink(id), 132);
        EXPECT_EQ(CloseNetGlobal("/CTX/GLOBALS/FOO"), 132);
    }
    EXPECT_EQ(glbTbl[0]->closed, 0);
    EXPECT_EQ(glbTbl[0]->data, &value);
    EXPECT_NE(conTblEntry(id)->globalsLink, 0);
    EXPECT_EQ(CloseLink(id), 0);
    EXPECT_NE(glbTbl[0]->closed, 0);
    EXPECT_EQ(glbTbl[0]->data, nullptr);
}

// Who was notified, by link id.
struct SeenPerLink {
    static constexpr int slots = 64;
    static inline std::atomic<int> calls[slots];
    static void callback(int id, int)
    {
        if (id >= 0 && id < slots)
            ++calls[id];
    }
    static void clear()
    {
        for (auto& c : calls)
            c = 0;
    }
};

// Two holders of one global, each with a buffer of its own: links attached to the same globals
// address (the second of the same output a dependent of the first, of another format a link of
// its own), or a link beside a plain subscriber. One of them closes; the other keeps taking the
// values into its own buffer (and a link keeps being notified), while nothing more reaches the
// closed one's buffer or link slot. The last one's close ends the subscription.
struct SharedGlobalCase {
    const char* name;
    bool secondIsSubscriber;  // else a second link
    int secondFormat;
    bool firstCloses;  // else the second
};

// ctest names a discovered test by its parameter's print too: its name, not its bytes.
void PrintTo(const SharedGlobalCase& c, std::ostream* out)
{
    *out << c.name;
}

class SharedGlobal : public GlobalsLinks, public ::testing::WithParamInterface<SharedGlobalCase> {};

TEST_P(SharedGlobal, EachHolderClosesOnlyItself)
{
    const SharedGlobalCase c = GetParam();
    SeenPerLink::clear();
    startWithFooCached();
    std::int32_t firstValue = -1;
    double secondValue[1] = {-1};  // taken as an int32 or a float64
    std::int32_t* secondAsInt32 = reinterpret_cast<std::int32_t*>(secondValue);
    const auto valueOf = [&](int holder) {
        return holder == 0 ? firstValue : c.secondFormat == int32 ? *secondAsInt32 : static_cast<int>(secondValue[0]);
    };
    DTYPE first{1, int32, 0, 0, 0, 0, "", &firstValue};
    DTYPE second{1, static_cast<std::int16_t>(c.secondFormat), 0, 0, 0, 0, "", secondValue};
    // A subscriber comes first: a link's subscription may take any entry of the name.
    int subscription = -1, links[2] = {-1, -1};
    if (c.secondIsSubscriber) {
        ASSERT_GE(subscription = recvNetGlobal("/CTX/GLOBALS/FOO", &second, nullptr), 0);
    }
    ASSERT_GE(links[0] = AttachLink("/CTX/GLOBALS", "FOO", &first, nullptr, 1, 1000, SeenPerLink::callback, 2), 0);
    if (!c.secondIsSubscriber) {
        ASSERT_GE(links[1] = AttachLink("/CTX/GLOBALS", "FOO", &second, nullptr, 1, 1000, SeenPerLink::callback, 2),
                  0);
    }
    receiving = false;
    receiver.join();
    ASSERT_LT(std::max(links[0], links[1]), SeenPerLink::slots);

    deliver(packet({int32Item("/CTX/FOO", {7}, now())}));
    EXPECT_EQ(valueOf(0), 7);
    EXPECT_EQ(valueOf(1), 7);

    const int closing = c.firstCloses ? 0 : 1, staying = 1 - closing;
    const auto close = [&](int holder) {
        return holder == 1 && c.secondIsSubscriber ? CloseGlobalLink(subscription) : CloseLink(links[holder]);
    };
    EXPECT_EQ(close(closing), 0);
    const int closedCalls = links[closing] >= 0 ? SeenPerLink::calls[links[closing]].load() : 0;
    const int stayingCalls = links[staying] >= 0 ? SeenPerLink::calls[links[staying]].load() : 0;

    deliver(packet({int32Item("/CTX/FOO", {8}, now())}));
    EXPECT_EQ(valueOf(staying), 8);
    EXPECT_EQ(valueOf(closing), 7);
    if (links[staying] >= 0) {
        EXPECT_EQ(SeenPerLink::calls[links[staying]], stayingCalls + 1);
    }
    if (links[closing] >= 0) {
        EXPECT_EQ(SeenPerLink::calls[links[closing]], closedCalls);
    }

    EXPECT_EQ(close(staying), 0);
    EXPECT_LT(GetGlobalLinkId("/CTX/GLOBALS/FOO"), 0);
    deliver(packet({int32Item("/CTX/FOO", {9}, now())}));
    EXPECT_EQ(valueOf(staying), 8);
}

INSTANTIATE_TEST_SUITE_P(
    Holders, SharedGlobal,
    ::testing::Values(SharedGlobalCase{"ADependentLinksParentCloses", false, int32, true},
                      SharedGlobalCase{"ADependentLinkCloses", false, int32, false},
                      SharedGlobalCase{"ALinkBesideALinkOfAnotherFormatCloses", false, float64, true},
                      SharedGlobalCase{"ALinkOfAnotherFormatBesideALinkCloses", false, float64, false},
                      SharedGlobalCase{"ALinkBesideASubscriberCloses", true, int32, true},
                      SharedGlobalCase{"ASubscriberBesideALinkCloses", true, int32, false}),
    [](const ::testing::TestParamInfo<SharedGlobalCase>& info) { return info.param.name; });

TEST_F(NetGlobals, DecoratedContextsTakeTheirBaseContextsItemsUnlessASystemDecoration)
{
    start(false);
    std::int32_t foo = 0, test = 0;
    DTYPE f{1, 515, 0, 0, 0, 0, "", &foo};
    DTYPE s{1, 515, 0, 0, 0, 0, "", &test};
    // Neither server is known: the entries stand, without a sender to check.
    EXPECT_EQ(recvNetGlobal("/CTX.FOO/SRV/QQ", &f, nullptr), -8);
    EXPECT_EQ(recvNetGlobal("/CTX.TEST/SRV/QQ", &s, nullptr), -8);
    deliver(packet({int32Item("/CTX/QQ", {42}, now())}));
    EXPECT_EQ(foo, 42);
    EXPECT_EQ(test, 0);
    EXPECT_GE(GetGlobalLinkId("/CTX.FOO/SRV/QQ"), 0);
    EXPECT_EQ(GetGlobalLinkId("/CTX/SRV/QQ"), -1);
}

TEST_F(NetGlobals, TheTableKeepsItsCapacity)
{
    ASSERT_EQ(SetGlobalsTableCapacity(2), 0);
    start(false);
    std::int32_t v[3] = {};
    DTYPE d0{1, 515, 0, 0, 0, 0, "", &v[0]};
    DTYPE d1{1, 515, 0, 0, 0, 0, "", &v[1]};
    DTYPE d2{1, 515, 0, 0, 0, 0, "", &v[2]};
    EXPECT_EQ(recvNetGlobal("/CTX/SRV/A", &d0, nullptr), 0);
    EXPECT_EQ(recvNetGlobal("/CTX/SRV/B", &d1, nullptr), 1);
    EXPECT_EQ(recvNetGlobal("/CTX/SRV/C", &d2, nullptr), -77);
    EXPECT_EQ(GetGlobalsTableCapacity(), 2);
    MsgTblEntry entries[8] = {};
    int count = 8;
    ASSERT_EQ(GetMsgTable(entries, &count), 0);
    bool logged = false;
    for (int i = 0; i < count; ++i)
        logged |= std::string(entries[i].text) ==
                  "addition globals parameter would exceed globals table capacity (2)";
    EXPECT_TRUE(logged);
    // The same buffer and callback again is the same subscription.
    EXPECT_EQ(recvNetGlobal("/CTX/SRV/A", &d0, nullptr), 0);
    EXPECT_EQ(GetGlobalListElement(0)->users, 1);
}

TEST_F(NetGlobals, SystimeOfAnUnknownServerTakesNoItems)
{
    start(false);
    double value = 0;
    DTYPE d{1, 512, 0, 0, 0, 0, "", &value};
    EXPECT_EQ(recvNetGlobal("SYSTIME", &d, Seen::callback), -8);
    EXPECT_EQ(Seen::lastStatus, 8);
    std::int32_t other = 0;
    DTYPE o{1, 515, 0, 0, 0, 0, "", &other};
    EXPECT_EQ(recvNetGlobal("/CTX/NOSRV/FOO", &o, nullptr), -8);
    const std::uint32_t t = now();
    deliver(packet({doubleItem("SYSTIME", 55.0, t), int32Item("/CTX/FOO", {5}, t)}));
    deliver(packet({doubleItem("SYSTIME", 56.0, t + 1)}));
    EXPECT_EQ(value, 0.0);
    EXPECT_EQ(other, 5);
    EXPECT_EQ(occurrences(logText("fec.log"), "global SYSTIME from unexpected sender 127.0.0.1 dropped"), 1);
}

TEST_F(RcvGlb, AKnownSystimeServerIsTheOnlySender)
{
    start(true);
    const double systime = 10.0;
    ASSERT_NO_FATAL_FAILURE(broadcast("SYSTIME", float64, &systime, sizeof systime));
    double value = 0;
    DTYPE d{1, 512, 0, 0, 0, 0, "", &value};
    const int index = recvNetGlobal("SYSTIME", &d, nullptr);
    ASSERT_GE(index, 0);
    ASSERT_TRUE(waitTaken([&] { return value == 10.0; }));
    stopBroadcast();
    const auto t = static_cast<std::uint32_t>(GetGlobalsTimeStamp(index));
    deliver(packet({doubleItem("SYSTIME", 11.0, t + 1)}), "127.0.0.2");
    EXPECT_EQ(value, 10.0);
    deliver(packet({doubleItem("SYSTIME", 12.0, t + 1)}));
    EXPECT_EQ(value, 12.0);
}

TEST_F(NetGlobals, APacketCutInsideAnItemStopsThere)
{
    start(false);
    std::int32_t first = 0;
    std::int32_t second[2] = {};
    DTYPE a{1, 515, 0, 0, 0, 0, "", &first};
    DTYPE b{2, 515, 0, 0, 0, 0, "", second};
    ASSERT_GE(recvNetGlobal("/CTX/SRV/FOO", &a, nullptr), 0);
    const int ib = recvNetGlobal("/CTX/SRV/BAR", &b, nullptr);
    ASSERT_GE(ib, 0);
    const std::uint32_t t = now();
    std::vector<unsigned char> bytes = packet({int32Item("/CTX/FOO", {1}, t), int32Item("/CTX/BAR", {2, 3}, t)});
    // Cut inside the second item's data, then inside its header: the first item is served.
    for (const std::size_t cut : {std::size_t{4}, std::size_t{8 + 40}}) {
        first = 0;
        std::vector<unsigned char> shorter(bytes.begin(), bytes.end() - static_cast<long>(cut));
        deliver(shorter);
        EXPECT_EQ(first, 1);
        EXPECT_EQ(second[0], 0);
        EXPECT_EQ(GetGlobalListElement(ib)->received, 0);
    }
    // A header alone is too short for any item.
    deliver(std::vector<unsigned char>(bytes.begin(), bytes.begin() + 48 + 10));
    EXPECT_EQ(second[0], 0);
}

TEST_F(RcvGlb, ASynchronousReadOfAGlobalSharesTheSubscription)
{
    start(false);
    const std::int32_t fooValue = 21, barValue = 22;
    ASSERT_NO_FATAL_FAILURE(broadcast("/CTX/FOO", int32, &fooValue, sizeof fooValue));
    ASSERT_NO_FATAL_FAILURE(broadcast("/CTX/BAR", int32, &barValue, sizeof barValue));
    std::int32_t mine = 0;
    DTYPE d{1, 515, 0, 0, 0, 0, "", &mine};
    const int index = recvNetGlobal("/CTX/GLOBALS/FOO", &d, Seen::callback);
    ASSERT_GE(index, 0);
    EXPECT_TRUE(askedFor(fec, "GLOBALS"));  // the context's globals server names its keywords
    EXPECT_EQ(recvNetGlobal("/CTX/GLOBALS/NOTONE", &d, nullptr), -54);

    std::int32_t read = 0;
    DTYPE r{1, 515, 0, 0, 0, 0, "", &read};
    EXPECT_EQ(ExecLinkEx("/CTX/GLOBALS", "FOO", &r, nullptr, 1, 500), 0);
    EXPECT_EQ(ExecLinkEx("/CTX/GLOBALS", "FOO", &r, nullptr, 2, 500), 73);
    // A global nobody subscribed: the read subscribes it into a buffer of the library's.
    std::int32_t other = 0;
    DTYPE o{1, 515, 0, 0, 0, 0, "", &other};
    EXPECT_EQ(ExecLinkEx("/CTX/GLOBALS", "BAR", &o, nullptr, 1, 500), 0);
    stopBroadcast();
    EXPECT_EQ(mine, 21);
    EXPECT_EQ(read, 21);
    EXPECT_EQ(other, 22);
    EXPECT_EQ(GetGlobalListElement(index)->users, 2);
    EXPECT_EQ(GetGlobalListElement(index)->ownsBuffer, 0);
    const int bar = GetGlobalLinkId("/CTX/GLOBALS/BAR");
    ASSERT_GE(bar, 0);
    EXPECT_EQ(GetGlobalListElement(bar)->ownsBuffer, -1);

    // The subscriber's buffer stays its own when the last holder leaves; the library's goes.
    EXPECT_EQ(CloseGlobalLink(index), 0);
    EXPECT_EQ(CloseGlobalLink(index), 0);
    EXPECT_EQ(GetGlobalListElement(index), nullptr);
    mine = 5;
    EXPECT_EQ(CloseGlobalLink(bar), 0);
    EXPECT_EQ(GetGlobalListElement(bar), nullptr);
}

// The group of /proc/net/igmp's lines ("Idx Device ..." then one line per group in hex as
// the kernel stores it) and the device it is joined on; empty when not joined.
std::string deviceJoined(const in_addr& group)
{
    std::ifstream igmp("/proc/net/igmp");
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08X", group.s_addr);
    std::string line, device, found;
    while (std::getline(igmp, line)) {
        std::istringstream words(line);
        std::string first, second;
        words >> first >> second;
        if (!line.empty() && line[0] != ' ' && line[0] != '\t' && first != "Idx")
            device = second;
        else if (first == hex)
            found = device;
    }
    return found;
}

TEST_F(RcvGlb, AContextGlobalListensOnItsServersGroupOnLoopback)
{
    start(false);
    std::int32_t value = 0;
    DTYPE d{1, 515, 0, 0, 0, 0, "", &value};
    const int index = recvNetGlobal("/CTX/SRV/FOO", &d, Seen::callback);
    ASSERT_GE(index, 0);
    in_addr group{};
    std::memcpy(&group, GetGlobalListElement(index)->mcastGroup, 4);
    ASSERT_TRUE(IN_MULTICAST(ntohl(group.s_addr)));
    EXPECT_EQ(deviceJoined(group), "lo");

    globalstest::Sender probe;
    ASSERT_TRUE(probe.ready());
    if (const std::string refused = probe.useLoopbackMulticast(); !refused.empty())
        GTEST_SKIP() << "the kernel refuses loopback multicast: " << refused;
    // The server's globals go to its group alone.
    groupOnly = true;
    const std::int32_t sent = 31;
    ASSERT_NO_FATAL_FAILURE(broadcast("/CTX/FOO", int32, &sent, sizeof sent));
    ASSERT_TRUE(linktest::waitFor([] { return Seen::calls > 0; }));
    stopBroadcast();
    EXPECT_EQ(value, 31);

    // A second holder keeps the group; the last one leaves it.
    std::int32_t again = 0;
    DTYPE d2{1, 515, 0, 0, 0, 0, "", &again};
    const int second = recvNetGlobal("/CTX/SRV/FOO", &d2, nullptr);
    ASSERT_GT(second, index);
    EXPECT_EQ(CloseGlobalLink(second), 0);
    EXPECT_EQ(deviceJoined(group), "lo");
    EXPECT_EQ(CloseNetGlobal("/CTX/SRV/FOO"), 0);
    EXPECT_EQ(deviceJoined(group), "");
    EXPECT_EQ(GetGlobalListElement(index), nullptr);
    EXPECT_EQ(CloseNetGlobal("/CTX/SRV/NONE"), 57);
    EXPECT_EQ(CloseGlobalLink(nglobals), 58);
}

} // namespace
