/*
 * Covers the rules that map device names to region codes and the CSV files that fill a module's
 * device table and a property's name list. A test that needs files writes them below home before
 * it registers MYMOD, because the registration reads them. The outcome is then read from the
 * module's export entry, through the query functions, or from the rule file that is written back.
 * Region rules are kept with the longest pattern first, and the first match decides.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "srvdbase_test_support.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_devfiles.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_properties.h"
#include "vask/srvdbase_regions.h"

namespace {

int eqm(const char*, const char*, DTYPE*, DTYPE*, short)
{
    return 0;
}

// A server of context HOME, stand-alone: no central alarm server is asked.
class Regions : public ServerRegistry {
protected:
    void SetUp() override
    {
        ServerRegistry::SetUp();
        std::snprintf(gDeviceContext, sizeof gDeviceContext, "HOME");
        // An output stream does not create directories; without this, write() to a file below
        // MYMOD would silently do nothing.
        std::filesystem::create_directories(home / "MYMOD");
    }

    void write(const std::string& file, const std::string& text) const { std::ofstream(home / file) << text; }
    // The device count sets the number of slots in the device table. A failed assertion leaves
    // only this helper, not the test that called it.
    static void registerModule(int devices = 4)
    {
        ASSERT_EQ(RegisterEquipmentModule("MYEXPORT", "MYMOD", devices, eqm, nullptr, nullptr, 0, nullptr), 0);
    }
    static ExportListItem* module() { return getExportListItem("MYMOD"); }
    // The name is a field of 64 bytes that may lack a terminator. The index must be below the
    // module's device count.
    static std::string slotName(int n) { return std::string(module()->deviceTable[n].name, strnlen(module()->deviceTable[n].name, 64)); }
};

TEST_F(Regions, LongestPatternDecidesAndInvalidRulesAreDropped)
{
    // Five rows go in and four stay: "Q*" is dropped because "0" is not accepted as a region name.
    // By length BPM12* (6) moves ahead of *BPM* (5), followed by the two patterns of 3.
    write("MYMOD/regionrules.csv",
          "PATTERN,REGION,CODE\n*BPM*,ARC,3\nBPM12*,STRAIGHT,4\nQ*,0,7\nAB*,FIRST,5\nCD*,SECOND,6\n");
    registerModule();
    ExportListItem* item = module();
    ASSERT_EQ(item->numRegionRules, 4);
    EXPECT_STREQ(item->regionRules[0].pattern, "BPM12*");
    EXPECT_STREQ(item->regionRules[1].pattern, "*BPM*");
    EXPECT_STREQ(item->regionRules[2].pattern, "AB*");  // equal lengths keep the file order
    EXPECT_STREQ(item->regionRules[3].pattern, "CD*");
    // A default that no rule uses shows when no pattern matched, as for QUAD.
    item->defaultRegion = 9;
    // Both BPM patterns match BPM123; the longer one comes first and gives 4. XBPM matches only
    // *BPM* and gives 3.
    EXPECT_EQ(GetRegionForDevice("MYMOD", nullptr, "BPM123"), 4);
    EXPECT_EQ(GetRegionForDevice("MYMOD", nullptr, "XBPM"), 3);
    EXPECT_EQ(GetRegionForDevice("MYMOD", nullptr, "QUAD"), 9);
    // Naming a region, in either case, leaves only that region's rules, so BPM12* of STRAIGHT is
    // passed over and *BPM* gives 3.
    EXPECT_EQ(GetRegionForDevice("MYMOD", "arc", "BPM123"), 3);
    EXPECT_EQ(GetRegionForDevice("NOMOD", nullptr, "BPM123"), 255);
    EXPECT_EQ(GetValidDeviceRegion("MYMOD", "straight"), 4);
    EXPECT_EQ(GetValidDeviceRegion("MYMOD", "0"), 255);
    EXPECT_EQ(GetValidDeviceRegion("MYMOD", ""), 255);
    EXPECT_STREQ(GetRegionTag("MYMOD", 3), "ARC");
    // Code 7 stood only in the dropped row, so it has no tag.
    EXPECT_STREQ(GetRegionTag("MYMOD", 7), "unknown");
    // The reordered table was written back, the invalid rule left out.
    EXPECT_EQ(vasktest::readFile(home / "MYMOD" / "regionrules.csv"),
              "Pattern, Region, Code\nBPM12*, STRAIGHT, 4\n*BPM*, ARC, 3\nAB*, FIRST, 5\nCD*, SECOND, 6\n");
    // A module that already has its rules gets 135 here, not 0.
    EXPECT_EQ(getRegionRules(item), 135);
    EXPECT_TRUE(logged("file MYMOD/regionrules.csv found"));
}

TEST_F(Regions, MergingAndLoadingCodes)
{
    write("MYMOD/regionrules.csv", "PATTERN,REGION,CODE\nBPM*,ARC,3\n");
    registerModule();
    RgnRule rule{};
    std::snprintf(rule.pattern, sizeof rule.pattern, "bpm*");
    std::snprintf(rule.region, sizeof rule.region, "ARC");
    rule.code = 3;
    // The result tells what the merge did: 0 for no change, 1 for a known pattern given a new
    // code, 2 for a rule added. An unknown module also gives 0, so 0 does not prove that the rule
    // is in the list.
    EXPECT_EQ(chkInRegionsList("MYMOD", &rule), 0);
    rule.code = 8;
    EXPECT_EQ(chkInRegionsList("MYMOD", &rule), 1);
    EXPECT_EQ(module()->regionRules[0].code, 8);
    std::snprintf(rule.pattern, sizeof rule.pattern, "QUAD*");
    EXPECT_EQ(chkInRegionsList("MYMOD", &rule), 2);
    EXPECT_EQ(chkInRegionsList("NOMOD", &rule), 0);
    EXPECT_EQ(dumpRegionRulesToFile("NOMOD"), 86);

    // Stand-alone the central alarm server is not asked.
    SetIgnoreRegionRules(0);
    RgnRule* rules = nullptr;
    int count = 0;
    EXPECT_EQ(getRegionRulesFromCAS("MYMOD", &rules, &count), 164);
    SetIgnoreRegionRules(-1);
    EXPECT_EQ(getRegionRules(module()), 164);
    EXPECT_EQ(applyRegionRules(module()), 164);
    // The setting belongs to no single module, so it is put back and not left to the tests that
    // follow.
    SetIgnoreRegionRules(0);
}

TEST_F(Regions, ApplyingSetsTheDefaultAndEachNamedDevice)
{
    write("MYMOD/regionrules.csv", "PATTERN,REGION,CODE\nBPM*,ARC,3\nX*,HALL,2\n");
    registerModule();
    ExportListItem* item = module();
    // The module's own region supplies the default: HALL has code 2. It is set after the
    // registration, so the rules must be applied again to take effect. BPM1 then gets 3 from its
    // pattern, and QUAD, which matches none, gets the default 2.
    std::snprintf(item->region, sizeof item->region, "HALL");
    ASSERT_EQ(RegisterDeviceName("MYMOD", "BPM1", 0), 0);
    ASSERT_EQ(RegisterDeviceName("MYMOD", "QUAD", 1), 0);
    EXPECT_EQ(applyRegionRules(item), 0);
    EXPECT_EQ(item->defaultRegion, 2);
    EXPECT_EQ(item->deviceTable[0].region, 3);
    EXPECT_EQ(item->deviceTable[1].region, 2);
    EXPECT_EQ(applyRegionRules(nullptr), 86);
}

TEST_F(Regions, FileNamesAreOwnedByEachThread)
{
    // The directory is the module name cut to six characters, MYMODU. The returned pointer refers
    // to storage of the calling thread.
    const char* mine = makeDbFileName("MYMODULE", "x.csv", -1);
    std::string other;
    // The join places the other thread's call between taking and checking the first name; with one
    // shared buffer, mine would now read "y.csv". The result is copied inside the thread because
    // its storage need not outlive it.
    std::thread([&other] { other = makeDbFileName(nullptr, "y.csv", 0); }).join();
    EXPECT_STREQ(mine, "MYMODU/x.csv");
    EXPECT_EQ(other, "y.csv");
    // The directory keeps the spelling of the module name, while the file name has it in lower
    // case. With both flags 0 neither part is used.
    EXPECT_STREQ(makeDeviceFileName("MyMod", -1, -1), "MyMod/mymod-devices.csv");
    EXPECT_STREQ(makeDeviceFileName("MyMod", 0, 0), "devices.csv");
}

using DeviceFiles = Regions;

TEST_F(DeviceFiles, ThePerModuleFileInTheModuleDirectory)
{
    write("MYMOD/regionrules.csv", "PATTERN,REGION,CODE\nBPM*,ARC,3\n");
    // A decoy: if this general file were read in place of the module's own, slot 0 would be WRONG.
    write("devices.csv", "DEVICE_NUMBER,DEVICE_NAME\n0,WRONG\n");
    write("MYMOD/mymod-devices.csv",
          "DEVICE_NAME,DEVICE_NUMBER,DEVICE_MASK,DEVICE_OFFLINE,DEVICE_ZPOS,DEVICE_DESCRIPTION,DEVICE_REGION\n"
          "BPM0,0,5,1,1.5,first monitor,\n"
          "QUAD3,3,0,0,0,,ARC\n"
          "EXTRA,4,0,0,0,,\n"
          "SECOND3,3,2,0,0,,\n");
    registerModule();
    EXPECT_EQ(slotName(0), "BPM0");
    // The offline column sets the top bit on top of the mask: 5 becomes 0x80000005.
    EXPECT_EQ(module()->deviceTable[0].mask, 0x80000005u);
    EXPECT_FLOAT_EQ(module()->deviceTable[0].zPosition, 1.5f);
    // The row leaves the region empty, so the rule for BPM* supplies code 3.
    EXPECT_EQ(module()->deviceTable[0].region, 3);
    EXPECT_STREQ(module()->deviceTable[0].description, "first monitor");
    EXPECT_EQ(slotName(3), "SECOND3");  // the later row of a number wins
    EXPECT_EQ(module()->deviceTable[3].mask, 2u);
    EXPECT_EQ(GetDeviceNumber("MYMOD", "EXTRA"), -32);  // number 4 is beyond the 4 slots
    EXPECT_TRUE(logged("device file for MYMOD : found"));
}

TEST_F(DeviceFiles, NoFileKeepsTheTableSilently)
{
    registerModule();
    ASSERT_EQ(RegisterDeviceName("MYMOD", "KEPT", 1), 0);
    // Kept to show that a failed read leaves the same table in place, with its names.
    EqmDeviceEntry* table = module()->deviceTable;
    // Starts at -1 so that the 0 checked below must have been written by the call.
    int found = -1;
    EXPECT_EQ(GetEqpDeviceNames("MYMOD", nullptr, module()->deviceCapacity, &found), nullptr);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(module()->deviceTable, table);
    EXPECT_EQ(slotName(1), "KEPT");
    EXPECT_FALSE(logged("device file for"));
}

TEST_F(DeviceFiles, PropertyNameListsTakeTheirRowCount)
{
    // Five rows, against 4 devices of the module and a property size of 10: the list's length
    // comes from neither of these but from the file.
    write("MYMOD/PRP-names.csv", "DEVICE_NUMBER,DEVICE_NAME\n0,A\n1,B\n2,C\n3,D\n4,E\n");
    // The rows are out of order on purpose. DEVICE_NUMBER decides the position, so X comes first.
    write("OTHER-names.csv", "DEVICE_NUMBER,DEVICE_NAME\n1,Y\n0,X\n");
    registerModule();
    ASSERT_EQ(RegisterProperty("MYMOD", "PRP", 10, 517, 1, "with a list"), 0);
    const PropertyListStruct* entry = GetPropertyListStruct("MYMOD", "PRP", nullptr);
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(entry->numDeviceListEntries, 5);
    EXPECT_STREQ(entry->deviceList[0], "A");
    EXPECT_STREQ(entry->deviceList[4], "E");
    int found = 0;
    EqmDeviceEntry* other = GetEqpDeviceNames("MYMOD", "OTHER", 10, &found);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(found, 2);
    EXPECT_STREQ(other[0].name, "X");
    EXPECT_STREQ(other[1].name, "Y");
    // Unlike the module's own table, a list asked for by name belongs to the caller, who releases
    // it with the count received.
    freeEqmDevLst(other, found);
    // A missing file gives null and also sets the count, still 2 from the call before, back to 0.
    EXPECT_EQ(GetEqpDeviceNames("MYMOD", "NONE", 10, &found), nullptr);
    EXPECT_EQ(found, 0);
}

} // namespace
