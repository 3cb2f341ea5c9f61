// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
// A server's requests to a link, carried by the first delivery of a response: links attached
// against the test front end, answers made with the test-side codec or by the front end.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "runtime_fixture.h"
#include "test_fec.h"
#include "test_fec_home.h"
#include "vask/addrtbl.h"
#include "vask/client_attach.h"
#include "client/client_attach_hooks.h"
#include "client/client_coerce.h"
#include "client/client_coerce_hooks.h"
#include "client/client_recv_early.h"
#include "vask/client_contbl.h"
#include "vask/client_notify.h"
#include "vask/client_recv.h"
#include "client/client_subscribe.h"
#include "vask/client_wirehdr.h"
#include "vask/clnip.h"
#include "vask/iplib.h"
#include "vask/iplib_bucket.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_tasks.h"
#include "vask/syslib_thread.h"
#include "vask/transport_hooks.h"
#include "held_mutex.h"
#include "wire_peer.h"
#include "link_test_support.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr int single = 1, dataChange = 2, timer = 3;
constexpr int networkBit = 0x200, connectBit = 0x2000;
constexpr int readAccess = 1;
constexpr int int32 = 515;
constexpr int sendMark = 0x3FFF;

using linktest::waitFor;

void ignoreCallback(int, int) {}

bool messageLogged(const std::string& text)
{
    MsgTblEntry entries[msgTableSize] = {};
    int count = msgTableSize;
    if (GetMsgTable(entries, &count) != 0)
        return false;
    for (int i = 0; i < count; ++i)
        if (std::string(entries[i].text).find(text) != std::string::npos)
            return true;
    return false;
}

// The level of a request packet: every request header carries it at offset 18.
int requestLevel(const testfec::Record& r)
{
    return r.raw.size() < 20 ? 0 : static_cast<int>(wirepeer::get16(r.raw.data() + 18));
}

// The context of a packet received by the client, as the reception offers it to the coercion.
struct Offer {
    int result = 0;
    RspHdrSummary summary{};
    Bytes packet;
};
std::vector<Offer> gOffers;

// The reception up to the coercion: read the header, offer the first delivery.
int offerFirstDelivery(int, unsigned char* data, SckAddr* from, int transport, const char*, int received)
{
    Offer offer;
    offer.packet.assign(data, data + received);
    RspHdrStruct header{};
    if (prepIncomingResponseHdr(&header, &offer.summary, data, static_cast<std::size_t>(received), 0) != 7)
        return 0;
    const int at = static_cast<int>(header.headerSizeBytes);
    offer.result = requestIsCoerced(&offer.summary, data + at, from, transport, received - at);
    gOffers.push_back(offer);
    return 0;
}

class Coercion : public RuntimeDir {
protected:
    void SetUp() override
    {
        RuntimeDir::SetUp();
        ASSERT_EQ(InitSystemMutexSet(), 0);
        savedAttach = vask::clientAttachHooks;
        savedCoercion = vask::coercionHooks;
        savedTransport = vask::transportHooks;
        gOffers.clear();
    }

    void TearDown() override
    {
        vask::clientAttachHooks = savedAttach;
        vask::coercionHooks = savedCoercion;
        vask::transportHooks = savedTransport;
        linktest::closeClientTransport();
        freeConnectionTable();
        RuntimeDir::TearDown();
    }

    bool useHome(const testfec::TestFec& fec)
    {
        fecOffset = fec.offset();
        return testfec::useFecHome(home, "TESTFEC", fec.offset(), {{"SRV", "CTX", "TSTEQM"}});
    }

    DTYPE& object(int count, int format = int32)
    {
        buffers.emplace_back(static_cast<std::size_t>(count > 0 ? count : 1), 0);
        objects.push_back(DTYPE{static_cast<std::uint32_t>(count), static_cast<std::int16_t>(format), 0, 0, 0, 0, "",
                                buffers.back().data()});
        return objects.back();
    }

    int attach(const char* property, int mode, int count = 1, int format = int32)
    {
        return AttachLink("/CTX/SRV/DEV", property, &object(count, format), nullptr, readAccess, 1000,
                          ignoreCallback, mode);
    }

    // The front end's UDP address: where its datagrams come from.
    SckAddr frontEnd(int portShift = 0) const
    {
        SckAddr from{};
        const unsigned char loopback[4] = {127, 0, 0, 1};
        ip4adr(&from, loopback, testfec::udpPortBase + fecOffset + portShift);
        return from;
    }

    // One synthetic answer of the front end, offered as the reception does.
    int offer(wirepeer::Delivery d, int transport = transportUDP, int portShift = 0)
    {
        const Bytes packet = wirepeer::response("TESTFEC", {d});
        RspHdrStruct header{};
        RspHdrSummary summary{};
        EXPECT_EQ(prepIncomingResponseHdr(&header, &summary, packet.data(), packet.size(), 0), 7);
        const SckAddr from = frontEnd(portShift);
        return requestIsCoerced(&summary, packet.data() + header.headerSizeBytes, &from, transport,
                                static_cast<int>(packet.size() - header.headerSizeBytes));
    }

    // An answer for the link with its start time and a code.
    static wirepeer::Delivery answerFor(int id, int code)
    {
        wirepeer::Delivery d;
        d.subId = id;
        d.compCode = code;
        d.starttime = static_cast<std::int32_t>(conTblEntry(id)->starttime);
        return d;
    }

    // The link's request has gone out: it is no longer marked for sending.
    void sendPending(testfec::TestFec& fec, std::size_t records)
    {
        checkSubscriptions(0);
        ASSERT_TRUE(fec.waitForRecords(records, 2000));
    }

