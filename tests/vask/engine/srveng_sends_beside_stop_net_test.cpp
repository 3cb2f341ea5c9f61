// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
// What a stop that closes the server's sockets leaves of the sends other threads make through
// them: a reply to a datagram client goes out on the server's socket its request came in on,
// whose number the client's entry keeps; a module's synchronous call goes out on udpSyncSck.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "server_transport_fixture.h"
#include "vask/iplib_udpcall.h"
#include "vask/srveng_send.h"
#include "vask/srvip.h"

namespace {

class SendsBesideAStop : public ServerTransport {
protected:
    void SetUp() override
    {
        ServerTransport::SetUp();
        ASSERT_EQ(initIPServer(), 0);
        receiver = socket(AF_INET, SOCK_DGRAM, 0);
        peers.push_back(receiver);
        const sockaddr_in any = srvtest::loopback(0);
        ASSERT_EQ(bind(receiver, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
    }

    // The entry of a client whose request came in on the server's socket sck.
    ClnTblEntry clientOn(int sck) const
    {
        ClnTblEntry client{};
        socklen_t length = sizeof client.address;
        getsockname(receiver, reinterpret_cast<sockaddr*>(&client.address), &length);
        client.socket = sck;
        client.inetProtocol = transportUDP;
        return client;
    }

    // The datagrams the client gets within the time.
    int arrivals(int ms) const
    {
        int n = 0;
        pollfd entry{receiver, POLLIN, 0};
        unsigned char buffer[64];
        while (poll(&entry, 1, ms) == 1 && recv(receiver, buffer, sizeof buffer, 0) >= 0)
            ++n;
        return n;
    }

    int receiver = -1;
};

// A module's thread replies (its schedule pass, say) while the server stops on another thread:
// the send holds the socket's number, so the stop never closes it under a reply; once the stop
// closed it and another descriptor of the process took its number, a reply to the client's
// entry is refused instead of going out on that descriptor.
TEST_F(SendsBesideAStop, AReplyNeverGoesOutOnASocketTheStopTookOut)
{
    const unsigned char packet[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    constexpr int rounds = 5;  // a start and a stop each
    for (int round = 0; round < rounds; ++round) {
        if (round > 0) {
            gInitIPServicesDone = 0;
            ASSERT_EQ(initIPServer(), 0);
        }
        const int number = udpSrvSck;
        ClnTblEntry client = clientOn(number);
        std::atomic<bool> stopped{false};
        std::atomic<int> sent{0};
        std::thread module([&] {
            constexpr int repliesAfterTheStop = 50;
            for (int after = 0; after < repliesAfterTheStop;) {
                const bool wasStopped = stopped.load();
                sent += sendToPeer(&client, packet, sizeof packet, sendReply, 0) == 0 ? 1 : 0;
                after += wasStopped ? 1 : 0;
            }
        });
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (sent.load() < 20 && std::chrono::steady_clock::now() < bound)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        closeIPServer();  // the stop's close, on its own thread
        stopped = true;
        module.join();
        EXPECT_GE(arrivals(100), 20) << round;

        // The number is free: a descriptor of the process's own takes it.
        std::vector<int> taken;
        while (taken.size() < 64 && (taken.empty() || taken.back() != number))
            taken.push_back(socket(AF_INET, SOCK_DGRAM, 0));
        ASSERT_EQ(taken.back(), number) << round;
        EXPECT_EQ(sendToPeer(&client, packet, sizeof packet, sendReply, 0), 131) << round;
        EXPECT_EQ(arrivals(100), 0) << round;
        for (const int fd : taken)
            close(fd);
    }
}

// A module's thread makes synchronous calls (to a peer that never answers) while the server
// stops on another thread, which closes udpSyncSck: the call holds the socket's number, so the
// stop shuts it down under the call's wait (which ends it) and closes it after the call.
TEST_F(SendsBesideAStop, AModulesSynchronousCallHoldsItsSocketBesideTheStop)
{
    ASSERT_GT(udpSyncSck, 0);  // made by the server's start
    sockaddr_in at{};
    socklen_t length = sizeof at;
    getsockname(receiver, reinterpret_cast<sockaddr*>(&at), &length);
    UdpCallPeer peer;
    peer.fecIndex = 1;
    std::memcpy(peer.address.fecName, "SILENT", 6);
    std::memcpy(peer.address.inAddr, &at.sin_addr, 4);
    peer.address.portOffset = ntohs(at.sin_port) - gtUDPPort;
    constexpr int rounds = 5;  // a start and a stop each
    for (int round = 0; round < rounds; ++round) {
        if (round > 0) {
            gInitIPServicesDone = 0;
            ASSERT_EQ(initIPServer(), 0);
        }
        std::atomic<bool> stopped{false};
        std::atomic<int> calls{0};
        std::thread module([&] {
            constexpr int callsAfterTheStop = 20;
            unsigned char request[64] = {};
            for (int after = 0; after < callsAfterTheStop;) {
                const bool wasStopped = stopped.load();
                tUDPCallTo(peer, request, sizeof request, sizeof request, 2);
                ++calls;
                after += wasStopped ? 1 : 0;
            }
        });
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (calls.load() < 5 && std::chrono::steady_clock::now() < bound)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        closeIPServer();  // the stop's close, on its own thread
        stopped = true;
        module.join();
        EXPECT_GE(arrivals(100), 5) << round;
    }
}

} // namespace
