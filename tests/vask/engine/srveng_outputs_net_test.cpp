// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
// What a hand-made request may make the engine test server (a program of its own) hand out:
// never more room than a module's data area holds, never more than the transport admits, the
// same answer on every run of a contract, and only the elements the module returned.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "datagram_writer.h"
#include "runtime_fixture.h"
#include "test_server_program.h"
#include "wire_peer.h"
#include "vask/srvdbase.h"
#include "vask/swaplib.h"

namespace {

constexpr int modeSingle = 1, modeTimer = 3;

// A client apart from the library (the datagram writer's) with the delivery headers of what it
// receives.
class Peer {
public:
    Peer(const char* address, int offset) : client_(address), port_(datagram::serverPort(offset)) {}
    bool bound() const { return client_.open(); }

    static datagram::Bytes packet(const wirepeer::SubRequest& sub)
    {
        wirepeer::RequestPart part;
        part.sub = sub;
        return datagram::requestDatagram(7, "PEER", {part});
    }
    bool send(const wirepeer::SubRequest& sub) const { return client_.send(packet(sub), port_); }
    bool sendBytes(const datagram::Bytes& bytes) const { return client_.send(bytes, port_); }
    // The deliveries of the next answer packets, until `packets` came or none came for ms;
    // a packet that is no whole level-7 response ends it.
    std::vector<wirepeer::Delivery> receive(std::size_t packets, int ms = 2000) const
    {
        std::vector<wirepeer::Delivery> got;
        for (std::size_t i = 0; i < packets; ++i) {
            const auto bytes = client_.receive(ms);
            wirepeer::ResponsePacket response;
            if (!bytes || !wirepeer::parseResponse(bytes->data(), bytes->size(), response))
                break;
            got.insert(got.end(), response.deliveries.begin(), response.deliveries.end());
        }
        return got;
    }

private:
    datagram::Client client_;
    int port_;
};

wirepeer::SubRequest request(const std::string& property, const std::string& device, int format, int size,
                             const std::string& tag, int mode = modeSingle, int interval = 1000)
{
    wirepeer::SubRequest s = datagram::read(property, device, size, format, mode).sub;
    s.tagOut = tag;
    s.interval = interval;
    return s;
}

std::size_t payload(const std::vector<wirepeer::Delivery>& deliveries)
{
    std::size_t bytes = 0;
    for (const auto& d : deliveries)
        bytes += d.data.size();
    return bytes;
}

class Outputs : public RuntimeDir {
protected:
    void TearDown() override
    {
        peer.reset();
        program.reset();
        RuntimeDir::TearDown();
    }
    // The program with these arguments, and a peer at 127.0.0.1.
    void serve(const std::vector<std::string>& arguments)
    {
        program = std::make_unique<vasktest::ServerProgram>(arguments);
        ASSERT_GT(program->offset(), 0);
        peer = std::make_unique<Peer>("127.0.0.1", program->offset());
        ASSERT_TRUE(peer->bound());
    }
    // The one delivery that answers a request; it must come, with code 0.
    static wirepeer::Delivery answered(const Peer& from, const wirepeer::SubRequest& sub)
    {
        EXPECT_TRUE(from.send(sub));
        const auto got = from.receive(1);
        if (got.size() != 1) {
            ADD_FAILURE() << "no single answer";
            return {};
        }
        EXPECT_EQ(got[0].compCode & 0xfff, 0);
        return got[0];
    }

    std::unique_ptr<vasktest::ServerProgram> program;
    std::unique_ptr<Peer> peer;
};

TEST_F(Outputs, AVariableLengthStructureOutputHasRoomForEveryRecordAsked)
{
    // The server's structure of a number and a text, registered here too for its packed size.
    constexpr const char* layout = "TstText:515,569";
    if (findstruct("TstText") == nullptr) {
        ASSERT_EQ(AddFieldToStruct("TstText", 0, 1, 515, "f0"), 0);
        ASSERT_EQ(AddFieldToStruct("TstText", 8, 1, 569, "f1"), 0);
        ASSERT_EQ(SealTaggedStruct("TstText", 16, 1), 0);
    }
    const int packed = findstruct("TstText")->size;
    ASSERT_GT(packed, 0);
    ASSERT_NO_FATAL_FAILURE(serve({"--struct", layout, "--property", "TEXTS:1:519:1"}));
    // The module fills every record it is told of: zeros, each text absent.
    ASSERT_EQ(program->command("values TEXTS 519 0 "), "ok");
    constexpr int records = 2000;
    ASSERT_TRUE(peer->send(request("TEXTS", "DEV0", 519, records * packed, "TstText")));
    const auto got = peer->receive(100, 1000);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].compCode & 0xfff, 0);
    // Every record, each with its text's terminator behind the records.
    const std::size_t whole = static_cast<std::size_t>(records) * static_cast<std::size_t>(packed + 1);
    EXPECT_EQ(got[0].sizeElements, static_cast<std::int32_t>(whole));
    EXPECT_EQ(payload(got), whole);
    // The server lives on and answers again.
    EXPECT_EQ(answered(*peer, request("TEXTS", "DEV0", 519, packed, "TstText")).sizeElements, packed + 1);
}

