// What a server keeps about its contracts and callers: the match of contract identities,
// contract ids, the ring of the last write calls and the tables' capacities.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "vask/iplib_udpcall.h"
#include "vask/srvdbase_server.h"
#include "vask/srveng_hooks.h"
#include "vask/srveng_records.h"
#include "vask/syslib_time.h"

namespace {

// Checks the server's record keeping against globals the whole process shares: the contract list,
// the last id handed out, the write ring and the table capacities. The header built here is the
// base that the identity cases alter one field at a time. The id tests first bring the counter to
// a known value with an empty list, then install a list, and that order matters because setting
// the counter clears the list. Tests that change capacities put the old maximums back, so that
// later tests find them unchanged.
ContractHeader identity()
{
    // Zeroed first, so the bytes behind each name's terminator match in two headers; the cases
    // that set one tail byte depend on it.
    ContractHeader h{};
    std::strcpy(h.property, "SIGNAL");
    std::strcpy(h.device, "DEV.01");
    std::strcpy(h.eqm, "TSTEQM");
    h.inputSize = 1;
    h.outputSize = 10;
    h.hEqm = 3;
    h.access = 0x01;
    // Formats are held less 512, so 515 becomes 3 and 519 becomes 7.
    h.inputFormat = 515 - 512;
    h.outputFormat = 519 - 512;
    std::strcpy(h.inputTag, "IN");
    std::strcpy(h.outputTag, "PRPQSr4");
    return h;
}

TEST(ContractIdentity, OnlyTheHandleAndAccessBitsBeyondReadWriteAreIgnored)
{
    // The two functions report in opposite senses: concmp gives 0 for a match and -1 for a
    // difference, contractsEqual gives -1 for a match and 0 for a difference. They part only on
    // bytes behind a tag's terminator, which concmp counts and contractsEqual passes over; a stray
    // byte behind the device name is a difference to both.
    struct Case {
        const char* what;
        std::function<void(ContractHeader&)> change;
        int concmp, equal;
    } cases[] = {
        {"nothing", [](ContractHeader&) {}, 0, -1},
        {"the handle", [](ContractHeader& h) { h.hEqm = 200; }, 0, -1},
        {"synchronous and first-call bits", [](ContractHeader& h) { h.access |= 0x08 | 0x40 | 0x80; }, 0, -1},
        {"read for write", [](ContractHeader& h) { h.access = 0x02; }, -1, 0},
        {"the write bit added", [](ContractHeader& h) { h.access |= 0x02; }, -1, 0},
        {"a tag byte after its end", [](ContractHeader& h) { h.outputTag[12] = 'x'; }, -1, -1},
        {"an input tag byte after its end", [](ContractHeader& h) { h.inputTag[15] = 'x'; }, -1, -1},
        {"the property", [](ContractHeader& h) { h.property[0] = 'Z'; }, -1, 0},
        {"a device byte after its end", [](ContractHeader& h) { h.device[63] = 'x'; }, -1, 0},
        {"the module", [](ContractHeader& h) { h.eqm[5] = 'X'; }, -1, 0},
        {"the output size", [](ContractHeader& h) { h.outputSize = 11; }, -1, 0},
        {"the input size", [](ContractHeader& h) { h.inputSize = 0; }, -1, 0},
        {"the input format", [](ContractHeader& h) { h.inputFormat = 0; }, -1, 0},
        {"the output format", [](ContractHeader& h) { h.outputFormat = 0; }, -1, 0},
        {"the output tag", [](ContractHeader& h) { h.outputTag[0] = 'X'; }, -1, 0},
    };
    for (const Case& c : cases) {
        const ContractHeader a = identity();
        // A fresh pair for each case keeps one change from carrying into the next.
        ContractHeader b = identity();
        c.change(b);
        EXPECT_EQ(concmp(&a, &b), c.concmp) << c.what;
        EXPECT_EQ(concmp(&b, &a), c.concmp) << c.what;
        EXPECT_EQ(contractsEqual(&a, &b), c.equal) << c.what;
    }
    const ContractHeader a = identity();
    // A missing header on either side gives 0, which here means not equal.
    EXPECT_EQ(contractsEqual(&a, nullptr), 0);
    EXPECT_EQ(contractsEqual(nullptr, &a), 0);
}

// A contract table of the contracts given; the id counter is walked to a start value first.
class ContractIds : public ::testing::Test {
protected:
    void TearDown() override
    {
        // The list points into the fixture's own vector and at contracts local to the test, so it
        // is dropped, not freed, before anything later can follow it.
        ContractList = nullptr;
        ncontracts = 0;
    }

