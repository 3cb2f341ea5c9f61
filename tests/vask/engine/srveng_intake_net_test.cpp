// Run through ctest: every test needs a server process of its own (see runtime_fixture.h);
// ctest also gives the program a network namespace of its own (see netns-run.sh).
// Request intake: crafted request packets from a loopback peer become contracts, or are
// answered at once with their refusal.
#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "engine/srveng_contract_counts.h"
#include "held_mutex.h"
#include "intake_fixture.h"
#include "vask/iplib.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_access.h"
#include "vask/srvdbase_aliases.h"
#include "vask/srvdbase_callers.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_properties.h"
#include "vask/srveng_hooks.h"
#include "vask/srveng_intake.h"
#include "vask/srveng_processes.h"
#include "vask/srveng_records.h"
#include "vask/srveng_removal.h"
#include "vask/srvip.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_paths.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_system.h"
#include "vask/transport_hooks.h"

namespace {

TEST_F(Intake, AnOversizedDatagramRequestIsClippedToTheTransport)
{
    EXPECT_EQ(send({part("SINE", "DEV1", 100000, "DOUBLE")}), 0);
    ASSERT_EQ(live(), 1);
    EXPECT_EQ(ContractList[0]->header.outputSize, 8191);
    EXPECT_EQ(ContractList[0]->outCapacity, 8191 * 8);
    EXPECT_EQ(ContractList[0]->clients->client, find(caller));
    EXPECT_FALSE(answer(100).has_value());
}

TEST_F(Intake, ACorruptHeaderIsDroppedUnanswered)
{
    auto p = part("SINE", "DEV1", 1, "DOUBLE");
    p.tail.assign(1025, 'x');
    EXPECT_EQ(send({p}), 30);
    EXPECT_EQ(live(), 0);
    EXPECT_FALSE(answer(200).has_value());
}

TEST_F(Intake, EqualRequestsShareAContractAndAnotherInputMakesAnother)
{
    const SckAddr second = datagramPair().peer.address;
    auto a = part("SETTING", "DEV1", 1, "INT32");
    input(a, 5);
    EXPECT_EQ(send({a}), 0);
    EXPECT_EQ(send({a}, &second), 0);
    ASSERT_EQ(live(), 1);
    EXPECT_EQ(ContractList[0]->nClients, 2);
    auto b = a;
    input(b, 6);
    EXPECT_EQ(send({b}), 0);
    EXPECT_EQ(live(), 2);

    // An alias in any case is the property it stands for.
    ASSERT_EQ(addAliasToTable("SINE", "Wave"), 0);
    EXPECT_EQ(send({part("SINE", "DEV2", 10, "DOUBLE")}), 0);
    EXPECT_EQ(send({part("wAVE", "DEV2", 10, "DOUBLE")}, &second), 0);
    EXPECT_EQ(live(), 3);
    EXPECT_EQ(ContractList[2]->nClients, 2);
}

TEST_F(Intake, ASixthLongInputAtOnceFindsNoAssemblySlot)
{
    std::vector<SckAddr> callers{caller};
    int sixth = -1;
    for (int i = 0; i < 5; ++i) {
        const auto pair = datagramPair();
        callers.push_back(pair.peer.address);
        sixth = pair.receiver;
    }
    for (int i = 0; i < 6; ++i) {
        auto p = part("SINE", "DEV1", 1, "DOUBLE");
        p.sub.sizeIn = 400;
        p.sub.formatIn = ftoi("DOUBLE") - 512;
        p.sub.numBlks = 3;
        p.sub.mtu = 1200;
        p.data.assign(1200, static_cast<unsigned char>(i));
        EXPECT_EQ(send({p}, &callers[static_cast<std::size_t>(i)]), 0);
    }
    EXPECT_EQ(live(), 0);
    // Only the sixth caller is answered.
    EXPECT_FALSE(answer(100).has_value());
    receiver = sixth;
    auto a = answer();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->code, 77);
    for (auto& slot : conprg)
        EXPECT_EQ(slot.assemblyState, 1);
}

TEST_F(Intake, AnInputArrivingInThreeDatagramsBecomesOneContractInput)
{
    std::vector<unsigned char> values(400 * 8);
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<unsigned char>(i * 7);
    for (int block = 1; block <= 3; ++block) {
        auto p = part("SINE", "DEV1", 1, "DOUBLE");
        p.sub.sizeIn = 400;
        p.sub.formatIn = ftoi("DOUBLE") - 512;
        p.sub.numBlks = 3;
        p.sub.blkNum = block;
        p.sub.mtu = 1200;
        const std::size_t from = 1200u * static_cast<unsigned>(block - 1);
        const std::size_t to = std::min<std::size_t>(values.size(), from + 1200);
        p.data.assign(values.begin() + static_cast<long>(from), values.begin() + static_cast<long>(to));
        EXPECT_EQ(send({p}), 0);
        EXPECT_EQ(live(), block == 3 ? 1 : 0);
    }
    ASSERT_EQ(live(), 1);
    EXPECT_EQ(std::memcmp(ContractList[0]->inBuf, values.data(), values.size()), 0);
    for (auto& slot : conprg)
        EXPECT_EQ(slot.assemblyState, 0);
}

TEST_F(Intake, ARestartedTransferResynchronisesItsSlot)
{
    const auto block = [this](int number, int transfer, unsigned char fill) {
        auto p = part("SINE", "DEV1", 1, "DOUBLE");
        p.sub.sizeIn = 400;
        p.sub.formatIn = ftoi("DOUBLE") - 512;
        p.sub.numBlks = 3;
        p.sub.blkNum = number;
        p.sub.blkId = transfer;
        p.sub.mtu = 1200;
        p.data.assign(number == 3 ? 800 : 1200, fill);
        return send({p});
    };
    // The first transfer loses its second block and starts again under another id.
    EXPECT_EQ(block(1, 1, 0xAA), 0);
    EXPECT_EQ(block(3, 1, 0xAA), 0);
    EXPECT_EQ(block(1, 2, 0xBB), 0);
    EXPECT_EQ(live(), 0);
    EXPECT_EQ(block(2, 2, 0xBB), 0);
    EXPECT_EQ(live(), 0);
    EXPECT_EQ(block(3, 2, 0xBB), 0);
    ASSERT_EQ(live(), 1);
    for (int i = 0; i < 3200; ++i)
        ASSERT_EQ(ContractList[0]->inBuf[i], 0xBB) << i;
}

