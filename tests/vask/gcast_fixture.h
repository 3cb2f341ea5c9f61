#ifndef TESTS_VASK_GCAST_FIXTURE_H
#define TESTS_VASK_GCAST_FIXTURE_H

// A server transport whose globals go to a free port of its own; loopback receivers of
// them, on that port or in the globals group.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include "server_transport_fixture.h"
#include "vask/srveng_gcast.h"
#include "vask/srvip.h"

class Globals : public ServerTransport {
protected:
    void SetUp() override
    {
        setenv("FEC_ADDRESS", "127.0.0.1", 1);
        ServerTransport::SetUp();
        for (globalsPort = 20000 + getpid() % 5000; !srvtest::canBind(SOCK_DGRAM, globalsPort); ++globalsPort) {
        }
        SetGCastPort(globalsPort);
    }

    int receiver(const sockaddr_in& at, bool joinGroup)
    {
        const int sck = socket(AF_INET, SOCK_DGRAM, 0);
        peers.push_back(sck);
        const int on = 1;
        setsockopt(sck, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        EXPECT_EQ(bind(sck, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
        if (joinGroup) {
            ip_mreq request{};
            request.imr_multiaddr = at.sin_addr;
            request.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
            EXPECT_EQ(setsockopt(sck, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request), 0);
        }
        return sck;
    }

    // The datagrams that arrive within the time.
    static std::vector<std::vector<unsigned char>> drain(int sck, int ms = 300)
    {
        std::vector<std::vector<unsigned char>> got;
        pollfd entry{sck, POLLIN, 0};
        while (poll(&entry, 1, ms) == 1) {
            unsigned char buffer[2048];
            const ssize_t n = recv(sck, buffer, sizeof buffer, 0);
            if (n < 0)
                break;
            got.emplace_back(buffer, buffer + n);
        }
        return got;
    }

    // The server's transport started as a sending server: its globals go to loopback, where
    // `listener` takes them (and the replies and calls a test sends there).
    void startSendingServer()
    {
        std::ofstream(home / "ipbcast.csv") << "SUBNET\n127.0.0.1\n";
        ASSERT_EQ(initIPServer(), 0);
        gSndIpBroadcastsOnly = -1;
        listener = receiver(srvtest::loopback(globalsPort), false);
        ServerInitialized = -1;
        canSendGlobals = -1;
    }

    int globalsPort = 0;
    int listener = -1;
};

#endif
