// The notification of links completed by synthetic deliveries through the reception: groups,
// tolerance, unchanged data, black-listing, suspension, dependents, static information and
// closing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "client_recv_fixture.h"
#include "vask/client_close.h"
#include "vask/client_cycle.h"
#include "client/client_dependents.h"
#include "vask/client_groups.h"
#include "vask/client_notify.h"
#include "vask/client_recv.h"
#include "vask/client_settings.h"
#include "vask/client_sync.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Calls = std::vector<std::pair<int, int>>;

constexpr int dataChange = 2 | 0x8000, single = 1 | 0x8000;

Calls& calls()
{
    static Calls c;
    return c;
}
void record(int id, int status) { calls().emplace_back(id, status); }
// A second function: a group is one callback function.
Calls& groupCalls()
{
    static Calls c;
    return c;
}
void recordGroup(int id, int status) { groupCalls().emplace_back(id, status); }

struct BlackListing {
    std::string key;
    int code;
};
std::vector<BlackListing>& blackListed()
{
    static std::vector<BlackListing> b;
    return b;
}
void appendToBlackList(const char* context, const char* server, const char* device, const char* property, int code)
{
    blackListed().push_back({std::string(context) + "/" + server + "/" + device + "[" + property + "]", code});
}

class Notification : public Reception {
protected:
    void SetUp() override
    {
        Reception::SetUp();
        vask::clientAttachHooks.notifyClient = NotifyClient;  // the real notification
        savedBlackList = vask::clientAttachHooks.appendBlackList;
        vask::clientAttachHooks.appendBlackList = appendToBlackList;
        SetAutoLinkWatchdogs(0);  // the links here have no server to watch
        calls().clear();
        groupCalls().clear();
        blackListed().clear();
        ResetSuspendCallbacks();
    }
    void TearDown() override
    {
        vask::clientAttachHooks.appendBlackList = savedBlackList;
        SetAutoLinkWatchdogs(-1);
        ResetSuspendCallbacks();
        Reception::TearDown();
    }

    ConTblEntry* linked(int id, int mode, LinkCallback callback = record, std::uint32_t count = 1)
    {
        ConTblEntry* e = link(id, int32, count, mode);
        std::memcpy(e->context, "CTX", 3);
        e->callback = callback;
        e->callbackId = id;
        e->isPending = 1;
        e->queueDepth = 0;
        return e;
    }

    // Each delivery a new one (a repeated counter and time would be a phantom block).
    static wirepeer::Delivery next(int id, const Bytes& data)
    {
        static int counter = 100;
        wirepeer::Delivery d = delivery(id, data, ++counter);
        d.tvSec += counter;
        return d;
    }

    static wirepeer::Delivery status(int id, int code)
    {
        wirepeer::Delivery d = next(id, Bytes(192, 0));
        d.compCode = code;
        d.statusSize = 192;
        return d;
    }

    void (*savedBlackList)(const char*, const char*, const char*, const char*, int) = nullptr;
};

TEST_F(Notification, GroupedLinksReportOncePerRoundWithTheOrOfTheirCodes)
{
    ConTblEntry* a = linked(1, dataChange, recordGroup);
    ConTblEntry* b = linked(2, dataChange, recordGroup);
    ASSERT_EQ(AddLinkToGroup(1), 0);
    ASSERT_EQ(AddLinkToGroup(2), 0);
    EXPECT_EQ(AddLinkToGroup(1), 135);
    EXPECT_EQ(AddLinkToGroup(99), 63);
    CallbackGroup* g = GetCallbackGroup(recordGroup);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->numInGroup, 2);

    feed(status(1, 5));
    EXPECT_TRUE(groupCalls().empty());
    feed(status(2, 3));
    ASSERT_EQ(groupCalls().size(), 1u);
    EXPECT_EQ(groupCalls()[0].second, 5 | 3);

    // A member reporting twice completes the round alone.
    feed(next(1, ints({1})));
    EXPECT_EQ(groupCalls().size(), 1u);
    feed(next(1, ints({2})));
    ASSERT_EQ(groupCalls().size(), 2u);
    EXPECT_EQ(groupCalls()[1], std::make_pair(1, 0));

    // The member list lists the links in reverse table order.
    GrpMemberItem* members = GetGroupMemberList(g);
    ASSERT_NE(members, nullptr);
    EXPECT_EQ(members->linkId, 2);
    ASSERT_NE(members->next, nullptr);
    EXPECT_EQ(members->next->linkId, 1);

    EXPECT_EQ(RemoveLinkFromGroup(2), 0);
    EXPECT_EQ(b->isGrouped, 0);
    EXPECT_EQ(g->numInGroup, 1);
    EXPECT_EQ(GetGroupMemberList(g)->next, nullptr);
    feed(next(1, ints({3})));
    EXPECT_EQ(groupCalls().size(), 3u);
    (void)a;
}