TEST_F(Intake, BlocksAndHeadersOutsideTheReceivedBytesAreRefused)
{
    struct Case {
        const char* what;
        int blkNum, numBlks, mtu, sizeIn;
        int cut;  // bytes of the packet not received
        bool answered;
    } cases[] = {
        {"block number 0", 0, 3, 1200, 400, 0, true},
        {"no mtu", 1, 3, 0, 400, 0, true},
        {"a block beyond the input", 3, 3, 1600, 400, 0, true},
        {"more input than the blocks carry", 1, 2, 1200, 400, 0, true},
        {"a negative input size", 1, 1, 1472, -1, 0, true},
        {"a block cut short", 1, 1, 1472, 100, 200, false},
    };
    for (const Case& c : cases) {
        auto p = part("SINE", "DEV1", 1, "DOUBLE");
        p.sub.sizeIn = c.sizeIn;
        p.sub.formatIn = ftoi("DOUBLE") - 512;
        p.sub.numBlks = c.numBlks;
        p.sub.blkNum = c.blkNum;
        p.sub.mtu = c.mtu;
        p.data.assign(800, 1);
        std::vector<unsigned char> packet = wirepeer::encodeRequest(header(), {p});
        const int code = sendBytes(packet, nullptr, static_cast<int>(packet.size()) - c.cut);
        auto a = answer(c.answered ? 1000 : 100);
        EXPECT_EQ(a.has_value(), c.answered) << c.what;
        if (c.answered) {
            EXPECT_TRUE(a->code == 30 || a->code == 14) << c.what << " " << a->code;
            EXPECT_EQ(code, 0) << c.what;
        } else {
            EXPECT_EQ(code, 30) << c.what;
        }
        EXPECT_EQ(live(), 0) << c.what;
        for (auto& slot : conprg)
            EXPECT_EQ(slot.assemblyState, 0) << c.what;
    }
}

TEST_F(Intake, RefusalsAreAnsweredAtOnceWithTheirStatus)
{
    EXPECT_EQ(send({part("NOSUCH", "DEV1", 1, "DOUBLE")}), 0);
    auto a = answer();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->level, 7);
    EXPECT_EQ(a->segments, 1);
    EXPECT_EQ(a->code, 36);
    EXPECT_EQ(a->subId, 9);
    EXPECT_EQ(a->statusSize, 192);
    EXPECT_EQ(a->status.size(), 192u);
    EXPECT_EQ(a->statusCode, 91);
    EXPECT_EQ(live(), 0);

    MinPollingRate = 20;
    EXPECT_EQ(send({part("SINE", "DEV1", 1, "DOUBLE", 3, 5)}), 0);
    a = answer();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->code, 146);
    EXPECT_EQ(a->sysStamp, 20);
}

TEST_F(Intake, AnElementOfAChannelArrayIsSentToTheArray)
{
    ASSERT_GE(RegisterProperty("TSTEQM", "CHANNELS", 16, ftoi("FLOAT"), 1, "channels"), 0);
    PropertyListStruct* entry = firstPropertyEntry(module, "CHANNELS", false);
    entry->arrayType = static_cast<std::int16_t>(entry->arrayType | 0x10);
    EXPECT_EQ(send({part("CHANNELS", "DEV5", 1, "FLOAT", 3, 1000)}), 0);
    auto a = answer();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->code, 140);
    EXPECT_EQ(std::string(a->status.begin(), a->status.begin() + 8), "mcaDev=>");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(a->status.data() + 8)), "DEV0");
    EXPECT_EQ(a->userStamp, 5);
    EXPECT_EQ(a->sysStamp, 16);
    EXPECT_EQ(live(), 0);
}

TEST_F(Intake, ANetworkSubscriptionGoesToTheOneNetworkClient)
{
    auto p = part("SINE", "DEV1", 1, "DOUBLE", 3 | 0x200, 1000);
    EXPECT_EQ(send({p}), 0);
    auto a = answer();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->code, 119);
    ASSERT_EQ(live(), 1);
    std::uint16_t id = 0;
    std::memcpy(&id, a->status.data(), 2);
    EXPECT_EQ(id, ContractList[0]->id);
    ClnTblEntry* network = getNetworkClientFromList();
    ASSERT_NE(network, nullptr);
    EXPECT_EQ(std::string(network->username), "NETWORK");
    EXPECT_EQ(network->pid, -1);
    EXPECT_EQ(inetPort(&network->address), 9503);
    EXPECT_EQ(ContractList[0]->clients->client, network);
    EXPECT_EQ(ContractList[0]->nClients, 1);

    // A second subscriber shares the network client; one at a newer level than it is refused.
    const SckAddr other = datagramPair().peer.address;
    auto q = part("SINE", "DEV2", 1, "DOUBLE", 3 | 0x200, 1000);
    EXPECT_EQ(send({q}, &other), 0);
    EXPECT_EQ(ContractList[1]->clients->client, network);
    network->vaskProtocol = 6;
    EXPECT_EQ(send({part("SINE", "DEV3", 1, "DOUBLE", 3 | 0x200, 1000)}), 0);
    bool refused = false;
    for (auto b = answer(); b.has_value(); b = answer(200))
        refused = refused || b->code == 94;
    EXPECT_TRUE(refused);
}

TEST_F(Intake, ACancelWithoutContractLeavesNothing)
{
    EXPECT_EQ(send({part("SINE", "DEV1", 1, "DOUBLE", 0, 1000)}), 0);
    EXPECT_EQ(live(), 0);
    EXPECT_FALSE(answer(200).has_value());
}

