// Runs in a network namespace of its own (see netns-run.sh): the test name servers listen on
// 127.0.0.1 only. Each registration record is compared with its layout written out here.
#include <gtest/gtest.h>

#include <net/if.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "serverdb/srvdbase_neighbours.h"
#include "runtime/syslib_neighbours.h"
#include "ens_registration_peer.h"
#include "runtime_fixture.h"
#include "vask/addrtbl.h"
#include "vask/client_contbl.h"
#include "vask/dblib_addr.h"
#include "vask/iplib.h"
#include "vask/iplib_udpcall.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_identity.h"
#include "vask/srvdbase_registration.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_paths.h"
#include "vask/syslib_settings.h"

namespace {

using Bytes = std::vector<unsigned char>;
using wirepeer::put16;
using wirepeer::put32;
using wirepeer::putText;

// The two bytes differ, so a record with swapped byte order cannot pass.
constexpr int portOffset = 515;  // 0x0203
// Requests carry the format codes less 512, which gives 7, 13 and 9.
constexpr int structFormat = 519 - 512, name32Format = 525 - 512, name16Format = 521 - 512;

// In a namespace that has only "lo", an "eth0" with a loopback-range address gives the
// interface scan something to find; elsewhere (a host) nothing is touched.
bool addScannedInterface()
{
    // An eth0 that exists already is left alone, so only the call that creates the interface
    // returns true.
    if (if_nametoindex("eth0") != 0)
        return false;
    struct if_nameindex* names = if_nameindex();
    int count = 0;
    // The list ends with an entry of index 0. Exactly one interface means that only the loopback
    // is there and this is a namespace made for the test.
    for (struct if_nameindex* at = names; at != nullptr && at->if_index != 0; ++at)
        ++count;
    if_freenameindex(names);
    if (count != 1)
        return false;
    return std::system("(ip link add eth0 type dummy || ip link add eth0 type bridge) 2>/dev/null && "
                       "ip link set eth0 addrgenmode none && ip addr add 127.0.0.9/32 dev eth0 && "
                       "ip link set eth0 up") == 0;
}

struct ThisFec {
    unsigned char ipv4[4] = {};
    unsigned char mac[6] = {};
    std::string text;
};

// Asks the library for the addresses, because the MAC, and without the added eth0 the IP address
// too, depend on the machine. The tests therefore check where these stand in a record, not their
// values.
ThisFec thisFecAddresses()
{
    FecTblEntry entry{};
    GetThisFecAddresses(&entry);
    ThisFec fec;
    std::memcpy(fec.ipv4, entry.inAddr, 4);
    std::memcpy(fec.mac, entry.macAddr, 6);
    fec.text.assign(entry.ipAddr, strnlen(entry.ipAddr, sizeof entry.ipAddr));
    return fec;
}

// The member order serves the brace lists in the tests: four names, with the context left at CTX.
struct Module {
    std::string fecName = "REGFEC", subSystem = "VAC", exportName, localName, context = "CTX";
};

// FEC information as the fixture registers it.
const char* const description = "Test front end";
const char* const location = "Hall 3";
const char* const hardware = "x86 box";
const char* const responsible = "Operations";

// The first 104 bytes (16 + 16 + 32 + 8 + 32), shared by the 408 and 376 byte records. The 310
// byte record has narrower fields and cannot use it. The vector starts zeroed, so short names are
// padded with zeros.
Bytes serverPart(const Module& m)
{
    Bytes b(104);
    putText(b, 0, m.fecName, 16);
    putText(b, 16, m.subSystem, 16);
    putText(b, 32, m.exportName, 32);
    putText(b, 64, m.localName, 8);
    putText(b, 72, m.context, 32);
    return b;
}

// These fields take 208 bytes, so the block ends exactly with the record in both uses: 200 + 208 =
// 408 and 168 + 208 = 376.
void putFecInfo(Bytes& b, std::size_t at)
{
    putText(b, at + 0, "UNIX", 16);
    putText(b, at + 16, description, 64);
    putText(b, at + 80, location, 48);
    putText(b, at + 128, GetSystemVersionString(), 16);
    putText(b, at + 144, hardware, 32);
    putText(b, at + 176, responsible, 32);
}

// Bytes not written here, such as 124 to 135 behind the IPv4 address, stay zero from the resize
// and are compared as well, so stray data in the gaps of a record fails the test.
Bytes golden408(const Module& m, const ThisFec& fec)
{
    Bytes b = serverPart(m);
    b.resize(408);
    putText(b, 104, m.fecName, 16);
    std::memcpy(b.data() + 120, fec.ipv4, 4);
    std::memcpy(b.data() + 136, fec.mac, 6);
    putText(b, 144, fec.text, 40);
    put32(b, 184, portOffset);
    put32(b, 196, 1);  // modern multicast rules
    putFecInfo(b, 200);
    return b;
}

// Has no MAC, and its address text has 16 bytes in place of 40. The text is a parameter because it
// can differ from the one in the larger record: it is expected empty when the test added no
// interface.
Bytes golden376(const Module& m, const ThisFec& fec, const std::string& ipv4Text)
{
    Bytes b = serverPart(m);
    b.resize(376);
    putText(b, 104, m.fecName, 16);
    putText(b, 136, ipv4Text, 16);
    std::memcpy(b.data() + 152, fec.ipv4, 4);
    put32(b, 156, portOffset);
    putFecInfo(b, 168);
    return b;
}

// Packed without alignment and with shorter names: the subsystem has only 5 bytes at 16, so it is
// repeated in a field of 16 at 262. The last field ends at 278 + 32 = 310.
Bytes golden310(const Module& m, const ThisFec& fec)
{
    Bytes b(310);
    putText(b, 0, m.fecName, 16);
    putText(b, 16, m.subSystem, 5);
    putText(b, 21, m.exportName, 16);
    putText(b, 37, m.localName, 7);
    putText(b, 44, m.context, 16);
    putText(b, 62, m.fecName, 16);
    // The port offset 0x0203 with its low byte first, at an odd position.
    b[81] = 0x03;
    b[82] = 0x02;
    putText(b, 99, fec.text, 16);
    b[115] = 0x03;
    std::memcpy(b.data() + 116, fec.ipv4, 4);
    put16(b, 120, 0);  // transport bits
    putText(b, 122, "UNIX", 12);
    putText(b, 134, description, 64);
    putText(b, 198, location, 32);
    putText(b, 230, hardware, 32);
    putText(b, 262, m.subSystem, 16);
    putText(b, 278, responsible, 32);
    return b;
}

// The join record: seven names in slots of 32 (NAME32) or 16 (NAME16) characters.
Bytes goldenJoin(std::size_t slot, const std::vector<std::string>& names)
{
    // The slot sets only the distance between names. The last three are limited to 16, 8 and 8
    // characters in either form, so the larger slots do not allow longer ones.
    const std::size_t widths[7] = {slot, slot, slot, slot, 16, 8, 8};
    Bytes b(7 * slot);
    for (std::size_t i = 0; i < 7; ++i)
        putText(b, i * slot, names[i], widths[i]);
    return b;
}

// Runs the registration against a name server and a group name server in this process. A test
// registers modules, scripts the answers, calls pass() once for each second of the cycle, and
// compares what the servers received and what nameServerFlags shows.
class NameServerRegistration : public RuntimeDir {
protected:
    void SetUp() override
    {
        RuntimeDir::SetUp();
        interfaceAdded = addScannedInterface();
        ASSERT_EQ(InitSystemMutexSet(), 0);
        SetRunAsServer();
        fixFecRepository();
        ipLoaded = -1;  // the transport start is not part of these tests
        setenv("VASK_HOME", home.c_str(), 1);
        setenv("VASK_CACHE", (root / "cache").c_str(), 1);
        // The call is virtual, so a derived fixture can supply a longer list of name servers to
        // this same set-up.
        setenv("VASK_ENS", nameServerList().c_str(), 1);
        recordExports(ens, exports);
        // The group name server is expected at a fixed distance of 101 from the name server's
        // port. That port may be taken, hence the check that it was bound.
        gens = std::make_unique<enspeer::GroupNameServer>(ens.port() + 101);
        ASSERT_TRUE(gens->bound());
        ASSERT_EQ(createConnectionTable(), 0);
        ASSERT_EQ(initFecTable(), 0);
        ASSERT_EQ(RegisterFecInformation("REGFEC", "VAC", "CTX", description, location, hardware, responsible,
                                         portOffset),
                  0);
        // The cycle runs 100 seconds ahead of the clock, so a time that the call has refreshed to
        // now is easily told from the one it was given.
        gettimeofday(&cycle, nullptr);
        cycle.tv_sec += 100;
    }