// A link the cycle notifies: marked by its delivery, notified by the next pass, also after
// passes that had nothing to do; a callback delay set between passes holds it back for as
// many passes.
TEST_F(Notification, TheCyclePassNotifiesMarkedLinksAndCountsDownACallbackDelay)
{
    linked(1, 2);  // DATACHANGE without synchronous notification
    checkClientNotification();
    checkClientNotification();
    feed(next(1, ints({1})));
    EXPECT_TRUE(calls().empty());
    checkClientNotification();
    ASSERT_EQ(calls().size(), 1u);

    checkClientNotification();
    SetLinkCallbackDelay(1, 2);
    checkClientNotification();  // starts the count
    feed(next(1, ints({2})));
    checkClientNotification();
    checkClientNotification();
    EXPECT_EQ(calls().size(), 1u);
    checkClientNotification();
    ASSERT_EQ(calls().size(), 2u);
    EXPECT_EQ(calls()[1], std::make_pair(1, 0));
}

TEST_F(Notification, ToleranceAndUnchangedData)
{
    // A moved value outside a tolerance that marks status: 0x40b6, and dataStatus stays 182.
    ConTblEntry* t = linked(1, dataChange);
    t->lastData = std::calloc(t->outputBytes, 1);
    t->tolerance = static_cast<LinkTolerance*>(std::malloc(sizeof(LinkTolerance)));
    *t->tolerance = LinkTolerance{1.0f, 0.0f, 0, 1, toleranceMarksStatus};
    feed(next(1, ints({0})));  // the first data are the reference
    feed(next(1, ints({10})));
    ASSERT_EQ(calls().size(), 2u);
    EXPECT_EQ(calls()[1].second, 0x40b6);
    EXPECT_EQ(t->dataStatus, 182);
    // Within the tolerance it is still notified, as plain data.
    feed(next(1, ints({11})));
    ASSERT_EQ(calls().size(), 3u);
    EXPECT_EQ(calls()[2].second, 0);

    // NODUPLICATES: a repeat gets no callback, a change of status always does.
    calls().clear();
    ConTblEntry* n = linked(2, dataChange);
    n->lastData = std::calloc(n->outputBytes, 1);
    feed(next(2, ints({7})));
    feed(next(2, ints({7})));
    EXPECT_EQ(calls(), (Calls{{2, 0}}));
    feed(status(2, 45));
    EXPECT_EQ(calls(), (Calls{{2, 0}, {2, 45}}));
    feed(next(2, ints({7})));
    EXPECT_EQ(calls().size(), 3u);

    // Without a tolerance record the bytes decide; the relative term scales with the old value.
    ConTblEntry* r = linked(3, dataChange);
    r->lastData = std::calloc(r->outputBytes, 1);
    r->tolerance = static_cast<LinkTolerance*>(std::malloc(sizeof(LinkTolerance)));
    *r->tolerance = LinkTolerance{0.0f, 0.5f, 0, 1, 1};
    const std::int32_t old = 100;
    std::memcpy(r->lastData, &old, 4);
    std::memcpy(r->dataOut, ints({140}).data(), 4);
    EXPECT_EQ(isOOT(r, r->outputBytes), 0);
    std::memcpy(r->dataOut, ints({151}).data(), 4);
    EXPECT_NE(isOOT(r, r->outputBytes), 0);
}