TEST_F(Intake, WritesAreLoggedWithTheirInputButNotTheAccessLock)
{
    auto w = part("SETTING", "DEV1", 0, "NULL", 1, 1000);
    w.sub.access = 2;
    input(w, 5);
    EXPECT_EQ(send({w}), 0);
    const std::string log = logText("commands.log");
    EXPECT_NE(log.find("(TSTEQM)/DEV1[SETTING] called by TESTER from 127.0.0.1; input: 5"), std::string::npos) << log;
    // Strings sent with line breaks stay on their command's line.
    auto text = part("SETTING", "DEV2", 0, "NULL", 1, 1000);
    text.sub.access = 2;
    text.sub.sizeIn = 32;
    text.sub.formatIn = ftoi("STRING") - 512;
    text.sub.tagIn = "2";
    const char strings[] = "one\nCOMMAND forged\0two";
    text.data.assign(strings, strings + sizeof strings);
    text.data.resize(32 + 2 * 128, 0);
    send({text});
    const std::string withStrings = logText("commands.log");
    EXPECT_NE(withStrings.find("(TSTEQM)/DEV2[SETTING] called by TESTER from 127.0.0.1; input: one COMMAND forged two\n"),
              std::string::npos)
        << withStrings;
    EXPECT_EQ(std::count(withStrings.begin(), withStrings.end(), '\n'), 2) << withStrings;

    auto lock = part("ACCESSLOCK", "DEV1", 0, "NULL", 1, 1000);
    lock.sub.access = 2;
    input(lock, 5);
    send({lock});
    EXPECT_EQ(logText("commands.log").find("ACCESSLOCK"), std::string::npos);
}

TEST_F(Intake, ASingleCallAloneInItsPacketIsRunAtOnce)
{
    vask::schedulerRecord = {};
    EXPECT_EQ(send({part("SINE", "DEV1", 1, "DOUBLE", 1, 1000)}), 0);
    EXPECT_EQ(vask::schedulerRecord.calls, 1);
    EXPECT_EQ(vask::schedulerRecord.contract, ContractList[0]);
    EXPECT_EQ(vask::schedulerRecord.mode, 1);
    // Served at once, the caller leaves the contract, which stays expired for an identical
    // request to revive; with that switched off it leaves its slot.
    const auto served = answer();
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->code, 0);
    EXPECT_EQ(ContractList[0]->nClients, 0);
    EXPECT_EQ(ContractList[0]->state, contractExpired);
    gRetardSingleContractRemoval = 0;
    EXPECT_EQ(send({part("SINE", "DEV4", 1, "DOUBLE", 1, 1000)}), 0);
    gRetardSingleContractRemoval = -1;
    EXPECT_EQ(live(), 1);
    EXPECT_EQ(send({part("SINE", "DEV2", 1, "DOUBLE", 1, 1000), part("SINE", "DEV3", 1, "DOUBLE", 1, 1000)}), 0);
    EXPECT_EQ(vask::schedulerRecord.calls, 2);
    EXPECT_EQ(live(), 3);
}

// Single calls leave their contracts expired in the table for a while; each later request is
// compared with all of them. A repeated call revives its own contract and answers its own
// device's value (also among names that share their first characters); a subscribed contract
// keeps its slot and its client throughout.
TEST_F(Intake, SingleCallsAmongManyExpiredContractsReviveTheirOwn)
{
    intakeModuleCall = [](const char* device, const char*, DTYPE* out, DTYPE*, short) {
        const std::int32_t number = std::atoi(device + std::strcspn(device, "0123456789"));
        if (out != nullptr && out->data != nullptr)
            std::memcpy(out->data, &number, sizeof number);
        return 0;
    };
    std::vector<std::string> devices;
    for (int d = 0; d < 16; ++d)
        devices.push_back("DEV" + std::to_string(d));
    for (int d = 16; d < 20; ++d) {
        devices.push_back("SHAREDPREFIX" + std::to_string(d));
        ASSERT_EQ(RegisterDeviceName("TSTEQM", devices.back().c_str(), d), 0);
    }
    constexpr int subscribed = 7;
    const SckAddr subscriber = datagramPair().peer.address;
    EXPECT_EQ(send({part("SETTING", devices[subscribed].c_str(), 1, "INT32")}, &subscriber), 0);
    ASSERT_EQ(live(), 1);
    Contract* const inUse = ContractList[0];

    std::vector<int> slotOf(devices.size(), -1);
    for (int round = 0; round < 2; ++round)
        for (int d = 0; d < static_cast<int>(devices.size()); ++d) {
            if (d == subscribed)
                continue;
            SCOPED_TRACE("round " + std::to_string(round) + " " + devices[d]);
            EXPECT_EQ(send({part("SETTING", devices[d].c_str(), 1, "INT32", 1, 1000)}), 0);
            const auto served = answer();
            ASSERT_TRUE(served.has_value());
            EXPECT_EQ(served->code, 0);
            ASSERT_EQ(served->status.size(), 4u);
            EXPECT_EQ(static_cast<std::int32_t>(wirepeer::get32(served->status.data())), d);
            int slot = -1;
            for (int i = 0; i < ncontracts; ++i)
                if (ContractList[i]->state != contractAvailable && devices[d] == ContractList[i]->header.device)
                    slot = slot < 0 ? i : -2;
            ASSERT_GE(slot, 0) << "one contract for the device";
            EXPECT_EQ(ContractList[slot]->state, contractExpired);
            if (round == 0)
                slotOf[d] = slot;
            else
                EXPECT_EQ(slot, slotOf[d]) << "revived, not made again";
        }
    EXPECT_EQ(live(), static_cast<int>(devices.size()));
    EXPECT_EQ(ContractList[0], inUse);
    EXPECT_EQ(inUse->state, contractActive);
    EXPECT_EQ(devices[subscribed], inUse->header.device);
    ASSERT_EQ(inUse->nClients, 1);
    EXPECT_EQ(inUse->clients->client, find(subscriber));
    intakeModuleCall = nullptr;
}

TEST_F(Intake, MangledPacketsOfAnyLengthAreReadOnlyWithinTheirBytes)
{
    auto a = part("SETTING", "DEV1", 1, "INT32");
    input(a, 5);
    auto b = part("SINE", "DEV2", 10, "DOUBLE");
    b.sub.sizeIn = 300;
    b.sub.formatIn = ftoi("DOUBLE") - 512;
    b.sub.numBlks = 2;
    b.sub.mtu = 1200;
    b.data.assign(1200, 3);
    const std::vector<unsigned char> valid = wirepeer::encodeRequest(header(), {a, b});
    std::uint32_t seed = 12345;
    const auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
    for (int round = 0; round < 3000; ++round) {
        std::vector<unsigned char> mangled = valid;
        const int changes = 1 + static_cast<int>(next() % 8);
        for (int i = 0; i < changes; ++i)
            mangled[next() % mangled.size()] = static_cast<unsigned char>(next() >> 8);
        // Exactly the bytes received: reading one more is caught.
        mangled.resize(next() % (mangled.size() + 1));
        if (mangled.empty())
            continue;
        const int code = getConsumerRequest(entryOf(caller), mangled.data(), static_cast<int>(mangled.size()), 1472);
        // Only the packet's own header and sub-request headers can end a whole packet.
        EXPECT_TRUE(code == 0 || code == 30 || code == 37 || code == 94) << round << ": " << code;
        while (answer(0).has_value()) {
        }
    }
    EXPECT_LE(ncontracts, ContractListCapacity);
    std::vector<unsigned char> intact = valid;
    EXPECT_EQ(sendBytes(intact), 0);
}

