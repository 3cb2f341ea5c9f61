/*
 * Checks how an access deadband reaches both a property's own entries and the separate list of
 * deadband items. The fixture registers one property in two sizes, so a single registration has to
 * update both entries. One test then takes that list from empty to one item and changes the item
 * in place, so its steps depend on their order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "srvdbase_test_support.h"
#include "vask/srvdbase_deadband.h"
#include "vask/srvdbase_properties.h"

namespace {

int eqm(const char*, const char*, DTYPE*, DTYPE*, short)
{
    return 0;
}

class AccessDeadband : public ServerRegistry {
protected:
    void SetUp() override
    {
        ServerRegistry::SetUp();
        ASSERT_EQ(RegisterEquipmentModule("KLY", "KLYEQM", 4, eqm, nullptr, nullptr, 0, nullptr), 0);
        ASSERT_GE(RegisterProperty("KLYEQM", "AMPL", 4, 517, 3, "amplitude"), 0);
        ASSERT_GE(RegisterProperty("KLYEQM", "AMPL", 8, 517, 3, "amplitude"), 0);  // an overload
    }

    static std::vector<int> deadbands()
    {
        std::vector<int> found;
        // Each table element heads a chain linked through next; the inner loop is what reaches
        // overloads.
        for (const PropertyListStruct* head : getExportListItem("KLYEQM")->propertyTable)
            for (const PropertyListStruct* e = head; e != nullptr; e = e->next)
                found.push_back(e->accessDeadband);
        return found;
    }
};

TEST_F(AccessDeadband, OnlyAPositiveDeadbandMakesAnItem)
{
    EXPECT_EQ(RegisterPropertyAccessDeadband("KLYEQM", "NONE", 0, 500), 161);
    EXPECT_EQ(RegisterPropertyAccessDeadband("NOEQM", "AMPL", 0, 500), 161);
    ASSERT_EQ(RegisterPropertyAccessDeadband("KLYEQM", "AMPL", 0, -5), 0);
    EXPECT_EQ(prpDbaLst, nullptr);
    EXPECT_EQ(deadbands(), (std::vector<int>{0, 0}));

    ASSERT_EQ(RegisterPropertyAccessDeadband("KLYEQM", "ampl", 0, 500), 0);
    const PrpDbaItem* item = getPrpDbaItem("KLYEQM", "AMPL");
    ASSERT_NE(item, nullptr);
    // Mode 0 was passed but 2 is stored, while the 1 passed below is kept.
    EXPECT_EQ(item->accessMode, 2u);
    EXPECT_EQ(item->deadband, 500);
    EXPECT_EQ(deadbands(), (std::vector<int>{500, 500}));
    EXPECT_EQ(getPrpDbaItem("klyeqm", "AMPL"), nullptr);  // local names compare exactly

    ASSERT_EQ(RegisterPropertyAccessDeadband("KLYEQM", "AMPL", 1, 0), 0);  // the item stays
    EXPECT_EQ(getPrpDbaItem("KLYEQM", "AMPL"), item);
    EXPECT_EQ(item->deadband, 0);
    EXPECT_EQ(item->accessMode, 1u);
    // The second registration reused the item and appended no other.
    EXPECT_EQ(item->next, nullptr);
    dumpPrpDbaList();
}

} // namespace