// A record declared shorter than its format's whole record (an IMAGE without room for its body
// size and pointer) is kept as plain bytes: the pointer that lies past the declared bytes is
// never followed, though the memory there holds one.
TEST_F(Notification, ARecordDeclaredShortIsKeptWithoutFollowingItsBodyPointer)
{
    constexpr int image = 567, gspectrum = 579;
    int id = 1;
    for (const int format : {image, gspectrum}) {
        ConTblEntry* e = linked(id, dataChange);
        const auto header = static_cast<std::uint32_t>(GetFormatHeaderSize(format));
        Bytes caller(header + 64, 0x11);
        Bytes elsewhere(64, 0x55);
        void* target = elsewhere.data();
        const unsigned room = 64;
        std::memcpy(GetFormatBodyBufferSizeAddr(caller.data(), format), &room, sizeof room);
        std::memcpy(GetFormatBodyPtrAddr(caller.data(), format), &target, sizeof target);
        e->formatOut = static_cast<std::int16_t>(format);
        e->dataOut = caller.data();
        e->outputBytes = header + 2;  // the room's field is cut, the pointer lies past the end
        e->lastData = std::calloc(e->outputBytes, 1);
        feed(status(id, 45));
        ASSERT_EQ(calls().back(), std::make_pair(id, 45)) << format;
        const auto* kept = static_cast<const unsigned char*>(e->lastData);
        EXPECT_EQ(Bytes(kept, kept + header), Bytes(caller.begin(), caller.begin() + header)) << format;
        EXPECT_EQ(Bytes(kept + header, kept + header + 2), Bytes(2, 0)) << format << ": nothing from the body";
        e->dataOut = nullptr;
        ++id;
    }
}

TEST_F(Notification, ThirdConsecutiveNotFoundBlackListsTheLink)
{
    // 36 three times in a row (notified as the client cycle does; no front end to look up).
    ConTblEntry* e = linked(1, dataChange);
    e->fecIdx = -1;
    for (int i = 0; i < 3; ++i) {
        e->isPending = 1;
        NotifyClient(1, 36);
    }
    ASSERT_EQ(calls().size(), 3u);
    EXPECT_EQ(calls()[2].second, 36);  // the callback sees the code, then the link is black-listed
    EXPECT_EQ(e->linkStatus, 113);
    ASSERT_EQ(blackListed().size(), 1u);
    EXPECT_EQ(blackListed()[0].code, 36);
    EXPECT_EQ(blackListed()[0].key, "CTX/SRV/DEV[PROP]");

    // 86 of a link that is not timing out (notified as the client cycle does); a success in
    // between starts the count again.
    ConTblEntry* f = linked(2, dataChange);
    f->fecIdx = -1;
    for (int code : {86, 86, 0, 86, 86}) {
        f->isPending = 1;
        NotifyClient(2, code);
    }
    EXPECT_EQ(blackListed().size(), 1u);
    EXPECT_EQ(f->linkStatus, 86);
    f->isPending = 1;
    NotifyClient(2, 86);
    EXPECT_EQ(f->linkStatus, 113);
    EXPECT_EQ(blackListed().size(), 2u);

    // A link that is timing out is not black-listed for 86.
    ConTblEntry* g = linked(3, dataChange);
    g->fecIdx = -1;
    g->timeouts = 2;
    for (int i = 0; i < 4; ++i) {
        g->isPending = 1;
        NotifyClient(3, 86);
    }
    EXPECT_EQ(g->linkStatus, 86);
    EXPECT_EQ(blackListed().size(), 2u);
}

TEST_F(Notification, SuspendedCallbacksStayDeferredUntilEverySuspensionIsReleased)
{
    ConTblEntry* e = linked(1, dataChange);
    ConTblEntry* sync = linked(2, dataChange, _cbExecLink);
    ASSERT_EQ(SetSuspendCallbacks(-1), 0);
    ASSERT_EQ(SetSuspendCallbacks(-1), 0);
    ASSERT_EQ(SetSuspendCallbacks(0), 0);
    EXPECT_NE(GetSuspendCallbacks(), 0);
    feed(next(1, ints({1})));
    EXPECT_TRUE(calls().empty());
    EXPECT_NE(e->needsNotification, 0);  // the client cycle retries it

    // The synchronous-call callback is exempt.
    sync->waiting = -1;
    feed(next(2, ints({2})));
    EXPECT_EQ(sync->waiting, 0);
    EXPECT_EQ(sync->linkStatus, 0);
    waitClientNotify(2, 0);

    ASSERT_EQ(SetSuspendCallbacks(0), 0);
    EXPECT_EQ(GetSuspendCallbacks(), 0);
    ASSERT_EQ(SetSuspendCallbacks(0), 0);  // never below 0
    EXPECT_EQ(_gSuspendCallbacksCounter, 0);
    NotifyClient(1, e->linkStatus);
    EXPECT_EQ(calls(), (Calls{{1, 0}}));
    EXPECT_EQ(e->needsNotification, 0);
}

