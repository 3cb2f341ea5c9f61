#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "engine/srveng_contract_counts.h"
#include "runtime/syslib_contract_counts.h"
#include "held_mutex.h"
#include "srvdbase_test_support.h"
#include "vask/iplib.h"
#include "vask/srvdbase_callers.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_properties.h"
#include "vask/srveng_hooks.h"
#include "vask/srveng_records.h"
#include "vask/srveng_tables.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_thread.h"

namespace {

constexpr int numClients = 12;
constexpr int ipv6Client = 3;  // the one client at ::1
constexpr int busyCode = 97;      // the tables held by another thread
constexpr int busyAttempts = 10000;

int eqm(const char*, const char*, DTYPE*, DTYPE*, short)
{
    return 0;
}

std::string name16(const char* text)
{
    return std::string(text, strnlen(text, 16));
}

ClnTblEntry makeClient(int index)
{
    ClnTblEntry client{};
    std::snprintf(client.username, sizeof client.username, "USER%02d", index);
    const bool v6 = index == ipv6Client;
    unsigned char bytes[16] = {};
    inet_pton(v6 ? AF_INET6 : AF_INET, v6 ? "::1" : "127.0.0.1", bytes);
    sckadr_in(&client.address, bytes, 40000 + index, v6 ? AF_INET6 : AF_INET);
    client.numContracts = static_cast<std::int16_t>(index + 1);
    client.vaskProtocol = static_cast<std::int16_t>(v6 ? 6 : 7);
    client.inetProtocol = static_cast<std::uint16_t>(v6 ? 512 : 8);
    return client;
}

// The engine's tables: twelve clients (one at ::1, the others at 127.0.0.1) and one contract of
// module CALEQM holding all of them, newest first as the engine chains them.
class Callers : public ServerRegistry {
protected:
    void SetUp() override
    {
        ServerRegistry::SetUp();
        ASSERT_EQ(RegisterEquipmentModule("CAL", "CALEQM", 4, eqm, nullptr, nullptr, 0, nullptr), 0);
        item = getExportListItem("CALEQM");
        ASSERT_NE(item, nullptr);
        ClnTbl = clientSlots;
        for (int i = 0; i < numClients; ++i) {
            clients[i] = makeClient(i);
            ClnTbl[i] = &clients[i];
            chain[i] = ContractClient{};
            chain[i].client = &clients[i];
            chain[i].mode = 3;
            chain[i].pollingInterval = 100 * (i + 1);
            chain[i].renewalCounter = 40 + i;
            chain[i].startTime = 1700000000u + i;
            chain[i].next = i + 1 < numClients ? &chain[i + 1] : nullptr;
        }
        nconsumers = numClients;
        contract = makeContract("CALEQM", item, chain, numClients);
        table[0] = &contract;
        ContractList = table;
        ncontracts = 1;
    }
    void TearDown() override
    {
        ContractList = nullptr;
        ncontracts = 0;
        nExpiredContracts = 0;
        nconsumers = 0;
        ClnTbl = nullptr;
        ServerRegistry::TearDown();
    }

    static Contract makeContract(const char* module, ExportListItem* entry, ContractClient* clients, int count)
    {
        Contract c{};
        std::strncpy(c.header.eqm, module, sizeof c.header.eqm);
        c.eqmEntry = entry;
        c.clients = clients;
        c.nClients = count;
        return c;
    }

    // Plays the server engine around one equipment call: the contract served in this thread,
    // its call and the module's marked busy while the module asks.
    template <class Ask>
    void serve(Contract& served, Ask ask)
    {
        served.thread = GetThreadHandle();
        served.busy = -1;
        served.eqmEntry->busy = 255;
        ask();
        served.busy = 0;
        served.eqmEntry->busy = 0;
    }