    void TearDown() override
    {
        gens.reset();
        freeConnectionTable();
        freeAddressTables();
        RuntimeDir::TearDown();
    }

    virtual std::string nameServerList() const { return "127.0.0.1:" + std::to_string(ens.port() - gtUDPPort); }

    // The export name carries the context, as in "/CTX/ALPHA". The returned entry is the
    // registry's own, so a test can set group or failover fields in it before the first pass.
    ExportListItem* module(const char* exportName, const char* localName)
    {
        EXPECT_EQ(RegisterExport(exportName, localName, 1), 0);
        return getExportListItem(localName);
    }

    // One pass in the next second of the cycle.
    int pass()
    {
        // Advancing the time by hand gives a new second without waiting. The call gets a copy
        // because it may overwrite the time with the present; the member would otherwise fall back
        // by about 100 seconds.
        ++cycle.tv_sec;
        timeval given = cycle;
        return sndRegisteredExports(&given);
    }

    bool logged(const std::string& line) const { return logText("fec.log").find(line) != std::string::npos; }

    bool interfaceAdded = false;
    // The scripts outlive the name servers' threads that use them.
    enspeer::ScriptedWrites exports;
    enspeer::TestNameServer ens;
    std::unique_ptr<enspeer::GroupNameServer> gens;
    timeval cycle{};
};

TEST_F(NameServerRegistration, AnOlderNameServerGetsTheSmallerRecordsInOnePass)
{
    module("/CTX/ALPHA", "ALPEQM");
    module("/CTX/BETA", "BETEQM");
    // The first two writes are refused with 14 and 37. Each refusal makes the sender go one size
    // down and try again within the same pass: 408, then 376, then 310 bytes.
    exports.script({14, 37});
    // Registered; the groups wait for the next pass, which finds nothing left to send.
    EXPECT_EQ(pass(), 29);
    EXPECT_EQ(getExportListItem("ALPEQM")->nameServerFlags, 1);
    EXPECT_EQ(getExportListItem("BETEQM")->nameServerFlags, 1);
    EXPECT_FALSE(ExportsRegistered);
    EXPECT_EQ(pass(), 0);

    const ThisFec fec = thisFecAddresses();
    if (interfaceAdded) {
        EXPECT_EQ(fec.text, "127.0.0.9");
        EXPECT_EQ(std::memcmp(fec.ipv4, "\x7f\x00\x00\x09", 4), 0);
    }
    // The newest module comes first in the list.
    const Module beta{"REGFEC", "VAC", "BETA", "BETEQM"};
    const Module alpha{"REGFEC", "VAC", "ALPHA", "ALPEQM"};
    // BETA goes through all three sizes. ALPHA follows with 310 at once, because the reduced size
    // holds for the modules after it.
    const std::vector<Bytes> expected = {golden408(beta, fec), golden376(beta, fec, interfaceAdded ? "127.0.0.9" : ""),
                                         golden310(beta, fec), golden310(alpha, fec)};
    const auto writes = exports.writes();
    ASSERT_EQ(writes.size(), expected.size());
    for (std::size_t i = 0; i < writes.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(writes[i].request.device, "CTX");
        EXPECT_EQ(writes[i].request.access, 2);
        EXPECT_EQ(writes[i].request.formatIn, structFormat);
        EXPECT_EQ(writes[i].request.sizeIn, static_cast<int>(expected[i].size()));
        EXPECT_EQ(writes[i].request.sizeOut, static_cast<int>(expected[i].size()));
        EXPECT_EQ(writes[i].input, expected[i]);
    }
    EXPECT_EQ(getExportListItem("ALPEQM")->nameServerFlags, 7);
    EXPECT_EQ(getExportListItem("BETEQM")->nameServerFlags, 7);
    EXPECT_TRUE(ExportsRegistered);
    EXPECT_TRUE(gEnsAccepted);
    EXPECT_TRUE(logged("FEC REGFEC, Server BETA (BETEQM) registered with equipment name server"));
    EXPECT_TRUE(logged("Context is CTX"));
    // Neither module has a group, so their flags were completed without a word to the group name
    // server.
    EXPECT_TRUE(gens->joins.writes().empty());

    // The size stays down: a module registered later starts at 310.
    module("/CTX/GAMMA", "GAMEQM");
    EXPECT_EQ(pass(), 29);
    ASSERT_EQ(exports.writes().size(), 5u);
    EXPECT_EQ(exports.writes()[4].input, golden310({"REGFEC", "VAC", "GAMMA", "GAMEQM"}, fec));
}

TEST_F(NameServerRegistration, OnePassASecondAndLocalNamesStayLocal)
{
    // An export named LOCAL and one in context LOCALHOST are marked complete without being sent;
    // only ALPHA may appear in the writes.
    ExportListItem* local = module("/CTX/LOCAL", "LOCEQM");
    ExportListItem* localHost = module("/LOCALHOST/HOSTED", "HSTEQM");
    ExportListItem* alpha = module("/CTX/ALPHA", "ALPEQM");
    exports.script({97});
    timeval given = cycle;
    EXPECT_EQ(sndRegisteredExports(&given), 97);  // busy: not marked
    EXPECT_EQ(alpha->nameServerFlags, 0);
    // The cycle time was refreshed to now.
    timeval now{};
    gettimeofday(&now, nullptr);
    // The time passed in was about 100 seconds ahead, so a difference of at most 1 proves that the
    // call replaced it.
    EXPECT_LE(std::labs(given.tv_sec - now.tv_sec), 1);

    // The same second as in the call before. Although ALPHA is still unregistered, nothing goes
    // out and the time is left as given.
    given = cycle;
    EXPECT_EQ(sndRegisteredExports(&given), 0);  // the same second: nothing sent
    EXPECT_EQ(given.tv_sec, cycle.tv_sec);
    EXPECT_EQ(exports.writes().size(), 1u);
    EXPECT_EQ(pass(), 29);
    EXPECT_EQ(pass(), 0);
    const auto writes = exports.writes();
    ASSERT_EQ(writes.size(), 2u);
    // The export name stands at byte 32 and is shorter than its field, so the zero behind it ends
    // the string.
    for (const auto& write : writes)
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(write.input.data()) + 32), "ALPHA");
    EXPECT_EQ(local->nameServerFlags, 7);
    EXPECT_EQ(localHost->nameServerFlags, 7);
    EXPECT_EQ(alpha->nameServerFlags, 7);
    EXPECT_TRUE(ExportsRegistered);
}