    int fecOffset = 0;
    std::deque<std::vector<std::int32_t>> buffers;
    std::deque<DTYPE> objects;
    vask::ClientAttachHooks savedAttach{};
    vask::CoercionHooks savedCoercion{};
    vask::TransportHooks savedTransport{};
};

TEST_F(Coercion, IllegalProtocolStepsEveryActiveLinkOfTheFrontEndDown)
{
    testfec::TestFec fec;
    ASSERT_TRUE(fec.listening());
    ASSERT_TRUE(useHome(fec));
    const int a = attach("P1", timer);
    const int b = attach("P2", dataChange);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ConTblEntry* la = conTblEntry(a);
    ConTblEntry* lb = conTblEntry(b);
    const int fecIdx = la->fecIdx;
    ASSERT_EQ(la->protocolLevel, 7);
    sendPending(fec, 1);
    // Attached after the pass: still to be sent at its level, so left alone.
    const int pending = attach("P3", timer);
    ConTblEntry* lc = conTblEntry(pending);
    ASSERT_EQ(lc->heartbeat, sendMark);

    // An answer from an address that is no front end's changes nothing.
    EXPECT_EQ(offer(answerFor(a, 94), transportUDP, 1), -1);
    EXPECT_EQ(la->protocolLevel, 7);
    EXPECT_TRUE(messageLogged("illegal protocol : invalid fec index -1 !"));

    EXPECT_EQ(offer(answerFor(a, 94)), -1);
    for (ConTblEntry* e : {la, lb}) {
        EXPECT_EQ(e->protocolLevel, 6);
        EXPECT_EQ(e->heartbeat, sendMark);
        EXPECT_NE(e->requestTime, 0u);
    }
    EXPECT_EQ(lc->protocolLevel, 7);
    EXPECT_EQ(FecTbl[fecIdx].protocolLevel, 6);
    EXPECT_TRUE(messageLogged("SRV DEV P1 : switch to protocol 6"));
    EXPECT_TRUE(messageLogged("SRV DEV P2 : switch to protocol 6"));
    // A cancelled link is left alone too.
    lc->mode = 0;
    lc->heartbeat = 0;

    // The next pass asks at level 6.
    fec.clearRecords();
    sendPending(fec, 1);
    EXPECT_EQ(requestLevel(fec.records().at(0)), 6);

    EXPECT_EQ(offer(answerFor(a, 94)), -1);
    EXPECT_EQ(la->protocolLevel, 5);
    EXPECT_EQ(lb->protocolLevel, 5);
    EXPECT_EQ(FecTbl[fecIdx].protocolLevel, 5);
    EXPECT_TRUE(messageLogged("server SRV appears to be Release 3 vintage"));
    EXPECT_TRUE(messageLogged("SRV DEV P1 : switch to protocol 5"));
    fec.clearRecords();
    sendPending(fec, 1);
    EXPECT_EQ(requestLevel(fec.records().at(0)), 5);

    // Nothing lower exists: datagram links give up.
    EXPECT_EQ(offer(answerFor(a, 94)), -1);
    for (ConTblEntry* e : {la, lb}) {
        EXPECT_EQ(e->mode, 0);
        EXPECT_EQ(e->heartbeat, 0);
        EXPECT_EQ(e->protocolLevel, 5);
    }
    EXPECT_TRUE(messageLogged("/CTX/SRV/DEV[P1] : illegal protocol 5 cannot be decremented (closing link!)"));
    EXPECT_EQ(lc->protocolLevel, 7);
}

// Lost, the refusal would leave the links asking at a level the front end does not speak
// until their next request is refused again.
TEST_F(Coercion, IllegalProtocolThatMeetsBusyAddressTablesIsTakenInOnceTheyAreFree)
{
    testfec::TestFec fec;
    ASSERT_TRUE(fec.listening());
    ASSERT_TRUE(useHome(fec));
    const int a = attach("P1", timer);
    ASSERT_GE(a, 0);
    ConTblEntry* la = conTblEntry(a);
    sendPending(fec, 1);
    {
        const HeldMutex busy(hSrvTblMutex);
        ASSERT_TRUE(busy.isHeld());
        EXPECT_EQ(offer(answerFor(a, 94)), -1);
        EXPECT_EQ(la->protocolLevel, 7);
    }
    takeInHeldDeliveries();
    EXPECT_EQ(la->protocolLevel, 6);
    EXPECT_EQ(la->heartbeat, sendMark);
    EXPECT_EQ(FecTbl[la->fecIdx].protocolLevel, 6);
    EXPECT_FALSE(messageLogged("illegal protocol : invalid fec index"));
}

TEST_F(Coercion, IllegalProtocolAtTheLowestLevelClosesAConnection)
{
    testfec::TestFec fec;
    ASSERT_TRUE(fec.listening());
    ASSERT_TRUE(useHome(fec));
    const int id = attach("TCPPROP", timer | connectBit);
    ASSERT_GE(id, 0);
    // The link's connection, held by the test: no receive thread closes it alongside.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ConTblEntry* e = conTblEntry(id);
    e->transport = transportTCP;
    e->socket = pair[0];
    e->protocolLevel = 5;
    e->heartbeat = 1;
    FecTbl[e->fecIdx].transport |= transportTCP;
    EXPECT_EQ(offer(answerFor(id, 94), transportTCP), -1);
    EXPECT_EQ(e->socket, 0);
    EXPECT_EQ(e->heartbeat, sendMark);
    EXPECT_EQ(e->mode, timer | connectBit);
    char byte = 0;
    EXPECT_EQ(recv(pair[1], &byte, 1, 0), 0);  // the client's end is closed
    close(pair[1]);
    EXPECT_TRUE(messageLogged("/CTX/SRV/DEV[TCPPROP] : protocol 5 is not valid (closing connection: corrupt?)"));
}