    ExportListItem* item = nullptr;
    ClnTblEntry clients[numClients];
    ClnTblEntry* clientSlots[numClients] = {};
    ContractClient chain[numClients];
    Contract contract{};
    Contract* table[16] = {};
};

void expectLocal(const ClnInfo& info, std::time_t before)
{
    EXPECT_EQ(name16(info.userName), "LOCAL");
    EXPECT_EQ(info.mode, 1);
    EXPECT_EQ(info.counter, 1);
    EXPECT_EQ(info.contracts, 1);
    EXPECT_EQ(info.pollingInterval, 0u);
    EXPECT_EQ(info.protocolLevel, 0);
    EXPECT_EQ(info.transport, 0);
    EXPECT_GE(info.stamp, static_cast<std::uint32_t>(before));
    EXPECT_LE(info.stamp, static_cast<std::uint32_t>(std::time(nullptr)));
    const sockaddr_storage zero{};
    EXPECT_EQ(std::memcmp(&info.address, &zero, sizeof zero), 0);
}

TEST_F(Callers, OutsideAnEquipmentCallTheCallerIsLocal)
{
    const std::time_t before = std::time(nullptr);
    ClnInfo info[5];
    std::memset(info, 0xee, sizeof info);
    int count = 5;
    // The contract exists and is served by this thread, but no call is under way.
    contract.thread = GetThreadHandle();
    ASSERT_EQ(GetCallerInformation("CALEQM", info, &count), 0);
    EXPECT_EQ(count, 1);
    expectLocal(info[0], before);
    EXPECT_EQ(info[1].mode, 0xeeee);  // only one record written
    EXPECT_STREQ(GetCaller("CALEQM"), "LOCAL");

    // A call under way in another thread is not this thread's.
    contract.busy = -1;
    contract.thread = pthread_t{};
    count = 5;
    std::thread([&] { EXPECT_EQ(GetCallerInformation("CALEQM", info, &count), 0); }).join();
    EXPECT_EQ(count, 1);
    expectLocal(info[0], before);

    // Without any contract table.
    ContractList = nullptr;
    count = 1;
    ASSERT_EQ(GetCallerInformation("CALEQM", info, &count), 0);
    EXPECT_EQ(count, 1);
    expectLocal(info[0], before);
}

TEST_F(Callers, MissingOrNonPositiveCountsAreRefused)
{
    ClnInfo info[1];
    char names[16];
    for (int given : {0, -1}) {
        int count = given;
        EXPECT_EQ(GetCallerInformation("CALEQM", info, &count), 25);
        EXPECT_EQ(GetCallerInfo("CALEQM", names, nullptr, nullptr, nullptr, &count), 25);
        EXPECT_EQ(count, given);
    }
    EXPECT_EQ(GetCallerInformation("CALEQM", info, nullptr), 25);
    EXPECT_EQ(GetCallerInfo("CALEQM", names, nullptr, nullptr, nullptr, nullptr), 25);
    int count = 1;
    EXPECT_EQ(GetCallerInformation("CALEQM", nullptr, &count), 20);
}

TEST_F(Callers, TwelveClientsAskedForFiveFillFiveAndCountTwelve)
{
    ClnInfo info[6];
    std::memset(info, 0xee, sizeof info);
    int count = 5;
    serve(contract, [&] { ASSERT_EQ(GetCallerInformation("CALEQM", info, &count), 0); });
    EXPECT_EQ(count, numClients);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(name16(info[i].userName), name16(clients[i].username));
        EXPECT_EQ(info[i].mode, 3);
        EXPECT_EQ(info[i].pollingInterval, 100u * (i + 1));
        EXPECT_EQ(info[i].stamp, 1700000000u + i);
        EXPECT_EQ(info[i].counter, 40 + i);
        EXPECT_EQ(info[i].contracts, i + 1);
        EXPECT_EQ(inetPort(&info[i].address), 40000 + i);
    }
    EXPECT_EQ(info[ipv6Client].address.ss_family, AF_INET6);
    EXPECT_EQ(info[ipv6Client].protocolLevel, 6);
    EXPECT_EQ(info[ipv6Client].transport, 512);
    EXPECT_EQ(info[0].protocolLevel, 7);
    EXPECT_EQ(info[0].transport, 8);
    EXPECT_EQ(info[5].mode, 0xeeee);