// The base set-up records only the first server's exports, so a test attaches the second itself.
// The script is declared before its server and so outlives it.
class TwoNameServers : public NameServerRegistration {
protected:
    std::string nameServerList() const override
    {
        return "127.0.0.1:" + std::to_string(ens.port() - gtUDPPort) + ",127.0.0.1:" +
               std::to_string(second.port() - gtUDPPort);
    }
    enspeer::ScriptedWrites secondExports;
    enspeer::TestNameServer second;
};

TEST_F(TwoNameServers, AccessDeniedSwitchesNameServersAndTheSixthMarks)
{
    recordExports(second, secondExports);
    ExportListItem* alpha = module("/CTX/ALPHA", "ALPEQM");
    // Three refusals for each server cover the six passes, which alternate between the two
    // starting with the first.
    exports.script({105, 105, 105});
    secondExports.script({105, 105, 105});
    for (int i = 1; i <= 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(pass(), 105);
        // After pass 5, for example, the first server has (5 + 1) / 2 = 3 writes and the second 5
        // / 2 = 2.
        EXPECT_EQ(exports.writes().size(), static_cast<std::size_t>((i + 1) / 2));
        EXPECT_EQ(secondExports.writes().size(), static_cast<std::size_t>(i / 2));
        EXPECT_EQ(alpha->nameServerFlags & 1, i == 6 ? 1 : 0);
    }
    EXPECT_FALSE(ExportsRegistered);
    // The sixth refusal set the flag, so this pass sends nothing and completes the module. It
    // counts as registered although gEnsAccepted stays false.
    EXPECT_EQ(pass(), 0);
    EXPECT_EQ(alpha->nameServerFlags, 7);
    EXPECT_TRUE(ExportsRegistered);
    EXPECT_EQ(exports.writes().size() + secondExports.writes().size(), 6u);
    EXPECT_FALSE(gEnsAccepted);
}

