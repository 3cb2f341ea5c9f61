// The library's own closes of links whose record it frees after them (a link watchdog's node,
// a filter), beside another thread that holds the link-callback mutex or the link table.
// Neither is ever waited for without a bound: a close that cannot have them leaves the link
// whole, with its record, to its own next callback, which runs under the callbacks' mutex and
// closes it then. Each case runs under a stall watch: a wait without a bound ends the process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "client/client_cb_lock.h"
#include "client_recv_fixture.h"
#include "held_mutex.h"
#include "stall_watch.h"
#include "vask/client_close.h"
#include "vask/client_filters.h"
#include "vask/client_watchdogs.h"

namespace {

constexpr int dataChange = 2, timer = 3;
constexpr int stallBoundMs = 10000;

template <class Callback>
LinkCallback asLinkCallback(Callback callback)
{
    return reinterpret_cast<LinkCallback>(reinterpret_cast<void (*)()>(callback));
}

// A thread inside a link callback (it holds the callbacks' mutex), as one that attaches a link
// and waits for the table to fill it in, until the test lets it go.
class CallbackThread {
public:
    template <class Body>
    explicit CallbackThread(Body body)
        : thread_([this, body] {
              const LinkCallbackHold inside(-1);
              holding_ = true;
              body();
          })
    {
        while (!holding_)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~CallbackThread() { thread_.join(); }

private:
    std::atomic<bool> holding_{false};
    std::thread thread_;
};

using OwnCloses = Reception;

// A link with a watchdog closed under the link table (as every close of the library makes it)
// while another thread runs a callback that waits for that table: before, the watchdog's close
// waited for the callbacks' mutex without a bound under the table, and neither thread went on.
TEST_F(OwnCloses, AWatchdogReleasedUnderTheTableBesideACallbackIsClosedByItsOwnNextCallback)
{
    ConTblEntry* user = link(1, int32, 1, dataChange);
    ConTblEntry* watchdog = link(2, int32, 1, timer);
    auto* node = static_cast<LinkWatchdogNode*>(std::calloc(1, sizeof(LinkWatchdogNode)));
    ASSERT_NE(node, nullptr);
    node->linkId = 2;
    node->users = 1;
    watchdog->callback = asLinkCallback(lwdCallback);
    watchdog->userRef = node;
    watchdog->hasUserRef = -1;
    user->lwdNode = node;

    vasktest::bounded("a close under the table beside a callback that waits for the table", stallBoundMs, [&] {
        ASSERT_EQ(WaitForMutex(hLinkTblMutex, -1), 0);
        {
            std::atomic<bool> asked{false};
            const CallbackThread callback([&] {
                asked = true;
                if (WaitForMutex(hLinkTblMutex, -1) == 0)
                    ReleaseSystemMutex(hLinkTblMutex);
            });
            while (!asked)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            _closeLink(1);
            ReleaseSystemMutex(hLinkTblMutex);
        }
    });
    EXPECT_EQ(user->lwdNode, nullptr);
    EXPECT_EQ(user->callback, nullptr);
    // Its last user gone, the watchdog runs on with its record until its own callback.
    EXPECT_EQ(node->users, 0);
    EXPECT_EQ(watchdog->mode & 7, timer);
    EXPECT_EQ(watchdog->userRef, node);

    {
        const LinkCallbackHold notification(-1);
        lwdCallback(2, 0, node);  // frees the node
    }
    EXPECT_EQ(watchdog->mode & 7, 0);
    EXPECT_EQ(watchdog->callback, nullptr);
    EXPECT_EQ(watchdog->userRef, nullptr);
}

// A filter removed while another thread keeps the callbacks' mutex or the table beyond the
// close's bound: 132 at once and the link whole with its filter, which its next callback closes
// and frees. Before, the removal waited for either as long as it was held.
TEST_F(OwnCloses, AFilterRemovedWhileItsCloseIsBusyIsClosedAndFreedByItsNextCallback)
{
    enum class Held { callbacks, table };
    for (const Held held : {Held::callbacks, Held::table}) {
        SCOPED_TRACE(held == Held::callbacks ? "callbacks' mutex held" : "table held");
        const int id = held == Held::callbacks ? 1 : 2;
        ConTblEntry* e = link(id, int32, 1, timer);
        auto* f = new FilterLink{};
        f->linkId = id;
        e->callback = asLinkCallback(_cbFltrLnk);
        e->userRef = f;
        e->hasUserRef = -1;
        fltrLnkLst = f;

        HeldMutex holder(held == Held::callbacks ? hLinkCbMutex : hLinkTblMutex);
        ASSERT_TRUE(holder.isHeld());
        int cc = 0;
        vasktest::bounded("a filter's removal beside a busy lock", stallBoundMs, [&] { cc = rmvFilterLink(f); });
        holder.release();
        EXPECT_EQ(cc, 132);
        EXPECT_EQ(fltrLnkLst, nullptr);
        EXPECT_EQ(e->mode & 7, timer);
        EXPECT_EQ(e->userRef, f);
        EXPECT_EQ(rmvFilterLink(f), 0);  // not listed: left to its callback

        {
            const LinkCallbackHold notification(-1);
            _cbFltrLnk(id, 0, f);  // frees the filter
        }
        EXPECT_EQ(e->mode & 7, 0);
        EXPECT_EQ(e->callback, nullptr);
        EXPECT_EQ(e->userRef, nullptr);
    }
}

} // namespace
