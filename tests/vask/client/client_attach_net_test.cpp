#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "held_mutex.h"
#include "link_test_support.h"
#include "runtime_fixture.h"
#include "stall_watch.h"
#include "vask/client_attach.h"
#include "client/client_attach_hooks.h"
#include "client/client_cb_lock.h"
#include "vask/client_stop.h"
#include "vask/client_close.h"
#include "vask/client_contbl.h"
#include "vask/client_notify.h"
#include "vask/client_settings.h"
#include "client/client_dependents.h"
#include "client/client_sync_callers.h"
#include "vask/client_start.h"
#include "vask/clnip.h"
#include "vask/dblib_addr.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_mutex.h"
#include "vask/transport_hooks.h"

namespace {

constexpr int single = 1, dataChange = 2, timer = 3, event = 6;
constexpr int readAccess = 1, writeAccess = 2;
constexpr int int32 = 515;

// Each test runs in a process of its own (in a network namespace of its own): the client
// starts on the first attach, finds its one server in the home database on 127.0.0.1 and
// sends nothing (no subscription pass runs here).
class Attach : public RuntimeDir {
protected:
    void SetUp() override
    {
        RuntimeDir::SetUp();
        setenv("VASK_STANDALONE", "TRUE", 1);
        setenv("FEC_ADDRESS", "127.0.0.1", 1);
        setenv("VASK_HOME", home.c_str(), 1);
        setenv("VASK_CACHE", (root / "cache").c_str(), 1);
        unsetenv("VASK_ENS");
        unsetenv("CONTROLENS");
        std::ofstream(home / "eqpdbase.csv") << "Name,FecName,EqpModule,Context,SubSystem\nSRV,TESTFEC,TSTEQM,CTX,SUB\n";
        std::ofstream(home / "fecaddr.csv")
            << "FEC_NAME,IP_ADDR,PORT_OFFSET,VASK_PROTOCOL,MCAST_RULES\nTESTFEC,127.0.0.1,0,7,MODERN\n";
        ASSERT_EQ(InitSystemMutexSet(), 0);
    }

    void TearDown() override
    {
        // The attaches started the client: its receive threads end and are joined first.
        linktest::closeClientTransport();
        freeConnectionTable();
        RuntimeDir::TearDown();
    }

    // An INT32 output of count elements in a buffer of the test's own.
    DTYPE& output(int count = 1)
    {
        buffers.emplace_back(static_cast<std::size_t>(count), 0);
        objects.push_back(DTYPE{static_cast<std::uint32_t>(count), int32, 0, 0, 0, 0, "", buffers.back().data()});
        return objects.back();
    }

    // Deques keep the addresses of what they hold.
    std::deque<std::vector<std::int32_t>> buffers;
    std::deque<DTYPE> objects;
};

std::vector<std::pair<int, int>> calls;
void recordCall(int id, int status) { calls.emplace_back(id, status); }

TEST_F(Attach, IntervalsByModeAndRefusedRequests)
{
    struct Case {
        const char* property;
        int mode;
        int interval;
        int pollRate;
    } cases[] = {{"P1", single, 70000, 65535}, {"P2", timer, 70000, 65000}, {"P3", event, 1000, 30000},
                 {"P4", timer, 250, 300},      {"P5", timer, 5, 20}};
    for (const Case& c : cases) {
        const int id = AttachLink("/CTX/SRV/DEV", c.property, &output(), nullptr, readAccess, c.interval, nullptr, c.mode);
        ASSERT_GE(id, 0) << c.property;
        const ConTblEntry* e = conTblEntry(id);
        EXPECT_EQ(e->pollRate, c.pollRate) << c.property;
        EXPECT_EQ(e->mode, c.mode) << c.property;
        EXPECT_EQ(e->heartbeat, 0x3FFF) << c.property;  // released for the next send pass
        EXPECT_EQ(e->access, readAccess | 0x100) << c.property;  // retried silently by default
        EXPECT_STREQ(e->linkKey, (std::string("/CTX/SRV/DEV[") + c.property + "]").c_str());
    }
    EXPECT_EQ(AttachLink("/CTX/SRV/DEV", "P6", &output(), nullptr, readAccess, -1, nullptr, timer), -146);
    EXPECT_EQ(AttachLink("/CTX/SRV/DEV", "P7", &output(), nullptr, readAccess, 1000, nullptr, 7), -99);
    EXPECT_EQ(AttachLink(nullptr, "P8", &output(), nullptr, readAccess, 1000, nullptr, timer), -20);

    // A failure reaches a callback given with its own id once; without an id it does not.
    calls.clear();
    EXPECT_EQ(AttachLinkEx("/CTX/NOSUCH/DEV", "P", &output(), nullptr, readAccess, 1000, recordCall, timer, 77), -55);
    // The unknown address is black-listed now: refused at once.
    EXPECT_EQ(AttachLink("/CTX/NOSUCH/DEV", "P", &output(), nullptr, readAccess, 1000, recordCall, timer), -113);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], std::make_pair(77, -55));
}