TEST_F(Coercion, PollingIntervalIsKeptWithinItsLimits)
{
    testfec::TestFec fec;
    ASSERT_TRUE(fec.listening());
    ASSERT_TRUE(useHome(fec));
    const int id = attach("PROP", timer);
    ASSERT_GE(id, 0);
    ConTblEntry* e = conTblEntry(id);
    struct Case {
        std::uint32_t asked;
        int expected;
    };
    std::size_t records = 1;
    sendPending(fec, records);
    for (const Case& c : {Case{5, 1000}, Case{40000, 30000}, Case{10, 10}, Case{30000, 30000}, Case{250, 250}}) {
        SCOPED_TRACE(c.asked);
        const int before = e->pollRate;
        wirepeer::Delivery d = answerFor(id, 146);
        d.sysStamp = static_cast<std::int32_t>(c.asked);
        EXPECT_EQ(offer(d), -1);
        EXPECT_EQ(e->pollRate, c.expected);
        EXPECT_EQ(e->heartbeat, sendMark);
        EXPECT_TRUE(messageLogged("SRV DEV PROP : adjust polling interval from " + std::to_string(before) + " to " +
                                  std::to_string(c.expected) + " msec"));
        // The request goes out again with the new interval.
        sendPending(fec, ++records);
        EXPECT_EQ(fec.records().back().packet.parts.at(0).sub.interval, c.expected);
    }
}

std::vector<std::string> gRelinks;
void recordRelink(ConTblEntry* e, const char* tag, int format, int size, int code)
{
    gRelinks.push_back(std::to_string(e->linkId) + " " + tag + " " + std::to_string(format) + " " +
                       std::to_string(size) + " " + std::to_string(code));
}

// Relink records are noted in gRelinks (the fixture restores the hooks); a bitfield's format
// is BITFIELD32.
void noteRelinks()
{
    vask::clientAttachHooks.appendRelink = recordRelink;
    vask::coercionHooks.getBitfieldFormat = [](int) { return 564; };
    gRelinks.clear();
}

TEST_F(Coercion, InvalidDataRequestShrinksTheCountOrRelinks)
{
    testfec::TestFec fec;
    ASSERT_TRUE(fec.listening());
    ASSERT_TRUE(useHome(fec));
    vask::clientAttachHooks.appendRelink = recordRelink;
    gRelinks.clear();
    const int id = attach("PROP", timer, 10);
    ASSERT_GE(id, 0);
    ConTblEntry* e = conTblEntry(id);
    sendPending(fec, 1);

    // Same format, fewer elements: asked again for that many.
    wirepeer::Delivery d = answerFor(id, 179);
    d.userStamp = int32;
    d.sysStamp = 4;
    EXPECT_EQ(offer(d), -1);
    EXPECT_EQ(e->sizeOut, 4u);
    EXPECT_EQ(e->heartbeat, sendMark);
    EXPECT_TRUE(gRelinks.empty());
    EXPECT_TRUE(messageLogged("SRV DEV PROP : adjust output data length from 10 to 4"));
    sendPending(fec, 2);
    EXPECT_EQ(fec.records().back().packet.parts.at(0).sub.sizeOut, 4);

    // More elements, or another format: a relink record, the request left as it is.
    struct Case {
        int format;
        int count;
    };
    for (const Case& c : {Case{int32, 8}, Case{514, 2}}) {
        d.userStamp = c.format;
        d.sysStamp = c.count;
        e->relinkFlags = 0;
        EXPECT_EQ(offer(d), -1);
        EXPECT_EQ(e->sizeOut, 4u);
        EXPECT_EQ(e->relinkFlags, 0x12);
        EXPECT_EQ(e->heartbeat, 1);
    }
    EXPECT_EQ(gRelinks, (std::vector<std::string>{std::to_string(id) + "  515 8 179", std::to_string(id) + "  514 2 179"}));
}

TEST_F(Coercion, TagAnswersMakeRelinkRecords)
{
    testfec::TestFec fec;
    ASSERT_TRUE(fec.listening());
    ASSERT_TRUE(useHome(fec));
    noteRelinks();
    const int id = attach("PROP", timer, 3);
    ConTblEntry* e = conTblEntry(id);
    wirepeer::Delivery d = answerFor(id, 167);
    d.data.assign(192, 0);
    std::memcpy(d.data.data(), "POSITION_TAG_16C", 16);  // a full tag has no terminator
    d.statusSize = 192;
    EXPECT_EQ(offer(d), -1);
    EXPECT_EQ(e->relinkFlags, 0x06);
    d.compCode = 157;
    EXPECT_EQ(offer(d), -1);
    EXPECT_EQ(e->relinkFlags, 0x0A);
    EXPECT_EQ(gRelinks, (std::vector<std::string>{std::to_string(id) + " POSITION_TAG_16C 519 3 167",
                                                  std::to_string(id) + " POSITION_TAG_16C 564 3 157"}));
}