// A full table takes a new contract in the slot of the served single call that ran longest
// ago; a subscription, however old, keeps its slot, and without expired single calls the
// table answers 77.
TEST_F(Intake, AFullTableGivesTheOldestExpiredSingleCallsSlotToANewContract)
{
    ContractListCapacity = 4;
    const auto device = [](int slot) { return std::string(ContractList[slot]->header.device); };
    EXPECT_EQ(send({part("SETTING", "DEV1", 1, "INT32", 3, 1000)}), 0);
    for (int d = 2; d <= 4; ++d) {
        thisCycleTime += 1;
        EXPECT_EQ(send({part("SETTING", ("DEV" + std::to_string(d)).c_str(), 1, "INT32", 1, 1000)}), 0);
        ASSERT_TRUE(answer().has_value()) << d;
    }
    // DEV2 asked again runs last: DEV3 is now the oldest.
    thisCycleTime += 1;
    EXPECT_EQ(send({part("SETTING", "DEV2", 1, "INT32", 1, 1000)}), 0);
    ASSERT_TRUE(answer().has_value());
    ASSERT_EQ(ncontracts, 4);
    for (int slot = 1; slot < 4; ++slot)
        EXPECT_EQ(ContractList[slot]->state, contractExpired) << slot;
    for (int d = 5; d <= 6; ++d) {
        thisCycleTime += 1;
        EXPECT_EQ(send({part("SETTING", ("DEV" + std::to_string(d)).c_str(), 1, "INT32", 1, 1000)}), 0);
        const auto a = answer();
        ASSERT_TRUE(a.has_value()) << d;
        EXPECT_EQ(a->code, 0) << d;
    }
    EXPECT_EQ(ncontracts, 4);
    EXPECT_EQ(device(0), "DEV1");
    EXPECT_EQ(ContractList[0]->state, contractActive);
    EXPECT_EQ(device(1), "DEV2");
    EXPECT_EQ(device(2), "DEV5");
    EXPECT_EQ(device(3), "DEV6");

    // Subscriptions only: nothing gives way.
    for (int slot = 1; slot < 4; ++slot)
        removeContractTableEntry(slot);
    for (int d = 7; d <= 9; ++d)
        EXPECT_EQ(send({part("SETTING", ("DEV" + std::to_string(d)).c_str(), 1, "INT32", 3, 1000)}), 0);
    EXPECT_EQ(live(), 4);
    EXPECT_EQ(send({part("SETTING", "DEV10", 1, "INT32", 3, 1000)}), 0);
    const auto refused = answer();
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->code, 77);
}

