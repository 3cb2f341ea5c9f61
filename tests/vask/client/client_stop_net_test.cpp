// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
// The client's stop beside a module of this process that keeps the server mutex, as
// LockEquipmentModules does: the stop closes the client's sockets without that mutex rather
// than wait for it. The stop called from a link callback, and beside a multicast receiver held
// longer than the stop waits for it.
#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "globals_sender.h"
#include "held_mutex.h"
#include "link_test_support.h"
#include "stepped_link_fixture.h"
#include "test_fec_home.h"
#include "vask/client_contbl.h"
#include "vask/client_cycle.h"
#include "vask/client_settings.h"
#include "vask/client_start.h"
#include "vask/client_stop.h"
#include "vask/client_sync.h"
#include "vask/clnip.h"
#include "vask/dblib_addr.h"
#include "vask/iplib.h"
#include "vask/iplib_udpcall.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_thread.h"
#include "vask/transport_hooks.h"
#include "runtime/syslib_client_mutex.h"

namespace {

// Only ends a wait for a stop that does not come; the stop's own bound is far shorter.
constexpr auto longWait = std::chrono::seconds(20);

using ClientStop = linktest::SteppedLinkTest;

// The port of a descriptor that is a socket bound to one; -1 when it is none.
int portOf(int fd)
{
    SckAddr address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return -1;
    return inetPort(&address);
}

void sendDatagram(int port)
{
    const globalstest::Sender sender;
    EXPECT_TRUE(sender.sendTo("127.0.0.1", port, {1}));
}

// The client started with its multicast receiver listening at a port of its own.
void startListening(const std::filesystem::path& home, int port)
{
    ASSERT_TRUE(testfec::useFecHome(home, "TSTFEC", 1, {}));
    ASSERT_EQ(SetMCastPort(port), 0);
    ASSERT_EQ(initClient(), 0);
    ASSERT_EQ(ListenForIPMulticasts(), 0);
    ASSERT_GT(mcastClnSck, 0);
    ASSERT_NE(hMcstThread, 0u);
}

// A link callback that stops the client while a datagram waits in the multicast receiver to
// be taken in: the reception waits for the link-callback mutex, which the callback's thread
// holds.
struct StopInCallback {
    static inline int port = 0;
    static inline std::atomic<int> calls{0};
    static inline bool datagramTaken = false;
    static inline bool receiverEnded = false;
    static inline bool tableStillThere = false;

    static void callback(int, int)
    {
        if (calls++ > 0)
            return;
        const int sck = mcastClnSck;
        sendDatagram(port);
        datagramTaken = linktest::waitFor([sck] {
            int pending = -1;
            return ioctl(sck, FIONREAD, &pending) == 0 && pending == 0;
        });
        CloseClients(-1);
        receiverEnded = hMcstThread == 0;
        tableStillThere = conTbl.load() != nullptr;
    }
};

using linktest::armLink;

TEST_F(ClientStop, FromALinkCallbackEndsTheReceiversAndFreesTheTableOnceTheCallbackReturned)
{
    StopInCallback::port = globalstest::freeUdpPort();
    ASSERT_NO_FATAL_FAILURE(startListening(home, StopInCallback::port));
    SetAutoLinkWatchdogs(0);  // the link has no server to watch
    ConTblEntry* e = armLink(1, 3);
    ASSERT_NE(e, nullptr);
    e->callback = StopInCallback::callback;
    e->isPending = 1;
    e->needsNotification = -1;

    auto walked = std::async(std::launch::async, [] { checkClientNotification(); });
    ASSERT_EQ(walked.wait_for(longWait), std::future_status::ready);
    ASSERT_EQ(StopInCallback::calls, 1);
    ASSERT_TRUE(StopInCallback::datagramTaken);
    // The receiver gave the datagram up and ended within the stop's wait for it; the walk
    // that ran the callback read the link after it, so the table went only after the walk.
    EXPECT_TRUE(StopInCallback::receiverEnded);
    EXPECT_TRUE(StopInCallback::tableStillThere);
    EXPECT_EQ(conTbl.load(), nullptr);
    EXPECT_EQ(gInitClientDone, 0);
    checkClientNotification();
    EXPECT_EQ(StopInCallback::calls, 1);
    SetAutoLinkWatchdogs(-1);
}

// What the multicast receiver hands its datagrams to, held until the test lets it go.
struct HeldHandOver {
    static inline std::atomic<bool> entered{false};
    static inline std::atomic<bool> released{false};