    // A chain ends at the first entry without a client.
    chain[2].client = nullptr;
    count = 5;
    serve(contract, [&] { ASSERT_EQ(GetCallerInformation("CALEQM", info, &count), 0); });
    EXPECT_EQ(count, 2);
}

TEST_F(Callers, CallerInfoGivesTenAndCountsAll)
{
    char names[20][16];
    unsigned char addresses[20][4];
    short levels[20];
    std::memset(names, 'x', sizeof names);
    std::memset(addresses, 0xee, sizeof addresses);
    std::fill(std::begin(levels), std::end(levels), -5);
    int count = 20;
    serve(contract, [&] {
        ASSERT_EQ(GetCallerInfo("CALEQM", names[0], nullptr, addresses[0], levels, &count), 0);
    });
    EXPECT_EQ(count, numClients);
    const unsigned char loopback[4] = {127, 0, 0, 1};
    const unsigned char untouched[4] = {0xee, 0xee, 0xee, 0xee};
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        if (i >= 10) {
            EXPECT_EQ(std::string(names[i], 16), std::string(16, 'x'));
            EXPECT_EQ(std::memcmp(addresses[i], untouched, 4), 0);
            EXPECT_EQ(levels[i], -5);
            continue;
        }
        EXPECT_EQ(name16(names[i]), name16(clients[i].username));
        const bool v6 = i == ipv6Client;
        EXPECT_EQ(std::memcmp(addresses[i], v6 ? untouched : loopback, 4), 0);
        EXPECT_EQ(levels[i], v6 ? -5 : 7);
    }

    // Without addresses asked for, the ::1 client's level is given.
    count = 20;
    serve(contract, [&] { ASSERT_EQ(GetCallerInfo("CALEQM", nullptr, nullptr, nullptr, levels, &count), 0); });
    EXPECT_EQ(levels[ipv6Client], 6);
    // Fewer asked: only those written.
    std::memset(names, 'x', sizeof names);
    count = 2;
    serve(contract, [&] { ASSERT_EQ(GetCallerInfo("CALEQM", names[0], nullptr, nullptr, nullptr, &count), 0); });
    EXPECT_EQ(count, numClients);
    EXPECT_EQ(name16(names[1]), "USER01");
    EXPECT_EQ(std::string(names[2], 16), std::string(16, 'x'));

    const char* first = nullptr;
    serve(contract, [&] { first = GetCaller("CALEQM"); });
    EXPECT_STREQ(first, "USER00");
}

TEST_F(Callers, TheContractServedIsTheNamedModules)
{
    ASSERT_EQ(RegisterEquipmentModule("OTH", "OTHEQM", 1, eqm, nullptr, nullptr, 0, nullptr), 0);
    // Another module's call under way in this thread: the asking module's caller is local.
    serve(contract, [&] { EXPECT_STREQ(GetCaller("OTHEQM"), "LOCAL"); });
    // A module that is not registered matches the contracts without a module entry.
    Contract bare = makeContract("", nullptr, &chain[4], 1);
    bare.state = contractExpired;
    table[1] = &bare;
    ncontracts = 2;
    bare.thread = GetThreadHandle();
    bare.busy = -1;
    EXPECT_STREQ(GetCaller("NOSUCH"), "USER04");
    EXPECT_STREQ(GetCaller("CALEQM"), "LOCAL");
    // An available slot is never the one served.
    bare.state = contractAvailable;
    EXPECT_STREQ(GetCaller("NOSUCH"), "LOCAL");
}

