/*
 * Checks the numbers a client link is renewed by, and two small text look-ups. The heartbeat and
 * cutoff tests fill a connection table entry on the stack and pass its address straight to the
 * function, so they need no table. The threshold tests go through link ids instead, so their
 * fixture first creates the mutexes and a real table. There a stored threshold takes the place of
 * the cutoff otherwise derived from the link's transfer rate.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <string>

#include "runtime_fixture.h"
#include "vask/client_contbl.h"
#include "vask/client_renewal.h"
#include "client/client_subscribe.h"
#include "vask/iplib_bucket.h"
#include "vask/syslib_mutex.h"

namespace {

constexpr int cancel = 0, single = 1, dataChange = 2, timer = 3, registered = 4, event = 6;

// The entry holds an atomic: it is filled in place, never copied.
void fillLink(ConTblEntry& e, int mode, int pollRate, int status = 0, int level = 7)
{
    e.mode = static_cast<std::uint16_t>(mode);
    e.pollRate = pollRate;
    e.linkStatus = static_cast<std::int16_t>(status);
    e.protocolLevel = level;
}

// A timer link's heartbeat is its poll rate in whole seconds, held between 1 and 600: 65000 ms
// gives 65, 250 ms gives 1, 700000 ms gives 600. Data-change and event links get 62 whatever their
// interval, and the non-zero statuses here bring it down to 1. The 0x2000 flag does not alter the
// choice and must survive the call.
TEST(Heartbeat, ByModeIntervalAndStatus)
{
    struct Case {
        int mode, pollRate, status, heartbeat;
    } cases[] = {
        {dataChange, 1000, 0, 62}, {event, 30000, 0, 62},     {timer, 250, 0, 1},      {timer, 65000, 0, 65},
        {timer, 700000, 0, 600},   {single, 1000, 0, 1},      {cancel, 1000, 0, 0},    {timer, 65000, 147, 1},
        {dataChange, 1000, 45, 1}, {timer | 0x2000, 5000, 0, 5},
    };
    for (const Case& c : cases) {
        ConTblEntry e{};
        fillLink(e, c.mode, c.pollRate, c.status);
        EXPECT_EQ(assignHeartbeat(&e), c.heartbeat) << c.mode << " " << c.pollRate << " " << c.status;
        EXPECT_EQ(e.mode, c.mode);
        EXPECT_EQ(e.linkStatus, c.status);
    }
}

TEST(Heartbeat, StaticInformationMakesARegisterLink)
{
    // Status 170 is recognised with the 0x4000 bit set as well; either way the status is cleared
    // and no heartbeat remains.
    for (int status : {170, 170 | 0x4000}) {
        ConTblEntry e{};
        fillLink(e, timer | 0x2000, 1000, status);
        EXPECT_EQ(assignHeartbeat(&e), 0) << status;
        EXPECT_EQ(e.mode, registered);  // the whole mode word
        EXPECT_EQ(e.linkStatus, 0);
    }
}

// Without a threshold the cutoff is ten seconds of transfers at the faster of the measured and
// polled rates: 100 ms polls make 10 a second, so 100. Level 5 counts at most 4 a second, so 40. A
// poll rate of 0 leaves the measured rate alone, and a threshold of 300 is returned as it stands.
TEST(RenewalCutoff, FromTheMeasuredOrPolledRate)
{
    struct Case {
        int transfersPerSecond, pollRate, level, threshold, cutoff;
    } cases[] = {
        {1, 1000, 7, 0, 10},  {1, 100, 7, 0, 100}, {5, 1000, 7, 0, 50}, {1, 100, 5, 0, 40},
        {8, 1000, 5, 0, 40},  {1, 0, 7, 0, 10},    {1, 100, 7, 300, 300},
    };
    for (const Case& c : cases) {
        ConTblEntry e{};
        fillLink(e, timer, c.pollRate, 0, c.level);
        e.transfersPerSecond = c.transfersPerSecond;
        e.renewalCutoff = c.threshold;
        EXPECT_EQ(getSubsRenewalCutoff(&e), c.cutoff) << c.transfersPerSecond << " " << c.pollRate << " " << c.level;
    }
}

class RenewalThreshold : public RuntimeDir {
protected:
    void SetUp() override
    {
        RuntimeDir::SetUp();
        ASSERT_EQ(InitSystemMutexSet(), 0);
        // Set before the table is created; the range checks below use the same capacity as their
        // upper bound.
        gConTblCapacity = defaultConTblCapacity;
        ASSERT_EQ(createConnectionTable(), 0);
    }
    void TearDown() override
    {
        freeConnectionTable();
        RuntimeDir::TearDown();
    }
    ConTblEntry* link(int id, int pollRate, int level = 7)
    {
        EXPECT_EQ(assignConTblMemory(id), 0);
        // Ids index the table from 0, so the count has to be at least one above the highest id in
        // use.
        if (nConnectionTableEntries <= id)
            nConnectionTableEntries = id + 1;
        ConTblEntry* e = conTblEntry(id);
        fillLink(*e, timer, pollRate, 0, level);
        // One measured transfer a second lets the 100 ms links go by their poll rate, while the
        // 2000 ms link goes by this.
        e->transfersPerSecond = 1;
        return e;
    }
};

TEST_F(RenewalThreshold, PercentOfAMinutesTransfers)
{
    ConTblEntry* fast = link(1, 100);
    int value = 0;
    EXPECT_EQ(GetSubscriptionRenewalThreshold(1, &value), 0);
    // The derived cutoff of 100 as a percentage of 600 transfers a minute, rounded down.
    EXPECT_EQ(value, 16);  // none set
    EXPECT_EQ(SetSubscriptionRenewalThreshold(1, 50), 0);
    // 10 transfers a second make 600 a minute, and 50 percent of that is 300.
    EXPECT_EQ(fast->renewalCutoff, 300);
    EXPECT_EQ(getSubsRenewalCutoff(fast), 300);
    EXPECT_EQ(GetSubscriptionRenewalThreshold(1, &value), 0);
    // Once set, the stored count comes back, not the 50 percent passed in.
    EXPECT_EQ(value, 300);

    ConTblEntry* slow = link(2, 2000);
    EXPECT_EQ(SetSubscriptionRenewalThreshold(2, 10), 0);
    EXPECT_EQ(slow->renewalCutoff, 10);  // 6, raised to the least
    ConTblEntry* old = link(3, 100, 5);
    EXPECT_EQ(SetSubscriptionRenewalThreshold(3, 50), 0);
    EXPECT_EQ(old->renewalCutoff, 120);  // at most 4 transfers a second

    // 9 and 91 are refused and leave the stored 300 alone, while 10 was accepted above.
    EXPECT_EQ(SetSubscriptionRenewalThreshold(1, 9), 37);
    EXPECT_EQ(SetSubscriptionRenewalThreshold(1, 91), 37);
    EXPECT_EQ(fast->renewalCutoff, 300);
    EXPECT_EQ(SetSubscriptionRenewalThreshold(-1, 50), 63);
    EXPECT_EQ(SetSubscriptionRenewalThreshold(gConTblCapacity, 50), 63);
    // Id 7 lies inside the table but has no entry, which gives a different code from an id out of
    // range.
    EXPECT_EQ(SetSubscriptionRenewalThreshold(7, 50), 58);
    EXPECT_EQ(GetSubscriptionRenewalThreshold(7, &value), 58);
    EXPECT_EQ(GetSubscriptionRenewalThreshold(-1, &value), 63);
    EXPECT_EQ(GetSubscriptionRenewalThreshold(1, nullptr), 20);
}

TEST(PeerAddressText, ByTransport)
{
    ClnTblEntry peer{};
    // The IPv4 address stays in place for every case, so only the transport decides the text; the
    // port never shows in it.
    auto& in = reinterpret_cast<sockaddr_in&>(peer.address);
    in.sin_family = AF_INET;
    in.sin_port = htons(9003);
    inet_pton(AF_INET, "127.0.0.1", &in.sin_addr);
    char text[64];
    struct Case {
        int transport;
        const char* text;
    } cases[] = {{transportUDP, "127.0.0.1"},         {transportTCP, "127.0.0.1"},
                 {transportSTREAM, "127.0.0.1"},      {transportIPX, "ipx addr illegal"},
                 {transportLCL, "pipe addr illegal"}, {transportLCL2, "mmf addr illegal"},
                 {transportDBGPIPE, "address unknown"}};
    for (const Case& c : cases) {
        peer.inetProtocol = static_cast<std::uint16_t>(c.transport);
        EXPECT_STREQ(getPeerAddrStr(text, &peer), c.text) << c.transport;
    }
}

TEST(RequestUserName, KavroModulesCarryTheKavroUser)
{
    // Must be set before the first look-up that reads it, because the value found then is kept for
    // the rest of the process.
    setenv("KAVRO_USER", "kavrouser", 1);
    EXPECT_STREQ(checkUserName("PROCESSUSER", "TSTEQM"), "PROCESSUSER");
    EXPECT_STREQ(checkUserName("PROCESSUSER", nullptr), "PROCESSUSER");
    EXPECT_STREQ(checkUserName("PROCESSUSER", "KVREQM"), "kavrouser");
    setenv("KAVRO_USER", "other", 1);  // read once per process
    EXPECT_STREQ(checkUserName("PROCESSUSER", "KVREQM"), "kavrouser");
}

} // namespace