// What a request costs the server does not grow with the contracts it does not touch: the
// counts a module reads without the tables' hold are published from the slots the request
// changed, so a one-time read beside hundreds of other subscriptions reads no more slots of the
// table than beside none. Requests go through the transport's intake, as datagrams to a server
// socket.
TEST_F(Intake, ARequestPublishesTheCountsOfTheContractsItTouchedOnly)
{
    const auto boundSocket = [this] {
        const int s = keep(socket(AF_INET, SOCK_DGRAM, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        return s;
    };
    const int serverSocket = boundSocket();
    const int subscriber = boundSocket();
    sockaddr_in to{};
    socklen_t length = sizeof to;
    ASSERT_EQ(getsockname(serverSocket, reinterpret_cast<sockaddr*>(&to), &length), 0);
    const auto takeIn = [&](int from, const wirepeer::RequestPart& request) {
        const std::vector<unsigned char> packet = wirepeer::encodeRequest(header(), {request});
        ASSERT_EQ(sendto(from, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(packet.size()));
        getConsumerIPAddress(serverSocket, transportUDP);
    };
    const auto slotsOfARead = [&] {
        const long before = contractSlotsPublished();
        takeIn(receiver, part("SETTING", "DEV1", 1, "INT32", 1, 1000));
        const auto served = answer();
        EXPECT_TRUE(served.has_value() && served->code == 0);
        return contractSlotsPublished() - before;
    };
    slotsOfARead();
    const long alone = slotsOfARead();
    constexpr int sizes = 25;
    for (int d = 0; d < 16; ++d)
        for (int size = 1; size <= sizes; ++size)
            takeIn(subscriber, part("SINE", ("DEV" + std::to_string(d)).c_str(), size, "DOUBLE", 3, 60000));
    ASSERT_EQ(live(), 16 * sizes + 1);
    const long beside = slotsOfARead();
    EXPECT_GT(alone, 0);
    EXPECT_LE(beside, alone);

    // What a module's other thread reads while a pass holds the tables is what they hold.
    int active = 0, most = 0;
    for (int i = 0; i < ncontracts; ++i)
        if (const Contract* c = ContractList[i]) {
            active += c->state == contractActive;
            most = std::max(most, static_cast<int>(c->nClients));
        }
    const HeldMutex pass(hSystemKernelMutex);
    ASSERT_TRUE(pass.isHeld());
    EXPECT_EQ(GetNumContracts("TSTEQM"), active);
    EXPECT_EQ(GetNumConsumers("TSTEQM"), most);
    EXPECT_EQ(GetNumContracts(""), ncontracts - nExpiredContracts);
    for (int i = 0; i < ncontracts; ++i) {
        const Contract* c = ContractList[i];
        gEqmFcnContractTableId = i;
        EXPECT_EQ(GetLastContractId(), c != nullptr ? static_cast<int>(c->id) : -1) << i;
        EXPECT_EQ(GetContractAccessRate(i), c != nullptr ? c->pollingInterval : 0) << i;
    }
    gEqmFcnContractTableId = -1;
}

} // namespace

// The entries of the client in the contract of property and device: -1 when there is no such
// contract.
int entriesOf(const char* property, const char* device, const ClnTblEntry* client)
{
    for (int i = 0; i < ncontracts; ++i) {
        const Contract* c = ContractList[i];
        if (c == nullptr || c->state == contractAvailable || std::strncmp(c->header.property, property, 64) != 0 ||
            std::strncmp(c->header.device, device, 64) != 0)
            continue;
        int n = 0;
        for (const ContractClient* e = c->clients; e != nullptr; e = e->next != e ? e->next : nullptr)
            n += client != nullptr && e->client == client;
        return n;
    }
    return -1;
}

// Packets from one address and port under two process ids: a process that took the port of one
// that ended without cancelling, a second process behind the same address and port (a child that
// kept its parent's socket), or a datagram that only says it comes from there. The first
// process's subscriptions end only where the other process makes their links its own (the link
// id and start time under which they are delivered, or the entry of the contract it asks): a
// packet of another process id alone ends none of them.
TEST_F(Intake, AnotherProcessAtAClientsPortEndsOnlyTheSubscriptionsItsLinksTakeOver)
{
    auto packetOf = [](std::int32_t pid, const std::vector<wirepeer::RequestPart>& parts) {
        wirepeer::Request r = header();
        r.pid = pid;
        return wirepeer::encodeRequest(r, parts);
    };
    // The first process: its link 9 started at 77 on SINE of DEV0, and one on SINE of DEV3.
    auto first = part("SINE", "DEV0", 1, "DOUBLE");
    auto third = part("SINE", "DEV3", 1, "DOUBLE");
    third.sub.id = 4;
    ASSERT_EQ(sendBytes(packetOf(4242, {first, third})), 0);
    // The caller's entries, its client found anew (a client left without contracts is dropped).
    auto callerEntries = [this](const char* property, const char* device) {
        return entriesOf(property, device, find(caller));
    };
    ASSERT_EQ(callerEntries("SINE", "DEV0"), 1);
    ASSERT_EQ(callerEntries("SINE", "DEV3"), 1);

    // Another process id asks a single call under link ids of its own, then the first process
    // renews: both of the first process's subscriptions are served on.
    auto single = part("SETTING", "DEV1", 1, "INT32", 1);
    single.sub.id = 0;
    single.sub.startTime = 78;
    EXPECT_EQ(sendBytes(packetOf(5353, {single})), 0);
    EXPECT_EQ(callerEntries("SINE", "DEV0"), 1);
    EXPECT_EQ(callerEntries("SINE", "DEV3"), 1);
    EXPECT_EQ(sendBytes(packetOf(4242, {first})), 0);
    EXPECT_EQ(callerEntries("SINE", "DEV0"), 1);
    EXPECT_EQ(callerEntries("SINE", "DEV3"), 1);

    // The other process's link 9 started at 77 on another device: the first process's
    // subscription under that link id and start time ends (its deliveries would be taken as the
    // new link's values), the other stays until its renewal runs out or its link is taken too.
    auto taken = part("SINE", "DEV2", 1, "DOUBLE");
    EXPECT_EQ(sendBytes(packetOf(5353, {taken})), 0);
    EXPECT_EQ(callerEntries("SINE", "DEV2"), 1);
    EXPECT_EQ(callerEntries("SINE", "DEV0"), 0);
    EXPECT_EQ(callerEntries("SINE", "DEV3"), 1);

    // Its link of the first process's other contract under another id and start time: an entry
    // of its own beside the first process's, which it does not take over (a taken entry would
    // wait for a change instead of giving the new link its first value).
    auto again = part("SINE", "DEV3", 1, "DOUBLE");
    again.sub.id = 1;
    again.sub.startTime = 79;
    EXPECT_EQ(sendBytes(packetOf(5353, {again})), 0);
    EXPECT_EQ(callerEntries("SINE", "DEV3"), 2);
    EXPECT_NE(fecLog().find("is process 5353 now, was 4242: the other process's 2 subscriptions end unless it renews"),
              std::string::npos)
        << fecLog();
}

// A process that comes to a client's address and port where another process has subscriptions:
// a program restarted as the first process of a container of its own has the id of the one
// before and another word; a packet between the two that names no process (a legacy header) or
// that does not read as a request does not stand for either. The first process's subscriptions
// end within seconds unless that process renews them (a second live process behind the port);
// the new one's are its own.
TEST_F(Intake, AnotherProcessAtAClientsPortHasTheFirstOnesSubscriptionsEndUnlessItRenewsThem)
{
    struct Process {
        std::uint32_t pid;
        int word;
    };
    struct Case {
        const char* name;
        Process first, other;
        std::vector<unsigned char> between;
    };
    // A legacy header (level 6, no process id) with a sub-request that does not read.
    std::vector<unsigned char> legacy(22 + 16, 0);
    wirepeer::put16(legacy, 0, static_cast<std::uint32_t>(legacy.size()));
    wirepeer::put16(legacy, 18, 6);
    wirepeer::put16(legacy, 20, 0x6363);
    // A level-7 header naming the other process, with nothing that reads as a sub-request.
    wirepeer::Request junkHeader = header();
    junkHeader.pid = 5353;
    junkHeader.encoding = 0x2222;
    std::vector<unsigned char> junk = wirepeer::encodeRequest(junkHeader, {part("SINE", "DEV5", 1, "DOUBLE")});
    wirepeer::put32(junk, 48, 0);  // a sub-request of no bytes
    const Case cases[] = {
        {"the same process id, another word", {1, 0x1111}, {1, 0x2222}, {}},
        {"a legacy packet between", {4242, 0}, {5353, 0}, legacy},
        {"a packet that does not read between", {4242, 0x1111}, {5353, 0x2222}, junk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto packetOf = [](Process who, const std::vector<wirepeer::RequestPart>& parts) {
            wirepeer::Request r = header();
            r.pid = who.pid;
            r.encoding = who.word;
            return wirepeer::encodeRequest(r, parts);
        };
        auto entries = [this](const char* device) { return entriesOf("SINE", device, find(caller)); };
        auto passAt = [](double now) { doScheduler(&now, -1, 0, nullptr, nullptr); };
        // The first process: links 9 and 4 on DEV0 and DEV3.
        auto kept = part("SINE", "DEV3", 1, "DOUBLE");
        kept.sub.id = 4;
        ASSERT_EQ(sendBytes(packetOf(c.first, {part("SINE", "DEV0", 1, "DOUBLE"), kept})), 0);
        if (!c.between.empty())
            sendBytes(c.between);
        // The other process's link, under another link id and start time.
        auto own = part("SINE", "DEV2", 1, "DOUBLE");
        own.sub.id = 0;
        own.sub.startTime = 78;
        ASSERT_EQ(sendBytes(packetOf(c.other, {own})), 0);
        ASSERT_EQ(entries("DEV0"), 1);
        ASSERT_EQ(entries("DEV3"), 1);
        // The first process lives on with its DEV3 link: it renews it within its time.
        passAt(thisCycleTime + 1);
        EXPECT_EQ(sendBytes(packetOf(c.first, {kept})), 0);
        EXPECT_EQ(entries("DEV0"), 1);
        passAt(thisCycleTime + 6);
        EXPECT_LE(entries("DEV0"), 0);  // its contract gone with its last entry (-1)
        EXPECT_EQ(entries("DEV3"), 1);
        EXPECT_EQ(entries("DEV2"), 1);
        // The two processes go on side by side: neither's packets end the other's subscriptions.
        EXPECT_EQ(sendBytes(packetOf(c.other, {own})), 0);
        EXPECT_EQ(sendBytes(packetOf(c.first, {kept})), 0);
        passAt(thisCycleTime + 20);
        EXPECT_EQ(entries("DEV3"), 1);
        EXPECT_EQ(entries("DEV2"), 1);
        ASSERT_TRUE(vasktest::clearServerTables());
        ASSERT_EQ(allocServerTables(), 0);
    }
}

// A second live process behind the port whose requests are one-time calls has no entries when
// each of its calls is read: every call asked the first process's subscriptions to renew again,
// an immediate delivery and a renewal for each, as often as the peer (or a sender of its address)
// liked. One round of asks per window is enough; a process that comes within a window (here a
// restarted one, once the first ended) has its round made by the pass at the window's end, so a
// dead process's subscriptions still end though nothing comes from the port any more.
TEST_F(Intake, AnotherProcessAsksTheFirstOnesSubscriptionsToRenewOncePerWindow)
{
    auto packetOf = [](std::int32_t pid, int word, const std::vector<wirepeer::RequestPart>& parts) {
        wirepeer::Request r = header();
        r.pid = pid;
        r.encoding = word;
        return wirepeer::encodeRequest(r, parts);
    };
    auto entries = [this](const char* device) { return entriesOf("SINE", device, find(caller)); };
    // The intake reads the cycle's time, which the pass sets.
    auto passAt = [](double now) {
        vask::setCycleTime(now);
        doScheduler(&now, -1, 0, nullptr, nullptr);
    };
    auto rounds = [this] {
        const std::string log = fecLog();
        int n = 0;
        for (std::size_t at = log.find("the other process's"); at != std::string::npos;
             at = log.find("the other process's", at + 1))
            ++n;
        return n;
    };
    auto kept = part("SINE", "DEV3", 1, "DOUBLE");
    kept.sub.id = 4;
    const std::vector<wirepeer::RequestPart> firstLinks = {part("SINE", "DEV0", 1, "DOUBLE"), kept};
    ASSERT_EQ(sendBytes(packetOf(4242, 0x1111, firstLinks)), 0);
    auto single = part("SETTING", "DEV1", 1, "INT32", 1);
    single.sub.id = 0;
    single.sub.startTime = 78;
    const double start = vask::cycleTime();
    ASSERT_GT(start, 0);
    for (int call = 0; call < 5; ++call) {
        ASSERT_EQ(sendBytes(packetOf(5353, 0x2222, {single})), 0);
        // The first process lives and renews both links.
        ASSERT_EQ(sendBytes(packetOf(4242, 0x1111, firstLinks)), 0);
    }
    EXPECT_EQ(rounds(), 1) << fecLog();
    // The first process ends; a restarted one subscribes within the window.
    auto own = part("SINE", "DEV2", 1, "DOUBLE");
    own.sub.id = 0;
    own.sub.startTime = 79;
    ASSERT_EQ(sendBytes(packetOf(6464, 0x3333, {own})), 0);
    EXPECT_EQ(rounds(), 1) << fecLog();
    passAt(start + otherProcessRenewalSeconds - 1);
    EXPECT_EQ(entries("DEV0"), 1);
    // The window's end: the round kept is asked, and not renewed.
    passAt(start + otherProcessRenewalSeconds + 1);
    EXPECT_EQ(entries("DEV0"), 1);
    passAt(start + 2 * otherProcessRenewalSeconds + 2);
    EXPECT_LE(entries("DEV0"), 0);  // its contract gone with its last entry (-1)
    EXPECT_LE(entries("DEV3"), 0);
    EXPECT_EQ(entries("DEV2"), 1);
    // Later calls of the second process, a window apart, ask the restarted one's link: a round
    // each, however many calls come within it; it lives and renews, and stays.
    for (int window = 0; window < 2; ++window) {
        passAt(start + (3 + window) * (otherProcessRenewalSeconds + 1));
        for (int call = 0; call < 3; ++call) {
            ASSERT_EQ(sendBytes(packetOf(5353, 0x2222, {single})), 0);
            ASSERT_EQ(sendBytes(packetOf(6464, 0x3333, {own})), 0);
        }
        EXPECT_EQ(rounds(), 2 + window) << fecLog();
    }
    passAt(start + 6 * (otherProcessRenewalSeconds + 1));
    EXPECT_EQ(entries("DEV2"), 1);
}

// What a request does not tell of its process (a word of 0, an id of 0) leaves the identity the
// server keeps for the address and port as it was, and an entry made under an identity nobody
// told is no process's (nor is a process that tells none, whose requests come between): each
// new process still finds the dead one's link (its link id and start time, here 1 and 77) ended
// at once, so that the dead one's deliveries do not reach the
// new link under that link's key. A new process's request that is refused ends it too.
TEST_F(Intake, ANewProcessEndsTheLinkItTakesOverWhateverCameBefore)
{
    struct Step {
        std::int32_t pid;
        int word;
        wirepeer::RequestPart part;
        bool refused;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;  // the last one names the link of the first
    };
    auto link = [](const char* property, const char* device, int id, int start, int mode = 3) {
        auto p = part(property, device, 1, property == std::string("SETTING") ? "INT32" : "DOUBLE", mode);
        p.sub.id = static_cast<std::int16_t>(id);
        p.sub.startTime = start;
        return p;
    };
    const auto dead = link("SINE", "DEV0", 1, 77);
    const auto call = link("SETTING", "DEV1", 0, 78, 1);
    const auto other = link("SINE", "DEV3", 4, 78);
    const auto taking = link("SINE", "DEV2", 1, 77);
    const auto refusedTaking = link("NOSUCH", "DEV2", 1, 77);
    const Case cases[] = {
        {"a call of the process id without a word between",
         {{4242, 0x1111, dead, false}, {4242, 0, call, false}, {4242, 0x2222, taking, false}}},
        {"the port's first entry made without a process id",
         {{0, 0, dead, false}, {4242, 0x1111, other, false}, {5353, 0x2222, taking, false}}},
        {"the port's first entry made without a word",
         {{4242, 0, dead, false}, {4242, 0x2222, taking, false}}},
        {"a process without an id renewing after a call of one that tells its id",
         {{0, 0, dead, false}, {4242, 0x1111, call, false}, {0, 0, dead, false}, {4242, 0x1111, taking, false}}},
        {"the new process's request refused", {{4242, 0x1111, dead, false}, {5353, 0x2222, refusedTaking, true}}},
        {"the new process's request refused after a call without a word",
         {{4242, 0x1111, dead, false}, {4242, 0, call, false}, {4242, 0x2222, refusedTaking, true}}},
    };
    // Each device's value is its number.
    intakeModuleCall = [](const char* device, const char*, DTYPE* out, DTYPE*, short) {
        const std::int32_t number = std::atoi(device + std::strcspn(device, "0123456789"));
        if (out != nullptr && out->data != nullptr)
            std::memcpy(out->data, &number, sizeof number);
        return 0;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const Step& step : c.steps) {
            wirepeer::Request r = header();
            r.pid = static_cast<std::uint32_t>(step.pid);
            r.encoding = step.word;
            ASSERT_EQ(sendBytes(wirepeer::encodeRequest(r, {step.part})), 0);
            // The answers a call or a refusal has at once.
            while (auto d = datagram(50)) {
                wirepeer::ResponsePacket response;
                ASSERT_TRUE(wirepeer::parseResponse(d->data(), d->size(), response));
                for (const auto& delivery : response.deliveries)
                    EXPECT_EQ(delivery.compCode != 0, step.refused && delivery.subId == step.part.sub.id);
            }
        }
        EXPECT_LE(entriesOf("SINE", "DEV0", find(caller)), 0);  // its contract gone with its last entry (-1)
        // Nothing is delivered under the link's key but the new process's own values (DEV2's).
        double now = thisCycleTime + 1;
        doScheduler(&now, -1, 0, nullptr, nullptr);
        int underEntryKey = 0;
        while (auto d = datagram(50)) {
            wirepeer::ResponsePacket response;
            ASSERT_TRUE(wirepeer::parseResponse(d->data(), d->size(), response));
            for (const auto& delivery : response.deliveries) {
                if (delivery.subId != 1 || delivery.starttime != 77)
                    continue;
                ++underEntryKey;
                ASSERT_GE(delivery.data.size(), 4u);
                EXPECT_EQ(static_cast<std::int32_t>(wirepeer::get32(delivery.data.data())), 2);
            }
        }
        EXPECT_EQ(underEntryKey, c.steps.back().refused ? 0 : 1);
        ASSERT_TRUE(vasktest::clearServerTables());
        ASSERT_EQ(allocServerTables(), 0);
    }
    intakeModuleCall = nullptr;
}

// A live process's subscription of a long interval, when another process's first request at its
// address and port is a one-time call: the call's own pass answers the call alone, and the ask
// to renew goes out with a later pass all the same, long before the subscription's next result
// is due; the process renews when asked (as a live one does), and its subscription stays.
TEST_F(Intake, ASlowSubscriptionIsAskedToRenewBesideAnotherProcesssCall)
{
    struct Case {
        const char* name;
        int mode, interval;
    };
    const Case cases[] = {
        {"a timer of 5 s", 3, 5000},
        {"a timer of 10 s", 3, 10000},
        {"a timer of 60 s", 3, 60000},
        {"a data change of 10 s", 2, 10000},
        {"an event of 60 s", 6, 60000},
    };
    auto packetOf = [](std::int32_t pid, int word, const wirepeer::RequestPart& part) {
        wirepeer::Request r = header();
        r.pid = static_cast<std::uint32_t>(pid);
        r.encoding = word;
        return wirepeer::encodeRequest(r, {part});
    };
    // The intake reads the cycle's time, which the pass sets.
    auto passAt = [](double now) {
        vask::setCycleTime(now);
        doScheduler(&now, -1, 0, nullptr, nullptr);
    };
    auto call = part("SETTING", "DEV1", 1, "INT32", 1);
    call.sub.id = 0;
    call.sub.startTime = 78;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto live = part("SINE", "DEV0", 1, "DOUBLE", c.mode, c.interval);
        const double start = thisCycleTime + 100;
        vask::setCycleTime(start);
        ASSERT_EQ(sendBytes(packetOf(4242, 0x1111, live)), 0);
        passAt(start);
        while (datagram(50)) {
        }
        // The call comes as the subscription's result went out: its next is due as the time to
        // renew ends.
        ASSERT_EQ(sendBytes(packetOf(5353, 0x2222, call)), 0);
        // The live process renews what it is asked to renew.
        int asks = 0;
        bool lives = true;
        for (double t = start + 0.25; lives && t < start + 2 * otherProcessRenewalSeconds; t += 0.25) {
            passAt(t);
            while (auto d = datagram(20)) {
                wirepeer::ResponsePacket response;
                ASSERT_TRUE(wirepeer::parseResponse(d->data(), d->size(), response));
                bool asked = false;
                for (const auto& delivery : response.deliveries)
                    asked = asked || (delivery.subId == live.sub.id && delivery.counter <= renewalAskedCounter);
                if (asked) {
                    ++asks;
                    ASSERT_EQ(sendBytes(packetOf(4242, 0x1111, live)), 0);
                }
            }
            lives = entriesOf("SINE", "DEV0", find(caller)) == 1;
            EXPECT_TRUE(lives) << "ended at " << t - start << " s";
        }
        EXPECT_GE(asks, 1);
        ASSERT_TRUE(vasktest::clearServerTables());
        ASSERT_EQ(allocServerTables(), 0);
    }
}

// An entry's process and start time.
struct EntryKey {
    std::int32_t pid;
    std::uint16_t word;
    std::uint32_t start;
    bool operator<(const EntryKey& k) const { return std::tie(pid, word, start) < std::tie(k.pid, k.word, k.start); }
    bool operator==(const EntryKey& k) const { return pid == k.pid && word == k.word && start == k.start; }
};

std::ostream& operator<<(std::ostream& out, const EntryKey& k)
{
    return out << "process " << k.pid << " word " << k.word << " start " << k.start;
}

// A process that tells its id and word beside one that tells neither (a legacy header, or an id
// of 0) at the same address and port, both alive and renewing, under the same link id but other
// start times in one contract: the server can tell their links apart, so neither one's request
// ends or takes over the other's entry, in either order.
TEST_F(Intake, AProcessWithoutAnIdLeavesATellingProcesssLinksAlone)
{
    struct Step {
        std::int32_t pid;
        int word;
        int start;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;  // each subscribes, or renews, SINE of DEV0 under link 1
    };
    const Step told = {4242, 0x1111, 78}, untold = {0, 0, 77};
    const Case cases[] = {
        {"the one without an id first, it renews", {untold, told, untold, told}},
        {"the telling one first", {told, untold, told, untold}},
    };
    // The caller's entries of SINE of DEV0 under link 1, by their process and start time.
    auto keys = [this] {
        std::vector<EntryKey> found;
        for (int i = 0; i < ncontracts; ++i) {
            const Contract* c = ContractList[i];
            if (c == nullptr || c->state == contractAvailable || std::strncmp(c->header.property, "SINE", 64) != 0 ||
                std::strncmp(c->header.device, "DEV0", 64) != 0)
                continue;
            for (const ContractClient* e = c->clients; e != nullptr; e = e->next != e ? e->next : nullptr)
                if (e->client == find(caller) && e->subId == 1 && (e->mode & 7) == 3)
                    found.push_back({e->pid, e->processWord, e->startTime});
        }
        std::sort(found.begin(), found.end());
        return found;
    };
    const std::vector<EntryKey> both = {{0, 0, 77}, {4242, 0x1111, 78}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            wirepeer::Request r = header();
            r.pid = static_cast<std::uint32_t>(step.pid);
            r.encoding = step.word;
            auto link = part("SINE", "DEV0", 1, "DOUBLE");
            link.sub.id = 1;
            link.sub.startTime = step.start;
            ASSERT_EQ(sendBytes(wirepeer::encodeRequest(r, {link})), 0);
            if (i > 0) {
                EXPECT_EQ(keys(), both) << "after step " << i;
            }
            double now = thisCycleTime + 1;
            doScheduler(&now, -1, 0, nullptr, nullptr);
            while (datagram(20)) {
            }
        }
        ASSERT_TRUE(vasktest::clearServerTables());
        ASSERT_EQ(allocServerTables(), 0);
    }
}