TEST_F(Notification, DependentsShareDeliveriesByTheirMode)
{
    linked(1, dataChange);
    ConTblEntry* keep = linked(2, 4, record);  // a dependent's own mode is REGISTER
    ConTblEntry* once = linked(3, 1, record);  // a SINGLE one waiting for the first answer
    for (int id : {2, 3}) {
        conTblEntry(id)->parentLink = 1;
        ASSERT_EQ(addDependentLink(id), 0);
    }
    feed(next(1, ints({42})));
    EXPECT_EQ(calls(), (Calls{{1, 0}, {3, 0}, {2, 0}}));  // newest dependent first
    EXPECT_EQ(values(keep, 1)[0], 42);
    EXPECT_EQ(values(once, 1)[0], 42);
    EXPECT_EQ(once->mode, 0);
    EXPECT_EQ(keep->mode, 4);

    calls().clear();
    feed(next(1, ints({43})));
    EXPECT_EQ(calls(), (Calls{{1, 0}, {2, 0}}));
    EXPECT_EQ(values(keep, 1)[0], 43);
    EXPECT_EQ(values(once, 1)[0], 42);
    ASSERT_NE(conTblEntry(1)->dependents, nullptr);
    EXPECT_EQ(conTblEntry(1)->dependents->next, nullptr);  // the cancelled one left the list
}

TEST_F(Notification, StaticInformationIsClosedAfterItsFirstCallback)
{
    ConTblEntry* e = linked(1, dataChange);
    wirepeer::Delivery d = delivery(1, ints({5}));
    d.compCode = 170 | 0x4000;  // data with the status "information is static"
    feed(d);
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].second, 170 | 0x4000);
    EXPECT_EQ(e->mode, 0);  // closed: the cancel goes out with the next pass
    EXPECT_EQ(e->heartbeat, 0x3FFF);
    EXPECT_EQ(e->callback, nullptr);
    feed(next(1, ints({6})));
    EXPECT_EQ(calls().size(), 1u);
}

TEST_F(Notification, CloseLinkCodesAndAParentThatWaitsForItsDependent)
{
    linked(1, dataChange);
    EXPECT_EQ(CloseLink(-1), 58);
    EXPECT_EQ(CloseLink(nConnectionTableEntries), 58);
    linked(3, dataChange);
    EXPECT_EQ(CloseLink(2), 63);  // slot 2 is empty
    conTblEntry(3)->mode = 0;
    EXPECT_EQ(CloseLink(3), 0);
    EXPECT_EQ(conTblEntry(3)->mode, 0);

    ConTblEntry* parent = conTblEntry(1);
    void* callersBuffer = parent->dataOut;
    ConTblEntry* child = linked(4, 4);
    child->parentLink = 1;
    ASSERT_EQ(addDependentLink(4), 0);
    EXPECT_EQ(IsParentLink(1), -1);
    EXPECT_EQ(CloseLink(1), 0);
    EXPECT_NE(parent->isClosing, 0);
    EXPECT_EQ(parent->mode, dataChange);  // still running for its dependent
    EXPECT_NE(parent->dataOut, callersBuffer);  // into a buffer of the library
    EXPECT_NE(parent->bytesAllocated, 0);
    feed(next(1, ints({9})));
    EXPECT_EQ(values(child, 1)[0], 9);
    EXPECT_TRUE(calls().empty() || calls().back().first == 4);

    EXPECT_EQ(CloseLink(4), 0);
    EXPECT_EQ(child->mode, 0);
    EXPECT_EQ(parent->dependents, nullptr);
    EXPECT_EQ(parent->mode & 7, 0);  // both cancelled now
    EXPECT_EQ(parent->heartbeat, 0x3FFF);  // its cancel goes out with the next pass
}