    // With no contracts every id is free: the counter stops on the one asked for.
    static void counterAt(std::uint16_t value)
    {
        ContractList = nullptr;
        ncontracts = 0;
        // The ids are 16 bits wide, so 65537 calls are enough to meet any value once. After
        // counterAt(4) the next candidate is 5.
        for (long i = 0; i <= 65536 && getNextFreeContractID() != value; ++i) {
        }
    }

    void table(std::vector<Contract*> contracts)
    {
        // The pointer array has to outlive this call because ContractList refers to it; the
        // contracts themselves remain the caller's.
        slots = std::move(contracts);
        ContractList = slots.data();
        ncontracts = static_cast<int>(slots.size());
    }

    static Contract contract(std::uint16_t id, int state)
    {
        Contract c{};
        c.id = id;
        c.state = static_cast<std::int16_t>(state);
        return c;
    }

    std::vector<Contract*> slots;
};

TEST_F(ContractIds, LiveContractsAreSkippedInEitherOrder)
{
    // An expired contract holds its id just as an active one does.
    Contract five = contract(5, contractActive), six = contract(6, contractExpired);
    counterAt(4);
    table({&five, &six});
    EXPECT_EQ(getNextFreeContractID(), 7);
    counterAt(4);
    // With 6 listed before 5, a single walk down the list would pass 6 while still testing 5 and
    // then settle on 6. The answer 7 needs the new candidate checked against the whole list again.
    table({&six, &five});
    EXPECT_EQ(getNextFreeContractID(), 7);
}

TEST_F(ContractIds, AvailableSlotsDoNotHoldTheirIds)
{
    Contract five = contract(5, contractAvailable);
    counterAt(4);
    // The empty slot must be passed over without being read.
    table({&five, nullptr});
    EXPECT_EQ(getNextFreeContractID(), 5);
}

TEST_F(ContractIds, CounterWrapsAndPassesOverTakenIds)
{
    counterAt(65535);
    // The list is still empty here, so the step after 65535 shows the plain wrap, and 0 counts as
    // a usable id.
    EXPECT_EQ(getNextFreeContractID(), 0);
    // 40000 would be -25536 as a signed 16-bit number, so this id is found only if both sides are
    // compared as unsigned.
    Contract high = contract(40000, contractActive);
    counterAt(39999);
    table({&high});
    EXPECT_EQ(getNextFreeContractID(), 40001);
}

ClnTblEntry caller(const char* user, const char* address, int port)
{
    ClnTblEntry c{};
    std::strncpy(c.username, user, sizeof c.username);  // full width without a terminator too
    auto* in = reinterpret_cast<sockaddr_in*>(&c.address);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, address, &in->sin_addr);
    return c;
}

