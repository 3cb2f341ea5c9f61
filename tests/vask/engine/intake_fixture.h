/*
 * Hands crafted request packets straight to the server's intake function, with no network read in
 * between, and decodes what comes back. A test builds requests with part() and input(), passes
 * them through send() or sendBytes(), then calls answer() or datagram() for the reply. The caller
 * is one end of a socket pair: its address identifies the sender to intake, and its receiver is
 * polled for replies. Modules, tables and the cycle time are process-wide, so SetUp gives them
 * known values and TearDown clears what a test left behind.
 */
#ifndef TESTS_VASK_INTAKE_FIXTURE_H
#define TESTS_VASK_INTAKE_FIXTURE_H

// A server process with module TSTEQM (devices DEV0..DEV15, properties SINE and SETTING) whose
// request intake is fed crafted packets of a loopback caller; what the caller receives is read
// back from its socket.

#include <gtest/gtest.h>

#include <poll.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "server_tables.h"
#include "transport_fixture.h"
#include "vask/iplib.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_properties.h"
#include "vask/srveng_hooks.h"
#include "vask/srveng_intake.h"
#include "vask/srveng_records.h"
#include "vask/srvip.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_paths.h"
#include "vask/syslib_settings.h"
#include "vask/transport_hooks.h"
#include "wire_peer.h"

// The module's answer to every call: 0 unless a test sets its own (and clears it again).
inline EqmFcn intakeModuleCall = nullptr;

inline int eqm(const char* device, const char* property, DTYPE* out, DTYPE* in, short access)
{
    // The hook is read on every call, so a test can change the module's behaviour after
    // registration without registering it again.
    return intakeModuleCall != nullptr ? intakeModuleCall(device, property, out, in, access) : 0;
}

// One immediate answer as the peer reads it.
struct Answer {
    int level = 0, segments = 0, subId = 0, code = 0, statusSize = 0, statusCode = 0;
    std::int32_t userStamp = 0, sysStamp = 0;
    std::vector<unsigned char> status;
    // The status bytes need not end in a zero, so the length is bounded by the bytes received.
    std::string text() const
    {
        return std::string(reinterpret_cast<const char*>(status.data()),
                           strnlen(reinterpret_cast<const char*>(status.data()), status.size()));
    }
};

class Intake : public TransportFixture {
protected:
    void SetUp() override
    {
        TransportFixture::SetUp();
        ASSERT_EQ(SetFecHome((home.string() + "/").c_str()), 0);
        ASSERT_EQ(SetFecLogPath((logs.string() + "/").c_str()), 0);
        gSystemRunningStandAlone = -1;
        ASSERT_EQ(RegisterEquipmentModule("TSTSRV", "TSTEQM", 100, eqm, nullptr, nullptr, 1000, nullptr), 0);
        for (int i = 0; i < 16; ++i)
            RegisterDeviceName("TSTEQM", ("DEV" + std::to_string(i)).c_str(), i);
        ASSERT_GE(RegisterProperty("TSTEQM", "SINE", 1000, ftoi("DOUBLE"), 3, "a wave"), 0);
        ASSERT_GE(RegisterProperty("TSTEQM", "SETTING", 1, ftoi("INT32"), 3, "a setting"), 0);
        module = getExportListItem("TSTEQM");
        // Registration is given no initialisation function here, so the module is marked
        // initialised by hand.
        module->initialized = -1;
        ASSERT_EQ(allocServerTables(), 0);
        // A fixed starting time, which moves only when a test or TearDown moves it.
        thisCycleTime = 1000000.0;
        MaxSystemTransportSize = 65535;
        gTransportCeiling = 0;  // none set
        rejectEarlierThan = 0;
        auto pair = datagramPair();
        receiver = pair.receiver;
        server = pair.peer.socket;
        caller = pair.peer.address;
    }
    // What a test leaves goes, so that the next test in the process starts as in one of its
    // own: a flush's refusal window, the slots of inputs still assembling (freed by the
    // cycle's clean-up once their sender is long quiet), the tables.
    void TearDown() override
    {
        rejectEarlierThan = 0;
        // The clock must jump before the clean-up runs, or half-assembled inputs would still look
        // recent and keep their slots.
        thisCycleTime += 3600;
        CleanupStrandedDatagrams();
        // An expectation rather than an assertion, so the base class's TearDown still runs when
        // this fails.
        EXPECT_TRUE(vasktest::clearServerTables()) << "a contract's own thread did not end its run";
        TransportFixture::TearDown();
    }

    // The transport finds or adds the sender's entry for every packet: intake drops entries
    // attached to no contract.
    ClnTblEntry* entryOf(const SckAddr& address)
    {
        ClnTblEntry* c = LocateConsumerInList(&address);
        c->socket = server;
        c->inetProtocol = transportUDP;
        return c;
    }
    // Unlike entryOf(), this only looks and adds nothing, so a test can check whether an entry was
    // kept or dropped; nullptr means there is none.
    ClnTblEntry* find(const SckAddr& address)
    {
        for (int i = 0; i < nconsumers; ++i)
            if (sckadrcmp(&ClnTbl[i]->address, &address) == 0)
                return ClnTbl[i];
        return nullptr;
    }

