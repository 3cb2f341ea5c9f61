/*
 * Fills the engine's client and contract tables with known records and compares the text of the
 * console listings with the expected lines. The tables hold pointers to records owned by the
 * fixtures, so a test can alter a record and list it again. Most listings are run as console
 * commands; the dump functions are also called directly, since the console does not show their
 * return codes. The last test covers the conversion of a data size to a number of elements.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <vector>

#include "server_listings_fixture.h"
#include "vask/iplib.h"
#include "vask/iplib_udpcall.h"
#include "vask/srvdbase_listings.h"
#include "vask/srveng_hooks.h"
#include "vask/srveng_tables.h"
#include "vask/srvdbase.h"
#include "vask/swaplib.h"
#include "vask/syslib_modes.h"

namespace {

// The field is zeroed first, so shorter text is followed by nulls; text of full width is stored
// without one.
void setText(char* field, std::size_t width, const char* text)
{
    std::memset(field, 0, width);
    std::memcpy(field, text, strnlen(text, width));
}

ClnTblEntry makeClient(const char* user, const char* address, int port, int transport, int contracts)
{
    ClnTblEntry client{};
    setText(client.username, sizeof client.username, user);
    setText(client.appType, sizeof client.appType, "CONSOLE");
    client.pid = 4242;
    client.numContracts = static_cast<std::int16_t>(contracts);
    client.vaskProtocol = 7;
    client.inetProtocol = static_cast<std::uint16_t>(transport);
    unsigned char bytes[16] = {};
    // A colon occurs only in the IPv6 form of the addresses used here, so it selects the family;
    // the 16-byte buffer holds either kind.
    const int family = std::strchr(address, ':') != nullptr ? AF_INET6 : AF_INET;
    inet_pton(family, address, bytes);
    sckadr_in(&client.address, bytes, port, family);
    // The listing of a local-pipe client shows this number in place of an address.
    client.socket = 9;
    return client;
}

// Three clients (UDP, UDP6, the second local-pipe kind) in the engine's client table.
class EngineListings : public ServerListings {
protected:
    void SetUp() override
    {
        ServerListings::SetUp();
        clients[0] = makeClient("ALICE", "127.0.0.1", 40001, 8, 2);
        clients[1] = makeClient("BOB", "::1", 40002, 512, 1);
        clients[2] = makeClient("CAROL", "127.0.0.1", 0, 32, 0);
        ClnTbl = clientSlots;
        for (int i = 0; i < 3; ++i)
            ClnTbl[i] = &clients[i];
        nconsumers = 3;
    }
    // The engine tables point into this object and have to be detached before it is destroyed. The
    // contract table is cleared here too, so the derived fixture needs no teardown of its own.
    void TearDown() override
    {
        nconsumers = 0;
        ClnTbl = nullptr;
        ContractList = nullptr;
        ncontracts = 0;
        ServerListings::TearDown();
    }

    ClnTblEntry clients[3];
    ClnTblEntry* clientSlots[3] = {};
};

TEST_F(EngineListings, ClientsShowTheirAddressesByTransport)
{
    int result = -1;
    const std::vector<std::string> list = lines(run("get clients", &result));
    EXPECT_EQ(result, 0);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0], "      CLIENT                        ADDRESS     TYPE    PID PROTOCOL CONTRACTS");
    EXPECT_EQ(list[1], "  (0) ALICE                 127.0.0.1:40001  CONSOLE   4242      UDP         2");
    // An IPv6 address is joined to its port by a bar, as it contains colons itself. Address and
    // port are right-aligned as one text: 3 + 25 + 9 characters for BOB and 5 + 21 + 11 for CAROL
    // both make 37.
    EXPECT_EQ(list[2], "  (1) BOB" + std::string(25, ' ') + "::1|40002  CONSOLE   4242     UDP6         1");
    EXPECT_EQ(list[3], "  (2) CAROL" + std::string(21, ' ') + "127.0.0.1:0  CONSOLE   4242      LCL         0");

    // The address family in force, not the clients' own addresses, sets the column width.
    SetAfInet(AF_INET6);
    const std::vector<std::string> wide = lines(run("get clients"));
    // The setting is put back before the assertions, since a failing ASSERT would leave the test
    // early.
    SetAfInet(AF_INET);
    ASSERT_EQ(wide.size(), 4u);
    EXPECT_EQ(wide[0], "      CLIENT " + std::string(48, ' ') + "ADDRESS     TYPE    PID PROTOCOL CONTRACTS");
    // The 13 blanks fill the name to 16, one separates, and 36 more right-align the nine
    // characters of address and port in 45.
    EXPECT_EQ(wide[2], "  (1) BOB" + std::string(13 + 1 + 36, ' ') + "::1|40002  CONSOLE   4242     UDP6         1");
}

TEST_F(EngineListings, OneClientByIndex)
{
    // The console answers with its prompt alone; the listing's code stays with the listing.
    EXPECT_EQ(run("get client(5)"), "\n>");
    // Calling the function directly shows the code 37 and that nothing is printed for an index
    // outside the table.
    testing::internal::CaptureStdout();
    EXPECT_EQ(dumpConsumerStats(5), 37);
    EXPECT_EQ(dumpConsumerStats(-1), 37);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(lines(run("get client(1)")),
              (std::vector<std::string>{"client: BOB", "inet Protocol: UDP6, address : ::1|40002",
                                        "vask Protocol: 7, number contracts : 1",
                                        "application type: CONSOLE, pid : 4242"}));
    const std::string first = run("get client(0)");
    EXPECT_TRUE(contains(first, "inet Protocol: UDP, address : 127.0.0.1:40001\n")) << first;
    // Both local-pipe kinds show the pipe.
    EXPECT_TRUE(contains(run("get client(2)"), "inet Protocol: LCL, address : PIPE: 9\n"));
    clients[2].inetProtocol = 16;
    EXPECT_TRUE(contains(run("get client(2)"), "inet Protocol: LCL, address : PIPE: 9\n"));
    // The record still holds an IPv4 address, which is listed as unknown under this IPv6
    // transport.
    clients[2].inetProtocol = 1024;
    EXPECT_TRUE(contains(run("get client(2)"), "inet Protocol: STREAM6, address : unknown\n"));
    // IPX shows the address without a port.
    clients[2].inetProtocol = 1;
    EXPECT_TRUE(contains(run("get client(2)"), "inet Protocol: IPX, address : 127.0.0.1\n"));
}

// Contracts of the engine: one active with two clients, one expired, one of format "double"
// whose client count is below its chain (a phantom), one available slot.
class ContractListings : public EngineListings {
protected:
    void SetUp() override
    {
        EngineListings::SetUp();
        // The first two entries form the chain of contract 0, the last two that of contract 3.
        chain[0] = ContractClient{&clients[0], 2, 1000, 0, 1, 0, 1700000000, 250000, 3, 12, &chain[1]};
        chain[1] = ContractClient{&clients[1], 3, 500, 0, 0, 1, 1700000001, 0, 0, 4, nullptr};
        chain[2] = ContractClient{&clients[2], 2, 100, 0, 0, 0, 0, 0, 0, 0, &chain[3]};
        chain[3] = ContractClient{&clients[0], 2, 100, 0, 0, 0, 0, 0, 0, 0, nullptr};

        contracts[0] = Contract{};
        // The header stores a format as its distance from 512, which fits into one byte: 5 stands
        // for float (517) and 3 for INT32 (515). No state is set here, as a fresh contract counts
        // as active.
        contracts[0].header = header("AMPL", "DEV1", 4, 517 - 512);
        contracts[0].header.inputSize = 1;
        contracts[0].header.inputFormat = 515 - 512;
        contracts[0].pollingInterval = 1000;
        contracts[0].elementsSent = 40;
        contracts[0].lastReturnCode = 45;
        contracts[0].separateThread = -1;
        contracts[0].lastSentSeconds = 1700000002;
        contracts[0].lastSentMicroseconds = 5;
        contracts[0].misses = 2;
        contracts[0].delays = 1;
        contracts[0].nClients = 2;
        contracts[0].clients = &chain[0];
        contracts[1] = Contract{};
        contracts[1].state = contractExpired;
        contracts[1].header = header("PHASE", "DEV2", 1, 517 - 512);
        contracts[1].pollingInterval = 1000;
        contracts[2] = Contract{};
        // The slot is left out of the listing, but the contract after it keeps its index 3.
        contracts[2].state = contractAvailable;
        contracts[2].header = header("GONE", "DEV3", 1, 517 - 512);
        contracts[3] = Contract{};
        // A format byte of 0 is double (512), a real format and not a sign of an empty contract.
        contracts[3].header = header("VOLTS", "DEV4", 2, 0);
        contracts[3].pollingInterval = 100;
        // The chain holds CAROL and then ALICE, but the count covers only CAROL, so ALICE is the
        // phantom.
        contracts[3].nClients = 1;
        contracts[3].clients = &chain[2];
        for (int i = 0; i < 4; ++i)
            table[i] = &contracts[i];
        ContractList = table;
        ncontracts = 4;
    }

    static ContractHeader header(const char* property, const char* device, int size, int formatByte)
    {
        ContractHeader h{};
        setText(h.property, sizeof h.property, property);
        setText(h.device, sizeof h.device, device);
        setText(h.eqm, sizeof h.eqm, "KLYEQM");
        h.outputSize = size;
        h.outputFormat = static_cast<std::uint8_t>(formatByte);
        return h;
    }

    // The text must not be longer than the column, because the difference is unsigned.
    static std::string padded(const std::string& text, std::size_t column)
    {
        return text + std::string(column - text.size(), ' ');
    }

    ContractClient chain[4];
    Contract contracts[4];
    Contract* table[4];
};

TEST_F(ContractListings, ContractsAtTheirColumns)
{
    const std::vector<std::string> list = lines(run("get contracts"));
    const std::vector<std::string> wanted = {
        padded(padded(" CONTRACT", 50) + "POLL", 60) + "TO",
        padded(padded("[0] KLYEQM AMPL <DEV1> (4 elements)", 50) + "1000 msec", 60) + "ALICE",
        std::string(60, ' ') + "BOB",
        padded(padded("[1] KLYEQM PHASE <DEV2> (1 elements)", 50) + "1000 msec", 60) + " [expired]",
        // Format "double" shows the contract as well.
        padded(padded("[3] KLYEQM VOLTS <DEV4> (2 elements)", 50) + "100 msec", 60) + "CAROL",
    };
    // The phantom message is taken out so that the remaining lines can be compared exactly; its
    // presence is checked separately below.
    std::vector<std::string> printed;
    for (const std::string& line : list)
        if (line.find("phantom") == std::string::npos)
            printed.push_back(line);
    EXPECT_EQ(printed, wanted);
    const std::string out = run("get contracts");
    EXPECT_TRUE(contains(out, "phantom user assigned to contract!")) << out;
    // Searching from VOLTS onwards skips ALICE's rightful line under contract 0 and shows that the
    // phantom is not listed as a client.
    EXPECT_EQ(out.find(std::string(60, ' ') + "ALICE", out.find("VOLTS")), std::string::npos);
}

TEST_F(ContractListings, OneContract)
{
    EXPECT_EQ(run("get contract(7)"), "\n>");
    testing::internal::CaptureStdout();
    // With four contracts, 4 is the first index past the end.
    EXPECT_EQ(dumpContractStats(4), 37);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(lines(run("get contract(1)")), (std::vector<std::string>{" contract entry is no longer active"}));
    const std::vector<std::string> stats = lines(run("get contract(0)"));
    // "LAST STALE" is zero because the fixture never sets it. In the client lines the fifth and
    // sixth values of a chain entry show up as "+1 : FRESH" for 1 and 0, and as "+0 : STALE" for 0
    // and 1.
    const std::vector<std::string> wanted = {
        "",
        "CONTRACT:",
        "eqm: KLYEQM dev: DEV1 prp: AMPL",
        "output: 4 float elements (no tag)",
        "output: 40 elements sent",
        "input: 1 INT32 elements (no tag)",
        "current status: 0 last return code: 45 separate thread: YES",
        "",
        padded(padded(padded("POLL", 12) + "LAST SENT", 40) + "LAST STALE", 63) + "MISSES DELAYS",
        padded(padded(padded("1000 msec", 12) + "1700000002 sec 5 usec", 40) + "0 sec 0 usec", 63) + "     2      1",
        "",
        "CLIENTS",
        "ALICE     [" + std::string(modetoa[2]) + "] 1000 ms +1 : FRESH 1700000000 s 250000 us 3 miss 12 rec",
        "BOB       [" + std::string(modetoa[3]) + "] 500 ms +0 : STALE 1700000001 s 0 us 0 miss 4 rec",
    };
    EXPECT_EQ(stats, wanted);
}

TEST_F(ServerListings, ElementCountsOfContractData)
{
    // Ten INT32 values make up the 40 bytes with which the structure is sealed.
    ASSERT_EQ(AddFieldToStruct("XYZ", 0, 10, 515, "values"), 0);
    ASSERT_EQ(SealTaggedStruct("XYZ", 40, 1), 0);
    ASSERT_EQ(GetStructSize("XYZ"), 40);
    // For a known structure the size is divided by its length: 800 / 40 = 20. An unknown tag
    // leaves 800.
    EXPECT_EQ(getSizeInElements(800, 519, "XYZ"), 20);
    EXPECT_EQ(getSizeInElements(800, 519, "NONE"), 800);
    // For this format the number in the tag is itself the result; dividing 800 by 25 would give
    // 32. A tag that is not a number leaves the size unchanged, and INT32 ignores the tag.
    EXPECT_EQ(getSizeInElements(800, 569, "25"), 25);
    EXPECT_EQ(getSizeInElements(800, 572, "x"), 800);
    EXPECT_EQ(getSizeInElements(800, 515, "25"), 800);
}

} // namespace