// Two field links answered in one packet (each the tag of the structure that holds it, then
// an interval for a third link): the reception lets every delivery ask its own link, in the
// same pass; none waits for a time-out and a retry.
TEST_F(Coercion, EveryDeliveryOfAPacketAsksItsOwnLink)
{
    testfec::TestFec fec;
    ASSERT_TRUE(fec.listening());
    ASSERT_TRUE(useHome(fec));
    noteRelinks();
    const int x = attach("POS.x", timer), y = attach("POS.y", timer), z = attach("RATE", timer);
    ASSERT_GE(x, 0);
    ASSERT_GE(y, 0);
    ASSERT_GE(z, 0);
    std::vector<wirepeer::Delivery> answers;
    for (const int id : {x, y}) {
        wirepeer::Delivery d = answerFor(id, 167);
        d.data.assign(192, 0);
        std::memcpy(d.data.data(), "XYZE", 4);
        d.statusSize = 192;
        answers.push_back(d);
    }
    wirepeer::Delivery interval = answerFor(z, 146);
    interval.sysStamp = 250;
    answers.push_back(interval);
    Bytes packet = wirepeer::response("TESTFEC", answers);
    SckAddr from = frontEnd();
    doProcessData(0, packet.data(), &from, transportUDP, nullptr, static_cast<int>(packet.size()));

    EXPECT_EQ(gRelinks, (std::vector<std::string>{std::to_string(x) + " XYZE 519 1 167",
                                                  std::to_string(y) + " XYZE 519 1 167"}));
    EXPECT_EQ(conTblEntry(x)->relinkFlags, 0x06);
    EXPECT_EQ(conTblEntry(y)->relinkFlags, 0x06);
    EXPECT_EQ(conTblEntry(z)->pollRate, 250);
}

TEST_F(Coercion, TransportRequestsAndBroadcastIds)
{
    testfec::TestFec fec;
    ASSERT_TRUE(fec.listening());
    ASSERT_TRUE(useHome(fec));
    const int tcp = attach("TOTCP", timer | networkBit);
    const int mcast = attach("TOMCAST", dataChange | connectBit);
    ASSERT_GE(tcp, 0);
    ASSERT_GE(mcast, 0);

    EXPECT_EQ(offer(answerFor(tcp, 185)), -1);
    EXPECT_EQ(conTblEntry(tcp)->mode, timer | connectBit);
    EXPECT_EQ(conTblEntry(tcp)->heartbeat, sendMark);

    EXPECT_EQ(offer(answerFor(mcast, 52)), -1);
    ConTblEntry* m = conTblEntry(mcast);
    EXPECT_EQ(m->mode, dataChange | networkBit);
    EXPECT_GE(m->mcastGroup[0], 224);  // a group derived from the front end's address
    EXPECT_LE(m->mcastGroup[0], 239);

    // 119: the id of the server's broadcasts, from the first word of the payload.
    wirepeer::Delivery d = answerFor(tcp, 119);
    d.data = {0x34, 0x12};
    EXPECT_EQ(offer(d), -1);
    EXPECT_EQ(conTblEntry(tcp)->serverSubId, 0x1234);
    d.data = {0x99};  // too short to carry one: consumed, nothing taken
    EXPECT_EQ(offer(d), -1);
    EXPECT_EQ(conTblEntry(tcp)->serverSubId, 0x1234);
    d.data = {0x01, 0x00};
    EXPECT_EQ(offer(d, transportUDP, 1), -1);  // not from a front end
    EXPECT_EQ(conTblEntry(tcp)->serverSubId, 0x1234);
    // A broadcast delivery is never coerced.
    d.starttime = 255;
    EXPECT_EQ(offer(d), 0);
    EXPECT_EQ(conTblEntry(tcp)->serverSubId, 0x1234);
}

// A server sends a NETWORK subscription's first data to the group right after the 119 that
// names it, and the group's receiver may take the data in first: kept while a NETWORK link of
// the front end awaits its id, they reach the link that the 119 names, once.
TEST_F(Coercion, ABroadcastBeforeItsIdReachesTheLinkThatLearnsIt)
{
    constexpr int event = 6;
    testfec::TestFec fec;
    ASSERT_TRUE(fec.listening());
    ASSERT_TRUE(useHome(fec));
    const int first = attach("FIRST", event | networkBit);
    const int second = attach("SECOND", timer | networkBit);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    sendPending(fec, 1);
    std::int32_t& firstValue = buffers.at(0).at(0);
    std::int32_t& secondValue = buffers.at(1).at(0);

    // Data of the group from the front end, under the server's subscription id.
    const auto broadcast = [&](int serverSubId, std::int32_t value, int counter) {
        wirepeer::Delivery d;
        d.subId = serverSubId;
        d.starttime = 255;
        d.dataFormat = int32 - 512;
        d.counter = counter;
        d.xferReason = 0x08;
        d.data.resize(sizeof value);
        std::memcpy(d.data.data(), &value, sizeof value);
        Bytes packet = wirepeer::response("TESTFEC", {d});
        SckAddr from = frontEnd();
        return doProcessData(0, packet.data(), &from, transportUDP, "MCAST", static_cast<int>(packet.size()));
    };
    const auto nameId = [&](int link, int serverSubId) {
        wirepeer::Delivery d = answerFor(link, 119);
        d.data = {static_cast<unsigned char>(serverSubId & 0xff), static_cast<unsigned char>(serverSubId >> 8)};
        return offer(d);
    };

    EXPECT_GT(broadcast(0x1234, 77, 600), 0);
    EXPECT_GT(broadcast(0x0999, 55, 600), 0);  // another subscription of the server's
    EXPECT_EQ(firstValue, 0);
    EXPECT_EQ(secondValue, 0);

    ASSERT_EQ(nameId(first, 0x1234), -1);
    EXPECT_EQ(conTblEntry(first)->serverSubId, 0x1234);
    EXPECT_EQ(firstValue, 77);
    EXPECT_EQ(conTblEntry(first)->linkStatus, 0);
    EXPECT_NE(conTblEntry(first)->needsNotification, 0);
    EXPECT_EQ(secondValue, 0);
    NotifyClient(first, 0);  // reported: the next data go to the buffer, not to the queue
    // Taken once: the server's next answer brings nothing again.
    firstValue = 0;
    ASSERT_EQ(nameId(first, 0x1234), -1);
    EXPECT_EQ(firstValue, 0);

    // Later data of a known id reach their link at once; the other id's kept data wait for
    // the link its 119 names.
    EXPECT_GT(broadcast(0x1234, 78, 599), 0);
    EXPECT_EQ(firstValue, 78);
    ASSERT_EQ(nameId(second, 0x0999), -1);
    EXPECT_EQ(secondValue, 55);

    // With no link awaiting an id, data no link claims are not kept.
    EXPECT_GT(broadcast(0x0555, 66, 600), 0);
    const int third = attach("THIRD", event | networkBit);
    ASSERT_GE(third, 0);
    fec.clearRecords();
    sendPending(fec, 1);
    ASSERT_EQ(nameId(third, 0x0555), -1);
    EXPECT_EQ(buffers.at(2).at(0), 0);
    EXPECT_EQ(conTblEntry(third)->serverSubId, 0x0555);
}

