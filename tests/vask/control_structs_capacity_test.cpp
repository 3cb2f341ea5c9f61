#include <gtest/gtest.h>

#include "vask/almlib.h"
#include "vask/swaplib.h"

// A program of its own: the system structures are registered once per process.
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
