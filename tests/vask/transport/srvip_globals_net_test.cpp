// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface,
// where the globals group is joined.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "gcast_fixture.h"
#include "vask/iplib_nets.h"

namespace {

// Follows a globals packet from sendIPgcast to its receivers, and checks the return code when
// nothing can go out. The settings and an optional "ipbcast.csv" are in place before initIPServer
// builds the network list; the send then gives 106 while ipLoaded is 0, 111 when started with no
// destination, and 0 after sending. These states live in process globals, so each test sets them
// ahead of the call they affect.
TEST_F(Globals, NothingIsSentBeforeTheStart)
{
    const unsigned char packet[100] = {};
    ipLoaded = 0;
    EXPECT_EQ(sendIPgcast(packet, sizeof packet), 106);
}

TEST_F(Globals, BroadcastsOnlyWithoutNetworksHaveNoDestination)
{
    SetSendGlobalsAsBroadcastOnly(-1);
    EXPECT_TRUE(logged("GLB: setting SendGlobalsAsBroadcastOnly to TRUE"));
    ASSERT_EQ(initIPServer(), 0);  // no "ipbcast.csv": the start leaves the list empty
    ASSERT_EQ(sizIpBcstLst, 0);
    const unsigned char packet[100] = {};
    EXPECT_EQ(sendIPgcast(packet, sizeof packet), 111);
}

TEST_F(Globals, OneDatagramGoesToEveryBroadcastNetworkAndToTheGroup)
{
    // The temporary stream closes at the end of this statement, so the start reads a complete
    // file. SUBNET is a heading, which leaves one network in the list.
    std::ofstream(home / "ipbcast.csv") << "SUBNET\n127.0.0.1\n";
    ASSERT_EQ(initIPServer(), 0);
    ASSERT_EQ(sizIpBcstLst, 1);

    in_addr through{};
    socklen_t length = sizeof through;
    ASSERT_EQ(getsockopt(udpSrvSck, IPPROTO_IP, IP_MULTICAST_IF, &through, &length), 0);
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &through, text, sizeof text);
    ASSERT_STREQ(text, "127.0.0.1") << "group sends must leave through the own address";

    const sockaddr_in group = *reinterpret_cast<const sockaddr_in*>(&tGCastSckAddr);
    ASSERT_EQ(ntohs(group.sin_port), globalsPort);
    ASSERT_TRUE(IN_MULTICAST(ntohl(group.sin_addr.s_addr)));
    // Both receivers must exist before the send, as UDP keeps nothing for a socket opened later.
    const int unicast = receiver(srvtest::loopback(globalsPort), false);
    const int multicast = receiver(group, true);

    std::vector<unsigned char> packet(500);
    // The values wrap at 256, so the last byte, index 499, is 243.
    for (std::size_t i = 0; i < packet.size(); ++i)
        packet[i] = static_cast<unsigned char>(i);
    EXPECT_EQ(sendIPgcast(packet.data(), static_cast<int>(packet.size())), 0);
    const auto toNetwork = drain(unicast);
    const auto toGroup = drain(multicast);
    ASSERT_EQ(toNetwork.size(), 1u);
    EXPECT_EQ(toNetwork[0], packet);
    ASSERT_EQ(toGroup.size(), 1u);
    EXPECT_EQ(toGroup[0], packet);

    // As broadcasts only, the group hears nothing.
    gSndIpBroadcastsOnly = -1;
    EXPECT_EQ(sendIPgcast(packet.data(), static_cast<int>(packet.size())), 0);
    // The earlier drains took the first send's datagrams, so this one comes from the second.
    EXPECT_EQ(drain(unicast).size(), 1u);
    EXPECT_TRUE(drain(multicast, 100).empty());
}

} // namespace