// Bit 0 of a front end's flags (its row's MCAST_RULES) tells the rules its server derives its
// multicast group by: set, modern (the engine's default); clear, legacy. The client derives
// the same group wherever it joins one: a NETWORK link's attach and a server's code 52.
TEST_F(Coercion, TheFrontEndsRulesChooseTheGroupItsLinksJoin)
{
    testfec::TestFec fec;
    ASSERT_TRUE(fec.listening());
    fecOffset = fec.offset();
    testfec::FecHome modern{"TESTFEC", fec.offset(), {{"SRV", "CTX", "TSTEQM"}}};
    testfec::FecHome legacy{"OLDFEC", fec.offset(), {{"OLDSRV", "CTX", "OLDEQM"}}};
    legacy.mcastRules = "";
    ASSERT_TRUE(testfec::useFecHome(home, {modern, legacy}));
    const unsigned char loopback[4] = {127, 0, 0, 1};
    const McastGroup modernGroup = fixMcastHaddr(loopback, 0), legacyGroup = fixMcastHaddr(loopback, 1);
    const Bytes modernBytes(modernGroup.bytes, modernGroup.bytes + 4), legacyBytes(legacyGroup.bytes, legacyGroup.bytes + 4);
    ASSERT_NE(modernBytes, legacyBytes);

    const struct {
        const char* name;
        Bytes group;
    } servers[] = {{"/CTX/SRV/DEV", modernBytes}, {"/CTX/OLDSRV/DEV", legacyBytes}};
    for (const auto& server : servers) {
        SCOPED_TRACE(server.name);
        const int attached = AttachLink(server.name, "PROP", &object(1), nullptr, readAccess, 1000, ignoreCallback,
                                        timer | networkBit);
        ASSERT_GE(attached, 0);
        const ConTblEntry* a = conTblEntry(attached);
        EXPECT_EQ(Bytes(a->mcastGroup, a->mcastGroup + 4), server.group);
        EXPECT_EQ((FecTbl[a->fecIdx].flags & 1u) != 0, server.group == modernBytes);

        const int asked = AttachLink(server.name, "OTHER", &object(1), nullptr, readAccess, 1000, ignoreCallback,
                                     dataChange);
        ASSERT_GE(asked, 0);
        EXPECT_EQ(offer(answerFor(asked, 52)), -1);
        const ConTblEntry* b = conTblEntry(asked);
        EXPECT_EQ(Bytes(b->mcastGroup, b->mcastGroup + 4), server.group);
    }
}

TEST_F(Coercion, AnswersToAnEarlierStartOfTheSlotAskNothingOfItsLink)
{
    testfec::TestFec fec;
    ASSERT_TRUE(fec.listening());
    ASSERT_TRUE(useHome(fec));
    noteRelinks();
    const int id = attach("PROP", timer, 10);
    ASSERT_GE(id, 0);
    sendPending(fec, 1);
    ConTblEntry* e = conTblEntry(id);
    const int links = nConnectionTableEntries;
    for (int code : {52, 119, 140, 146, 157, 167, 179, 180, 185}) {
        SCOPED_TRACE(code);
        wirepeer::Delivery d = answerFor(id, code);
        d.starttime -= 1;  // a late reply to the slot's previous link
        d.sysStamp = 40;   // an interval, a count of elements or of channels
        d.userStamp = code == 179 ? int32 : 1;
        d.data.assign(192, 0);
        std::memcpy(d.data.data(), "\x34\x12TAG", 5);
        d.statusSize = 192;
        // Left to the walk, which drops it as a delivery of another start.
        EXPECT_EQ(offer(d), 0);
        EXPECT_EQ(e->pollRate, 1000);
        EXPECT_EQ(e->sizeOut, 10u);
        EXPECT_EQ(e->mode, timer);
        EXPECT_EQ(e->heartbeat, 1);
        EXPECT_EQ(e->relinkFlags, 0);
        EXPECT_EQ(e->serverSubId, 0);
        EXPECT_EQ(e->mcaElement, 0);
        EXPECT_EQ(e->parentLink, 0);
        EXPECT_EQ(e->mcastGroup[0], 0);
        EXPECT_EQ(nConnectionTableEntries, links);
    }
    EXPECT_TRUE(gRelinks.empty());
}

