// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
// The listings of the connection table and the client stop, with links to a silent test
// front end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "runtime_fixture.h"
#include "test_fec.h"
#include "test_fec_home.h"
#include "vask/client_attach.h"
#include "vask/client_close.h"
#include "vask/client_contbl.h"
#include "vask/client_cycle.h"
#include "vask/client_listings.h"
#include "vask/client_start.h"
#include "vask/client_stop.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_tasks.h"

namespace {

constexpr int single = 1, dataChange = 2, timer = 3, registered = 4, receive = 5, event = 6;
constexpr int readAccess = 1, asyncAccess = 0x1000;
constexpr int int32 = 515;

void ignore(int, int) {}

// Each test gets a front end that stays silent and a home directory through which the name "SRV"
// leads to it, so links can be attached without data coming back.
class Listings : public RuntimeDir {
protected:
    void SetUp() override
    {
        RuntimeDir::SetUp();
        ASSERT_EQ(InitSystemMutexSet(), 0);
        fec.setSilent(true);
        ASSERT_TRUE(testfec::useFecHome(home, "TESTFEC", fec.offset(), {{"SRV", "CTX", "TSTEQM"}}));
    }
    void TearDown() override
    {
        CloseClients(-1);
        // The transport threads must have ended before the home directory and the members of the
        // fixture go away.
        EXPECT_EQ(waitForTransportThreads(3000), 0);
        RuntimeDir::TearDown();
    }

    int attach(const std::string& property, int mode)
    {
        // The link keeps working with the buffer after this call. Growing a deque at its end
        // leaves earlier elements in place, so the addresses given to earlier links stay valid.
        values.emplace_back(0);
        outs.push_back(DTYPE{1, int32, 0, 0, 0, 0, "", &values.back()});
        return AttachLink("/CTX/SRV/DEV", property.c_str(), &outs.back(), nullptr, readAccess | asyncAccess, 1000,
                          ignore, mode);
    }

    testfec::TestFec fec;
    std::deque<std::int32_t> values;
    std::deque<DTYPE> outs;
};

std::string rowProperty(const CONTBLr4& row)
{
    return std::string(row.prpName, strnlen(row.prpName, sizeof row.prpName));
}

TEST_F(Listings, TableRowsHoldOnlyPersistentLinksUpToTheRoomGiven)
{
    const int modes[] = {timer, dataChange, event, receive, timer};
    for (int i = 0; i < 5; ++i)
        ASSERT_GE(attach("P" + std::to_string(i), modes[i]), 0);
    // These three must not get a row: one is registered, one is single and one is closed again. Of
    // eight links attached, five are listed.
    ASSERT_GE(attach("REG", registered), 0);
    ASSERT_GE(attach("ONE", single), 0);
    const int closed = attach("GONE", timer);
    ASSERT_GE(closed, 0);
    ASSERT_EQ(CloseLink(closed), 0);

    CONTBLr4 rows[8] = {};
    // The count works both ways: it gives the room in rows on entry and the rows filled on return.
    // With room for 2 of the 5, the first two attached are returned and the call still succeeds.
    int count = 2;
    ASSERT_EQ(GetConnectionTable(rows, &count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(rowProperty(rows[0]), "P0");
    EXPECT_EQ(rowProperty(rows[1]), "P1");
    EXPECT_EQ(std::string(rows[0].eqm), "TSTEQM");

    count = 8;
    ASSERT_EQ(GetConnectionTable(rows, &count), 0);
    ASSERT_EQ(count, 5);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(rowProperty(rows[i]), "P" + std::to_string(i));
    EXPECT_EQ(GetConnectionTable(nullptr, &count), 20);
    EXPECT_EQ(GetConnectionTable(rows, nullptr), 20);
}

TEST_F(Listings, ListNeedsRoomForOneWholeLine)
{
    ASSERT_GE(attach("FIRST", timer), 0);
    ASSERT_GE(attach("SECOND", timer), 0);
    std::vector<char> text(4096);
    // A line needs 256 bytes of room, so 255 is refused outright, while 256 gives one line and
    // leaves out the second link without an error.
    EXPECT_EQ(GetConnectionList(text.data(), 255), 20);
    EXPECT_EQ(GetConnectionList(nullptr, 4096), 20);

    ASSERT_EQ(GetConnectionList(text.data(), 256), 0);
    std::string list(text.data());
    EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 1);
    EXPECT_NE(list.find("/CTX/SRV/DEV[FIRST]"), std::string::npos);

    ASSERT_EQ(GetConnectionList(text.data(), 4096), 0);
    list = text.data();
    EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 2);
    EXPECT_NE(list.find("/CTX/SRV/DEV[SECOND]"), std::string::npos);
    EXPECT_NE(list.find("(cbId: "), std::string::npos);
    EXPECT_NE(list.find("- UP"), std::string::npos);
    char line[256];
    // No link has the id 99, which is reported as 63.
    EXPECT_EQ(getLinkOutputStatus(99, line, 0, 0), 63);
}

TEST_F(Listings, StopWithoutFreeKeepsTheTableForTheNextStart)
{
    const int id = attach("PROP", timer);
    ASSERT_GE(id, 0);
    clientCycle();
    // Waiting for the first request to arrive makes sure that the second record, expected below,
    // is the cancel.
    ASSERT_TRUE(fec.waitForRecords(1, 2000));
    ConTblSlot* table = conTbl.load();
    ASSERT_NE(table, nullptr);

    // With 0 the stop resets the start flag and the entry count but leaves the table allocated, so
    // the entry can still be read afterwards.
    CloseClients(0);
    EXPECT_EQ(gInitClientDone.load(), 0);
    EXPECT_EQ(nConnectionTableEntries, 0);
    EXPECT_EQ(conTbl.load(), table);
    EXPECT_EQ(conTblEntry(id)->mode & 7, 0);  // cancelled
    // The test runs no cycle after the stop, so CloseClients itself must have sent the cancel, a
    // request whose low three mode bits are 0.
    ASSERT_TRUE(fec.waitForRecords(2, 2000));  // and the cancel went out
    EXPECT_EQ(fec.records().back().packet.parts.at(0).sub.mode & 7, 0);

    // The new start takes over the same table instead of allocating another, and a link can be
    // attached in it again.
    ASSERT_EQ(initClient(), 0);
    EXPECT_EQ(gInitClientDone.load(), -1);
    EXPECT_EQ(conTbl.load(), table);
    EXPECT_GE(attach("AGAIN", timer), 0);
}

} // namespace
