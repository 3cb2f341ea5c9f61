// What an equipment function learns of the contract it serves, and the lazy scheduling switch.
#include <gtest/gtest.h>

#include "vask/srveng_records.h"
#include "vask/syslib_system.h"

namespace {

// Puts an empty slot between two contracts, so a table index and a contract id cannot be mistaken
// for each other: index 2 holds id 40000.
class ContractInformation : public ::testing::Test {
protected:
    void SetUp() override
    {
        contracts[0].id = 17;
        contracts[0].pollingInterval = 250;
        contracts[2].id = 40000;
        contracts[2].pollingInterval = 1000;
        slots[0] = &contracts[0];
        slots[1] = nullptr;
        slots[2] = &contracts[2];
        ContractList = slots;
        ncontracts = 3;
    }
    // The list is a global that points into the fixture's own members, so it must be cleared
    // before they are destroyed.
    void TearDown() override
    {
        ContractList = nullptr;
        ncontracts = 0;
        gEqmFcnContractTableId = -1;
    }

    Contract contracts[3]{};
    Contract* slots[3] = {};
};

TEST_F(ContractInformation, TheContractWhoseCallRunsNow)
{
    // At -1 no contract is being served; a negative argument then has nothing to fall back on and
    // the rate is 0.
    gEqmFcnContractTableId = -1;
    EXPECT_EQ(GetLastContractId(), -1);
    EXPECT_EQ(GetLastContractTableId(), -1);
    EXPECT_EQ(GetContractAccessRate(-1), 0);

    gEqmFcnContractTableId = 2;
    EXPECT_EQ(GetLastContractId(), 40000);
    EXPECT_EQ(GetLastContractTableId(), 2);
    // A negative argument means the contract now served, here 1000; index 0 names another one.
    EXPECT_EQ(GetContractAccessRate(-1), 1000);
    EXPECT_EQ(GetContractAccessRate(0), 250);

    gEqmFcnContractTableId = 1;  // an empty slot
    EXPECT_EQ(GetLastContractId(), -1);
    EXPECT_EQ(GetContractAccessRate(-5), 0);
    // Index 3 equals ncontracts, the first one out of range.
    EXPECT_EQ(GetContractAccessRate(3), 0);
    ContractList = nullptr;
    EXPECT_EQ(GetContractAccessRate(0), 0);
    gEqmFcnContractTableId = 0;
    EXPECT_EQ(GetLastContractId(), -1);
}

TEST(LazyScheduling, SetAndRead)
{
    SetSystemSchedulePropertyLazy(1);
    EXPECT_EQ(GetSystemSchedulePropertyLazy(), -1);
    SetSystemSchedulePropertyLazy(0);
    EXPECT_EQ(GetSystemSchedulePropertyLazy(), 0);
}

} // namespace