TEST_F(NameServerRegistration, NameInUseLeavesTheGroup)
{
    ExportListItem* alpha = module("/CTX/ALPHA", "ALPEQM");
    std::strcpy(alpha->group, "MAGNETS");
    // Answer 49 is final: the module is marked, so it is not sent again, and its group name is
    // cleared. The next pass therefore finds no group to join.
    exports.script({49});
    EXPECT_EQ(pass(), 49);
    EXPECT_EQ(alpha->group[0], '\0');
    EXPECT_EQ(alpha->nameServerFlags, 1);
    EXPECT_TRUE(logged("FEC name REGFEC or Server name /CTX/ALPHA is in use"));
    EXPECT_EQ(pass(), 0);
    EXPECT_EQ(alpha->nameServerFlags, 7);
    EXPECT_TRUE(gens->joins.writes().empty());
}

TEST_F(NameServerRegistration, AGroupJoinFallsBackToShortNames)
{
    ExportListItem* alpha = module("/CTX/ALPHA", "ALPEQM");
    std::strcpy(alpha->group, "MAGNETS");
    alpha->groupIndex = 3;
    std::strcpy(alpha->groupDevicePrefix, "PX");
    std::strcpy(alpha->groupDevicePostfix, "SX");
    // Answer 2 to the 32-character form makes the sender repeat the join in the 16-character form
    // within the same pass.
    gens->joins.script({2, 0});
    EXPECT_EQ(pass(), 29);
    // A group is joined only after the module's own registration, so the first pass sends no join.
    EXPECT_TRUE(gens->joins.writes().empty());
    EXPECT_EQ(pass(), 0);
    const auto joins = gens->joins.writes();
    ASSERT_EQ(joins.size(), 2u);
    // The group index 3 travels as text, like the other six items.
    const std::vector<std::string> names = {"ALPHA", "MAGNETS", "CTX", "3", "VAC", "PX", "SX"};
    const struct {
        int format;
        std::size_t slot;
    } forms[] = {{name32Format, 32}, {name16Format, 16}};
    for (std::size_t i = 0; i < joins.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(joins[i].request.eqm, "GRPEQM");
        EXPECT_EQ(joins[i].request.device, "#0");
        EXPECT_EQ(joins[i].request.property, "JOIN");
        EXPECT_EQ(joins[i].request.access, 2);
        EXPECT_EQ(joins[i].request.formatIn, forms[i].format);
        // The size counts names, not bytes: 7 names in slots of 16 make the 112 bytes checked
        // below.
        EXPECT_EQ(joins[i].request.sizeIn, 7);
        EXPECT_EQ(joins[i].input, goldenJoin(forms[i].slot, names));
    }
    EXPECT_EQ(joins[1].input.size(), 112u);
    EXPECT_EQ(alpha->nameServerFlags, 7);
    EXPECT_TRUE(ExportsRegistered);
}