    static wirepeer::RequestPart part(const char* property, const char* device, int sizeOut, const char* format,
                                      int mode = 3, int interval = 1000)
    {
        wirepeer::RequestPart p;
        p.sub.property = property;
        p.sub.device = device;
        p.sub.eqm = "TSTEQM";
        p.sub.sizeOut = sizeOut;
        // Formats travel as their number less 512: INT32, 515, is sent as 3.
        p.sub.formatOut = ftoi(format) - 512;
        // 255 goes with a request that carries no input; input() replaces it.
        p.sub.formatIn = 255;
        p.sub.access = 1;
        p.sub.mode = mode;
        p.sub.interval = interval;
        p.sub.numBlks = p.sub.blkNum = 1;
        p.sub.mtu = 1472;
        p.sub.id = 9;
        p.sub.startTime = 77;
        return p;
    }
    // Adds a single INT32 as input. The access field stays as part() set it, so a test that writes
    // must change it itself.
    static void input(wirepeer::RequestPart& p, std::int32_t value)
    {
        p.sub.sizeIn = 1;
        p.sub.formatIn = ftoi("INT32") - 512;
        p.data.assign(4, 0);
        std::memcpy(p.data.data(), &value, 4);
    }
    static wirepeer::Request header(const char* user = "TESTER")
    {
        wirepeer::Request r{};
        r.userName = user;
        r.userType = "TEST";
        r.pid = 4242;
        return r;
    }

    int send(const std::vector<wirepeer::RequestPart>& parts, const SckAddr* from = nullptr, const char* user = "TESTER")
    {
        std::vector<unsigned char> packet = wirepeer::encodeRequest(header(user), parts);
        return sendBytes(packet, from);
    }
    // Returns intake's own result. A negative length means the packet's real size; any other is
    // passed on as given, so a 100-byte packet sent with length 40 arrives cut short. The packet
    // is a copy, so the test's bytes stay unchanged.
    int sendBytes(std::vector<unsigned char> packet, const SckAddr* from = nullptr, int length = -1)
    {
        return getConsumerRequest(entryOf(from != nullptr ? *from : caller), packet.data(),
                                  length < 0 ? static_cast<int>(packet.size()) : length, 1472);
    }

    // The next datagram the caller receives within ms.
    std::optional<std::vector<unsigned char>> datagram(int ms = 1000)
    {
        pollfd p{receiver, POLLIN, 0};
        if (poll(&p, 1, ms) != 1)
            return std::nullopt;
        // Larger than any UDP payload over IPv4, so nothing is cut off.
        std::vector<unsigned char> b(65536);
        const ssize_t n = recv(receiver, b.data(), b.size(), 0);
        // An empty datagram gives an empty vector, not nullopt.
        if (n < 0)
            return std::nullopt;
        b.resize(static_cast<std::size_t>(n));
        return b;
    }
    std::optional<Answer> answer(int ms = 1000)
    {
        const auto packet = datagram(ms);
        // Anything shorter than the 32-byte response header plus one 56-byte item header is no
        // answer.
        if (!packet.has_value() || packet->size() < 32 + 56)
            return std::nullopt;
        const unsigned char* b = packet->data();
        const std::size_t n = packet->size();
        Answer a;
        a.level = static_cast<int>(wirepeer::get32(b));
        a.segments = static_cast<int>(wirepeer::get16(b + 12));
        const unsigned char* s = b + 32;
        a.subId = static_cast<int>(wirepeer::get16(s + 4));
        // The code is kept whole, with any flag bits still in it.
        a.code = static_cast<int>(wirepeer::get16(s + 6));
        a.statusSize = static_cast<int>(wirepeer::get16(s + 28));
        a.statusCode = static_cast<int>(wirepeer::get16(s + 30));
        a.userStamp = static_cast<std::int32_t>(wirepeer::get32(s + 40));
        a.sysStamp = static_cast<std::int32_t>(wirepeer::get32(s + 44));
        // Takes everything after the headers regardless of statusSize: a 100-byte packet gives 12
        // bytes. With several segments, the later ones end up here too.
        a.status.assign(s + 56, static_cast<const unsigned char*>(b + n));
        return a;
    }

    int live() const
    {
        int n = 0;
        // Slots may be null or released for reuse; neither counts as live.
        for (int i = 0; i < ncontracts; ++i)
            n += ContractList[i] != nullptr && ContractList[i]->state != contractAvailable;
        return n;
    }

    ExportListItem* module = nullptr;
    SckAddr caller{};
    // Replies leave through server, which entryOf() puts in each entry, and arrive at receiver.
    int receiver = -1, server = -1;
};

#endif