TEST_F(Attach, EqualRequestBecomesDependentOrIsRefused)
{
    // Link 0 is a parent too: its dependents name it with a mark of their own, since a
    // parentLink of 0 says none.
    ASSERT_EQ(AttachLink("/CTX/SRV/DEV", "ZERO", &output(), nullptr, readAccess, 1000, nullptr, timer), 0);
    EXPECT_EQ(AttachLink("/CTX/SRV/DEV", "ZERO", &output(), nullptr, readAccess, 1000, nullptr, timer), 1);
    EXPECT_EQ(conTblEntry(1)->parentLink, parentInFirstSlot);
    EXPECT_EQ(parentLinkOf(conTblEntry(1)), 0);
    EXPECT_EQ(conTblEntry(1)->heartbeat, 0);
    ASSERT_NE(conTblEntry(0)->dependents, nullptr);
    EXPECT_EQ(conTblEntry(0)->dependents->linkId, 1);
    // Closed, it leaves link 0's list and depends on none.
    EXPECT_EQ(CloseLink(1), 0);
    EXPECT_EQ(conTblEntry(0)->dependents, nullptr);
    EXPECT_EQ(conTblEntry(1)->parentLink, 0);

    DTYPE& first = output();
    const int parent = AttachLink("/CTX/SRV/DEV", "PROP", &first, nullptr, readAccess, 1000, nullptr, timer);
    ASSERT_EQ(parent, 2);

    // The prefix names the same link; the equal request shares it.
    DTYPE& second = output();
    const int dependent = AttachLink("vask://CTX/SRV/DEV", "PROP", &second, nullptr, readAccess, 1000, nullptr, timer);
    ASSERT_GT(dependent, parent);
    const ConTblEntry* d = conTblEntry(dependent);
    EXPECT_EQ(d->parentLink, parent);
    EXPECT_STREQ(d->linkKey, conTblEntry(parent)->linkKey);
    EXPECT_EQ(d->mode, 4);  // a dependent is never sent itself
    EXPECT_EQ(d->heartbeat, 0);
    ASSERT_NE(conTblEntry(parent)->dependents, nullptr);
    EXPECT_EQ(conTblEntry(parent)->dependents->linkId, dependent);
    EXPECT_EQ(second.xferFlag, parent);

    // The WRITE bit never shares.
    const int writer = AttachLink("/CTX/SRV/DEV", "PROP", &output(), nullptr, readAccess | writeAccess, 1000, nullptr, timer);
    ASSERT_GT(writer, dependent);
    EXPECT_EQ(conTblEntry(writer)->parentLink, 0);

    SetAllowDependentLinks(0);
    DTYPE& third = output();
    EXPECT_EQ(AttachLink("/CTX/SRV/DEV", "PROP", &third, nullptr, readAccess, 1000, nullptr, timer), -114);
    EXPECT_EQ(third.xferFlag, parent);
}

TEST_F(Attach, DefaultOutputAdoptsTheRunningLinksFormat)
{
    ASSERT_EQ(AttachLink("/CTX/SRV/DEV", "ZERO", &output(), nullptr, readAccess, 1000, nullptr, timer), 0);
    const int parent = AttachLink("/CTX/SRV/DEV", "PROP", &output(4), nullptr, readAccess, 1000, nullptr, dataChange);
    ASSERT_GE(parent, 0);
    std::vector<char> bytes(400);
    DTYPE any{100, 766, 0, 0, 0, 0, "", bytes.data()};
    const int id = AttachLink("/CTX/SRV/DEV", "PROP", &any, nullptr, readAccess, 1000, nullptr, dataChange);
    ASSERT_GT(id, parent);
    EXPECT_EQ(any.format, int32);
    EXPECT_EQ(any.elemCount, 4u);  // 100 bytes are 25 elements, limited to the link's 4
    EXPECT_EQ(conTblEntry(id)->parentLink, parent);
}

