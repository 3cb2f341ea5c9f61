// Attaching callers to contracts: polling intervals, renewal counters, the packetisation of
// deliveries, cancels, and taking clients and contracts out again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "vask/srvdbase_server.h"

#include <cstdlib>
#include <cstring>

#include "held_mutex.h"
#include "server_tables.h"
#include "vask/iplib.h"
#include "vask/iplib_bucket.h"
#include "vask/srvdbase.h"
#include "vask/srveng_attach.h"
#include "vask/srveng_hooks.h"
#include "vask/srveng_records.h"
#include "vask/srveng_removal.h"
#include "vask/syslib_mutex.h"

namespace {

// Attaches hand-made clients to hand-made contracts and checks what attachClient, the removal
// functions and a closing connection leave in the records. The helpers put their records straight
// into the global tables ClnTbl and ContractList and count them in nconsumers and ncontracts;
// attachClient then links a client to a contract through a ContractClient entry in the contract's
// chain. No server cycle runs, so counters and flags move just when a test calls something or sets
// them by hand. The tables are allocated before a test and cleared after it, and the fixture
// resets the three settings that the expected numbers depend on.
struct Tables : ::testing::Test {
    void SetUp() override
    {
        ASSERT_EQ(InitSystemMutexSet(), 0);
        ASSERT_EQ(allocServerTables(), 0);
        MinPollingRate = 20;
        gSubRenewalMultiplier = 1;
        gPacketMtu = 1472;
    }
    void TearDown() override
    {
        EXPECT_TRUE(vasktest::clearServerTables()) << "a contract's own thread did not end its run";
    }
    // The entry goes to the end of the table. The number 5000 + nconsumers gives clients added one
    // after another different addresses, and the zeroed memory ends a user name shorter than its
    // field.
    ClnTblEntry* client(const char* user, int transport = transportUDP, int level = 7)
    {
        auto* c = static_cast<ClnTblEntry*>(std::calloc(1, sizeof(ClnTblEntry)));
        std::strncpy(c->username, user, sizeof c->username);
        c->inetProtocol = static_cast<std::uint16_t>(transport);
        c->vaskProtocol = static_cast<std::int16_t>(level);
        const unsigned char loopback[4] = {127, 0, 0, 1};
        ip4adr(&c->address, loopback, 5000 + nconsumers);
        ClnTbl[nconsumers++] = c;
        return c;
    }
    // The index must equal the slot in ContractList, because the tests remove a contract by it.
    // The record comes from new since clearServerTables deletes it.
    Contract* contract()
    {
        auto* k = new Contract{};
        std::strcpy(k->header.eqm, "TSTEQM");
        std::strcpy(k->header.property, "SINE");
        std::strcpy(k->header.device, "DEV0");
        k->lastReturnCode = 91;
        k->index = ncontracts;
        ContractList[ncontracts++] = k;
        return k;
    }
    // The id is the link id, by which a later request finds its entry again: two requests built
    // here for the same client and contract concern one entry unless the test changes the id.
    static SubReqHdr request(int mode, int interval)
    {
        SubReqHdr h{};
        h.mode = static_cast<std::int16_t>(mode);
        h.interval = interval;
        h.id = 7;
        h.startTime = 1234;
        return h;
    }
    // The flag made says that this request created the contract, which changes how a cancel and a
    // retry are treated. The protocol level is taken from the client.
    static int attach(Contract* k, ClnTblEntry* c, const SubReqHdr& h, int bytes = 8, int element = 8, bool made = false)
    {
        AttachRequest r{k, c, &h, c->vaskProtocol, bytes, element, made, true};
        return attachClient(r);
    }
};

TEST(Findpoll, TheContractRunsAtTheLargestCommonStepAboveTheMinimum)
{
    // Set here because this test does not use the fixture.
    MinPollingRate = 20;
    // The results match Euclid's remainders, stopped before one falls below the minimum of 20: 500
    // and 300 leave 200, then 100, then 0, giving 100; 1000 and 30 would leave 10, so 30 stays; 70
    // and 50 leave 20, and the next would be 10, so 20 stays. An interval under the minimum does
    // not count beside a larger one (10 and 300 give 300), and two such give the minimum itself.
    struct {
        int a, b, expected;
    } cases[] = {{500, 300, 100}, {1000, 30, 30}, {50, 70, 20}, {10, 300, 300}, {10, 5, 20}, {300, 300, 300},
                 {300, 5, 300}, {1, 500, 500}};
    for (const auto& c : cases)
        EXPECT_EQ(findpoll(c.a, c.b), c.expected) << c.a << " joining " << c.b;
}

TEST_F(Tables, ASubscriptionIsRenewedBySixtyTimesItsMultiplier)
{
    Contract* k = contract();
    ClnTblEntry* seven = client("SEVEN");
    ClnTblEntry* five = client("FIVE", transportUDP, 5);
    EXPECT_EQ(attach(k, seven, request(modeTimer, 100), 8, 8, true), attachGoesOn);
    EXPECT_EQ(attach(k, five, request(modeTimer, 100)), attachGoesOn);
    ASSERT_EQ(k->nClients, 2);
    // With the fixture's multiplier of 1, level 7 gets 60 x 10 = 600 and level 5 gets 60 x 4 =
    // 240, at the same interval.
    for (ContractClient* e = k->clients; e != nullptr; e = e->next)
        EXPECT_EQ(e->renewalCounter, e->client == seven ? 600 : 240) << e->client->username;
    EXPECT_EQ(seven->numContracts, 1);
    EXPECT_EQ(k->pollingInterval, 100);
}

TEST_F(Tables, ALevelSevenDatagramClientGetsWholeElementsPerPacket)
{
    Contract* k = contract();
    ClnTblEntry* c = client("UDP7");
    ASSERT_EQ(attach(k, c, request(modeTimer, 1000), 10000, 8, true), attachGoesOn);
    // The mtu of 1472 less 32 bytes of response header and 56 of level 7 delivery header leaves
    // 1384, which is 173 whole elements of 8 bytes. 10000 bytes fill seven such blocks (9688) and
    // need an eighth for the other 312.
    EXPECT_EQ(k->clients->mtu, 1384);
    EXPECT_EQ(k->clients->numBlks, 8);
    EXPECT_EQ(k->clients->blkSize, 1384);
    EXPECT_EQ(k->clients->bytesTotal, 10000);
    ClnTblEntry* stream = client("STREAM", transportSTREAM);
    ASSERT_EQ(attach(k, stream, request(modeTimer, 1000), 100000, 8), attachGoesOn);
    // The newest entry heads the chain, so k->clients is now the stream's. A stream is not cut
    // into packets: one block takes all 100000 bytes.
    EXPECT_EQ(k->clients->numBlks, 1);
    EXPECT_EQ(k->clients->blkSize, 100000);
}

TEST_F(Tables, TheOnlyClientsCancelMakesTheNextCallTheLast)
{
    Contract* k = contract();
    ClnTblEntry* c = client("ONLY");
    ASSERT_EQ(attach(k, c, request(modeTimer, 1000), 8, 8, true), attachGoesOn);
    // Cleared so that the 0x80 found below can come from nothing but the cancel.
    k->header.access = 0;
    ASSERT_EQ(attach(k, c, request(modeCancel, 1000)), attachGoesOn);
    EXPECT_EQ(k->header.access, 0x80);
    EXPECT_EQ(k->clients->renewalCounter, 0);
    EXPECT_EQ(k->lastCallSeconds, 2);

    // A cancel that made its own contract is dropped without an answer.
    Contract* fresh = contract();
    EXPECT_EQ(attach(fresh, client("LATE"), request(modeCancel, 1000), 8, 8, true), 58);
}

TEST_F(Tables, ASingleCallRunsAtOnceAndIsTheExpressCandidate)
{
    Contract* k = contract();
    ClnTblEntry* c = client("ONCE");
    SubReqHdr h = request(modeSingle, 1000);
    // Built here and not through attach(), because attachClient reports back in the request
    // itself, in r.single.
    AttachRequest r{k, c, &h, 7, 8, 8, true, true};
    ASSERT_EQ(attachClient(r), attachGoesOn);
    EXPECT_TRUE(r.single);
    EXPECT_EQ(k->lastCallSeconds, 1);
    // One delivery is owed, where a subscription starts with hundreds.
    EXPECT_EQ(k->clients->renewalCounter, 1);
    EXPECT_EQ(k->header.access & 0x80, 0x80);
}

// A caller's single call under another link id than its subscription's is served on an entry
// of its own; requests with an entry's own id (a renewal, a cancel, the same call again)
// change that entry in place.
TEST_F(Tables, ASingleCallOfAnotherLinkLeavesTheSubscriptionAlone)
{
    constexpr int subscriptionId = 7, readId = 9, laterReadId = 11;
    Contract* k = contract();
    ClnTblEntry* c = client("BOTH");
    // Looks an entry up by link id. The pointers found are kept through the later calls, which
    // shows that entries are changed in place and not replaced.
    const auto entryOf = [k](int id) -> ContractClient* {
        for (ContractClient* e = k->clients; e != nullptr; e = e->next)
            if (e->subId == id)
                return e;
        return nullptr;
    };
    const auto call = [&](int mode, int interval, int id) {
        SubReqHdr h = request(mode, interval);
        h.id = static_cast<std::int16_t>(id);
        return attach(k, c, h);
    };
    ASSERT_EQ(call(modeTimer, 100, subscriptionId), attachGoesOn);
    ASSERT_EQ(call(modeSingle, 1000, readId), attachGoesOn);
    ASSERT_EQ(k->nClients, 2);
    EXPECT_EQ(c->numContracts, 2);
    ContractClient* subscription = entryOf(subscriptionId);
    ContractClient* read = entryOf(readId);
    ASSERT_NE(subscription, nullptr);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(subscription->mode, modeTimer);
    EXPECT_EQ(subscription->pollingInterval, 100);
    EXPECT_EQ(subscription->renewalCounter, 600);
    EXPECT_EQ(read->mode, modeSingle);
    EXPECT_EQ(read->renewalCounter, 1);
    EXPECT_EQ(k->pollingInterval, 100);
    // Alone no more, the contract's next call is not its last.
    EXPECT_EQ(k->header.access & 0x80, 0);

    // The same call again and the subscription's renewal change their own entries.
    ASSERT_EQ(call(modeSingle, 1000, readId), attachGoesOn);
    // Lowered by hand so that the renewal's return to 600 can be seen.
    subscription->renewalCounter = 300;
    ASSERT_EQ(call(modeTimer, 100, subscriptionId), attachGoesOn);
    EXPECT_EQ(k->nClients, 2);
    EXPECT_EQ(subscription->renewalCounter, 600);
    EXPECT_EQ(read->renewalCounter, 1);

    // Another call while the first is owed its answer gets a third entry; once the first is
    // served, the next one takes its entry over.
    ASSERT_EQ(call(modeSingle, 1000, laterReadId), attachGoesOn);
    EXPECT_EQ(k->nClients, 3);
    ContractClient* later = entryOf(laterReadId);
    ASSERT_NE(later, nullptr);
    // A counter of zero marks the call as served, which frees its entry for reuse: the call with
    // id 13 takes it over and the count stays at 3.
    later->renewalCounter = 0;
    ASSERT_EQ(call(modeSingle, 1000, 13), attachGoesOn);
    EXPECT_EQ(k->nClients, 3);
    EXPECT_EQ(later->subId, 13);

    // The subscription's cancel ends that one alone.
    ASSERT_EQ(call(modeCancel, 100, subscriptionId), attachGoesOn);
    // The cancel sets the counter to zero and leaves the entry in the chain, so it can still be
    // read here.
    EXPECT_EQ(subscription->renewalCounter, 0);
    EXPECT_EQ(read->renewalCounter, 1);
    EXPECT_EQ(read->mode, modeSingle);
}

// At namespace scope because the signal callback is a lambda without captures, as a plain function
// pointer requires.
std::vector<int> contractSignals;

TEST_F(Tables, ARetryRecomputesTheSizesAndSignals)
{
    Contract* k = contract();
    ClnTblEntry* c = client("AGAIN");
    ASSERT_EQ(attach(k, c, request(modeTimer, 1000), 8, 8, true), attachGoesOn);
    // These four fields stand for a run that has already ended, with code 36. Without an earlier
    // run a retry has nothing to send again.
    k->header.outputSize = 1;
    k->sizeElements = 1;
    k->outCapacity = 8;
    k->lastReturnCode = 36;
    contractSignals.clear();
    SetContractSignalFunction([](const char*, const char*, const char*, int, int signal,
                                 void*) { contractSignals.push_back(signal); },
                              2, nullptr);
    ASSERT_EQ(attach(k, c, request(modeTimer | modeRetry, 1000)), attachGoesOn);
    // Taken out again so that signals of later tests do not reach this callback.
    SetContractSignalFunction(nullptr, 0, nullptr);
    // The last result goes again, with its status block.
    EXPECT_EQ(k->clients->bytesTotal, 8 + 192);
    EXPECT_EQ(contractSignals, std::vector<int>{2});
}

TEST_F(Tables, ABusyContractIsNotFreed)
{
    Contract* k = contract();
    ASSERT_EQ(attach(k, client("BUSY"), request(modeTimer, 1000), 8, 8, true), attachGoesOn);
    // Gives the contract a buffer whose survival shows that the refused removal released nothing.
    k->deliveryBuf = static_cast<unsigned char*>(std::calloc(1, 16));
    k->busy = 1;
    EXPECT_EQ(removeContractTableEntry(k->index), 97);
    EXPECT_NE(k->deliveryBuf, nullptr);
    EXPECT_EQ(k->nClients, 1);
    k->busy = 0;
    EXPECT_EQ(removeContractTableEntry(k->index), 0);
    // Removal empties the contract but keeps its record in the table, marked as available, so k
    // stays readable until the fixture clears up.
    EXPECT_EQ(k->state, contractAvailable);
    EXPECT_EQ(k->clients, nullptr);
    // The index just past the last contract is out of range and gives 20.
    EXPECT_EQ(removeContractTableEntry(ncontracts), 20);
}

TEST_F(Tables, ARemovedClientLeavesEveryContractAndTheTable)
{
    Contract* a = contract();
    Contract* b = contract();
    ClnTblEntry* gone = client("GONE");
    ClnTblEntry* stays = client("STAYS");
    for (Contract* k : {a, b}) {
        ASSERT_EQ(attach(k, gone, request(modeTimer, 500), 8, 8, true), attachGoesOn);
        ASSERT_EQ(attach(k, stays, request(modeTimer, 300)), attachGoesOn);
    }
    // 500 joined by 300 runs at 100, their largest common step.
    EXPECT_EQ(a->pollingInterval, 100);
    ASSERT_EQ(removeClient(gone), 0);
    EXPECT_EQ(nconsumers, 1);
    // The table closes the gap: the client behind the removed one moves to the first place.
    EXPECT_EQ(ClnTbl[0], stays);
    for (Contract* k : {a, b}) {
        EXPECT_EQ(k->nClients, 1);
        EXPECT_EQ(k->clients->client, stays);
    }
    EXPECT_EQ(removeClient(gone), 12);

    ContractClient* last = a->clients;
    EXPECT_EQ(removeClientFromContract(last, a->index), 0);
    EXPECT_EQ(a->nClients, 0);
    // Two contracts less the one just left: the client is still attached to b.
    EXPECT_EQ(stays->numContracts, 1);
}

TEST_F(Tables, AClosedSocketsClientsLeaveTheirContracts)
{
    Contract* k = contract();
    ClnTblEntry* c = client("TCP", transportTCP);
    c->socket = 42;
    ASSERT_EQ(attach(k, c, request(modeTimer, 1000), 8, 8, true), attachGoesOn);
    dropClientTableSocket(42);
    // Unlike removeClient, this leaves the client's record in place, with its socket set to 0 and
    // no contracts.
    EXPECT_EQ(c->socket, 0);
    EXPECT_EQ(k->nClients, 0);
    EXPECT_EQ(c->numContracts, 0);
}

// A client retrying at a server that restarted meanwhile makes the contract anew: before its
// first run there is nothing to resize, and its deliveries keep the whole output.
TEST_F(Tables, ARetryThatMakesItsContractKeepsTheWholeOutput)
{
    Contract* k = contract();
    k->header.outputSize = 1;
    ClnTblEntry* c = client("RESTART");
    ASSERT_EQ(attach(k, c, request(modeTimer | modeRetry, 1000), 8, 8, true), attachGoesOn);
    EXPECT_EQ(k->clients->bytesTotal, 8);
    EXPECT_EQ(k->clients->blkSize, 8);
    // The retry is dropped, not postponed: its bit is gone from the stored mode, and what remains
    // is a plain timer subscription.
    EXPECT_EQ(k->clients->retrying, -1);
    EXPECT_EQ(k->clients->mode, modeTimer);
}

// The scheduler walks the clients and the contracts' chains under the kernel mutex; a
// connection closed on the server cycle's thread meanwhile waits for the pass to end before it
// takes its client out of them.
TEST_F(Tables, AClosedConnectionWaitsForThePassToTakeItsClientOut)
{
    Contract* k = contract();
    ClnTblEntry* c = client("TCP", transportTCP);
    c->socket = 42;
    ASSERT_EQ(attach(k, c, request(modeTimer, 1000), 8, 8, true), attachGoesOn);
    // Holding the kernel mutex here plays the part of a scheduler pass under way.
    HeldMutex pass(hSystemKernelMutex);
    ASSERT_TRUE(pass.isHeld());
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        CloseConnectionSocket(42, transportTCP, -1);
        closed = true;
    });
    // Gives the closer time to reach the mutex; a close that did not wait would normally be done
    // by then.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // These checks do not return on failure: leaving the test before the join would destroy a
    // running std::thread, which ends the whole process.
    EXPECT_FALSE(closed.load());
    EXPECT_EQ(k->nClients, 1);
    EXPECT_EQ(k->clients != nullptr ? k->clients->client : nullptr, c);
    // The release has to come before the join, or the closer would wait for the mutex and this
    // thread for the closer.
    pass.release();
    closer.join();
    EXPECT_EQ(c->socket, 0);
    EXPECT_EQ(k->nClients, 0);
    EXPECT_EQ(k->clients, nullptr);
}

} // namespace