TEST_F(Callers, DataReferenceOnlyInsideTheEquipmentCall)
{
    contract.thread = GetThreadHandle();
    EXPECT_EQ(GetContractDataReference(item), nullptr);
    EXPECT_EQ(GetContractDataReferenceByEqmName("CALEQM"), nullptr);
    EXPECT_EQ(GetContractDataReference(nullptr), nullptr);
    int mine = 7;
    serve(contract, [&] {
        void** slot = GetContractDataReference(item);
        ASSERT_EQ(slot, &contract.dataReference);
        *slot = &mine;
        EXPECT_EQ(GetContractDataReferenceByEqmName("CALEQM"), slot);
        EXPECT_EQ(GetContractDataReferenceByEqmName("NOSUCH"), nullptr);
    });
    EXPECT_EQ(contract.dataReference, &mine);
    // The module busy without a contract of it in this thread.
    item->busy = 255;
    contract.thread = pthread_t{};
    EXPECT_EQ(GetContractDataReference(item), nullptr);
    item->busy = 0;
}

// Ten contracts: CALEQM's first (12 clients), three expired, one of another module; and an
// available slot that still names CALEQM. Each has an id and a polling interval of its own.
class Counts : public Callers {
protected:
    void SetUp() override
    {
        Callers::SetUp();
        for (int i = 0; i < 9; ++i) {
            more[i] = makeContract(i == 8 ? "OTHEQM" : "CALEQM", item, chain, i + 1);
            table[i + 1] = &more[i];
        }
        for (int i = 0; i < 10; ++i) {
            table[i]->id = static_cast<std::uint16_t>(300 + i);
            table[i]->pollingInterval = 10 * (i + 1);
        }
        more[0].state = more[1].state = more[2].state = contractExpired;
        more[3].state = contractAvailable;
        ncontracts = 10;
        nExpiredContracts = 3;
    }
    void TearDown() override
    {
        gEqmFcnContractTableId = -1;
        Callers::TearDown();
    }

    // What a module reads of the table above.
    static void expectCounts()
    {
        EXPECT_EQ(GetNumContracts(nullptr), 7);
        EXPECT_EQ(GetNumContracts(""), 7);
        EXPECT_EQ(GetNumContracts("CALEQM"), 5);  // contract and more[4..7]
        EXPECT_EQ(GetNumContracts("CALEQMX"), 5);  // six characters name a module
        EXPECT_EQ(GetNumContracts("OTHEQM"), 1);
        EXPECT_EQ(GetNumContracts("caleqm"), 0);
        EXPECT_EQ(GetNumContracts("NOSUCH"), 0);
        EXPECT_EQ(GetNumConsumers(nullptr), numClients);
        EXPECT_EQ(GetNumCallers(""), numClients);
        EXPECT_EQ(GetNumConsumers("CALEQM"), numClients);
        EXPECT_EQ(GetNumCallers("OTHEQM"), 9);
        EXPECT_EQ(GetNumConsumers("NOSUCH"), 0);
        const struct {
            int index, id, rate;
        } slots[] = {{0, 300, 10}, {4, 304, 50}, {9, 309, 100}, {10, -1, 0}, {-2, -1, 0}, {70000, -1, 0}};
        for (const auto& slot : slots) {
            SCOPED_TRACE("index " + std::to_string(slot.index));
            gEqmFcnContractTableId = slot.index;
            EXPECT_EQ(GetLastContractId(), slot.id);
            EXPECT_EQ(GetContractAccessRate(-1), slot.rate);
            if (slot.index >= 0) {
                EXPECT_EQ(GetContractAccessRate(slot.index), slot.rate);
            }
        }
    }

    Contract more[9];
};

// The engine publishes the counts under the kernel mutex, as a pass that changed the tables does.
void publishAsAPass()
{
    ASSERT_EQ(WaitForMutex(hSystemKernelMutex, -1), 0);
    publishContractCounts();
    ReleaseSystemMutex(hSystemKernelMutex);
}

TEST_F(Counts, OfContractsClientsAndCalls)
{
    expectCounts();
    contract.nClients = 2;
    EXPECT_EQ(GetNumConsumers("CALEQM"), 8);

    item->numCalls = 42;
    EXPECT_EQ(GetNumCalls("CALEQM"), 42);
    EXPECT_EQ(GetNumCalls("NOSUCH"), -86);
}