    static int hold(int, unsigned char*, SckAddr*, int, const char*, int received)
    {
        entered = true;
        linktest::waitFor([] { return released.load(); }, 20000);
        return received;
    }
};

TEST_F(ClientStop, AReceiverHeldBeyondTheStopsWaitKeepsItsSocketUntilItEndsAndClosesIt)
{
    const vask::TransportHooks saved = vask::transportHooks;
    vask::transportHooks.processData = HeldHandOver::hold;  // before the receiver starts
    const int port = globalstest::freeUdpPort();
    ASSERT_NO_FATAL_FAILURE(startListening(home, port));
    const int sck = mcastClnSck;
    const pthread_t receiver = hMcstThread;
    sendDatagram(port);
    ASSERT_TRUE(linktest::waitFor([] { return HeldHandOver::entered.load(); }));

    CloseClients(-1);
    // The stop could not wait for the receiver: its descriptor is still its socket.
    EXPECT_EQ(portOf(sck), port);
    // A start before the receiver is let go clears the closing flag: the socket's shutdown
    // still ends the receiver, which would otherwise read its shut-down socket for ever.
    ASSERT_EQ(initClient(), 0);
    HeldHandOver::released = true;
    EXPECT_EQ(WaitForThreadTerminationEx(receiver, 5000), 0);
    if (hMcstThread == receiver)
        hMcstThread = 0;
    // The receiver closed it as it ended.
    EXPECT_NE(portOf(sck), port);
    vask::transportHooks = saved;
}

// A module holds the server mutex (as LockEquipmentModules does), a thread the client mutex (as
// a pass that is held up does): the stop waits for either a bounded time only, and closes the
// client's sockets without it.
TEST_F(ClientStop, EndsWhileAnotherThreadHoldsTheServerOrTheClientMutex)
{
    for (MutexHandle handle : {hSystemServerMutex, hSystemClientMutex}) {
        SCOPED_TRACE(getSystemMutexName(handle));
        ASSERT_TRUE(testfec::useFecHome(home, "TSTFEC", 1, {}));
        ASSERT_EQ(initClient(), 0);
        HeldMutex other(handle);
        ASSERT_TRUE(other.isHeld());
        auto stopped = std::async(std::launch::async, [] { return CloseClients(-1); });
        const bool returned = stopped.wait_for(longWait) == std::future_status::ready;
        const bool heldMeanwhile = other.isHeld();
        other.release();
        stopped.wait();
        EXPECT_TRUE(returned);
        EXPECT_TRUE(heldMeanwhile);
        EXPECT_EQ(gInitClientDone, 0);
        EXPECT_EQ(udpClnSck, 0);
    }
}

// A client stopped and started again in the process fills the address tables anew (the
// name-server rows first) while a thread of the process reads them, as a server of the
// process or a look-up that the stop left running does: under the tables' lock.
TEST_F(ClientStop, AStartAgainFillsTheAddressTablesUnderTheirLockBesideAReader)
{
    ASSERT_TRUE(testfec::useFecHome(home, "TSTFEC", 1, {}));
    ASSERT_EQ(SetNameServerAddress("127.0.0.1"), 0);
    ASSERT_EQ(initClient(), 0);
    std::atomic<bool> reading{true};
    std::atomic<long> reads{0};
    std::thread reader([&] {
        while (reading) {
            FecTblEntry fec{};
            SrvTblEntry server{};
            UdpCallPeer peer;
            char name[16 + 1], address[40 + 1];
            copyFecEntry(1, &fec, 10);
            copyServerEntry(0, &server, 10);
            copyUdpCallPeer(0, &peer);
            GetENSAddr(name, address);
            ++reads;
        }
    });
    for (int again = 0; again < 3; ++again) {
        CloseClients(-1);
        EXPECT_EQ(waitForTransportThreads(3000), 0);
        EXPECT_EQ(initClient(), 0);
    }
    EXPECT_TRUE(linktest::waitFor([&] { return reads.load() > 10; }));
    reading = false;
    reader.join();

    // Started again, the tables hold the name server's rows.
    FecTblEntry fec{};
    SrvTblEntry server{};
    ASSERT_TRUE(copyFecEntry(0, &fec, 1000));
    ASSERT_TRUE(copyServerEntry(1, &server, 1000));
    EXPECT_EQ(std::string(fec.ipAddr, strnlen(fec.ipAddr, sizeof fec.ipAddr)), "127.0.0.1");
    EXPECT_EQ(std::string(server.eqpModule, strnlen(server.eqpModule, 6)), "GRPEQM");
    resetNameServers();
}

// A stop in another thread ends the wait of a synchronous caller (whose limit is far beyond
// the watch), and the table is freed once the caller is out rather than under its wait.
TEST_F(ClientStop, ASynchronousWaitBesideAStopInAnotherThreadEndsAndFreesTheTableAfterIt)
{
    ASSERT_NO_FATAL_FAILURE(startListening(home, globalstest::freeUdpPort()));
    SetAutoLinkWatchdogs(0);
    ASSERT_NE(armLink(1, 1), nullptr);
    auto waited = std::async(std::launch::async, [] { return WaitForSyncLink(1, 60000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    CloseClients(-1);
    ASSERT_EQ(waited.wait_for(longWait), std::future_status::ready);
    EXPECT_EQ(waited.get(), -1);
    EXPECT_EQ(conTbl.load(), nullptr);
    SetAutoLinkWatchdogs(-1);
}

// A link callback that makes a synchronous call: it gives the link-callback mutex up for its
// wait, and the walk that called it reads the link again once it returns.
struct WaitInCallback {
    static inline std::atomic<int> calls{0};
    static inline std::atomic<bool> waiting{false};
    static inline int waited = 0;

    static void callback(int, int)
    {
        if (calls++ > 0)
            return;
        waiting = true;
        waited = WaitForSyncLink(2, 60000);
    }
};

// A stop in another thread while a callback waits in a synchronous call: the wait ends, and the
// table goes only after the walk that ran the callback is done with the callback's link.
TEST_F(ClientStop, ACallbacksSynchronousWaitBesideAStopInAnotherThreadEndsBeforeTheTableGoes)
{
    ASSERT_NO_FATAL_FAILURE(startListening(home, globalstest::freeUdpPort()));
    SetAutoLinkWatchdogs(0);
    ASSERT_NE(armLink(2, 1), nullptr);
    ConTblEntry* e = armLink(1, 3);
    ASSERT_NE(e, nullptr);
    e->callback = WaitInCallback::callback;
    e->isPending = 1;
    e->needsNotification = -1;
    nConnectionTableEntries = 3;

    auto walked = std::async(std::launch::async, [] { checkClientNotification(); });
    ASSERT_TRUE(linktest::waitFor([] { return WaitInCallback::waiting.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    CloseClients(-1);
    ASSERT_EQ(walked.wait_for(longWait), std::future_status::ready);
    EXPECT_EQ(WaitInCallback::calls, 1);
    EXPECT_EQ(WaitInCallback::waited, -1);
    EXPECT_EQ(conTbl.load(), nullptr);
    SetAutoLinkWatchdogs(-1);
}

// The stop leaves the table to a caller still inside its wait; a start before that caller is
// out takes the table over, and the caller's end leaves it to the start.
TEST_F(ClientStop, AStartBeforeTheLastSynchronousCallerIsOutKeepsTheTable)
{
    ASSERT_NO_FATAL_FAILURE(startListening(home, globalstest::freeUdpPort()));
    SetAutoLinkWatchdogs(0);
    ASSERT_NE(armLink(1, 1), nullptr);
    // The wait looks at the link's dependents under their list's mutex each turn: held here,
    // the caller stays inside its wait across the stop and the start.
    HeldMutex dependents(hDpdLinkMutex);
    ASSERT_TRUE(dependents.isHeld());
    auto waited = std::async(std::launch::async, [] { return WaitForSyncLink(1, 100); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    CloseClients(-1);
    const ConTblSlot* kept = conTbl.load();
    EXPECT_NE(kept, nullptr);
    EXPECT_EQ(initClient(), 0);
    dependents.release();
    ASSERT_EQ(waited.wait_for(longWait), std::future_status::ready);
    EXPECT_EQ(waited.get(), -1);
    EXPECT_EQ(conTbl.load(), kept);
    EXPECT_NE(conTblEntry(1), nullptr);
    CloseClients(-1);
    EXPECT_EQ(conTbl.load(), nullptr);
    SetAutoLinkWatchdogs(-1);
}

// Client passes in another thread beside stops and starts: a pass polls and reads the client's
// socket under the client mutex, and the stop closes it between two passes, never under one.
TEST_F(ClientStop, ClientPassesInAnotherThreadBesideStopsAndStartsAgain)
{
    ASSERT_NO_FATAL_FAILURE(startListening(home, globalstest::freeUdpPort()));
    SetAutoLinkWatchdogs(0);
    std::atomic<bool> done{false};
    std::atomic<int> passes{0};
    auto cycling = std::async(std::launch::async, [&] {
        while (!done) {
            clientCycle();
            ++passes;
        }
    });
    for (int round = 0; round < 5; ++round) {
        const int before = passes;
        ASSERT_TRUE(linktest::waitFor([&] { return passes > before + 2; }));
        const int port = portOf(udpClnSck);
        ASSERT_GT(port, 0);
        sendDatagram(port);  // something for the pass to read beside the stop
        CloseClients(-1);
        EXPECT_EQ(udpClnSck, 0);
        ASSERT_EQ(initClient(), 0);
        EXPECT_GT(portOf(udpClnSck), 0);
    }
    done = true;
    ASSERT_EQ(cycling.wait_for(longWait), std::future_status::ready);
    SetAutoLinkWatchdogs(-1);
}

// The passes that ran with the client stopped: their watchdog step runs inside the pass's hold
// of the client mutex, after its network part.
struct PassesWhileStopped {
    static inline std::atomic<int> count{0};
    static inline void (*watchdog)() = nullptr;

    static void hook()
    {
        if (gInitClientDone.load() == 0)
            ++count;
        watchdog();
    }

    // In place for a scope, which ends after the passes' thread.
    struct Counting {
        Counting()
        {
            watchdog = vask::clientCycleHooks.globalsWatchdog;
            vask::clientCycleHooks.globalsWatchdog = hook;
        }
        ~Counting() { vask::clientCycleHooks.globalsWatchdog = watchdog; }
        Counting(const Counting&) = delete;
        Counting& operator=(const Counting&) = delete;
    };
};

// Ends the passes' loop when the test leaves, also by a failed assertion.
struct EndsLoop {
    std::atomic<bool>& done;
    ~EndsLoop() { done = true; }
};

// A start that waits for the client mutex while a client cycle loops in another thread: each
// pass lets the mutex go and tries it again at once, before the woken start has run. The start
// has it at the holder's next release, and no pass of the stopped client comes in between (one
// at most, when the start came late and found a pass under way).
TEST_F(ClientStop, AStartWaitingBesideLoopingClientPassesHasTheMutexAtItsRelease)
{
    ASSERT_NO_FATAL_FAILURE(startListening(home, globalstest::freeUdpPort()));
    SetAutoLinkWatchdogs(0);
    const PassesWhileStopped::Counting counting;
    std::atomic<bool> done{false}, pause{false}, paused{false};
    std::atomic<int> passes{0};
    auto cycling = std::async(std::launch::async, [&] {
        while (!done) {
            if (pause) {
                paused = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            clientCycle();
            ++passes;
        }
    });
    const EndsLoop ending{done};
    for (int round = 0; round < 5; ++round) {
        const int before = passes;
        ASSERT_TRUE(linktest::waitFor([&] { return passes > before + 2; }));
        CloseClients(-1);
        ASSERT_EQ(gInitClientDone.load(), 0);
        // Held while no pass runs, so that the start surely waits for it beside the passes.
        paused = false;
        pause = true;
        ASSERT_TRUE(linktest::waitFor([&] { return paused.load(); }));
        HeldMutex clientMutex(hSystemClientMutex);
        ASSERT_TRUE(clientMutex.isHeld());
        PassesWhileStopped::count = 0;
        pause = false;
        auto started = std::async(std::launch::async, [] { return initClient(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        clientMutex.release();
        ASSERT_EQ(started.wait_for(longWait), std::future_status::ready);
        EXPECT_EQ(started.get(), 0);
        EXPECT_LE(PassesWhileStopped::count.load(), 1) << "round " << round;
    }
    done = true;
    ASSERT_EQ(cycling.wait_for(longWait), std::future_status::ready);
    SetAutoLinkWatchdogs(-1);
}

// A process forked while another thread's start or stop waits for the client mutex: that thread
// does not go on in the child, so neither does its claim; the child's passes run. The forking
// thread's own claim goes on in the child until it ends.
TEST_F(ClientStop, AForkedChildKeepsOnlyItsForkingThreadsClaimsOfTheClientMutex)
{
    HeldMutex passes(hSystemClientMutex);  // a pass of another thread, as it were
    ASSERT_TRUE(passes.isHeld());
    auto waiting = std::async(std::launch::async, [] { const vask::ClientMutexClaim stopping(-1); });
    ASSERT_TRUE(linktest::waitFor([] { return vask::clientMutexClaimed(); }));
    auto childSays = [](bool ownClaim) {
        const pid_t child = fork();
        if (child == 0) {
            // System calls and plain loads only: the parent's other threads are not here.
            int status = vask::clientMutexClaimed() ? 1 : 0;
            if (ownClaim)
                status = status == 1 ? 0 : 2;
            _exit(status);
        }
        int status = -1;
        waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(childSays(false), 0) << "the child kept another thread's claim";
    {
        const vask::ClientMutexClaim own(0);  // not had: the mutex is held; counted all the same
        EXPECT_EQ(childSays(true), 0) << "the child lost its forking thread's claim";
    }
    passes.release();
    ASSERT_EQ(waiting.wait_for(longWait), std::future_status::ready);
    EXPECT_FALSE(vask::clientMutexClaimed());
}

} // namespace