// A running link whose records point elsewhere (a body apart, an array's data block) is not
// shared with a DEFAULT output: its plain bytes would be read as that pointer.
TEST_F(Attach, DefaultOutputNeverAdoptsARecordThatPointsElsewhere)
{
    constexpr int image = 567, gspectrum = 579;
    ASSERT_EQ(AttachLink("/CTX/SRV/DEV", "ZERO", &output(), nullptr, readAccess, 1000, nullptr, timer), 0);
    const struct {
        const char* property;
        int format;
    } cases[] = {{"IMG", image}, {"GSPEC", gspectrum}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.property);
        std::vector<unsigned char> record(static_cast<std::size_t>(GetFormatTypeSize(c.format)), 0);
        DTYPE own{1, static_cast<std::int16_t>(c.format), 0, 0, 0, 0, "", record.data()};
        const int parent = AttachLink("/CTX/SRV/DEV", c.property, &own, nullptr, readAccess, 1000, nullptr, dataChange);
        ASSERT_GT(parent, 0);
        std::vector<unsigned char> bytes(600, 0x5a);
        DTYPE any{600, 766, 0, 0, 0, 0, "", bytes.data()};
        const int id = AttachLink("/CTX/SRV/DEV", c.property, &any, nullptr, readAccess, 1000, nullptr, dataChange);
        ASSERT_GT(id, parent);
        EXPECT_EQ(any.format, 766);
        EXPECT_NE(conTblEntry(id)->parentLink, parent);
        CloseLink(id);
        CloseLink(parent);
    }
}

TEST_F(Attach, CancelledIdenticalRequestIsReusedWithItsBuffers)
{
    DTYPE& out = output();
    std::int32_t values[3] = {1, 2, 3};
    DTYPE in{3, int32, 0, 0, 0, 0, "", values};
    const int id = AttachLink("/CTX/SRV/DEV", "PROP", &out, &in, readAccess, 1000, nullptr, timer);
    ASSERT_GE(id, 0);
    ConTblEntry* e = conTblEntry(id);
    const void* storedInput = e->dataIn;
    const unsigned char* map = e->blockMap;
    e->mode = 0;
    e->heartbeat = 0;

    EXPECT_EQ(AttachLink("/CTX/SRV/DEV", "PROP", &out, &in, readAccess, 1000, nullptr, timer), id);
    EXPECT_EQ(e->dataIn, storedInput);
    EXPECT_EQ(e->blockMap, map);
    EXPECT_EQ(e->mode, timer);

    // Other input data make another link.
    e->mode = 0;
    values[2] = 4;
    EXPECT_NE(AttachLink("/CTX/SRV/DEV", "PROP", &out, &in, readAccess, 1000, nullptr, timer), id);
}

TEST_F(Attach, CancelledEntryRecycledOnlyAfterTwoSeconds)
{
    vasktest::FakeClock::set(1700000000.0);
    ASSERT_EQ(AttachLink("/CTX/SRV/DEV", "FIRST", &output(), nullptr, readAccess, 1000, nullptr, timer), 0);
    const int old = AttachLink("/CTX/SRV/DEV", "OLD", &output(), nullptr, readAccess, 1000, nullptr, timer);
    ASSERT_EQ(old, 1);  // slot 0 is never recycled
    conTblEntry(old)->mode = 0;
    conTblEntry(old)->heartbeat = 0;

    vasktest::FakeClock::set(1700000002.0);
    const int fresh = AttachLink("/CTX/SRV/DEV", "A", &output(), nullptr, readAccess, 1000, nullptr, timer);
    EXPECT_GT(fresh, old);

    vasktest::FakeClock::set(1700000003.0);
    const int recycled = AttachLink("/CTX/SRV/DEV", "B", &output(), nullptr, readAccess, 1000, nullptr, timer);
    EXPECT_EQ(recycled, old);
    EXPECT_STREQ(conTblEntry(old)->prpName, "B");
    EXPECT_EQ(conTblEntry(old)->starttime, 1700000003u);
}