// A module's background task or a run in its own thread asks while a pass holds the kernel
// mutex: it is answered what the engine published when it last changed the tables, the same
// as the tables answer, and nothing once they were flushed.
class CountsBesideAPass : public Counts {};

TEST_F(CountsBesideAPass, AreThoseTheEnginePublished)
{
    publishAsAPass();
    {
        const HeldMutex pass(hSystemKernelMutex);
        ASSERT_TRUE(pass.isHeld());
        expectCounts();
    }
    ncontracts = nExpiredContracts = nconsumers = 0;
    publishAsAPass();
    const HeldMutex pass(hSystemKernelMutex);
    EXPECT_EQ(GetNumContracts("CALEQM"), 0);
    EXPECT_EQ(GetNumContracts(""), 0);
    EXPECT_EQ(GetNumConsumers("OTHEQM"), 0);
    EXPECT_EQ(GetNumCallers(nullptr), 0);
    gEqmFcnContractTableId = 0;
    EXPECT_EQ(GetLastContractId(), -1);
    EXPECT_EQ(GetContractAccessRate(-1), 0);
}

// The words keep a bounded number of module names: a name beyond them is answered busy while
// one of its contracts may be in the table, and every name 0 once none is.
TEST_F(CountsBesideAPass, NamesBeyondTheBoundAreAnsweredBusy)
{
    constexpr int names = publishedModuleNames + 6;
    std::vector<Contract> many(names);
    std::vector<Contract*> slots(names);
    auto nameOf = [](int i) { return "M" + std::to_string(1000 + i); };
    for (int i = 0; i < names; ++i) {
        many[i] = makeContract(nameOf(i).c_str(), nullptr, chain, 1);
        slots[i] = &many[i];
    }
    ContractList = slots.data();
    ncontracts = names;
    nExpiredContracts = 0;
    publishAsAPass();
    {
        const HeldMutex pass(hSystemKernelMutex);
        int kept = 0;
        for (int i = 0; i < names; ++i) {
            const int answer = GetNumContracts(nameOf(i).c_str());
            EXPECT_TRUE(answer == 1 || answer == -busyCode) << nameOf(i) << ": " << answer;
            kept += answer == 1;
        }
        // Names of other tests run in this process may hold slots too.
        EXPECT_GT(kept, 0);
        EXPECT_LE(kept, publishedModuleNames);
        EXPECT_EQ(GetNumContracts("NOSUCH"), -busyCode);
        EXPECT_EQ(GetNumContracts(""), names);
    }
    ncontracts = 0;
    publishAsAPass();
    const HeldMutex pass(hSystemKernelMutex);
    EXPECT_EQ(GetNumContracts(nameOf(0).c_str()), 0);
    EXPECT_EQ(GetNumContracts(nameOf(names - 1).c_str()), 0);
    EXPECT_EQ(GetNumContracts("NOSUCH"), 0);
}

TEST_F(Callers, PropertyIdIsThePublicId)
{
    ASSERT_EQ(RegisterPropertyEx("CALEQM", "AMPL", 1, 517, 1, "amplitude", 5), 5);
    const int phase = RegisterProperty("CALEQM", "PHASE", 1, 517, 1, "phase");
    ASSERT_GT(phase, 0);
    ASSERT_NE(phase, 5);
    EXPECT_EQ(GetPropertyId("CALEQM", "AMPL"), 5);
    EXPECT_EQ(GetPropertyId("CALEQM", "phase"), phase);
    EXPECT_EQ(GetPropertyId("CALEQM", "NONE"), -1);
    EXPECT_EQ(GetPropertyId("NOSUCH", "AMPL"), -1);
}

// Two serving threads ask at once; each keeps its own answer.
class CallerThreads : public Callers {};

