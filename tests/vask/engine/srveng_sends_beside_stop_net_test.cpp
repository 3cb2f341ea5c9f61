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
        if (number.load() != udpSrvSck.load() && udpSrvSck.load() > 0) {
            number = udpSrvSck.load();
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
    const int old = udpSrvSck.load();
    ASSERT_GT(old, 0);
    const ClnTblEntry before = clientOn(old);
    closeIPServer();
    std::vector<int> taken;
    while (taken.size() < 64 && (taken.empty() || taken.back() != old))
        taken.push_back(socket(AF_INET, SOCK_DGRAM, 0));
    ASSERT_EQ(taken.back(), old);
    gInitIPServicesDone = 0;
    ASSERT_EQ(initIPServer(), 0);
    ASSERT_NE(udpSrvSck.load(), old);
    ClnTblEntry stale = before;
    EXPECT_EQ(sendToPeer(&stale, packet, sizeof packet, sendReply, 0), 131);
    EXPECT_TRUE(drain(listener, 100).empty());
    ClnTblEntry fresh = clientOn(udpSrvSck.load());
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
    UdpCallPeer peer;
    peer.fecIndex = 1;
    std::memcpy(peer.address.fecName, "SILENT", 6);
    const sockaddr_in at = srvtest::loopback(globalsPort);
    std::memcpy(peer.address.inAddr, &at.sin_addr, 4);
    peer.address.portOffset = globalsPort - gtUDPPort;
    unsigned char request[64] = {};
    sendWhileTheServerStops(5, 20, [&] { tUDPCallTo(peer, request, sizeof request, sizeof request, 2); });
}

} // namespace