TEST_F(NameServerRegistration, AFailedJoinIsRetriedWithThePass)
{
    ExportListItem* alpha = module("/CTX/ALPHA", "ALPEQM");
    std::strcpy(alpha->group, "MAGNETS");
    // Only the first join is refused; after the script has run out the server accepts.
    gens->joins.script({86});
    EXPECT_EQ(pass(), 29);
    EXPECT_EQ(pass(), 86);
    // 5 is 1 + 4: the registration bit is set and the bit 2 of the group is still missing, so the
    // next pass repeats only the join.
    EXPECT_EQ(alpha->nameServerFlags, 5);
    EXPECT_TRUE(logged("ALPHA joining group MAGNETS failed : "));
    EXPECT_EQ(pass(), 0);
    EXPECT_EQ(alpha->nameServerFlags, 7);
    EXPECT_EQ(gens->joins.writes().size(), 2u);
    // The retry of the join did not send the module's registration again.
    EXPECT_EQ(exports.writes().size(), 1u);
}

TEST_F(NameServerRegistration, AFailoverMasterRegistersItsSharedNameInTheNextPass)
{
    ExportListItem* master = module("/CTX/ALPHA", "ALPEQM");
    // Role 1 is the master. Its own name goes out in the first pass; the shared name and then the
    // group join follow in the second.
    master->failoverRole = 1;
    std::strcpy(master->failoverName, "PAIR");
    std::strcpy(master->group, "MAGNETS");
    EXPECT_EQ(pass(), 29);
    EXPECT_EQ(pass(), 0);
    EXPECT_EQ(master->nameServerFlags, 7);
    const auto writes = exports.writes();
    ASSERT_EQ(writes.size(), 2u);
    const ThisFec fec = thisFecAddresses();
    EXPECT_EQ(writes[0].input, golden408({"REGFEC", "VAC", "ALPHA", "ALPEQM"}, fec));
    Bytes shared = golden408({"REGFEC", "VAC", "PAIR", "ALPEQM"}, fec);
    // The description lies at 200 + 16 = 216 and is 64 bytes wide. It is cleared first so that
    // nothing of the fixture's text stays behind the new one.
    std::fill(shared.begin() + 216, shared.begin() + 280, 0);
    putText(shared, 216, "failover MASTER", 64);
    EXPECT_EQ(writes[1].input, shared);
    EXPECT_TRUE(logged("Server PAIR is a failover master server"));
    // The group is joined under the shared name.
    const auto joins = gens->joins.writes();
    ASSERT_EQ(joins.size(), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(joins[0].input.data())), "PAIR");

    // The description of the next module's record is its own again.
    ExportListItem* beta = module("/CTX/BETA", "BETEQM");
    EXPECT_EQ(pass(), 29);
    ASSERT_EQ(exports.writes().size(), 3u);
    EXPECT_EQ(exports.writes()[2].input, golden408({"REGFEC", "VAC", "BETA", "BETEQM"}, fec));
    EXPECT_EQ(beta->nameServerFlags, 1);
}

