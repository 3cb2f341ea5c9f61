/*
 * Checks the in-memory address tables of front ends and servers: where the name server list comes
 * from, how entries are appended, looked up and flushed, and how addresses are fitted to IPv4 or
 * IPv6. The tests set the environment or write a hosts file first, then call initFecTable or
 * GetNameServerAddress, and compare return codes, log lines and the global tables NameServer,
 * FecTbl and SrvTbl. Those globals and their counts are the state shared between calls, so the
 * order of steps within a test matters. The last test rewrites an entry from a second thread,
 * under the tables' mutex, while the getters copy it.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "runtime/syslib_neighbours.h"
#include "runtime_fixture.h"
#include "vask/client_contbl.h"
#include "vask/dblib_addr.h"
#include "vask/iplib.h"
#include "vask/srvdbase.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"

namespace {

// Each test runs in a process of its own: the environment is read once per process.
class AddressTables : public RuntimeDir {
protected:
    // Both name server variables are unset so that a value inherited from the shell cannot decide
    // a test. VASK_HOME must point at the fixture's home before any table call, because writeHosts
    // puts its file there.
    void SetUp() override
    {
        RuntimeDir::SetUp();
        ASSERT_EQ(InitSystemMutexSet(), 0);
        SetRunAsServer();
        unsetenv("VASK_ENS");
        unsetenv("CONTROLENS");
        setenv("VASK_HOME", home.c_str(), 1);
        setenv("VASK_CACHE", (root / "cache").c_str(), 1);
        ASSERT_EQ(createConnectionTable(), 0);
    }

    // The tables are released before the base class takes its turn, the reverse of the order in
    // SetUp.
    void TearDown() override
    {
        freeConnectionTable();
        freeAddressTables();
        RuntimeDir::TearDown();
    }

    void writeHosts(const std::string& text) const { std::ofstream(home / "cshosts.csv") << text; }
    // Looks for a substring, so whatever else the log puts on the line does not matter.
    bool logged(const std::string& line) const { return logText("fec.log").find(line) != std::string::npos; }
    // A 16-character name may fill its field with no terminator, hence the bounded length.
    static std::string name(const char (&field)[16]) { return std::string(field, strnlen(field, 16)); }
};

TEST_F(AddressTables, EnvironmentListNamesTheNameServersAndSlotsFollowTheToggle)
{
    setenv("VASK_ENS", "127.0.0.1:3,127.0.0.1:4", 1);
    // The hosts file offers a different server on purpose: with VASK_ENS set it must not be
    // consulted, which the missing cshosts.csv log line below confirms.
    writeHosts("FEC_NAME,IP_ADDR\nFROMFILE,127.0.0.9\n");
    ASSERT_EQ(initFecTable(), 0);

    ASSERT_EQ(numNameServers, 2);
    EXPECT_EQ(name(NameServer[0].fecName), "ENS#0");
    EXPECT_EQ(name(NameServer[1].fecName), "ENS#1");
    EXPECT_EQ(NameServer[1].portOffset, 4);
    EXPECT_EQ(NameServer[0].transport, 8);
    EXPECT_EQ(NameServer[0].protocolLevel, 7);
    EXPECT_FALSE(logged("cshosts.csv"));
    EXPECT_TRUE(logged("ENS: set ENS address from VASK_ENS environment 127.0.0.1:3,127.0.0.1:4"));

    // The plain name ENS is matched by exact case and its lower-case form fails with -87, whereas
    // the numbered name is found as ens#0 too.
    EXPECT_EQ(getFecIndex("ENS"), 0);
    EXPECT_EQ(getFecIndex("GENS"), 1);
    EXPECT_EQ(getFecIndex("ens"), -87);
    EXPECT_EQ(getFecIndex("ens#0"), 0);
    EXPECT_EQ(numFecTblEntries, 2);
    EXPECT_EQ(numSrvTblEntries, 2);
    EXPECT_EQ(std::string(SrvTbl[1].eqpModule), "GRPEQM");
    EXPECT_EQ(std::string(SrvTbl[0].exportName), "ENSEQM");

    // Step 0 checks the state left by initFecTable and the later steps toggle first. With two
    // servers the index runs 0, 1, 0. Slot 1 follows the active server at a distance of 101, so
    // its offsets are 104, 105 and 104.
    const int offsets[] = {3, 4, 3};
    const int expected[] = {0, 1, 0};
    for (int step = 0; step < 3; ++step) {
        if (step > 0) {
            EXPECT_EQ(ToggleNameServer(), expected[step]);
        }
        EXPECT_EQ(FecTbl[0].portOffset, offsets[step]) << step;
        EXPECT_EQ(FecTbl[1].portOffset, offsets[step] + 101) << step;
        EXPECT_EQ(name(FecTbl[1].fecName), "GENS");
        EXPECT_EQ(name(SrvTbl[0].fecName), name(FecTbl[0].fecName));
    }
    EXPECT_TRUE(logged("ENS: toggle name server to secondary no. 1"));
    EXPECT_TRUE(logged("ENS: toggle name server to primary"));

    // One byte beyond the 16 and 48 characters leaves room for the terminator. The two toggles
    // have brought the primary back, so its name is the one reported.
    char ensName[16 + 1] = "", ensAddress[48 + 1] = "";
    EXPECT_EQ(GetENSAddr(ensName, ensAddress), 2);
    EXPECT_STREQ(ensName, "ENS#0");
    EXPECT_STREQ(ensAddress, "127.0.0.1");
}

TEST_F(AddressTables, NameServerTakesConnectionSlotZero)
{
    setenv("VASK_ENS", "127.0.0.1:7", 1);
    ASSERT_EQ(initFecTable(), 0);
    // initFecTable opens no slot by request of the test: the entry is there as a side effect, and
    // connNameServer points into the table itself rather than at a copy.
    ConTblEntry* entry = conTblEntry(0);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry, connNameServer);
    EXPECT_EQ(nConnectionTableEntries, 1);
    EXPECT_STREQ(entry->linkKey, "ENS");
    EXPECT_EQ(std::string(entry->expName), "ENSEQM");
    EXPECT_EQ(std::string(entry->prpName), "SIZES");
    EXPECT_EQ(entry->formatOut, 513);
    EXPECT_EQ(entry->sizeOut, 2u);
    EXPECT_EQ(entry->mode, 4);
    EXPECT_EQ(entry->transport, 8);
}

TEST_F(AddressTables, HostsFileRowsFromAddressesAndHostNames)
{
    writeHosts("FEC_NAME,IP_ADDR,PORT_OFFSET,FEC_HOST\n"
               "PRIMARY,127.0.0.5,2,\n"
               ",,5,localhost\n"
               "THIRD,127.0.0.6,9,\n");
    ASSERT_EQ(initFecTable(), 0);
    ASSERT_EQ(numNameServers, 3);
    EXPECT_EQ(name(NameServer[1].fecName), "ENS#1");
    EXPECT_EQ(std::string(NameServer[1].ipAddr), "127.0.0.1");
    EXPECT_EQ(NameServer[1].portOffset, 5);
    // Binary addresses are kept in network byte order, first octet first.
    EXPECT_EQ(std::memcmp(NameServer[0].inAddr, "\x7f\x00\x00\x05", 4), 0);
    EXPECT_TRUE(logged("ENS: set ENS address from cshosts.csv"));
    // Three servers make the toggle wrap after index 2. Slot 1 then holds 9 + 101 = 110 for the
    // third row and 2 + 101 = 103 for the first.
    EXPECT_EQ(ToggleNameServer(), 1);
    EXPECT_EQ(ToggleNameServer(), 2);
    EXPECT_EQ(FecTbl[1].portOffset, 9 + 101);
    EXPECT_EQ(ToggleNameServer(), 0);
    EXPECT_EQ(FecTbl[1].portOffset, 2 + 101);
}

TEST_F(AddressTables, Ipv4AddressInAnIpv6ProcessIsMapped)
{
    // 10 is AF_INET6 on Linux. The binary address becomes the 16-byte mapped form while the text
    // stays dotted, and the transport is 512 where an IPv4 process has 8.
    SetAfInet(10);
    writeHosts("FEC_NAME,IP_ADDR\nPRIMARY,127.0.0.5\n");
    ASSERT_EQ(GetNameServerAddress(), 0);
    unsigned char mapped[16];
    inet_pton(AF_INET6, "::ffff:127.0.0.5", mapped);
    EXPECT_EQ(std::memcmp(NameServer[0].inAddr, mapped, 16), 0);
    EXPECT_EQ(std::string(NameServer[0].ipAddr), "127.0.0.5");
    EXPECT_EQ(NameServer[0].transport, 512);
}

TEST_F(AddressTables, HeaderOnlyHostsFileStandAloneIsUnresolved)
{
    // A header without rows gives no server. The lookup reports 150, yet initFecTable still
    // succeeds, so a caller has to look at NameServerLoaded to learn that there is none.
    writeHosts("FEC_NAME,IP_ADDR,PORT_OFFSET\n");
    SetStandAlone(-1);
    EXPECT_EQ(GetNameServerAddress(), 150);
    EXPECT_EQ(numNameServers, 0);
    EXPECT_EQ(gotNameServerAddress, 0);
    EXPECT_EQ(initFecTable(), 0);
    EXPECT_EQ(NameServerLoaded, 0);
    char ensName[16 + 1] = "";
    // The address buffer may be null when just the name is wanted.
    EXPECT_EQ(GetENSAddr(ensName, nullptr), 0);
    EXPECT_STREQ(ensName, "LOCAL FILE");
}

TEST_F(AddressTables, EquipmentNameServerUsesNone)
{
    SetFecLogPath(logs.c_str());  // the name server reads no environment
    isEquipmentNameServer(-1);
    EXPECT_EQ(GetNameServerAddress(), 38);
    EXPECT_TRUE(logged("Server is the ENS: not using a name server!"));
}

TEST_F(AddressTables, AppendsFlushAndLookups)
{
    setenv("VASK_ENS", "127.0.0.1:3", 1);
    ASSERT_EQ(initFecTable(), 0);
    // Kept to show after the flush that the name server's entry survives byte for byte.
    const FecTblEntry ens = FecTbl[0];

    // 0x10007 is 65543, of which the low 16 bits, 7, are stored. The new entry lands at index 2
    // because the name server pair occupies 0 and 1.
    ASSERT_EQ(appendAddressToCache("TFEC", "127.0.0.2", 0x10007), 0);
    const int fec = getFecIndex("tfec");
    ASSERT_EQ(fec, 2);
    EXPECT_EQ(FecTbl[fec].portOffset, 7);  // a 16-bit value
    EXPECT_EQ(FecTbl[fec].transport, 8);
    EXPECT_EQ(FecTbl[fec].protocolLevel, 7);
    // Known with a transport: left alone.
    ASSERT_EQ(appendAddressToCache("TFEC", "127.0.0.3", 9), 0);
    EXPECT_EQ(std::string(FecTbl[fec].ipAddr), "127.0.0.2");
    EXPECT_EQ(numFecTblEntries, 3);

    // A missing front end name is refused with 20. The next append cuts TSTEQMX to the six
    // characters of the module field. The third names the same server in lower case, so it adds no
    // row and leaves the module as it was.
    EXPECT_EQ(appendServerToCache(nullptr, "CTX", "SRV", "TSTEQM"), 20);
    ASSERT_EQ(appendServerToCache("TFEC", "CTX", "SRV", "TSTEQMX"), 0);
    ASSERT_EQ(appendServerToCache("TFEC", "CTX", "srv", "OTHER"), 0);
    EXPECT_EQ(numSrvTblEntries, 3);

    SrvTblEntry srv{};
    FecTblEntry found{};
    ASSERT_EQ(GetServerAddr("ctx", "SRV", &srv, &found), 0);
    EXPECT_EQ(std::string(srv.eqpModule), "TSTEQM");
    EXPECT_EQ(name(found.fecName), "TFEC");
    char address[64] = "", fecName[17] = "";
    ASSERT_EQ(GetServerHostAddress("CTX", "SRV", nullptr, address, fecName), 0);
    EXPECT_STREQ(address, "127.0.0.2:7");
    EXPECT_STREQ(fecName, "TFEC");
    // The same unknown server is 86 from GetServerAddr but 160 from GetServerHostAddress, so the
    // two results cannot be tested for the same code.
    EXPECT_EQ(GetServerAddr("OTHER", "SRV", &srv, &found), 86);
    EXPECT_EQ(GetServerHostAddress("OTHER", "SRV", nullptr, address, fecName), 160);
    EXPECT_EQ(GetServerAddr("CTX", nullptr, &srv, &found), 20);
    FecData data{};
    ASSERT_EQ(GetFECAddr("TFEC", &data), 0);
    EXPECT_EQ(data.inAddr, inet_addr("127.0.0.2"));
    EXPECT_EQ(GetFECAddr("NOFEC", &data), 108);

    // Flushing keeps the two name server slots and clears what was appended behind them, not just
    // the counts: the old slot 2 must read as empty.
    FlushFecAddrCache();
    EXPECT_EQ(numFecTblEntries, 2);
    EXPECT_EQ(numSrvTblEntries, 2);
    EXPECT_EQ(std::memcmp(&FecTbl[0], &ens, sizeof ens), 0);
    EXPECT_EQ(FecTbl[2].fecName[0], '\0');
    EXPECT_EQ(SrvTbl[2].exportName[0], '\0');
    EXPECT_EQ(getFecIndex("TFEC"), -87);
}

TEST_F(AddressTables, StandAloneAndNetworkEntries)
{
    // The stand-alone entry takes its front end name from this global, as the log line below shows
    // with MYFEC.
    std::strcpy(gFecName, "MYFEC");
    int fec = -1, srv = -1;
    EXPECT_EQ(addStandAloneEntryToAddressCache("CTX", nullptr, "EQM", &fec, &srv), 20);
    // Seven characters again, cut to EQMXYZ in the table and in the log.
    ASSERT_EQ(addStandAloneEntryToAddressCache("CTX", "SRV", "EQMXYZW", &fec, &srv), 0);
    EXPECT_EQ(fec, 1);  // slot 0 reserved
    EXPECT_EQ(srv, 1);
    EXPECT_EQ(std::string(FecTbl[fec].ipAddr), "127.0.0.1");
    EXPECT_EQ(std::memcmp(FecTbl[fec].inAddr, "\x7f\x00\x00\x01", 4), 0);
    EXPECT_EQ(std::string(SrvTbl[srv].eqpModule), "EQMXYZ");
    EXPECT_TRUE(logged("addStandAloneEntryToAddressCache: added /CTX/SRV (EQMXYZ @ MYFEC) to the FEC table"));

    ASSERT_EQ(addNetworkEntryToAddressCache(&fec, &srv), 0);
    EXPECT_EQ(fec, 2);
    EXPECT_EQ(name(FecTbl[fec].fecName), "NETWORK");
    EXPECT_EQ(std::string(SrvTbl[srv].eqpModule), "_SRV__");
    EXPECT_EQ(std::string(FecTbl[fec].ipAddr), GetNetSrvAddr());

    // Full tables.
    numFecTblEntries = numSrvTblEntries = FecTblSize;
    // Raising the counts to the limit stands for filling the tables. Both adders must then answer
    // 51.
    EXPECT_EQ(addNetworkEntryToAddressCache(&fec, &srv), 51);
    EXPECT_EQ(addStandAloneEntryToAddressCache("CTX", "SRV2", "EQM", &fec, &srv), 51);
}

TEST_F(AddressTables, FittingAddressesToTheFamily)
{
    FecTblEntry entry{};
    std::strcpy(entry.fecName, "V6FEC");
    std::strcpy(entry.ipAddr, "fe80::1");
    EXPECT_EQ(fixInetProtocol(&entry, 512), 69);  // not representable in an IPv4 process

    // The mapped form does fit an IPv4 process: it is reduced to dotted text and the four bytes
    // are filled in from it.
    std::strcpy(entry.ipAddr, "::ffff:10.1.2.3");
    EXPECT_EQ(fixInetProtocol(&entry, 512), 0);
    EXPECT_EQ(std::string(entry.ipAddr), "10.1.2.3");
    EXPECT_EQ(std::memcmp(entry.inAddr, "\x0a\x01\x02\x03", 4), 0);

    FecTblEntry mapped{};
    std::strcpy(mapped.fecName, "MAPPED");
    std::strcpy(mapped.ipAddr, "::ffff:10.4.5.6");
    mapped.transport = 512;
    mapped.portOffset = 12;
    FecData data{};
    toFecData(&data, &mapped);
    EXPECT_STREQ(data.ipAddr, "10.4.5.6");
    EXPECT_EQ(data.inAddr, inet_addr("10.4.5.6"));
    EXPECT_EQ(data.portOffset, 12);

    FecTblEntry back{};
    toFecAddr(&back, &data);
    EXPECT_EQ(std::string(back.ipAddr), "10.4.5.6");
    EXPECT_EQ(std::memcmp(back.inAddr, "\x0a\x04\x05\x06", 4), 0);

    FecTblEntry ipx{};
    ipx.transport = 1;
    std::memcpy(ipx.inAddr, "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a", 10);
    toFecData(&data, &ipx);
    EXPECT_EQ(data.inAddr, 0u);
    EXPECT_EQ(std::memcmp(data.ipxAddr, ipx.inAddr, 16), 0);

    // In an IPv6 process the fitting runs the other way and dotted text gains the mapped prefix.
    SetAfInet(10);
    FecTblEntry v4{};
    std::strcpy(v4.ipAddr, "10.7.8.9");
    EXPECT_EQ(fixInetProtocol(&v4, 8), 0);
    EXPECT_EQ(std::string(v4.ipAddr), "::ffff:10.7.8.9");
}

TEST_F(AddressTables, ServerLinksAreMarkedBlacklisted)
{
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(assignConTblMemory(i), 0);
        conTblEntry(i)->srvIdx = i == 1 ? 5 : 4;
    }
    nConnectionTableEntries = 3;
    // Links 0 and 2 belong to server 4 and link 1 to server 5. Two links are marked although the
    // call returns 3, so the result is not the number of links marked.
    EXPECT_EQ(addServerLinksToBlackList(4), 3);
    EXPECT_EQ(conTblEntry(0)->linkStatus, 113);
    EXPECT_EQ(conTblEntry(0)->errorRepeats, 1);
    EXPECT_EQ(conTblEntry(1)->linkStatus, 0);
    EXPECT_EQ(conTblEntry(2)->linkStatus, 113);
}

// A caller's copy of a front end while the look-up thread rewrites the entry (a front end
// that moved) is the entry before or after, never a mix of both.
TEST_F(AddressTables, ACallersCopyOfAFrontEndIsNeverHalfRewritten)
{
    writeHosts("FEC_NAME,IP_ADDR\nMOVING,127.0.0.9\n");
    ASSERT_EQ(initFecTable(), 0);
    ASSERT_EQ(appendServerToCache("MOVING", "CTX", "SRV", "TSTEQM"), 0);
    const int fec = getFecIndex("MOVING");
    ASSERT_GE(fec, 0);
    // Two complete states of one entry, differing in address text, port offset and binary address.
    FecTblEntry before = FecTbl[fec], after = FecTbl[fec];
    std::snprintf(after.ipAddr, sizeof after.ipAddr, "127.0.0.2");
    after.portOffset = 12;
    inet_pton(AF_INET, "127.0.0.2", after.inAddr);
    // A copy must match one state in all three fields. The new address text with the old port
    // offset, for example, matches neither.
    auto whole = [&](const FecTblEntry& copy) {
        const bool isBefore = std::strcmp(copy.ipAddr, before.ipAddr) == 0 && copy.portOffset == before.portOffset &&
                              std::memcmp(copy.inAddr, before.inAddr, sizeof copy.inAddr) == 0;
        const bool isAfter = std::strcmp(copy.ipAddr, after.ipAddr) == 0 && copy.portOffset == after.portOffset &&
                             std::memcmp(copy.inAddr, after.inAddr, sizeof copy.inAddr) == 0;
        return isBefore || isAfter;
    };

    std::atomic<bool> moving{true};
    std::thread lookUp([&] {
        for (int i = 0; i < 20000 && moving; ++i) {
            // The rewrite holds hSrvTblMutex, so copies stay whole as long as the getters take
            // them under the same mutex.
            if (WaitForMutex(hSrvTblMutex, -1) != 0)
                return;
            FecTbl[fec] = i % 2 == 0 ? after : before;
            ReleaseSystemMutex(hSrvTblMutex);
        }
    });
    int mixed = 0, copies = 0;
    for (int i = 0; i < 2000; ++i) {
        FecTblEntry byName{}, byServer{};
        SrvTblEntry server{};
        if (GetFecAddr("MOVING", &byName) == 0 && GetServerAddr("CTX", "SRV", &server, &byServer) == 0) {
            copies += 2;
            mixed += whole(byName) ? 0 : 1;
            mixed += whole(byServer) ? 0 : 1;
        }
    }
    // Cleared before the join so that the thread stops early instead of finishing its 20000
    // rounds.
    moving = false;
    lookUp.join();
    // 2000 rounds of two copies each: a failed lookup would lower the count and cannot hide behind
    // a zero in mixed.
    EXPECT_EQ(copies, 4000);
    EXPECT_EQ(mixed, 0);
}

} // namespace