// A datagram from a subscriber's own address and port that does not read as a request of a level
// answered here (a 22-byte legacy header of any level word, a header with no sub-request behind
// it) is refused and changes nothing the server keeps of the subscriber: its timer goes on being
// delivered in the level-7 layout its subscription asked in, and its entry keeps its user name
// and application type.
TEST_F(Intake, APacketThatReadsAsNoRequestLeavesTheSubscribersLevelAndNameAsTheyWere)
{
    auto legacyHeader = [](int levelWord) {
        std::vector<unsigned char> b(22, 0);
        wirepeer::put16(b, 0, 22);
        const char name[] = "INTRUDER";
        std::memcpy(b.data() + 2, name, sizeof name - 1);
        wirepeer::put16(b, 18, static_cast<std::uint16_t>(levelWord));
        return b;
    };
    struct Case {
        const char* name;
        std::vector<unsigned char> packet;
    };
    std::vector<Case> cases;
    for (int level = 0; level <= 6; ++level)
        cases.push_back({"a legacy header of level word ", legacyHeader(level)});
    cases.push_back({"a level-7 header with no sub-request", wirepeer::encodeRequest(header("INTRUDER"), {})});
    std::vector<unsigned char> eighth = wirepeer::encodeRequest(header("INTRUDER"), {part("SINE", "DEV0", 1, "DOUBLE")});
    wirepeer::put16(eighth, 18, 8);
    cases.push_back({"a level-8 header", eighth});
    auto passAt = [](double now) {
        vask::setCycleTime(now);
        doScheduler(&now, -1, 0, nullptr, nullptr);
    };
    const auto timer = part("SINE", "DEV0", 1, "DOUBLE", 3, 1000);
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(std::string(c.name) + (k <= 6 ? std::to_string(k) : ""));
        const double start = thisCycleTime + 100.0 * static_cast<double>(k + 1);
        vask::setCycleTime(start);
        ASSERT_EQ(send({timer}), 0);
        passAt(start);
        while (datagram(20)) {
        }
        sendBytes(c.packet);
        while (datagram(20)) {  // a refusal, in the layout its packet spoke
        }
        const ClnTblEntry* client = find(caller);
        ASSERT_NE(client, nullptr);
        EXPECT_EQ(client->vaskProtocol, 7);
        EXPECT_EQ(std::string(client->username, strnlen(client->username, sizeof client->username)), "TESTER");
        EXPECT_EQ(std::string(client->appType, strnlen(client->appType, sizeof client->appType)), "TEST");
        // Five seconds of the cycle's clock in passes a quarter of a second apart: a value each
        // second.
        int delivered = 0;
        for (double t = start + 0.25; t <= start + 5.0; t += 0.25) {
            passAt(t);
            while (auto d = datagram(5)) {
                wirepeer::ResponsePacket response;
                if (!wirepeer::parseResponse(d->data(), d->size(), response))
                    continue;
                for (const auto& delivery : response.deliveries)
                    delivered += delivery.subId == timer.sub.id && delivery.compCode == 0;
            }
        }
        EXPECT_GE(delivered, 4);
        EXPECT_EQ(entriesOf("SINE", "DEV0", find(caller)), 1);
        ASSERT_TRUE(vasktest::clearServerTables());
        ASSERT_EQ(allocServerTables(), 0);
    }
}
