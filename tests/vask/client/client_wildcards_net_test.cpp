// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
// Wildcard links against engine test servers. A test name server places the servers: the
// group name server is a test front end in the "GENS" slot (the name server's port offset +
// 101), every member server an engine test server, a program of its own, with four devices.
// A server that leaves a wildcard to its devices is a test front end: the engine serves a
// device wildcard itself and answers 133 only when a matching device lives on another server,
// while these cases script what no server answers so (133 or 36 for devices it serves, a
// negative device count). The test runs the client cycle itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ens_peer.h"
#include "runtime_fixture.h"
#include "stepped_wall.h"
#include "test_fec.h"
#include "test_fec_home.h"
#include "engine/test_server_program.h"
#include "vask/client_attach.h"
#include "vask/client_contbl.h"
#include "vask/client_recovery.h"
#include "vask/client_stop.h"
#include "vask/client_wildcards.h"
#include "vask/toolkit_client.h"
#include "vask/iplib.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_tasks.h"

namespace {

using linktest::Calls;
using linktest::callback;
using linktest::cycleUntil;

constexpr int timer = 3, groupedFlag = 0x1000;
constexpr int readAccess = 1, asyncAccess = 0x1000;
constexpr int int16 = 513, flt = 517, name16FltInt = 522, ustring = 536, defaultFormat = 766;
constexpr int groupServerOffset = 101;
constexpr int callerId = 77;

testfec::Value row(const std::string& device, const std::string& property, int format, int elements,
                   const void* data, std::size_t bytes, int code = 0)
{
    const auto* from = static_cast<const unsigned char*>(data);
    return testfec::row(device, property, format, elements, std::vector<unsigned char>(from, from + bytes), code);
}

testfec::Value floats(const std::string& device, const std::string& property, const std::vector<float>& values)
{
    return row(device, property, flt, static_cast<int>(values.size()), values.data(), values.size() * 4);
}

// Names of width bytes each, as NAME32 or NAME64 rows carry them.
testfec::Value names(const std::string& device, const std::string& property, int format, std::size_t width,
                     const std::vector<std::string>& list)
{
    std::vector<char> bytes(list.size() * width, 0);
    for (std::size_t k = 0; k < list.size(); ++k)
        std::memcpy(bytes.data() + k * width, list[k].data(), list[k].size());
    return row(device, property, format, static_cast<int>(list.size()), bytes.data(), bytes.size());
}

float floatAt(const unsigned char* p)
{
    float f;
    std::memcpy(&f, p, 4);
    return f;
}

std::int32_t int32At(const unsigned char* p)
{
    std::int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

class Wildcards : public RuntimeDir {
protected:
    void SetUp() override
    {
        RuntimeDir::SetUp();
        ASSERT_EQ(InitSystemMutexSet(), 0);
        Calls::seen.clear();
        ensOffset = ens.port() - gtUDPPort;
        testfec::useNameServer(home, root / "cache", ensOffset);
        gens = std::make_unique<testfec::TestFec>("GENS", ensOffset + groupServerOffset);
        ASSERT_TRUE(gens->listening());
        ens.add({"GENS", "SUB", "GENS", "GRPEQM", "SITE", "127.0.0.1", ensOffset + groupServerOffset, 8, 7});
    }

    void TearDown() override
    {
        flushWcLst();
        CloseClients(-1);
        EXPECT_EQ(waitForTransportThreads(3000), 0);
        flushBlackLnkLst();
        RuntimeDir::TearDown();
    }

    // A server of its own whose VAL (FLOAT) has these values at DEV0, DEV1, ...
    vasktest::ServerProgram& server(const std::string& name, const std::vector<float>& values)
    {
        servers.push_back(std::make_unique<vasktest::ServerProgram>(
            std::vector<std::string>{"--name", "F" + name, "--devices", "4", "--property", "VAL:1:517:1"}));
        vasktest::ServerProgram& s = *servers.back();
        EXPECT_GT(s.offset(), 0);
        EXPECT_EQ(s.command(vasktest::valuesCommand("VAL", flt, values.data(), values.size() * sizeof(float))), "ok");
        ens.add({"F" + name, "SUB", name, "TSTEQM", "CTX", "127.0.0.1", s.offset(), 8, 7});
        return s;
    }

    // A server on a test front end of its own.
    testfec::TestFec& frontEnd(const std::string& name)
    {
        fecs.push_back(std::make_unique<testfec::TestFec>("F" + name));
        testfec::TestFec& f = *fecs.back();
        EXPECT_TRUE(f.listening());
        ens.add({"F" + name, "SUB", name, "TSTEQM", "CTX", "127.0.0.1", f.offset(), 8, 7});
        return f;
    }

    // A group of the group name server; the name server places it there.
    void group(const std::string& name, const std::vector<std::string>& members)
    {
        ens.add({"GENS", "SUB", name, "GRPEQM", "CTX", "127.0.0.1", ensOffset + groupServerOffset, 8, 7});
        gens->set(names(name, "MEMBERS", 525, 32, members));
    }

    int attach(const char* name, DTYPE* out, int mode = timer)
    {
        return AttachLinkEx(name, "VAL", out, nullptr, readAccess | asyncAccess, 1000, callback, mode, callerId);
    }

    static int gatherings() { return static_cast<int>(Calls::statuses(callerId).size()); }

    enspeer::TestNameServer ens;
    int ensOffset = 0;
    std::unique_ptr<testfec::TestFec> gens;
    std::vector<std::unique_ptr<vasktest::ServerProgram>> servers;
    std::vector<std::unique_ptr<testfec::TestFec>> fecs;
};

TEST_F(Wildcards, GroupedWildcardIsRefused)
{
    server("SRV", {1});
    float value = 0;
    DTYPE out{1, flt, 0, 0, 0, 0, "", &value};
    EXPECT_EQ(attach("/CTX/SRV/*", &out, timer | groupedFlag), -99);
    const int plain = AttachLinkEx("/CTX/SRV/DEV", "VAL", &out, nullptr, readAccess, 1000, callback,
                                   timer | groupedFlag, callerId);
    ASSERT_GE(plain, 0);  // a grouped link that is no wildcard is taken

    // The entry's own check, for a caller that hands it a grouped mode word.
    conTblEntry(plain)->mode |= groupedFlag;
    EXPECT_EQ(assignWildcardLink(plain), 99);
    EXPECT_EQ(assignWildcardLink(-1), 58);
    EXPECT_EQ(assignWildcardLink(nConnectionTableEntries), 58);
}

TEST_F(Wildcards, GroupMembersFillTheBufferInTurn)
{
    server("M1", {1, 2, 3, 4});
    server("M2", {11, 12, 13, 14});
    server("M3", {21, 22, 23, 24});
    group("GRP", {"M1", "M2", "M3"});
    float values[12] = {};
    DTYPE out{12, flt, 0, 0, 0, 0, "", values};
    const int id = attach("/CTX/GRP/*", &out);
    ASSERT_GE(id, 0);
    ConTblEntry* e = conTblEntry(id);
    ASSERT_NE(e->wcItem, nullptr);
    EXPECT_EQ(e->wcItem->group, -1);
    EXPECT_EQ(e->wcItem->count, 3);

    // The group name server was asked for the members with the context as input.
    const auto asked = gens->records();
    ASSERT_EQ(asked.size(), 1u);
    const auto& part = asked[0].packet.parts.at(0);
    EXPECT_EQ(part.sub.device, "GRP");
    EXPECT_EQ(part.sub.property, "MEMBERS");
    EXPECT_EQ(std::string(part.data.begin(), part.data.begin() + 3), "CTX");

    // Each member fills what is left: 4 + 4 + 4.
    ASSERT_TRUE(cycleUntil([&] { return Calls::last(callerId) == 0; }));
    const float expected[12] = {1, 2, 3, 4, 11, 12, 13, 14, 21, 22, 23, 24};
    for (int k = 0; k < 12; ++k)
        EXPECT_EQ(values[k], expected[k]) << k;
    EXPECT_EQ(e->receivedSize, 12u);
    EXPECT_EQ(e->linkStatus, 0);
    for (const auto& member : servers)
        EXPECT_EQ(member->command("subscriptions VAL").rfind("* ", 0), 0u);

    // A TIMER wildcard gathers again and again; the group name server only named the members.
    ASSERT_TRUE(cycleUntil([&] { return gatherings() >= 3; }));
    for (const auto& r : gens->records())
        for (const auto& p : r.packet.parts)
            EXPECT_EQ(p.sub.property, "MEMBERS");
}

TEST_F(Wildcards, LastMemberFillsTheRoomThatIsLeft)
{
    server("M1", {1, 2, 3, 4});
    server("M2", {11, 12, 13, 14});
    server("M3", {21, 22, 23, 24});
    group("GRP", {"M1", "M2", "M3"});
    float values[11] = {};
    DTYPE out{10, flt, 0, 0, 0, 0, "", values};
    const int id = attach("/CTX/GRP/*", &out);
    ASSERT_GE(id, 0);
    ASSERT_TRUE(cycleUntil([&] { return Calls::last(callerId) == 0; }));
    EXPECT_EQ(conTblEntry(id)->receivedSize, 10u);
    EXPECT_EQ(values[8], 21);
    EXPECT_EQ(values[9], 22);
    EXPECT_EQ(values[10], 0);  // never beyond the link's buffer
}

TEST_F(Wildcards, UnattachableMemberNeverBlocksAGathering)
{
    server("M1", {1, 2, 3, 4});
    server("M2", {11, 12, 13, 14});
    group("GRP", {"M1", "NOSUCH", "M2"});  // the name server does not know NOSUCH
    float values[12] = {};
    DTYPE out{12, flt, 0, 0, 0, 0, "", values};
    const int id = attach("/CTX/GRP/*", &out);
    ASSERT_GE(id, 0);
    const WildcardItem* w = conTblEntry(id)->wcItem;
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(w->count, 3);
    EXPECT_EQ(w->memberStatus[1], 65);
    EXPECT_LT(w->memberLinks[1], 0);
    EXPECT_EQ(wcAllowedPending(w), 1);

    ASSERT_TRUE(cycleUntil([&] { return gatherings() >= 2; }));
    for (int status : Calls::statuses(callerId))
        EXPECT_EQ(status, 0);
    EXPECT_EQ(conTblEntry(id)->receivedSize, 8u);
    const float expected[8] = {1, 2, 3, 4, 11, 12, 13, 14};
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ(values[k], expected[k]) << k;
    EXPECT_EQ(w->memberStatus[1], 65);  // stays out of every gathering
}

TEST_F(Wildcards, DeviceWildcardAnsweredByItsServer)
{
    vasktest::ServerProgram& s = server("SRV", {5, 6, 7});
    float values[3] = {};
    DTYPE out{3, flt, 0, 0, 0, 0, "", values};
    const int id = attach("/CTX/SRV/*", &out);
    ASSERT_GE(id, 0);
    ConTblEntry* e = conTblEntry(id);
    ASSERT_NE(e->wcItem, nullptr);
    EXPECT_EQ(e->wcItem->group, 0);
    EXPECT_EQ(e->callbackId, id);  // the link's own while the record serves it
    EXPECT_EQ(e->wcItem->cbId, callerId);

    ASSERT_TRUE(cycleUntil([&] { return Calls::last(callerId) == 0; }));
    EXPECT_EQ(values[0], 5);
    EXPECT_EQ(values[2], 7);
    for (const auto& [link, status] : Calls::seen)
        EXPECT_EQ(link, callerId);  // never the link's own id
    EXPECT_EQ(s.command("subscriptions VAL").rfind("* ", 0), 0u);
}

// A server that cannot serve the wildcard itself (133): the devices it lists get a link each.
class DistributedDevices : public Wildcards {
protected:
    testfec::TestFec& devices(int notServed = 133)
    {
        testfec::TestFec& f = frontEnd("SRV");
        f.set(floats("DEV1", "VAL", {1.5f}));
        f.set(floats("DEV2", "VAL", {2.5f}));
        f.set(row("*", "VAL", flt, 0, nullptr, 0, notServed));
        const std::int16_t count = 2;  // the count as the server keeps it; callers ask for INT32 or INT16
        f.set(row("", "NDEVICES", int16, 1, &count, 2));
        f.set(names("", "DEVICES", 548, 64, {"DEV1", "DEV2"}));
        return f;
    }

    // The properties the front end was asked for, by device.
    static std::vector<std::string> asked(const testfec::TestFec& f)
    {
        std::vector<std::string> out;
        for (const auto& r : f.records())
            for (const auto& p : r.packet.parts)
                out.push_back(p.sub.device + "[" + p.sub.property + "]");
        return out;
    }
    // The link ids under which the front end was asked for a device's property.
    static std::set<int> linkIdsAsked(const testfec::TestFec& f, const std::string& device, const std::string& property)
    {
        std::set<int> ids;
        for (const auto& r : f.records())
            for (const auto& p : r.packet.parts)
                if (p.sub.device == device && p.sub.property == property)
                    ids.insert(p.sub.id);
        return ids;
    }
    // The caller's callbacks that brought the devices' values (a member link's time-out calls
    // it too, with its code).
    static int deliveries()
    {
        const std::vector<int> statuses = Calls::statuses(callerId);
        return static_cast<int>(std::count(statuses.begin(), statuses.end(), 0));
    }
};

TEST_F(DistributedDevices, OneLinkPerDeviceWithNameValueAndStatus)
{
    testfec::TestFec& f = devices();
    unsigned char rows[4 * 24];
    std::memset(rows, 0xEE, sizeof rows);
    DTYPE out{4, name16FltInt, 0, 0, 0, 0, "", rows};
    const int id = attach("/CTX/SRV/*", &out);
    ASSERT_GE(id, 0);
    ConTblEntry* e = conTblEntry(id);
    ASSERT_TRUE(cycleUntil([&] { return Calls::last(callerId) == 0; }));
    EXPECT_EQ(e->receivedSize, 2u);
    EXPECT_STREQ(reinterpret_cast<const char*>(rows), "DEV1");
    EXPECT_EQ(floatAt(rows + 16), 1.5f);
    EXPECT_EQ(int32At(rows + 20), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(rows + 24), "DEV2");
    EXPECT_EQ(floatAt(rows + 24 + 16), 2.5f);
    EXPECT_EQ(int32At(rows + 24 + 20), 0);
    EXPECT_EQ(rows[48], 0xEE);  // nothing beyond the devices

    const WildcardItem* w = e->wcItem;
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->count, 2);
    const std::vector<std::string> properties = asked(f);
    // The device list is asked of the server itself.
    for (const char* expected : {"*[VAL]", "*[NDEVICES]", "[DEVICES]", "DEV1[VAL]", "DEV2[VAL]"})
        EXPECT_NE(std::find(properties.begin(), properties.end(), expected), properties.end()) << expected;
    // Served by its devices from now on: the wildcard is not distributed again. A member link
    // whose first delivery comes late (a stall of the process) is asked for again by the
    // watchdog, under its own id: one link per device all the same.
    const int before = deliveries();
    ASSERT_TRUE(cycleUntil([&] { return deliveries() >= before + 3; }, 5000));
    const std::vector<std::string> later = asked(f);
    EXPECT_EQ(std::count(later.begin(), later.end(), "*[NDEVICES]"), 1) << ::testing::PrintToString(later);
    EXPECT_EQ(std::count(later.begin(), later.end(), "[DEVICES]"), 1) << ::testing::PrintToString(later);
    for (const char* device : {"DEV1", "DEV2"})
        EXPECT_EQ(linkIdsAsked(f, device, "VAL").size(), 1u) << device << ::testing::PrintToString(later);
    for (const auto& [link, status] : Calls::seen)
        EXPECT_EQ(link, callerId);
}

TEST_F(DistributedDevices, DefaultOutputCarriesFloatValues)
{
    devices(36);  // "illegal property" falls back just the same
    EXPECT_EQ(GetNumberOf("/CTX/SRV/*", "DEVICES"), 2);
    EXPECT_EQ(GetNumberOf("/CTX/SRV/*", "NDEVICES"), 2);
    EXPECT_EQ(GetNumberOf("/CTX/SRV/*", "THINGS"), -36);  // no stock count property
    EXPECT_EQ(GetNumberOf(nullptr, "DEVICES"), -20);
    unsigned char rows[3 * 96] = {};
    DTYPE out{sizeof rows, defaultFormat, 0, 0, 0, 0, "", rows};
    const int id = attach("/CTX/SRV/*", &out);
    ASSERT_GE(id, 0);
    ConTblEntry* e = conTblEntry(id);
    EXPECT_EQ(e->formatOut, ustring);  // the attach turns a DEFAULT wildcard output into text rows
    EXPECT_EQ(e->sizeOut, 2u);         // one for each device the server counts
    ASSERT_TRUE(cycleUntil([&] { return Calls::last(callerId) == 0; }));
    EXPECT_EQ(e->receivedSize, 2u);
    EXPECT_EQ(int32At(rows), 0);
    EXPECT_EQ(floatAt(rows + 4), 1.5f);
    EXPECT_STREQ(reinterpret_cast<const char*>(rows + 16), "DEV1");
    EXPECT_EQ(floatAt(rows + 96 + 4), 2.5f);
    EXPECT_STREQ(reinterpret_cast<const char*>(rows + 96 + 16), "DEV2");
    for (const auto& f : fecs)
        for (const auto& r : f->records())
            for (const auto& p : r.packet.parts)
                if (p.sub.device == "DEV1") {
                    EXPECT_EQ(p.sub.formatOut, flt - 512);  // each device is read as a float
                }

    // Rows for fewer devices than the server counts are refused.
    unsigned char one[96] = {};
    DTYPE small{sizeof one, defaultFormat, 0, 0, 0, 0, "", one};
    EXPECT_EQ(AttachLinkEx("/CTX/SRV/*", "OTHER", &small, nullptr, readAccess, 1000, callback, timer, callerId), -25);
}

TEST_F(DistributedDevices, NegativeDeviceCountFailsTheWildcard)
{
    testfec::TestFec& f = devices();
    const std::int32_t count = -3;  // as the fall-back asks for it
    f.set(row("", "NDEVICES", 515, 1, &count, 4));
    unsigned char rows[4 * 24] = {};
    DTYPE out{4, name16FltInt, 0, 0, 0, 0, "", rows};
    const int id = attach("/CTX/SRV/*", &out);
    ASSERT_GE(id, 0);
    // Counted as none, the listing has no room: the caller hears 25 and the link is closed.
    ASSERT_TRUE(cycleUntil([&] { return Calls::last(callerId) == 25; })) << ::testing::PrintToString(Calls::seen);
    const WildcardItem* w = getWcLstItemWithKey("CTX", "SRV", "*", "VAL");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->active, 0);
    EXPECT_EQ(w->count, 0);
    const std::vector<std::string> properties = asked(f);
    EXPECT_EQ(std::count(properties.begin(), properties.end(), "[DEVICES]"), 0);
}

