#include <gtest/gtest.h>

#include "vask/almlib.h"
#include "vask/swaplib.h"

// A program of its own: the system structures are registered once per process, and the
// first test must find them unregistered.
TEST(ControlStructsCapacity, AlarmMessagesReserveTheCapacitySetBefore)
{
    SetAMSCapacity(7);
    ASSERT_EQ(initControlStructs(), 0);
    SetAMSCapacity(9);  // too late
    for (const char* tag : {"AMS", "AMSr4"}) {
        const StructRegistryEntry* entry = findstruct(tag);
        ASSERT_NE(entry, nullptr) << tag;
        EXPECT_EQ(entry->reservedCount, 7) << tag;
    }
    EXPECT_EQ(findstruct("CLOG")->reservedCount, 1000);
}

TEST(ControlStructsCapacity, ReleasingTheRegistryLeavesNoQueryHandleBehind)
{
    ASSERT_EQ(initControlStructs(), 0);
    ASSERT_NE(findstruct("CLNQS"), nullptr);
    EXPECT_EQ(LClientQueryStructStruct, findstruct("CLNQS")->fields);
    EXPECT_EQ(ClnInfoQueryStructStruct, findstruct("ClnInfoQS")->fields);
    freeStructList(1);
    EXPECT_EQ(LClientQueryStructStruct, nullptr);
    EXPECT_EQ(ClnInfoQueryStructStruct, nullptr);
    EXPECT_NE(PktHdrStructStruct, nullptr);  // the header layouts are not the registry's
}