// Busy, the close changes nothing: a second close, once the table is free, closes it whole.
TEST_F(Notification, CloseLeavesTheLinkWhenTheTableIsBusy)
{
    ConTblEntry* e = linked(1, dataChange);
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
        WaitForMutex(hLinkTblMutex, -1);
        held = true;
        while (!release)
            std::this_thread::yield();
        ReleaseSystemMutex(hLinkTblMutex);
    });
    while (!held)
        std::this_thread::yield();
    EXPECT_EQ(CloseLink(1), 132);
    EXPECT_EQ(e->mode, dataChange);
    EXPECT_EQ(e->callback, record);
    release = true;
    holder.join();
    EXPECT_EQ(CloseLink(1), 0);
    EXPECT_EQ(e->mode & 7, 0);
    EXPECT_EQ(e->heartbeat, 0x3FFF);  // its cancel goes out with the next pass
    EXPECT_EQ(e->callback, nullptr);
}

// A callback holds the link-callback mutex longer than a close waits for it: another link's
// callback, or the closed link's own. The close reports busy and leaves the link as it was,
// its callback, reference and buffer still its own; the reception goes on to serve it once
// that callback is done, and a later close closes it.
std::atomic<bool> slowCallbackEntered{false};
void slowCallback(int id, int status)
{
    slowCallbackEntered = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // far beyond three ticks
    record(id, status);
}

TEST_F(Notification, ACloseBesideALongCallbackReportsBusyAndLeavesTheLinkWhole)
{
    const struct {
        const char* what;
        int slowLink;
    } cases[] = {{"another link's callback", 1}, {"the link's own callback", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        calls().clear();
        slowCallbackEntered = false;
        linked(1, dataChange, c.slowLink == 1 ? slowCallback : record);
        ConTblEntry* e = linked(2, dataChange, c.slowLink == 2 ? slowCallback : record);
        const LinkCallback callback = e->callback;
        int reference = 0;
        e->userRef = &reference;
        e->hasUserRef = -1;
        void* buffer = e->dataOut;
        // One packet, link 1's delivery first: a later one of link 2 follows the slow callback.
        std::thread reception([] {
            feed(wirepeer::response("TESTFEC", {next(1, ints({1})), next(2, ints({2}))}));
            feed(next(2, ints({3})));
        });
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!slowCallbackEntered && std::chrono::steady_clock::now() < limit)
            std::this_thread::yield();
        ASSERT_TRUE(slowCallbackEntered) << "the reception never ran the slow callback";
        EXPECT_EQ(CloseLink(2), 132);
        reception.join();

        EXPECT_EQ(e->mode, dataChange);
        EXPECT_EQ(e->callback, callback);
        EXPECT_EQ(e->userRef, &reference);
        EXPECT_EQ(e->dataOut, buffer);
        EXPECT_EQ(calls().size(), 3u);
        EXPECT_EQ(calls().back(), std::make_pair(2, 0));  // served after the refused close
        EXPECT_EQ(values(e, 1)[0], 3);

        EXPECT_EQ(CloseLink(2), 0);
        EXPECT_EQ(e->callback, nullptr);
        feed(next(2, ints({4})));
        EXPECT_EQ(calls().size(), 3u);
        EXPECT_EQ(values(e, 1)[0], 3);
    }
}

// A transfer longer than the link's buffer that waited in the queue: its callback is told the
// values the buffer took.
TEST_F(Notification, AQueuedDeliveryCountsOnlyWhatTheBufferTook)
{
    static std::vector<std::uint32_t> sizes;
    sizes.clear();
    ConTblEntry* e = linked(1, 2, [](int id, int) { sizes.push_back(conTblEntry(id)->receivedSize); }, 30);
    e->queueDepth = 3;
    std::vector<std::int32_t> values(36);
    for (int i = 0; i < 36; ++i)
        values[static_cast<std::size_t>(i)] = i + 1;
    Bytes bytes(36 * 4);
    std::memcpy(bytes.data(), values.data(), bytes.size());
    feed(next(1, Bytes(bytes.begin(), bytes.begin() + 120)));
    for (const auto& block : wirepeer::splitBlocks(next(1, {}), bytes, 48))
        feed(block);
    ASSERT_NE(e->queueHead, nullptr);
    checkClientNotification();
    EXPECT_EQ(sizes, (std::vector<std::uint32_t>{30, 30}));
    EXPECT_EQ(buffers[0][120], 0xAA);
}

} // namespace