TEST_F(CallerThreads, EachServingThreadHasItsOwnBuffers)
{
    Contract second = makeContract("CALEQM", item, &chain[5], 1);
    table[1] = &second;
    ncontracts = 2;
    contract.busy = second.busy = -1;
    item->busy = 255;

    std::promise<void> go, firstAsked, secondAsked;
    std::shared_future<void> started = go.get_future().share();
    std::future<void> firstDone = firstAsked.get_future(), secondDone = secondAsked.get_future();
    // Both ask many times at once; then the first keeps its answer while the second asks. The
    // tables are tried without a wait, so that one of two asking at once may be told busy
    // (null, 97): it asks again.
    auto askCaller = [] {
        const char* answer = nullptr;
        for (int attempt = 0; answer == nullptr && attempt < busyAttempts; ++attempt) {
            answer = GetCaller("CALEQM");
            // Told busy: the other thread holds the tables; a moment lets it leave them (two
            // threads trying in a tight loop on a loaded processor can keep one out throughout).
            if (answer == nullptr)
                std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        return answer;
    };
    auto askRepeatedly = [&](const char* expected) -> std::string {
        for (int round = 0; round < 200; ++round) {
            const char* answer = askCaller();
            char names[10][16];
            int count = 10;
            int code = busyCode;
            for (int attempt = 0; code == busyCode && attempt < busyAttempts; ++attempt) {
                count = 10;
                code = GetCallerInfo("CALEQM", names[0], nullptr, nullptr, nullptr, &count);
                if (code == busyCode)
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
            const bool namesRight = code == 0 && name16(names[0]) == expected;
            if (!namesRight || answer == nullptr || std::string(answer) != expected)
                return "round " + std::to_string(round) + ": " + (answer != nullptr ? answer : "null");
        }
        return expected;
    };
    std::string firstKept, secondKept;
    std::thread a([&] {
        started.wait();
        firstKept = askRepeatedly("USER00");
        const char* answer = askCaller();
        firstAsked.set_value();
        secondDone.wait();
        if (firstKept == "USER00")
            firstKept = answer != nullptr ? answer : "null";
    });
    std::thread b([&] {
        started.wait();
        secondKept = askRepeatedly("USER05");
        firstDone.wait();
        askCaller();
        secondAsked.set_value();
    });
    contract.thread = a.native_handle();
    second.thread = b.native_handle();
    go.set_value();
    a.join();
    b.join();
    EXPECT_EQ(firstKept, "USER00");
    EXPECT_EQ(secondKept, "USER05");
    item->busy = 0;
}

// A refused request's record is left available with the name the request gave: many such names
// take none of the published names' places, so a real module's count stays readable beside a pass.
TEST_F(CountsBesideAPass, RecordsLeftAvailableTakeNoModuleNamesPlace)
{
    Contract one = makeContract("ZZZZZZ", nullptr, chain, 0);
    Contract* slots[2] = {&one, nullptr};
    ContractList = slots;
    ncontracts = 1;
    nExpiredContracts = 1;
    for (int i = 0; i < publishedModuleNames + 2; ++i) {
        const std::string name = "Q" + std::to_string(10000 + i);
        std::memset(one.header.eqm, 0, sizeof one.header.eqm);
        std::strncpy(one.header.eqm, name.c_str(), sizeof one.header.eqm);
        one.state = contractAvailable;
        one.nClients = 0;
        publishAsAPass();
    }
    Contract real = makeContract("REALEQ", nullptr, chain, 1);
    real.state = contractActive;
    slots[1] = &real;
    ncontracts = 2;
    nExpiredContracts = 1;
    publishAsAPass();
    EXPECT_EQ(GetNumContracts("REALEQ"), 1);  // with the hold: from the table
    {
        const HeldMutex pass(hSystemKernelMutex);
        EXPECT_EQ(GetNumContracts("REALEQ"), 1) << "beside a pass";
    }
    ncontracts = 0;
    publishAsAPass();
}

} // namespace
