/*
 * Checks what an attach relies on before any request goes out: the polling interval is adjusted,
 * the name is split, and links are listed under the parent they share. The first two tests call
 * their functions directly. The last works on four table entries, where a child's parentLink leads
 * to the parent that holds the list.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "client/client_attach_request.h"
#include "vask/client_attach.h"
#include "vask/client_contbl.h"
#include "client/client_dependents.h"
#include "vask/srvdbase.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"

namespace {

// Modes 0 and 1 keep a positive interval as given, while modes 2 and 3 move it to a step. The
// steps do not switch at the midpoint: 169 still gives 100, and 170 gives 200. Zero or less gives
// 1000.
TEST(PollingInterval, ByModeAndStep)
{
    struct Case {
        int ms, mode, expected;
    } cases[] = {{0, 3, 1000},    {-5, 1, 1000},   {5, 3, 20},       {5, 1, 5},        {100, 3, 100},
                 {101, 3, 100},   {169, 2, 100},   {170, 3, 200},    {249, 3, 200},    {250, 3, 300},
                 {449, 3, 400},   {450, 3, 500},   {749, 3, 500},    {750, 3, 1000},   {1999, 3, 1000},
                 {65535, 3, 65000}, {65535, 1, 65535}, {333, 0, 333}};
    for (const Case& c : cases)
        EXPECT_EQ(makeValidPollingInterval(c.ms, c.mode), c.expected) << c.ms << " mode " << c.mode;
    // Raised only after the table has run, since its row of 5 in mode 3 expects 20. Mode 1 ignores
    // this floor.
    SetMinimumAllowedPollingInterval(50);
    EXPECT_EQ(makeValidPollingInterval(30, 3), 50);
    EXPECT_EQ(makeValidPollingInterval(30, 1), 30);
}

TEST(AttachNames, SplitIntoContextServerAndDevice)
{
    struct Case {
        const char* name;
        bool hasContext;
        const char* context;
        const char* server;
        const char* device;
    } cases[] = {{"/CTX/SRV/DEV", true, "CTX", "SRV", "DEV"},
                 {"vask:/CTX/SRV/DEV/SUB/X  ", true, "CTX", "SRV", "DEV/SUB/X"},
                 {"SRV/DEV", false, "", "SRV", "DEV"},
                 {"/CTX/SRV", true, "CTX", "SRV", ""},
                 {"SRV", false, "", "SRV", ""},
                 {"\\CTX\\SRV\\DEV", true, "CTX", "SRV", "DEV"}};
    for (const Case& c : cases) {
        vask::attach::AttachRequest q(c.name, "P", nullptr, nullptr, 1, 1000, nullptr, 3, noCallbackId, nullptr, -1);
        ASSERT_EQ(vask::attach::splitName(q), 0) << c.name;
        EXPECT_EQ(q.hasContext, c.hasContext) << c.name;
        EXPECT_STREQ(q.context, c.context) << c.name;
        EXPECT_STREQ(q.server, c.server) << c.name;
        EXPECT_STREQ(q.device, c.device) << c.name;
    }
    vask::attach::AttachRequest none("//", "P", nullptr, nullptr, 1, 1000, nullptr, 3, noCallbackId, nullptr, -1);
    EXPECT_EQ(vask::attach::splitName(none), 20);
}

// A table made by hand: no client start, no sockets.
class Dependents : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(InitSystemMutexSet(), 0);
        ASSERT_EQ(createConnectionTable(), 0);
        for (int i = 0; i < 4; ++i) {
            ASSERT_EQ(assignConTblMemory(i), 0);
            conTblEntry(i)->linkId = i;
        }
        nConnectionTableEntries = 4;
    }
    void TearDown() override { freeConnectionTable(); }
};

TEST_F(Dependents, ListNewestFirstAndRemoval)
{
    ConTblEntry* parent = conTblEntry(1);
    EXPECT_EQ(addDependentLink(2), 20);  // no parent set
    conTblEntry(2)->parentLink = 1;
    conTblEntry(3)->parentLink = 1;
    // Link 0 gets a parent too, so that its refusal below comes from the waiting flag (126) and
    // not from a missing parent (20).
    conTblEntry(0)->parentLink = 1;
    ASSERT_EQ(addDependentLink(2), 0);
    EXPECT_EQ(parent->needsNotification, 0);  // no data to hand on yet
    parent->hasData = -1;
    ASSERT_EQ(addDependentLink(3), 0);
    EXPECT_EQ(parent->needsNotification, -1);
    ASSERT_NE(parent->dependents, nullptr);
    EXPECT_EQ(parent->dependents->linkId, 3);
    EXPECT_EQ(parent->dependents->next->linkId, 2);
    EXPECT_EQ(parent->dependents->next->prev, parent->dependents);

    parent->waiting = -1;
    EXPECT_EQ(addDependentLink(0), 126);
    parent->waiting = 0;

    // A nonzero mode first, so that the 0 afterwards shows the removal cleared it.
    conTblEntry(3)->mode = 3;
    removeDependentLink(3);
    EXPECT_EQ(conTblEntry(3)->mode, 0);
    EXPECT_EQ(conTblEntry(3)->parentLink, 0);
    ASSERT_NE(parent->dependents, nullptr);
    EXPECT_EQ(parent->dependents->linkId, 2);
    EXPECT_EQ(parent->dependents->prev, nullptr);
    EXPECT_EQ(parent->dependents->next, nullptr);

    clearDependentLinks(1);
    EXPECT_EQ(parent->dependents, nullptr);
    removeDependentLink(2);  // no list left: nothing happens
    // Still 1: clearing the parent's list leaves the children's parentLink alone, and a removal
    // that finds no list does not reset it.
    EXPECT_EQ(conTblEntry(2)->parentLink, 1);
}

} // namespace