TEST_F(NameServerRegistration, ARegisteredFailoverSlaveJoinsNoGroup)
{
    ExportListItem* slave = module("/CTX/ALPHA", "ALPEQM");
    slave->failoverRole = 2;
    std::strcpy(slave->failoverName, "PAIR");
    std::strcpy(slave->group, "MAGNETS");
    // Bit 4 stands for the shared failover name. Setting it beforehand lets a single pass reach 7:
    // the module registers under its own name, and the group bit is set without a join.
    slave->nameServerFlags = 4;
    EXPECT_EQ(pass(), 0);
    EXPECT_EQ(slave->nameServerFlags, 7);
    ASSERT_EQ(exports.writes().size(), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(exports.writes()[0].input.data()) + 32), "ALPHA");
    EXPECT_TRUE(gens->joins.writes().empty());
}

TEST_F(NameServerRegistration, ThirtyFailuresGiveTheModuleUpAndMoreGiveUpTheNameServer)
{
    ExportListItem* alpha = module("/CTX/ALPHA", "ALPEQM");
    // 31 failures: 30 to mark the first module and one for the second.
    exports.script(std::vector<int>(31, 86));
    for (int i = 1; i < 30; ++i) {
        ASSERT_EQ(pass(), 86);
        ASSERT_EQ(alpha->nameServerFlags, 0) << i;
    }
    EXPECT_EQ(pass(), 86);  // the thirtieth marks it
    EXPECT_EQ(alpha->nameServerFlags, 1);
    EXPECT_TRUE(logged("register FEC REGFEC, Server ALPHA : "));

    ExportListItem* beta = module("/CTX/BETA", "BETEQM");
    // The failures are counted across modules. BETA is marked at its very first one because the
    // count is already past thirty.
    EXPECT_EQ(pass(), 86);  // the thirty-first
    EXPECT_EQ(beta->nameServerFlags, 1);
    // With the count above thirty the name server is given up: the pass returns 45, completes the
    // flags and sends nothing, so the writes stay at 31.
    EXPECT_EQ(pass(), 45);
    EXPECT_EQ(beta->nameServerFlags, 7);
    EXPECT_TRUE(ExportsRegistered);
    EXPECT_TRUE(logged("ENS not available: mark servers as registered"));
    EXPECT_EQ(exports.writes().size(), 31u);
}