TEST_F(Wildcards, FlushGivesEveryLinkItsOwnCallbackBack)
{
    EXPECT_EQ(nWildCardTableEntries, 0);
    EXPECT_EQ(flushWcLst(), 0);

    server("SRV", {1});
    server("M1", {2});
    group("GRP", {"M1"});
    float single[1] = {}, grouped[4] = {};
    DTYPE out{1, flt, 0, 0, 0, 0, "", single};
    DTYPE groupOut{4, flt, 0, 0, 0, 0, "", grouped};
    const int device = attach("/CTX/SRV/*", &out);
    const int group = attach("/CTX/GRP/*", &groupOut);
    ASSERT_GE(device, 0);
    ASSERT_GE(group, 0);
    EXPECT_GE(nWildCardTableEntries, 2);
    const int member = conTblEntry(group)->wcItem->memberLinks.at(0);
    ASSERT_GE(member, 0);

    EXPECT_EQ(flushWcLst(), 0);
    EXPECT_EQ(nWildCardTableEntries, 0);
    for (int id : {device, group}) {
        const ConTblEntry* e = conTblEntry(id);
        EXPECT_EQ(e->wcItem, nullptr) << id;
        EXPECT_EQ(e->callback, callback) << id;
        EXPECT_EQ(e->hasUserRef, 0) << id;
    }
    EXPECT_EQ(conTblEntry(group)->dataOut, grouped);
    EXPECT_EQ(getWcLstItemWithKey("CTX", "SRV", "*", "VAL"), nullptr);
    EXPECT_EQ(conTblEntry(member)->mode, 0);  // the group's member links are closed
}

} // namespace