TEST_F(Coercion, FlaggedCodesAndPlainDeliveriesAreLeftToTheWalk)
{
    testfec::TestFec fec;
    ASSERT_TRUE(fec.listening());
    ASSERT_TRUE(useHome(fec));
    const int id = attach("PROP", timer);
    ASSERT_GE(id, 0);
    sendPending(fec, 1);
    ConTblEntry* e = conTblEntry(id);
    const int links = nConnectionTableEntries;
    RedirectionRecord record{};
    std::memcpy(record.server, "SRV", 3);
    std::memcpy(record.device, "OTHER", 5);
    for (int code : {0x4000 | 121, 0x4000 | 146, 0x4000 | 94, 0x4000 | 185, 0, 86, 121 + 0x1000}) {
        SCOPED_TRACE(code);
        wirepeer::Delivery d = answerFor(id, code);
        d.sysStamp = 5;
        d.data.assign(reinterpret_cast<const unsigned char*>(&record),
                      reinterpret_cast<const unsigned char*>(&record) + sizeof record);
        d.statusSize = 192;
        EXPECT_EQ(offer(d), 0);
        EXPECT_EQ(e->pollRate, 1000);
        EXPECT_EQ(e->mode, timer);
        EXPECT_EQ(e->protocolLevel, 7);
        EXPECT_EQ(e->heartbeat, 1);
        EXPECT_EQ(std::string(e->devName), "DEV");
        EXPECT_EQ(nConnectionTableEntries, links);
    }
}

TEST_F(Coercion, ACancelledFirstLinkCostsOnlyRequestsOfItsOwn)
{
    testfec::TestFec fec;
    ASSERT_TRUE(fec.listening());
    ASSERT_TRUE(useHome(fec));
    const int id = attach("PROP", timer);
    ASSERT_GE(id, 0);
    ConTblEntry* e = conTblEntry(id);
    e->mode = 0;
    // Data for it go to the walk, which rejects that delivery alone and goes on.
    EXPECT_EQ(offer(answerFor(id, 0)), 0);
    EXPECT_FALSE(messageLogged("has been canceled !"));
    // A request to it is dropped with the packet.
    wirepeer::Delivery d = answerFor(id, 146);
    d.sysStamp = 5000;
    EXPECT_EQ(offer(d), -1);
    EXPECT_EQ(e->pollRate, 1000);
    EXPECT_TRUE(messageLogged("incoming link /CTX/SRV/DEV[PROP] has been canceled !"));
    // Ids outside the table: plain deliveries to the walk, requests consumed.
    d.subId = nConnectionTableEntries + 3;
    EXPECT_EQ(offer(d), -1);
    d.compCode = 0;
    EXPECT_EQ(offer(d), 0);
}

TEST_F(Coercion, AsynchronousAccessMakesTheSingleCallListen)
{
    testfec::TestFec fec;
    ASSERT_TRUE(fec.listening());
    ASSERT_TRUE(useHome(fec));
    const int id = attach("PROP", single);
    ASSERT_GE(id, 0);
    ConTblEntry* e = conTblEntry(id);
    const int links = nConnectionTableEntries;

    // Without shared links, and for other modes, nothing changes.
    allowCommonLinks = 0;
    EXPECT_EQ(offer(answerFor(id, 84)), 0);
    EXPECT_EQ(e->mode, single);
    allowCommonLinks = -1;
    const int timerLink = attach("PROP2", timer);
    EXPECT_EQ(offer(answerFor(timerLink, 84)), 0);
    EXPECT_EQ(conTblEntry(timerLink)->mode, timer);

    EXPECT_EQ(offer(answerFor(id, 84)), -1);
    EXPECT_EQ(e->mode, single);
    ASSERT_GT(e->parentLink, 0);
    EXPECT_NE(e->parentLink, id);
    const ConTblEntry* listener = conTblEntry(e->parentLink);
    ASSERT_NE(listener, nullptr);
    EXPECT_EQ(listener->mode, timer | networkBit);
    EXPECT_EQ(listener->pollRate, 1000);
    EXPECT_EQ(std::string(listener->prpName), "PROP");
    EXPECT_NE(listener->dependents, nullptr);
    EXPECT_EQ(nConnectionTableEntries, links + 2);
}

TEST_F(Coercion, AsynchronousAccessWithoutAListeningLinkLeavesTheLink)
{
    testfec::TestFec fec;
    ASSERT_TRUE(fec.listening());
    ASSERT_TRUE(useHome(fec));
    // The table is full: the listening link cannot be attached.
    const int capacity = 10;
    ASSERT_EQ(SetConnectionTableCapacity(capacity), 0);
    SetAllowAutoGrowConnectionTable(0);
    const int id = attach("PROP", single);
    ASSERT_GE(id, 0);
    ConTblEntry* e = conTblEntry(id);
    while (nConnectionTableEntries < capacity && attach(("FILL" + std::to_string(nConnectionTableEntries)).c_str(), timer) >= 0) {
    }
    ASSERT_EQ(nConnectionTableEntries, capacity);
    const std::uint32_t requestTime = e->requestTime;
    EXPECT_EQ(offer(answerFor(id, 84)), 0);
    EXPECT_EQ(e->mode, single);
    EXPECT_EQ(e->parentLink, 0);
    EXPECT_EQ(e->requestTime, requestTime);
    SetAllowAutoGrowConnectionTable(-1);
}

// A multi-channel array whose records the test keeps.
struct TestArray {
    std::string device;
    int channels = 0;
    int parent = -1;
    std::vector<int> members;
};
std::deque<TestArray> gArrays;

