// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
#include <gtest/gtest.h>

#include "transport_fixture.h"
#include "vask/clnip.h"
#include "vask/srveng_send.h"

namespace {

class SendToPeer : public TransportFixture {};

TEST_F(SendToPeer, RecordsWithoutSocketOrKnownTransportAreRefused)
{
    const char data[] = "x";
    EXPECT_EQ(sendToPeer(nullptr, data, 1, sendDirect, 0), 20);
    ClnTblEntry peer{};
    struct Case {
        int transport, code;
    } cases[] = {{transportTCP, 109},    {transportTCP6, 109}, {transportSTREAM, 109}, {transportUDP, 131},
                 {transportUDP6, 131},   {transportLCL, 131},  {transportIPX, 94},     {transportDBGPIPE, 94}};
    for (const Case& c : cases) {
        peer.inetProtocol = static_cast<std::uint16_t>(c.transport);
        EXPECT_EQ(sendToPeer(&peer, data, 1, sendDirect, 0), c.code) << c.transport;
        EXPECT_EQ(sendToPeer(&peer, data, 1, sendReply, 0), c.code) << c.transport;
    }
    // A closing client drops what it cannot send any more.
    gClientIsClosing = -1;
    peer.inetProtocol = transportTCP;
    EXPECT_EQ(sendToPeer(&peer, data, 1, sendDirect, 0), 0);
    peer.inetProtocol = transportUDP;
    EXPECT_EQ(sendToPeer(&peer, data, 1, sendDirect, 0), 0);
    gClientIsClosing = 0;
}

// A stream reply that cannot be handed to a sender for another reason than a reply still in
// transit fails at once, logged once, instead of being tried again for milliseconds.
TEST_F(SendToPeer, AStreamReplyWithoutASenderFailsAtOnce)
{
    const char data[] = "x";
    ClnTblEntry peer{};
    peer.inetProtocol = transportSTREAM;
    peer.socket = 999;  // no connection's bucket
    EXPECT_EQ(sendToPeer(&peer, data, 1, sendReply, 0), 17);
    const std::string log = fecLog();
    std::size_t lines = 0;
    for (std::size_t at = log.find("no has no buffer space"); at != std::string::npos;
         at = log.find("no has no buffer space", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << log;
}

TEST_F(SendToPeer, DirectDatagramLeavesAtOnce)
{
    const DatagramPair datagrams = datagramPair();
    const int receiver = datagrams.receiver;
    ClnTblEntry peer = datagrams.peer;
    const unsigned char packet[3] = {1, 2, 3};
    EXPECT_EQ(sendToPeer(&peer, packet, sizeof packet, sendDirect, 0), 0);
    unsigned char got[16];
    pollfd p{receiver, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    EXPECT_EQ(recv(receiver, got, sizeof got, 0), 3);
    EXPECT_EQ(got[2], 3);
}

} // namespace
