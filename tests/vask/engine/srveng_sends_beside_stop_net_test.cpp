// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
// What a stop that closes the server's sockets leaves of the sends other threads (a module's)
// make through them: the globals go out on the request socket; a reply to a datagram client
// goes out on the server's socket its request came in on, whose number the client's entry
// keeps; a synchronous call goes out on udpSyncSck and waits there for its reply.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "gcast_fixture.h"
#include "runtime/word_access.h"
#include "vask/iplib_udpcall.h"
#include "vask/srvdbase_globals.h"
#include "vask/srveng_gcast.h"
#include "vask/srveng_send.h"
#include "vask/srvip.h"
#include "vask/syslib_settings.h"

namespace {

class SendsBesideAStop : public Globals {
protected:
    void SetUp() override
    {
        Globals::SetUp();
        ASSERT_NO_FATAL_FAILURE(startSendingServer());
    }

    // Rounds of a start of the server's transport (after the first) and its stop, on this
    // thread, while another thread calls send over and over: each round stops once that
    // thread made `before` calls, which goes on for `after` more calls after the stop. What
    // arrived at the listener by then: at least `before` each round.
    void sendWhileTheServerStops(int before, int after, const std::function<void()>& send)
    {
        constexpr int rounds = 5;
        for (int round = 0; round < rounds; ++round) {
            if (round > 0) {
                gInitIPServicesDone = 0;
                ASSERT_EQ(initIPServer(), 0);
            }
            std::atomic<bool> stopped{false};
            std::atomic<int> calls{0};
            std::thread module([&] {
                for (int afterTheStop = 0; afterTheStop < after;) {
                    const bool wasStopped = stopped.load();
                    send();
                    ++calls;
                    afterTheStop += wasStopped ? 1 : 0;
                }
            });
            const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (calls.load() < before && std::chrono::steady_clock::now() < bound)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            closeIPServer();  // the stop's close, on its own thread
            stopped = true;
            module.join();
            EXPECT_LE(udpSrvSck, 0) << round;
            EXPECT_GE(drain(listener, 100).size(), static_cast<std::size_t>(before)) << round;
        }
    }

    // The entry of a client at the listener whose request came in on the server's socket sck.
    ClnTblEntry clientOn(int sck) const
    {
        ClnTblEntry client{};
        const sockaddr_in at = srvtest::loopback(globalsPort);
        std::memcpy(&client.address, &at, sizeof at);
        client.socket = sck;
        client.inetProtocol = transportUDP;
        return client;
    }