TEST_F(NameServerRegistration, StandAloneWritesTheAddressCache)
{
    // Set after the fixture has configured a name server, so the empty request list shows that the
    // server is passed over and not merely unknown.
    gSystemRunningStandAlone = -1;
    ExportListItem* alpha = module("/CTX/ALPHA", "ALPEQM");
    EXPECT_EQ(pass(), 0);
    // Only bit 1 is set here and not all three, yet ExportsRegistered becomes true.
    EXPECT_EQ(alpha->nameServerFlags, 1);
    EXPECT_TRUE(ExportsRegistered);
    EXPECT_TRUE(ens.requests().empty());
    EXPECT_TRUE(gens->joins.writes().empty());
    const std::string rows = vasktest::readFile(root / "cache" / "vask" / "cache" / "eqpdbase.csv");
    // The leading line break ties the match to the start of a row, so ALPHA must be its first
    // column.
    EXPECT_NE(rows.find("\nALPHA,REGFEC,ALPEQM,CTX,"), std::string::npos) << rows;
    EXPECT_TRUE(logged("FEC REGFEC, Server ALPHA (ALPEQM) registered stand alone"));
    EXPECT_TRUE(logged("Context is CTX"));
}

TEST_F(NameServerRegistration, WithoutAFecNameNothingIsRegistered)
{
    module("/CTX/ALPHA", "ALPEQM");
    // Undoes the mark left by the fixture's RegisterFecInformation. The pass returns 75 and still
    // declares the exports registered.
    FecNameRegistered = 0;
    EXPECT_EQ(pass(), 75);
    EXPECT_TRUE(ExportsRegistered);
    EXPECT_TRUE(exports.writes().empty());
}

TEST(RegistrationRecords, OnlyTheThreeSizesAreBuilt)
{
    FecTblEntry fec{};
    SrvTblEntry server{};
    unsigned char buffer[registrationSizeFull] = {};
    // A null FEC or server entry gives 20 and a size other than the three known ones gives 69. The
    // last argument may be null. The buffer has the largest size and so holds the smaller records
    // too.
    EXPECT_EQ(prepOutgoingAddr(registrationSizeFull, buffer, nullptr, &server, nullptr), 20);
    EXPECT_EQ(prepOutgoingAddr(registrationSizeFull, buffer, &fec, nullptr, nullptr), 20);
    EXPECT_EQ(prepOutgoingAddr(104, buffer, &fec, &server, nullptr), 69);
    for (int size : {registrationSizeFull, registrationSizeFecData, registrationSizeLegacy})
        EXPECT_EQ(prepOutgoingAddr(size, buffer, &fec, &server, nullptr), 0) << size;
}

// The handler is installed as a plain function and cannot capture anything, so the text it
// receives is kept at file level.
std::string dieText;
void rememberDeath(const char* text)
{
    dieText = text;
}

TEST_F(NameServerRegistration, AnInvalidPortOffsetEndsTheProcessAtTheFirstRegistration)
{
    module("/CTX/ALPHA", "ALPEQM");
    gPortOffset = 55501;
    // The name servers' threads are running, and a plain fork would copy only the calling one.
    // This style starts the test program afresh for the statement that is expected to exit.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pass runs in the child process, so neither the cycle time nor the registry changes here.
    EXPECT_EXIT(pass(), ::testing::ExitedWithCode(1), "");

    // With this flag set the process survives: the handler gets the text, the pass returns 83 and
    // the flag drops back to 0, so it covers one such event.
    gDieAnotherDay = -1;
    dieFunction = rememberDeath;
    EXPECT_EQ(pass(), 83);
    EXPECT_EQ(gDieAnotherDay, 0);
    // Removes the handler before the test ends, so that no later test reports into dieText.
    dieFunction = nullptr;
    EXPECT_EQ(dieText, "assigned port offset 55501 is invalid: aborting process");
    EXPECT_TRUE(exports.writes().empty());
}

} // namespace