TEST_F(Coercion, ChannelArrayAnswersJoinTheLinkToTheArray)
{
    testfec::TestFec fec;
    ASSERT_TRUE(fec.listening());
    ASSERT_TRUE(useHome(fec));
    const int id = attach("PROP", timer, 1, 766);
    ASSERT_GE(id, 0);
    ConTblEntry* e = conTblEntry(id);
    wirepeer::Delivery d = answerFor(id, 140);
    d.dataFormat = 4;  // FLOAT
    d.sysStamp = 8;
    d.userStamp = 2;
    const std::string payload = "mcaDev=>ARRAY";
    d.data.assign(payload.begin(), payload.end());
    d.data.resize(192, 0);
    d.statusSize = 192;

    // An array record that cannot be made leaves the answer a status: the walk reports it.
    vask::coercionHooks.getMcaLinkEntry = [](const char*, const char*, const char*, const char*) -> McaLinkItem* {
        return nullptr;
    };
    vask::coercionHooks.addMcaLinkEntry = [](const char*, const char*, const char*, const char*, int,
                                             int) -> McaLinkItem* { return nullptr; };
    EXPECT_EQ(offer(d), 0);
    EXPECT_EQ(e->formatOut, 516);
    EXPECT_EQ(e->sizeOut, 1u);
    EXPECT_EQ(e->mode, timer);

    gArrays.clear();
    vask::coercionHooks.getMcaLinkEntry = [](const char*, const char*, const char*, const char* device) -> McaLinkItem* {
        for (TestArray& a : gArrays)
            if (a.device == device)
                return reinterpret_cast<McaLinkItem*>(&a);
        return nullptr;
    };
    vask::coercionHooks.addMcaLinkEntry = [](const char*, const char*, const char*, const char* device, int channels,
                                             int) -> McaLinkItem* {
        gArrays.push_back(TestArray{device, channels, -1, {}});
        return reinterpret_cast<McaLinkItem*>(&gArrays.back());
    };
    vask::coercionHooks.setMcaParentLink = [](McaLinkItem* r, int parent) {
        reinterpret_cast<TestArray*>(r)->parent = parent;
    };
    vask::clientAttachHooks.mcaParentLink = [](const McaLinkItem* r) {
        return reinterpret_cast<const TestArray*>(r)->parent;
    };
    vask::coercionHooks.addDependentLinkToMca = [](McaLinkItem* r, int link) {
        reinterpret_cast<TestArray*>(r)->members.push_back(link);
        return 0;
    };
    EXPECT_EQ(offer(d), -1);
    ASSERT_EQ(gArrays.size(), 1u);
    const TestArray& array = gArrays.front();
    EXPECT_EQ(array.device, "ARRAY");
    EXPECT_EQ(array.channels, 8);
    EXPECT_EQ(array.members, std::vector<int>{id});
    const ConTblEntry* parent = conTblEntry(array.parent);
    ASSERT_NE(parent, nullptr);
    EXPECT_EQ(std::string(parent->devName), "ARRAY");
    EXPECT_EQ(std::string(parent->prpName), "PROP");
    EXPECT_EQ(parent->sizeOut, 8u);
    EXPECT_EQ(parent->formatOut, 516);
    EXPECT_EQ(parent->mcaPending, reinterpret_cast<const McaLinkItem*>(&array));
    EXPECT_EQ(e->mcaElement, 3);
    EXPECT_EQ(e->parentLink, array.parent);
    EXPECT_EQ(e->mode, 4);
    EXPECT_EQ(e->heartbeat, 0);
    EXPECT_EQ(e->queueDepth, 0);
    EXPECT_TRUE(messageLogged("reassign /CTX/SRV/DEV PROP to multi-channel array"));

    // A second channel joins the same array; a faster one speeds the parent up.
    const int second = attach("PROP", timer, 1, 516);
    ASSERT_GE(second, 0);
    conTblEntry(second)->pollRate = 100;
    d = answerFor(second, 140);
    d.sysStamp = 8;
    d.userStamp = 5;
    d.data.assign(payload.begin(), payload.end());
    EXPECT_EQ(offer(d), -1);
    EXPECT_EQ(gArrays.size(), 1u);
    EXPECT_EQ(gArrays.front().members, (std::vector<int>{id, second}));
    EXPECT_EQ(conTblEntry(array.parent)->pollRate, 100);
    EXPECT_EQ(conTblEntry(array.parent)->heartbeat, sendMark);
    EXPECT_EQ(conTblEntry(second)->mcaElement, 6);

    // A channel beyond the array is refused.
    const int third = attach("PROP3", timer, 1, 516);
    d = answerFor(third, 140);
    d.sysStamp = 8;
    d.userStamp = 9;
    EXPECT_EQ(offer(d), 0);
    EXPECT_EQ(conTblEntry(third)->mode, timer);
}