    // A peer of the synchronous call at the listener's port, named (six letters) as the caller
    // knows it.
    UdpCallPeer peerAtTheListener(const char* name) const
    {
        UdpCallPeer peer;
        peer.fecIndex = 1;
        std::memcpy(peer.address.fecName, name, 6);
        const sockaddr_in at = srvtest::loopback(globalsPort);
        std::memcpy(peer.address.inAddr, &at.sin_addr, 4);
        peer.address.portOffset = globalsPort - gtUDPPort;
        return peer;
    }
};

// The globals' send holds the request socket's number, so the stop never closes it under a
// send (nor hands its number to another descriptor meanwhile); a send after the stop finds no
// socket.
TEST_F(SendsBesideAStop, AModuleThreadSendsItsGlobalWhileTheServerStops)
{
    std::vector<unsigned char> data(8, 0);
    DTYPE d{8, 514, 0, 0, 0, 0, "", data.data()};
    ASSERT_EQ(sendNetGlobal("/CTX/STOP", &d, nullptr, 0, 1000, 0), 0);
    drain(listener, 100);
    // Each send of the global goes out at once.
    sendWhileTheServerStops(20, 50, [&] {
        ++data[0];
        sendNetGlobal("/CTX/STOP", &d, nullptr, 0, 1000, 0);
    });
}

// A reply (a module's schedule pass, say) holds the number its client's entry keeps, so the
// stop never closes it under the reply; once the stop closed it and another descriptor of the
// process took its number, a reply to the entry is refused instead of going out there.
TEST_F(SendsBesideAStop, AReplyNeverGoesOutOnASocketTheStopTookOut)
{
    const unsigned char packet[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ClnTblEntry client{};
    std::atomic<int> number{0};
    sendWhileTheServerStops(20, 50, [&] {
        if (number.load() != vask::loadWord(udpSrvSck) && vask::loadWord(udpSrvSck) > 0) {
            number = vask::loadWord(udpSrvSck);
            client = clientOn(number);
        }
        sendToPeer(&client, packet, sizeof packet, sendReply, 0);
    });
    // The number is free: a descriptor of the process's own takes it.
    std::vector<int> taken;
    while (taken.size() < 64 && (taken.empty() || taken.back() != number))
        taken.push_back(socket(AF_INET, SOCK_DGRAM, 0));
    ASSERT_EQ(taken.back(), number.load());
    EXPECT_EQ(sendToPeer(&client, packet, sizeof packet, sendReply, 0), 131);
    EXPECT_TRUE(drain(listener, 100).empty());
    for (const int fd : taken)
        close(fd);
}

// A later start does not make a number a stop took out the server's again, unless its own
// socket has it: a reply on a client's entry from before the stop (a run left to its own
// thread keeps such a copy) is still refused once another descriptor has the number.
TEST_F(SendsBesideAStop, AReplyAfterALaterStartStillRefusesANumberTheStopTookOut)
{
    const unsigned char packet[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const int old = vask::loadWord(udpSrvSck);
    ASSERT_GT(old, 0);
    const ClnTblEntry before = clientOn(old);
    closeIPServer();
    std::vector<int> taken;
    while (taken.size() < 64 && (taken.empty() || taken.back() != old))
        taken.push_back(socket(AF_INET, SOCK_DGRAM, 0));
    ASSERT_EQ(taken.back(), old);
    gInitIPServicesDone = 0;
    ASSERT_EQ(initIPServer(), 0);
    ASSERT_NE(vask::loadWord(udpSrvSck), old);
    ClnTblEntry stale = before;
    EXPECT_EQ(sendToPeer(&stale, packet, sizeof packet, sendReply, 0), 131);
    EXPECT_TRUE(drain(listener, 100).empty());
    ClnTblEntry fresh = clientOn(vask::loadWord(udpSrvSck));
    EXPECT_EQ(sendToPeer(&fresh, packet, sizeof packet, sendReply, 0), 0);
    EXPECT_EQ(drain(listener, 100).size(), 1u);
    for (const int fd : taken)
        close(fd);
}

// A call (to a peer that never answers) holds udpSyncSck's number, so the stop shuts it down
// under the call's wait, which ends it, and closes it after the call.
TEST_F(SendsBesideAStop, AModulesSynchronousCallHoldsItsSocketBesideTheStop)
{
    ASSERT_GT(udpSyncSck, 0);  // made by the server's start
    const UdpCallPeer peer = peerAtTheListener("SILENT");
    unsigned char request[64] = {};
    sendWhileTheServerStops(5, 20, [&] { tUDPCallTo(peer, request, sizeof request, sizeof request, 2); });
}

// The client cycle's poll watches the server's sockets on each pass (as doIPConsumer does when
// the server pass is its own), and a module's thread makes its synchronous calls (tExecLink, to
// a peer that does not answer) one after another. Each hold begins before the other's ends: the
// stop's sockets are closed only when both are out at once, so they stay open, the request
// socket bound to its port, and a warm start meanwhile cannot bind it (83; not told to live
// another day, the process exits).
TEST_F(SendsBesideAStop, AStartAfterAStopBindsItsPortsWhileTheClientCycleAndAModuleCallUseThem)
{
    const UdpCallPeer peer = peerAtTheListener("SILENT");
    std::atomic<bool> done{false};
    std::thread clientCycle([&] {
        while (!done.load()) {
            pollfd set[8];
            const int count = watchServerSockets(set, 0, 8);
            poll(set, static_cast<nfds_t>(count), 50);
            unwatchServerSockets();
        }
    });
    std::thread module([&] {
        unsigned char request[64] = {};
        while (!done.load())
            tUDPCallTo(peer, request, sizeof request, sizeof request, 100);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    closeIPServer();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    gDieAnotherDay = 1;
    gInitIPServicesDone = 0;
    const int started = initIPServer();
    gDieAnotherDay = 0;
    done = true;
    clientCycle.join();
    module.join();
    EXPECT_EQ(started, 0) << "the request port was still bound by the stopped server's socket";
}

// The same uses beside many stops and starts: a stop's numbers are closed once the uses under
// way at the stop have ended, although the watch and the calls never are out at once, so the
// process's descriptors stay bounded.
TEST_F(SendsBesideAStop, StopsAndStartsBesideTheClientCycleAndAModuleCallKeepNoDescriptors)
{
    constexpr int rounds = 100;
    const UdpCallPeer peer = peerAtTheListener("SILENT");
    std::atomic<bool> done{false};
    std::atomic<int> watches{0}, calls{0};
    std::thread clientCycle([&] {
        while (!done.load()) {
            pollfd set[8];
            const int count = watchServerSockets(set, 0, 8);
            poll(set, static_cast<nfds_t>(count), 5);
            unwatchServerSockets();
            ++watches;
        }
    });
    std::thread module([&] {
        unsigned char request[64] = {};
        while (!done.load()) {
            tUDPCallTo(peer, request, sizeof request, sizeof request, 5);
            ++calls;
        }
    });
    // Both uses run before the first stop (the threads may start late on a busy machine).
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((watches.load() == 0 || calls.load() == 0) && std::chrono::steady_clock::now() < bound)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int before = srvtest::openDescriptors();
    int started = 0;
    for (int round = 0; round < rounds; ++round) {
        closeIPServer();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        gDieAnotherDay = 1;
        gInitIPServicesDone = 0;
        started += initIPServer() == 0 ? 1 : 0;
        gDieAnotherDay = 0;
    }
    // The uses under way at the last stop end within their waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int after = srvtest::openDescriptors();
    done = true;
    clientCycle.join();
    module.join();
    EXPECT_EQ(started, rounds);
    // A call that began after the last start may have made udpSyncSck again, and the uses under
    // way at the last stop may still hold its numbers: a few at most, never one set per stop.
    EXPECT_LE(after, before + 8) << "after " << rounds << " stops and starts";
}

// Module threads whose calls find udpSyncSck closed by a stop make it again, two at once: the
// socket they make is one (the slot takes the first), but the making itself must bear two
// makers (the next client port it counts).
TEST_F(SendsBesideAStop, TwoModuleCallsMakeTheSyncSocketAgainAtOnce)
{
    const UdpCallPeer peer = peerAtTheListener("SILENT");
    std::atomic<bool> done{false};
    std::vector<std::thread> modules;
    for (int t = 0; t < 2; ++t)
        modules.emplace_back([&] {
            unsigned char request[64] = {};
            while (!done.load())
                tUDPCallTo(peer, request, sizeof request, sizeof request, 5);
        });
    for (int round = 0; round < 40; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        closeIPServer();  // takes udpSyncSck out: the next calls make it again
    }
    // The calls after the last stop made it again.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (vask::loadWord(udpSyncSck) <= 0 && std::chrono::steady_clock::now() < bound)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    done = true;
    for (std::thread& module : modules)
        module.join();
    EXPECT_GT(vask::loadWord(udpSyncSck), 0);
}

// A peer that answers a synchronous call with the reply of the call before it (the link id
// accepted last; none yet: -1), again before each wait runs out: the call waits afresh at each
// repeat, and so for as long as the peer goes on. A call's wait has its bound whatever a peer
// sends.
TEST_F(SendsBesideAStop, APeerThatRepeatsAnOldReplyCannotHoldACallBeyondItsTimeout)
{
    const UdpCallPeer peer = peerAtTheListener("REPEAT");
    std::atomic<bool> returned{false};
    std::thread hostile([&] {
        unsigned char call[2048];
        sockaddr_in caller{};
        socklen_t callerLength = sizeof caller;
        pollfd entry{listener, POLLIN, 0};
        if (poll(&entry, 1, 2000) != 1 ||
            recvfrom(listener, call, sizeof call, 0, reinterpret_cast<sockaddr*>(&caller), &callerLength) < 0)
            return;
        // A level-7 reply whose link id is the one the caller accepted last.
        unsigned char reply[128] = {};
        reply[0] = 7;
        reply[4] = sizeof reply;
        reply[36] = 0xff;
        reply[37] = 0xff;
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!returned.load() && std::chrono::steady_clock::now() < bound) {
            sendto(listener, reply, sizeof reply, 0, reinterpret_cast<const sockaddr*>(&caller), callerLength);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    unsigned char request[256] = {};
    const auto start = std::chrono::steady_clock::now();
    const int cc = tUDPCallTo(peer, request, 64, sizeof request, 200);
    const long long took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    returned = true;
    hostile.join();
    EXPECT_EQ(cc, 45);
    EXPECT_LT(took, 2000) << "the call's 200 ms wait began again at each repeated reply";
}

} // namespace