TEST_F(Outputs, AnAdjustableCountBeyondTheTransportIsCutToIt)
{
    ASSERT_NO_FATAL_FAILURE(serve({"--property", "NAMES:5:569:1"}));
    // A million absent strings would be a million bytes on their way to whatever address the
    // request names.
    ASSERT_TRUE(peer->send(request("NAMES", "DEV0", 569, 1, "1000000")));
    const auto got = peer->receive(1000, 500);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].compCode & 0xfff, 0);
    EXPECT_GT(got[0].sizeElements, 0);
    EXPECT_LE(got[0].sizeElements, 65535);
    EXPECT_LE(payload(got), 65535u);
    EXPECT_EQ(payload(got), static_cast<std::size_t>(got[0].sizeElements));
}

TEST_F(Outputs, AnAdjustableSubscriptionAnswersEveryRunAndIsShared)
{
    ASSERT_NO_FATAL_FAILURE(serve({"--property", "NAMES:5:569:1"}));
    Peer second("127.0.0.2", program->offset());
    ASSERT_TRUE(second.bound());
    const auto subscription = request("NAMES", "DEV0", 569, 1, "5", modeTimer, 100);
    ASSERT_TRUE(peer->send(subscription));
    const auto runs = peer->receive(3);
    ASSERT_EQ(runs.size(), 3u);
    for (const auto& run : runs) {
        EXPECT_EQ(run.compCode & 0xfff, 0);
        // Five absent strings: five terminators.
        EXPECT_EQ(run.sizeElements, 5);
    }
    // An equal request after those runs joins the contract.
    EXPECT_EQ(answered(second, subscription).sizeElements, 5);
    EXPECT_EQ(program->command("contracts"), "1");
}

TEST_F(Outputs, ADeliveryCarriesTheAskedSizeBesideTheValidOne)
{
    ASSERT_NO_FATAL_FAILURE(serve({"--property", "NAMES:5:569:1"}));
    const auto got = answered(*peer, request("NAMES", "DEV0", 569, 1, "5"));
    // Five strings of 128 bytes asked; five absent ones, a terminator each, valid.
    EXPECT_EQ(got.dataSize, 5 * 128);
    EXPECT_EQ(got.sizeElements, 5);
}

TEST_F(Outputs, ALevelWordBelowFiveOrNegativeIsDroppedUnanswered)
{
    ASSERT_NO_FATAL_FAILURE(serve({"--property", "ECHO:1:515:3"}));
    const auto read = request("ECHO", "DEV0", 515, 1, "");
    for (const std::uint32_t word : {0xFFFFu, 0x8000u, 4u}) {
        std::vector<unsigned char> bytes = Peer::packet(read);
        wirepeer::put16(bytes, 18, word);
        ASSERT_TRUE(peer->sendBytes(bytes));
        EXPECT_TRUE(peer->receive(1, 300).empty()) << word;
    }
    // The same request at its own level is answered.
    EXPECT_EQ(answered(*peer, read).sizeElements, 1);
}

TEST_F(Outputs, TheDeviceGateKeepsOnlyElementsTheModuleReturned)
{
    // RAMP answers each element its index; a multi-channel array of the 100 devices.
    ASSERT_NO_FATAL_FAILURE(serve({"--property", "RAMP:100:515:1:16"}));
    // DEV1 is outside the gate's mask; DEV3 inside, but beyond the three elements asked.
    ASSERT_EQ(program->command("mask DEV1 2"), "0");
    ASSERT_EQ(program->command("mask DEV3 1"), "0");
    const auto got = answered(*peer, request("RAMP.DMASK.1", "DEV0", 515, 3, ""));
    ASSERT_EQ(got.sizeElements, 2);
    ASSERT_GE(got.data.size(), 8u);
    EXPECT_EQ(wirepeer::get32(got.data.data()), 0u);
    EXPECT_EQ(wirepeer::get32(got.data.data() + 4), 2u);
}

} // namespace