TEST(WriteAccessRing, KeepsTheLastHundredWritesWithTheirCallers)
{
    ClnTblEntry client = caller("OPERATOR1234567X", "127.0.0.7", 40123);
    ContractClient attached{};
    attached.client = &client;
    Contract c{};
    std::memset(c.header.property, 'P', sizeof c.header.property);  // full width, no terminator
    std::strcpy(c.header.device, "DEV.01");
    std::strcpy(c.header.eqm, "TSTEQM");
    c.clients = &attached;
    // The ring belongs to the process and may have moved already, so positions are taken relative
    // to this one.
    const int before = wrAccTblPtr;
    gServerDataTimeStamp = 1700000000.25;
    // 101 writes into 100 slots: DEV.100 lands where DEV.000 was, and DEV.001 becomes the oldest
    // one left.
    for (int i = 0; i < 101; ++i) {
        std::snprintf(c.header.device, sizeof c.header.device, "DEV.%03d", i);
        appendWriteAccessTable(&c);
    }
    EXPECT_EQ(wrAccTblPtr, (before + 101) % 100);
    // The index rests on the entry written last, not on the next free one.
    const WriteAccessEntry& newest = wrAccTbl[wrAccTblPtr];
    EXPECT_EQ(std::string(newest.dev), "DEV.100");
    // The name fills its 16 bytes without a terminator, so the length is given; the property below
    // is read the same way.
    EXPECT_EQ(std::string(newest.user, 16), "OPERATOR1234567X");
    EXPECT_EQ(std::string(newest.addr), "127.0.0.7");
    EXPECT_EQ(newest.port, 40123);
    EXPECT_EQ(std::string(newest.prp, 64), std::string(64, 'P'));
    EXPECT_EQ(std::string(newest.eqm), "TSTEQM");
    EXPECT_EQ(newest.timestamp, 1700000000.25);
    std::vector<std::string> devices;
    for (const WriteAccessEntry& e : wrAccTbl)
        devices.push_back(e.dev);
    EXPECT_EQ(std::count(devices.begin(), devices.end(), "DEV.000"), 0);
    EXPECT_EQ(std::count(devices.begin(), devices.end(), "DEV.001"), 1);

    // A contract without clients leaves no caller behind.
    c.clients = nullptr;
    // The ring is full, so this write reuses a slot that still holds the caller of an earlier one;
    // the empty fields show that they are cleared.
    appendWriteAccessTable(&c);
    const WriteAccessEntry& bare = wrAccTbl[wrAccTblPtr];
    EXPECT_EQ(bare.user[0], '\0');
    EXPECT_EQ(bare.addr[0], '\0');
    EXPECT_EQ(bare.port, 0);
}

// A full table of live contracts still leaves an id for the next one.
TEST_F(ContractIds, TablesHoldFewerContractsThanThereAreIds)
{
    const int contracts = MaxNumContracts;
    SetContractListCapacity(70000);
    ASSERT_EQ(allocServerTables(), 0);
    MaxNumContracts = contracts;
    const int capacity = ContractListCapacity;
    freeServerTables();
    // 70000 is cut to 65535, one fewer than the 65536 possible ids, so one id is free even when
    // each slot is live.
    ASSERT_EQ(capacity, 65535);
    std::vector<Contract> live;
    // Ids 1 to 65535 are taken, which leaves only 0.
    for (int id = 1; id <= capacity; ++id)
        live.push_back(contract(static_cast<std::uint16_t>(id), contractActive));
    counterAt(65535);
    std::vector<Contract*> full;
    // Addresses are taken only once the vector is complete, since growing it would move the
    // contracts.
    for (Contract& c : live)
        full.push_back(&c);
    table(full);
    EXPECT_EQ(getNextFreeContractID(), 0);
}

TEST(ServerTables, MadeAtTheCapacitiesSetLast)
{
    const int contracts = MaxNumContracts, clients = MaxNumClients;
    SetContractListCapacity(12);
    SetClientListCapacity(6);
    // The setters record a wish; the capacities follow when the tables are made.
    ASSERT_EQ(allocServerTables(), 0);
    EXPECT_EQ(ContractListCapacity, 12);
    EXPECT_EQ(ClientListCapacity, 6);
    ASSERT_NE(ContractList, nullptr);
    ASSERT_NE(ClnTbl, nullptr);
    for (int i = 0; i < ClientListCapacity; ++i)
        EXPECT_EQ(ClnTbl[i], nullptr);

    // A table that lists clients is not made again under them.
    ClnTblEntry** kept = ClnTbl;
    ClnTbl[0] = static_cast<ClnTblEntry*>(std::calloc(1, sizeof(ClnTblEntry)));
    // The count of listed clients is what keeps the table: at 1 the call below still succeeds but
    // leaves both the table and its capacity of 6. Once the removal brings it to 0, the wish for 8
    // takes effect.
    nconsumers = 1;
    SetClientListCapacity(8);
    ASSERT_EQ(allocServerTables(), 0);
    EXPECT_EQ(ClnTbl, kept);
    EXPECT_EQ(ClientListCapacity, 6);
    removeClientTableEntry(0);
    EXPECT_EQ(nconsumers, 0);
    ASSERT_EQ(allocServerTables(), 0);
    EXPECT_EQ(ClientListCapacity, 8);

    freeServerTables();
    EXPECT_EQ(ContractList, nullptr);
    EXPECT_EQ(ClnTbl, nullptr);
    removeClientTableEntry(0);  // nothing to remove without a table
    MaxNumContracts = contracts;
    MaxNumClients = clients;
}

} // namespace