// The server answers from the first front end with a redirection to the second.
TEST_F(Coercion, RedirectionReattachesTheSameEntryToTheOtherServer)
{
    testfec::TestFec first("TESTFEC");
    testfec::TestFec second("TESTFEC2");
    ASSERT_TRUE(first.listening());
    ASSERT_TRUE(second.listening());
    ASSERT_NE(first.offset(), second.offset());
    fecOffset = first.offset();
    ASSERT_TRUE(testfec::useFecHome(home, {{"TESTFEC", first.offset(), {{"SRV1", "CTX", "TSTEQM"}}},
                                           {"TESTFEC2", second.offset(), {{"SRV2", "CTX", "OTHEQM"}}}}));
    RedirectionRecord record{};
    std::memcpy(record.server, "SRV2", 4);
    std::memcpy(record.device, "DEV", 3);
    testfec::Value redirection;
    redirection.device = "DEV";
    redirection.property = "PROP";
    redirection.compCode = 121;
    redirection.status.assign(reinterpret_cast<const char*>(&record), sizeof record);
    first.set(redirection);
    testfec::Value value;
    value.device = "DEV";
    value.property = "PROP";
    value.format = 3;
    value.elements = 1;
    value.data = {42, 0, 0, 0};
    second.set(value);
    vask::transportHooks.processData = offerFirstDelivery;

    const int id = AttachLink("SRV1/DEV", "PROP", &object(1), nullptr, readAccess, 1000, ignoreCallback, timer);
    ASSERT_GE(id, 0);
    ConTblEntry* e = conTblEntry(id);
    const int links = nConnectionTableEntries;
    std::int32_t* buffer = static_cast<std::int32_t*>(e->dataOut);
    checkSubscriptions(0);
    ASSERT_TRUE(first.waitForRecords(1, 2000));
    ASSERT_TRUE(waitFor([] {
        doIPConsumer();
        return !gOffers.empty();
    }));
    ASSERT_EQ(gOffers.size(), 1u);
    EXPECT_EQ(gOffers[0].summary.compCode, 121);
    EXPECT_EQ(gOffers[0].result, -1);

    // The same entry, now for the server the record named, without context.
    EXPECT_EQ(nConnectionTableEntries, links);
    EXPECT_EQ(std::string(e->expName), "SRV2");
    EXPECT_EQ(std::string(e->devName), "DEV");
    EXPECT_EQ(std::string(e->prpName), "PROP");
    EXPECT_EQ(std::string(e->context), "");
    EXPECT_EQ(e->rdrIndex, id);
    EXPECT_EQ(e->dataOut, buffer);
    EXPECT_EQ(e->heartbeat, sendMark);
    EXPECT_STREQ(FecTbl[e->fecIdx].fecName, "TESTFEC2");
    EXPECT_TRUE(messageLogged("redirect SRV1/DEV PROP to SRV2/DEV PROP"));

    checkSubscriptions(0);
    ASSERT_TRUE(second.waitForRecords(1, 2000));
    const testfec::Record request = second.records().at(0);
    ASSERT_TRUE(request.wellFormed);
    const wirepeer::SubRequest& sub = request.packet.parts.at(0).sub;
    EXPECT_EQ(sub.id, id);
    EXPECT_EQ(sub.device, "DEV");
    EXPECT_EQ(sub.property, "PROP");
    EXPECT_EQ(sub.eqm, "OTHEQM");
    EXPECT_EQ(static_cast<std::uint32_t>(sub.startTime), e->starttime);
    // The second front end answers the link with its data.
    ASSERT_TRUE(waitFor([] {
        doIPConsumer();
        return gOffers.size() >= 2;
    }));
    EXPECT_EQ(gOffers[1].summary.compCode, 0);
    EXPECT_EQ(gOffers[1].summary.linkId, id);
    EXPECT_EQ(gOffers[1].result, 0);
    wirepeer::ResponsePacket answer;
    ASSERT_TRUE(wirepeer::parseResponse(gOffers[1].packet.data(), gOffers[1].packet.size(), answer));
    EXPECT_EQ(answer.fecName, "TESTFEC2");
    EXPECT_EQ(answer.deliveries.at(0).data, (Bytes{42, 0, 0, 0}));
    EXPECT_EQ(first.records().size(), 1u);
}

TEST_F(Coercion, FailedRedirectionKeepsItsCodeForTheWalk)
{
    testfec::TestFec fec;
    ASSERT_TRUE(fec.listening());
    ASSERT_TRUE(useHome(fec));
    const int id = attach("PROP", timer);
    ASSERT_GE(id, 0);
    ConTblEntry* e = conTblEntry(id);
    RedirectionRecord record{};
    std::memcpy(record.server, "NOSUCHSERVER", 12);
    for (int code : {121, 130}) {
        SCOPED_TRACE(code);
        wirepeer::Delivery d = answerFor(id, code);
        d.data.assign(reinterpret_cast<const unsigned char*>(&record),
                      reinterpret_cast<const unsigned char*>(&record) + sizeof record);
        d.statusSize = 192;
        const Bytes packet = wirepeer::response("TESTFEC", {d});
        RspHdrStruct header{};
        RspHdrSummary summary{};
        ASSERT_EQ(prepIncomingResponseHdr(&header, &summary, packet.data(), packet.size(), 0), 7);
        const RspHdrSummary before = summary;
        const SckAddr from = frontEnd();
        EXPECT_EQ(requestIsCoerced(&summary, packet.data() + 32, &from, transportUDP,
                                   static_cast<int>(packet.size()) - 32), 0);
        // The delivery reaches the walk with its code: it must report it, never success.
        EXPECT_EQ(summary.compCode, before.compCode);
        EXPECT_EQ(std::string(e->expName), "SRV");
        EXPECT_TRUE(messageLogged("cannot attach to redirection link /CTX/NOSUCHSERVER/DEV[PROP] : address unknown"));
    }
    // A record cut short is no redirection either.
    wirepeer::Delivery d = answerFor(id, 121);
    d.data.assign(100, 0);
    EXPECT_EQ(offer(d), 0);
    // An answer for an earlier start of the link is dropped.
    d = answerFor(id, 121);
    d.starttime -= 1;
    EXPECT_EQ(offer(d), -1);
    EXPECT_TRUE(messageLogged("/CTX/SRV/DEV[PROP] server redirection : invalid start time !"));
}

} // namespace