// A synchronous call inside keeps a stopped client's table, and the next start makes its links
// in the same slots again. Within one second, each link of a slot starts after the one before it:
// an answer to the slot's last link (late, or taken in across the stop and the start) names the
// slot and that link's start, and must never be taken for an answer to the next link.
TEST_F(Attach, ASlotMadeAgainAfterStopsWithinOneSecondStartsAfterEachLinkBeforeIt)
{
    vasktest::FakeClock::set(1700000000.0);
    std::atomic<bool> counted{false}, done{false};
    std::thread caller([&] {
        const SyncCallInside call;
        counted = call.counted();
        for (int ms = 0; !done && ms < 10000; ++ms)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    for (int ms = 0; !counted && ms < 5000; ++ms)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(counted) << "the call inside was not counted";

    std::vector<std::uint32_t> starts;
    int slot = -1;
    for (const char* property : {"A", "B", "C", "D"}) {
        const int id = AttachLink("/CTX/SRV/DEV", property, &output(), nullptr, readAccess, 1000, nullptr, timer);
        if (id < 0 || (slot >= 0 && id != slot)) {
            ADD_FAILURE() << "link " << property << " got " << id << ", the first got slot " << slot;
            break;
        }
        slot = id;
        starts.push_back(conTblEntry(id)->starttime);
        CloseClients(-1);
        EXPECT_EQ(initClient(), 0);
    }
    done = true;
    caller.join();
    const std::vector<std::uint32_t> expected{1700000000u, 1700000001u, 1700000002u, 1700000003u};
    EXPECT_EQ(starts, expected) << "the starts of slot " << slot << "'s links, one stop and start apart";
}

TEST_F(Attach, LongDeviceNameKeepsItsTail)
{
    ASSERT_EQ(AttachLink("/CTX/SRV/DEV", "ZERO", &output(), nullptr, readAccess, 1000, nullptr, timer), 0);
    const std::string device(100, 'D');
    const std::string name = "/CTX/SRV/" + device;
    const int id = AttachLink(name.c_str(), "PROP", &output(), nullptr, readAccess, 1000, nullptr, timer);
    ASSERT_GE(id, 0);
    const ConTblEntry* e = conTblEntry(id);
    EXPECT_EQ(std::string(e->devName, 63), device.substr(0, 63));
    EXPECT_EQ(e->devName[63], '&');
    EXPECT_EQ(e->devNameTailLen, 38);
    EXPECT_EQ(std::string(e->devNameTail, 37), device.substr(63));
    EXPECT_EQ(e->devNameTail[37], '\0');
    const int same = AttachLink(name.c_str(), "PROP", &output(), nullptr, readAccess, 1000, nullptr, timer);
    ASSERT_GT(same, id);
    EXPECT_EQ(conTblEntry(same)->parentLink, id);

    // Equal tails do not make equal names: the kept characters count too.
    const std::string other = "/CTX/SRV/" + std::string(63, 'E') + device.substr(63);
    const int separate = AttachLink(other.c_str(), "PROP", &output(), nullptr, readAccess, 1000, nullptr, timer);
    ASSERT_GT(separate, same);
    EXPECT_EQ(conTblEntry(separate)->parentLink, 0);
}

TEST_F(Attach, NameServerSlotZeroAndItsInput)
{
    setenv("VASK_ENS", "127.0.0.1:0", 1);
    unsetenv("VASK_STANDALONE");
    ASSERT_EQ(initClient(), 0);
    ASSERT_TRUE(NameServerLoaded);
    ASSERT_NE(connNameServer, nullptr);

    std::vector<std::int32_t> small(100, 7);
    DTYPE in{100, int32, 0, 0, 0, 0, "", small.data()};
    DTYPE& out = output(2);
    EXPECT_EQ(AttachLink("/SITE/ENSEQM/#0", "SIZES", &out, &in, readAccess, 500, nullptr, single), 0);
    EXPECT_EQ(connNameServer->sizeIn, 100u);
    EXPECT_EQ(connNameServer->bytesTotal, 400u);
    EXPECT_EQ(connNameServer->dataIn, small.data());

    // Input past one block (1212 bytes and more) is refused with 30 and leaves slot 0 as it was.
    std::vector<std::int32_t> large(303, 7);
    DTYPE big{303, int32, 0, 0, 0, 0, "", large.data()};
    EXPECT_EQ(AttachLink("/SITE/ENSEQM/#0", "SIZES", &out, &big, readAccess, 500, nullptr, single), -30);
    EXPECT_EQ(connNameServer->sizeIn, 100u);
    EXPECT_EQ(connNameServer->dataIn, small.data());
    std::vector<std::int32_t> fits(302, 7);
    DTYPE largest{302, int32, 0, 0, 0, 0, "", fits.data()};
    EXPECT_EQ(AttachLink("/SITE/ENSEQM/#0", "SIZES", &out, &largest, readAccess, 500, nullptr, single), 0);
    EXPECT_EQ(connNameServer->bytesTotal, 1208u);

    // Ordinary links start at 1.
    setenv("VASK_STANDALONE", "TRUE", 1);
    EXPECT_EQ(AttachLink("/CTX/SRV/DEV", "PROP", &output(), nullptr, readAccess, 1000, nullptr, timer), 1);
}


// A request equal to a running link joins it as a dependent while the parent's notification
// runs again and again in another thread, as the client cycle and the reception run it: the
// notification serves the parent's dependents, the new one among them as soon as it can see
// it, and the attach that makes it must have filled it by then.
std::atomic<int> dependentCalls{0};
void countDependentCall(int, int) { ++dependentCalls; }
void parentCall(int, int) {}

TEST_F(Attach, ADependentMadeWhileItsParentIsNotifiedIsWholeWhenServed)
{
    SetAutoLinkWatchdogs(0);  // no server to watch here
    ASSERT_EQ(AttachLink("/CTX/SRV/DEV", "ZERO", &output(), nullptr, readAccess, 1000, nullptr, timer), 0);
    const int parent = AttachLink("/CTX/SRV/DEV", "PROP", &output(), nullptr, readAccess, 1000, parentCall, dataChange);
    ASSERT_GT(parent, 0);
    std::atomic<bool> notifying{true};
    std::atomic<int> notifications{0};
    std::thread notifier([&] {
        while (notifying) {
            WaitForMutex(hLinkCbMutex, -1);
            conTblEntry(parent)->isPending = 1;  // as the reception marks a delivery
            NotifyClient(parent, 0);
            ReleaseSystemMutex(hLinkCbMutex);
            ++notifications;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    constexpr int rounds = 60;
    int joined = 0;
    for (int round = 0; round < rounds; ++round) {
        const int id =
            AttachLink("/CTX/SRV/DEV", "PROP", &output(), nullptr, readAccess, 1000, countDependentCall, dataChange);
        if (id < 0) {
            ADD_FAILURE() << "round " << round << ": " << id;
            continue;
        }
        if (conTblEntry(id)->parentLink == parent)
            ++joined;
        int closed = CloseLink(id);
        for (int again = 0; closed == 132 && again < 100; ++again)
            closed = CloseLink(id);
        EXPECT_EQ(closed, 0) << "round " << round;
        // The parent is notified again before the next attach.
        const int seen = notifications;
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (notifications == seen && std::chrono::steady_clock::now() < limit)
            std::this_thread::yield();
    }
    notifying = false;
    notifier.join();
    SetAutoLinkWatchdogs(-1);
    EXPECT_EQ(joined, rounds);
    EXPECT_GE(notifications.load(), rounds);
    EXPECT_GT(dependentCalls.load(), 0);
}

// A module's thread that holds a lock of its own attaches a link that joins a running one as its
// dependent, while the cycle starts a callback of that module, which waits for that lock: the
// dependent takes over its parent's state under the attach's bounded hold of the callbacks'
// mutex. Before, the attach let the mutex go and waited for it again without a bound, so the
// callback that took it in between and the attach waited for each other. The callback is
// started from the hook the attach calls once the link is filled in.
std::atomic<bool> startCallbackAtHook{false};
std::atomic<bool> callbackStarted{false};
std::atomic<bool> callbackHoldsMutex{false};
int (*ownSynchronousCheck)(LinkCallback) = nullptr;
int startCallbackThenCheck(LinkCallback callback)
{
    if (startCallbackAtHook.exchange(false)) {
        callbackStarted = true;
        // The callback's thread takes the mutex as soon as the attach lets it go.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        while (!callbackHoldsMutex && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ownSynchronousCheck(callback);
}

TEST_F(Attach, ADependentJoinsUnderTheAttachsHoldBesideACallbackThatWaitsForTheAttachersLock)
{
    SetAutoLinkWatchdogs(0);  // no server to watch here
    ASSERT_EQ(AttachLink("/CTX/SRV/DEV", "ZERO", &output(), nullptr, readAccess, 1000, nullptr, timer), 0);
    const int parent = AttachLink("/CTX/SRV/DEV", "PROP", &output(), nullptr, readAccess, 1000, parentCall, dataChange);
    ASSERT_GT(parent, 0);
    std::mutex moduleLock;
    std::thread cycle([&] {
        while (!callbackStarted)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        WaitForMutex(hLinkCbMutex, -1);
        callbackHoldsMutex = true;
        { const std::lock_guard<std::mutex> callbackNeeds(moduleLock); }
        ReleaseSystemMutex(hLinkCbMutex);
    });
    ownSynchronousCheck = vask::clientAttachHooks.isSynchronousCallback;
    vask::clientAttachHooks.isSynchronousCallback = startCallbackThenCheck;
    startCallbackAtHook = true;
    int id = -1;
    DTYPE& out = output();
    vasktest::bounded("a dependent's attach beside a callback that waits for the attacher's lock", 10000, [&] {
        const std::lock_guard<std::mutex> moduleHolds(moduleLock);
        id = AttachLink("/CTX/SRV/DEV", "PROP", &out, nullptr, readAccess, 1000, countDependentCall, dataChange);
    });
    cycle.join();
    vask::clientAttachHooks.isSynchronousCallback = ownSynchronousCheck;
    SetAutoLinkWatchdogs(-1);
    EXPECT_TRUE(callbackStarted);
    ASSERT_GT(id, 0);
    EXPECT_EQ(conTblEntry(id)->parentLink, parent);
    EXPECT_EQ(conTblEntry(id)->heartbeat, 0);  // its parent's requests serve it
}

// A request the lookup refuses (a server nobody knows) while another thread keeps the callbacks'
// mutex, as a long callback does: refused with the lookup's own code, without waiting for that
// thread. Before, the failure's report waited for the mutex without a bound.
TEST_F(Attach, ARefusedRequestBesideALongCallbackAnswersWithoutWaitingForIt)
{
    // Another server for each: a refused address is black-listed for the next request.
    const int refused = AttachLink("/CTX/NOSUCH/DEV", "PROP", &output(), nullptr, readAccess, 1000, nullptr, timer);
    ASSERT_LT(refused, 0);
    ASSERT_NE(refused, -132);
    HeldMutex callback(hLinkCbMutex);
    ASSERT_TRUE(callback.isHeld());
    int id = 0;
    DTYPE& out = output();
    vasktest::bounded("a refused attach beside a long callback", 10000, [&] {
        id = AttachLink("/CTX/NOSUCH2/DEV", "PROP", &out, nullptr, readAccess, 1000, nullptr, timer);
    });
    callback.release();
    EXPECT_EQ(id, refused);
    EXPECT_EQ(lastLnkErr.load(), refused);
}

// A stop in another thread right after the attach's hold: the attach goes on with its link's
// entry (its heartbeat, its wait for the first answer) after the hold and before it counts
// itself among the synchronous calls that keep the table. The seam runs that stop where the
// attach of a wildcard name asks whether its property is a stock one, outside the hold.
struct StopAfterTheHold {
    static inline std::atomic<bool> armed{false};
    static int isStockProperty(const char*)
    {
        if (!linkCallbackHeldHere() && armed.exchange(false))
            std::thread([] { CloseClients(-1); }).join();
        return -1;
    }
};

// A synchronous attach of a wildcard name, whose name check runs outside the attach's hold:
// there the seam runs once (armed), as another thread's steps would come in.
int attachBesideASeam(DTYPE* out, int (*seam)(const char*), std::atomic<bool>& armed)
{
    SetAutoLinkWatchdogs(0);
    const auto saved = vask::clientAttachHooks;
    vask::clientAttachHooks.isStockProperty = seam;
    armed = true;
    constexpr int waitForTheAnswer = 0x4000;
    const int id = AttachLink("/CTX/SRV/DEV*", "PROP", out, nullptr, readAccess, 200, nullptr, single | waitForTheAnswer);
    vask::clientAttachHooks = saved;
    SetAutoLinkWatchdogs(-1);
    return id;
}

TEST_F(Attach, AStopInAnotherThreadRightAfterTheAttachsHoldFreesNoEntryTheAttachStillUses)
{
    const int id = attachBesideASeam(&output(), StopAfterTheHold::isStockProperty, StopAfterTheHold::armed);
    EXPECT_FALSE(StopAfterTheHold::armed) << "the seam did not run: id " << id;
    // The stop closed the link under the attach: it ends unanswered, as a synchronous call's
    // wait does on a stop, and hands out no link.
    EXPECT_EQ(id, -45);
}

// The same stop, and a start right after it (another thread starts the client again, as a
// module's next attach does) before the attach goes on: the start clears the closing mark, and
// the attach must still not hand out the link the stop closed (nor touch an entry that is the
// new start's by now).
struct StopAndStartAfterTheHold {
    static inline std::atomic<bool> armed{false};
    static inline int otherLink = -1;
    static inline std::int32_t otherValue = 0;
    static int isStockProperty(const char*)
    {
        if (!linkCallbackHeldHere() && armed.exchange(false))
            std::thread([] {
                CloseClients(-1);
                initClient();
                // Another caller's link in the started client.
                static DTYPE out{1, 515, 0, 0, 0, 0, "", &otherValue};
                otherLink = AttachLink("/CTX/SRV/DEV", "PROP", &out, nullptr, readAccess, 1000, nullptr, timer);
            }).join();
        return -1;
    }
};

TEST_F(Attach, AStopAndAStartInAnotherThreadRightAfterTheAttachsHoldHandOutNoClosedLink)
{
    const int id =
        attachBesideASeam(&output(), StopAndStartAfterTheHold::isStockProperty, StopAndStartAfterTheHold::armed);
    EXPECT_FALSE(StopAndStartAfterTheHold::armed) << "the seam did not run: id " << id;
    // Either unanswered (-45), or a link the started client has in its table.
    EXPECT_NE(id, StopAndStartAfterTheHold::otherLink) << "the attach handed out another caller's link";
    if (id >= 0)
        ADD_FAILURE() << "link " << id << " handed out; the table has " << nConnectionTableEntries
                      << " entries, the link's mode " << (conTblEntry(id) != nullptr ? conTblEntry(id)->mode : -1);
    else
        EXPECT_EQ(id, -45);
}


// A link callback that the pass inside a synchronous call's wait runs (no cycle thread: the
// waiting caller drives the pass) stops the client, starts it again and attaches a link of
// the new start. The wait it interrupts ends unanswered; the new attach belongs to no call the
// stop met and is made whole.
struct RestartInAWaitsCallback {
    static inline std::atomic<bool> armed{false};
    static inline int newLink = -1000;
    static inline std::int32_t value = 0;
    static void clientCycle()
    {
        if (!armed.exchange(false))
            return;
        // As the pass holds it across its callbacks.
        const LinkCallbackHold callback(-1);
        CloseClients(-1);
        initClient();
        static DTYPE out{1, 515, 0, 0, 0, 0, "", &value};
        newLink = AttachLink("/CTX/SRV/DEV", "OTHER", &out, nullptr, readAccess, 1000, nullptr, timer);
    }
};

TEST_F(Attach, AnAttachOfANewStartInsideAStoppedCallsWaitIsMadeWhole)
{
    SetAutoLinkWatchdogs(0);
    const auto saved = vask::transportHooks;
    vask::transportHooks.clientCycle = RestartInAWaitsCallback::clientCycle;
    RestartInAWaitsCallback::armed = true;
    constexpr int waitForTheAnswer = 0x4000;
    const int outer = AttachLink("/CTX/SRV/DEV", "PROP", &output(), nullptr, readAccess, 200, nullptr, single | waitForTheAnswer);
    vask::transportHooks = saved;
    SetAutoLinkWatchdogs(-1);
    ASSERT_FALSE(RestartInAWaitsCallback::armed) << "the callback did not run: outer attach " << outer;
    EXPECT_EQ(outer, -45);
    const int id = RestartInAWaitsCallback::newLink;
    ASSERT_GE(id, 0) << "the new start's attach was taken for one the stop met";
    const ConTblEntry* e = conTblEntry(id);
    ASSERT_NE(e, nullptr);
    // Marked to go out, not left as an attach under way that holds its slot for good.
    EXPECT_NE(e->heartbeat, 0x3FFE);
}

// An attach that waits for its first answer, whose wait runs a pass with a callback that stops the
// client, starts it again and attaches another caller's link: once the attach's mark said "send",
// the slot is no more its own, and the new start may give it to that link. The attach ends
// unanswered and leaves that link as its attach made it (not cancelled, not taken for never sent).
struct RestartInAnAttachsWait {
    static inline std::atomic<bool> armed{false};
    static inline int newLink = -1000;
    static inline int modeAfterAttach = -1, heartbeatAfterAttach = -1;
    static inline std::int32_t value = 0;
    static void clientCycle()
    {
        if (!armed.exchange(false))
            return;
        const LinkCallbackHold callback(-1);
        CloseClients(-1);
        initClient();
        static DTYPE out{1, 515, 0, 0, 0, 0, "", &value};
        newLink = AttachLink("/CTX/SRV/DEV", "OTHER", &out, nullptr, readAccess, 1000, nullptr, single);
        if (const ConTblEntry* e = newLink >= 0 ? conTblEntry(newLink) : nullptr) {
            modeAfterAttach = e->mode;
            heartbeatAfterAttach = e->heartbeat;
        }
    }
};

TEST_F(Attach, AnAttachThatAStopMetInItsWaitLeavesTheNewStartsLinkInItsSlotAlone)
{
    SetAutoLinkWatchdogs(0);
    const auto saved = vask::transportHooks;
    vask::transportHooks.clientCycle = RestartInAnAttachsWait::clientCycle;
    RestartInAnAttachsWait::armed = true;
    constexpr int waitForTheAnswer = 0x4000;
    const int outer =
        AttachLink("/CTX/SRV/DEV", "PROP", &output(), nullptr, readAccess, 200, nullptr, timer | waitForTheAnswer);
    vask::transportHooks = saved;
    SetAutoLinkWatchdogs(-1);
    ASSERT_FALSE(RestartInAnAttachsWait::armed) << "the seam did not run";
    EXPECT_EQ(outer, -45);
    const int id = RestartInAnAttachsWait::newLink;
    ASSERT_GE(id, 0);
    const ConTblEntry* e = conTblEntry(id);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->mode, RestartInAnAttachsWait::modeAfterAttach) << "another caller's link was cancelled";
    EXPECT_EQ(e->heartbeat, RestartInAnAttachsWait::heartbeatAfterAttach) << "another caller's link is never sent";
}

// The wall clock set back between a stop and the next start: a slot made again starts at the
// clock's second, not after its last link's start far ahead, and a closed link's slot is recycled
// 2 s after it as ever.
TEST_F(Attach, AfterTheClockWasSetBackASlotMadeAgainIsRecycledTwoSecondsAfterItsLinkCloses)
{
    constexpr double t = 1700000000.0;
    vasktest::FakeClock::set(t);
    std::atomic<bool> counted{false}, done{false};
    std::thread caller([&] {
        const SyncCallInside call;
        counted = call.counted();
        for (int ms = 0; !done && ms < 10000; ++ms)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    for (int ms = 0; !counted && ms < 5000; ++ms)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(counted);
    ASSERT_EQ(AttachLink("/CTX/SRV/DEV", "FIRST", &output(), nullptr, readAccess, 1000, nullptr, timer), 0);
    ASSERT_EQ(AttachLink("/CTX/SRV/DEV", "OLD", &output(), nullptr, readAccess, 1000, nullptr, timer), 1);
    CloseClients(-1);
    EXPECT_EQ(initClient(), 0);
    vasktest::FakeClock::set(t - 600);
    ASSERT_EQ(AttachLink("/CTX/SRV/DEV", "FIRST2", &output(), nullptr, readAccess, 1000, nullptr, timer), 0);
    const int closed = AttachLink("/CTX/SRV/DEV", "OLD2", &output(), nullptr, readAccess, 1000, nullptr, timer);
    ASSERT_EQ(closed, 1);
    const std::uint32_t start = conTblEntry(closed)->starttime;
    conTblEntry(closed)->mode = 0;
    conTblEntry(closed)->heartbeat = 0;
    vasktest::FakeClock::set(t - 600 + 5);
    const int next = AttachLink("/CTX/SRV/DEV", "C", &output(), nullptr, readAccess, 1000, nullptr, timer);
    done = true;
    caller.join();
    EXPECT_LE(start, static_cast<std::uint32_t>(t - 600) + 1) << "the start runs ahead of the clock";
    EXPECT_EQ(next, closed) << "the closed link's slot was not recycled";
}

} // namespace
