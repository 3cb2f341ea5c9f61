/*
 * These tests write configuration files into the test's home directory, have the library read
 * them, and compare the resulting export list with the rows. A read starts either directly through
 * getRegisteredExports or indirectly through RegisterExport with an empty export name. The checks
 * then follow a module's item to its property chains, device table and failover fields, and look
 * in the log for what the reader reported. The reader works on process-wide state, so names,
 * modules and flags set before a read influence its result, and several tests depend on that
 * order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "serverdb/srvdbase_neighbours.h"
#include "serverdb/srvdbase_prpnames.h"
#include "serverdb/srvdbase_text.h"
#include "runtime/syslib_neighbours.h"
#include "srvdbase_test_support.h"
#include "vask/dblib_addr.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_config.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_identity.h"
#include "vask/srvdbase_properties.h"
#include "vask/syslib_modes.h"
#include "vask/syslib_strings.h"
#include "vask/syslib_thread.h"

namespace {

// Reads a fixed-width character field. The length is bounded by the width, so a field filled to
// its last byte without a terminating zero is still read correctly.
std::string field(const char* text, std::size_t width)
{
    return std::string(text, strnlen(text, width));
}

// Walks every chain of the module's table instead of computing the name's hash, so a property is
// found whichever slot it was put in. It returns the first match, which means a duplicate entry
// goes unnoticed here; entriesOf is there for that. An unknown module and an unknown property both
// give nullptr.
const PropertyListStruct* findProperty(const char* module, const char* name)
{
    const ExportListItem* item = getExportListItem(module);
    if (item == nullptr)
        return nullptr;
    for (const PropertyListStruct* head : item->propertyTable)
        for (const PropertyListStruct* entry = head; entry != nullptr; entry = entry->next)
            if (field(entry->name, 64) == name)
                return entry;
    return nullptr;
}

class ExportsFile : public ServerRegistry {
protected:
    // The name may contain a directory, such as MODEQM/exports.csv, so the parent is created
    // first. The temporary stream closes at the end of its statement, so the text is on disk
    // before the library reads it. Writing the same name again replaces the old contents.
    void write(const std::string& name, const std::string& text) const
    {
        std::filesystem::create_directories((home / name).parent_path());
        std::ofstream(home / name) << text;
    }
};

TEST_F(ExportsFile, FormatsAccessAndDescriptionsOfTheRows)
{
    write("exports.csv",
          "CONTEXT, EXPORT_NAME, LOCAL_NAME, PROPERTY, PROPERTY_SIZE, PROPERTY_INSIZE, FORMAT, INFORMAT, ACCESS, "
          "DESCRIPTION, UNITS, MAX_VALUE, MIN_VALUE\n"
          "PROD, BPM, BPMEQM, SPECT, 100, 0, float.SPECTRUM, , READ, , , 0, 0\n"
          "PROD, BPM, BPMEQM, ONE, 1, 0, float.SPECTRUM, , READ, , , 0, 0\n"
          "PROD, BPM, BPMEQM, MATRIX, 100, 0, float.DOUBLE.4X25, , READ, , , 0, 0\n"
          "PROD, BPM, BPMEQM, XREAD, 1, 0, float, , READ|WRITE|XREAD, , , 0, 0\n"
          "PROD, BPM, BPMEQM, XWRITE, 2, 0, INT32, , WRITE|XREAD, , , 0, 0\n"
          "PROD, BPM, BPMEQM, CURRENT, 1, 0, float, , READ, [0:100 mA!SLOG]Beam current, , 0, 0\n"
          "PROD, BPM, BPMEQM, LIMITS, 1, 0, float, , READ, [0:100 mA]limits, A, 5, -5\n"
          "PROD, BPM, BPMEQM, SETTING, 4, 0, short, , WRITE, , , 0, 0\n"
          "PROD, BPM, BPMEQM, CMD, 0, 2, NULL, INT32, WRITE, , , 0, 0\n"
          "PROD, BPM, BPMEQM, FORCED, 1, 0, float, , READ|FORCEOUTPUT|MT, , , 0, 0\n");
    // With nullptr for the module the read belongs to the whole server, and the log line names it
    // as FEC. A read for one module shows that module's name there instead.
    ASSERT_EQ(getRegisteredExports("exports.csv", nullptr), 0);
    EXPECT_TRUE(logged("get registered exports from file (10 entries)"));
    EXPECT_TRUE(logged("exports file exports.csv (FEC): found"));
    const ExportListItem* item = getExportListItem("BPMEQM");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(field(item->exportName, 32), "BPM");
    EXPECT_EQ(field(item->context, 32), "PROD");
    EXPECT_EQ(item->numProperties, 10);
    EXPECT_NE(item->deviceTable, nullptr);

    const PropertyListStruct* spectrum = findProperty("BPMEQM", "SPECT");
    ASSERT_NE(spectrum, nullptr);
    // The same format, float.SPECTRUM, gives a spectrum for 100 elements but a plain scalar for
    // ONE, whose size is 1.
    EXPECT_EQ(spectrum->arrayType, vask::array::spectrum | vask::array::single);
    EXPECT_EQ(spectrum->formatOut, 517);
    EXPECT_EQ(spectrum->sizeOut, 100u);
    // 767 is what a row without a format gets: SPECT leaves INFORMAT empty, and CMD below writes
    // NULL as its FORMAT.
    EXPECT_EQ(spectrum->formatIn, 767);
    // An id is a high part times 256 plus the hash slot, which lies between 0 and 210. The high
    // part is 0 here because SPECT is the module's first property.
    EXPECT_EQ(spectrum->id, 0 * 256 + static_cast<int>(ElfHash("SPECT") % 211));
    EXPECT_EQ(findProperty("BPMEQM", "ONE")->arrayType, vask::array::scalar);
    const PropertyListStruct* matrix = findProperty("BPMEQM", "MATRIX");
    // The suffix 4X25 means 4 rows of 25 values, which together make the property size of 100. The
    // type is masked because other array bits may be set beside this one.
    EXPECT_EQ(matrix->arrayType & vask::array::double_, vask::array::double_);
    EXPECT_EQ(matrix->rowSize, 25);
    EXPECT_EQ(matrix->numRows, 4);

    const PropertyListStruct* readExclusive = findProperty("BPMEQM", "XREAD");
    EXPECT_EQ(readExclusive->exclusive, 1);
    // The exclusive-read request moves into its own field and its bit does not stay in the access
    // word, while read and write, the low two bits, remain.
    EXPECT_EQ(readExclusive->access & 0x800, 0);
    EXPECT_EQ(readExclusive->access & 0x3, 0x3);
    // This row's access is WRITE|XREAD without READ, and the result is 2 where the row with READ
    // gave 1.
    EXPECT_EQ(findProperty("BPMEQM", "XWRITE")->exclusive, 2);

    const PropertyListStruct* current = findProperty("BPMEQM", "CURRENT");
    // The bracket at the start of the description is taken apart: 0:100 becomes the range, mA the
    // units and SLOG the graph type 2, and the text after it is the description. The row's empty
    // UNITS and its 0 for both limits count as not given, so they do not overwrite these values.
    EXPECT_EQ(field(current->range.units, 16), "mA");
    EXPECT_FLOAT_EQ(current->range.minimum, 0);
    EXPECT_FLOAT_EQ(current->range.maximum, 100);
    EXPECT_EQ(current->range.graphType, 2);
    EXPECT_EQ(field(current->description, 64), "Beam current");
    // The columns take the place of what the description gave.
    const PropertyListStruct* limits = findProperty("BPMEQM", "LIMITS");
    EXPECT_EQ(field(limits->range.units, 16), "A");
    EXPECT_FLOAT_EQ(limits->range.maximum, 5);
    EXPECT_FLOAT_EQ(limits->range.minimum, -5);

    // A writable property without input format takes the output's, size included.
    const PropertyListStruct* setting = findProperty("BPMEQM", "SETTING");
    EXPECT_EQ(setting->formatIn, setting->formatOut);
    EXPECT_EQ(setting->sizeIn, 4);
    const PropertyListStruct* command = findProperty("BPMEQM", "CMD");
    // CMD has an input format of its own, so nothing is copied from the output: INT32 gives 515
    // and PROPERTY_INSIZE gives 2.
    EXPECT_EQ(command->formatOut, 767);
    EXPECT_EQ(command->formatIn, 515);
    EXPECT_EQ(command->sizeIn, 2);

    const PropertyListStruct* forced = findProperty("BPMEQM", "FORCED");
    // FORCEOUTPUT and MT are also turned into fields, and bit 0x100 is clear in the access word
    // afterwards. MT on a single property switches on the process-wide flag as well, yet the other
    // properties keep their own setting, as SPECT shows.
    EXPECT_EQ(forced->strictOutput, -1);
    EXPECT_EQ(forced->access & 0x100, 0);
    EXPECT_EQ(forced->separateThread, -1);
    EXPECT_EQ(useMultiThreadedEquipmentFunctions, -1);
    EXPECT_EQ(spectrum->separateThread, 0);
}

TEST_F(ExportsFile, TheFirstFailoverNamesGivenAreKept)
{
    setFailoverConfigInExportList(nullptr, "", "");
    // PAIR is set with no module named, before the file is read. It therefore wins over OTHER in
    // the row of ONE and fills the empty MASTER of TWO.
    setFailoverConfigInExportList(nullptr, "PAIR", "");
    write("exports.csv",
          "EXPORT_NAME, LOCAL_NAME, PROPERTY, MASTER, SLAVE_MASTER\n"
          "ONE, ONEEQM, A, OTHER, \n"
          "TWO, TWOEQM, A, , PRIMARY\n"
          "TWO, TWOEQM, B, LATER, LATER\n");
    ASSERT_EQ(getRegisteredExports("exports.csv", nullptr), 0);
    const ExportListItem* one = getExportListItem("ONEEQM");
    EXPECT_EQ(field(one->failoverName, 32), "PAIR");
    // Without a SLAVE_MASTER the module is the master, role 1, and flag 4 stays clear; a module
    // that names one becomes the slave, role 2.
    EXPECT_EQ(one->failoverRole, 1);
    EXPECT_EQ(one->failoverState, 1);
    EXPECT_EQ(one->nameServerFlags & 4, 0);
    const ExportListItem* two = getExportListItem("TWOEQM");
    EXPECT_EQ(field(two->failoverName, 32), "PAIR");
    // PRIMARY comes from the first row of TWO. The second row's LATER arrives when both names are
    // already set and changes neither.
    EXPECT_EQ(field(two->failoverMasterServer, 32), "PRIMARY");
    EXPECT_EQ(two->failoverRole, 2);
}

TEST_F(ExportsFile, DeviceCountsAndTheirTable)
{
    // Registered by the program with one device; the file raises it to 30 later.
    ASSERT_EQ(RegisterExport("/PROD/VAC", "VACEQM", 1), 0);
    // Pins the starting point, so that the capacity of 30 below can only come from the file.
    ASSERT_EQ(getExportListItem("VACEQM")->deviceCapacity, 1);
    write("exports.csv",
          "CONTEXT, EXPORT_NAME, LOCAL_NAME, PROPERTY, NUM_DEVICES, NUM_MODULES\n"
          "PROD, GUN, GUNEQM, A, 0, 0\n"
          "PROD, RF, RFEQM, A, 0, 6\n"
          "PROD, RF, RFEQM, B, 3, 0\n"
          "PROD, VAC, VACEQM, P, 0, 0\n"
          "PROD, VAC, VACEQM, Q, 30, 0\n");
    ASSERT_EQ(getRegisteredExports("exports.csv", nullptr), 0);
    // Zero in both columns still gives one device. For RF, NUM_MODULES supplies the 6 when
    // NUM_DEVICES is 0.
    EXPECT_EQ(getExportListItem("GUNEQM")->numDevices, 1);
    EXPECT_EQ(getExportListItem("RFEQM")->numDevices, 6);  // a smaller count later changes nothing
    ExportListItem* vacuum = getExportListItem("VACEQM");
    ASSERT_NE(vacuum, nullptr);
    EXPECT_EQ(vacuum->numDevices, 30);
    EXPECT_EQ(vacuum->deviceCapacity, 30);
    // Growing the table must also number the new entries. Index 29 is the last of 30 and lay
    // outside the table as first registered, so naming it and finding it by name proves the larger
    // table is in use.
    EXPECT_EQ(vacuum->deviceTable[29].number, 29);
    EXPECT_EQ(RegisterDeviceName("VACEQM", "PUMP30", 29), 0);
    EXPECT_EQ(field(vacuum->deviceTable[29].name, 64), "PUMP30");
    EXPECT_EQ(GetDeviceNumberEx("VACEQM", "PUMP30", nullptr), 29);
    // The module existed before the read, and the row's property is added to it all the same.
    EXPECT_NE(findProperty("VACEQM", "Q"), nullptr);
}

TEST_F(ExportsFile, ModulesNamesAndIdsOfTheRows)
{
    // The file has no CONTEXT column and its SUBSYSTEM is empty, so these globals must be set
    // before the read for the module to take them.
    vask::setText(gDeviceContext, "SITE");
    std::snprintf(gDeviceSubSystem, sizeof gDeviceSubSystem, "DIAG");
    write("exports.csv",
          "EXPORT_NAME, LOCAL_NAME, SUBSYSTEM, PROPERTY, PROPERTY_ID, GROUP, GROUP_INDEX, GROUP_DEVICE_PREFIX\n"
          "SCOPE, SCPEQM, , TRACE, -1, SCOPES, 3, S1_\n"
          "SCOPE, SCPEQM, , CH*, -1, , 0, \n"
          "SCOPE, SCPEQM, , FIXED, 40, , 0, \n"
          ", ORPHAN, , LOST, -1, , 0, \n"
          "SCOPE, OTHEQM, , SHARED, -1, , 0, \n");
    ASSERT_EQ(getRegisteredExports("exports.csv", nullptr), 0);
    const ExportListItem* item = getExportListItem("SCPEQM");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(field(item->context, 32), "SITE");
    EXPECT_EQ(field(item->subSystem, 16), "DIAG");
    // The group is given in the first row; the empty names and zero index of the later rows do not
    // erase it.
    EXPECT_EQ(field(item->group, 32), "SCOPES");
    EXPECT_EQ(item->groupIndex, 3);
    EXPECT_EQ(field(item->groupDevicePrefix, 8), "S1_");
    EXPECT_EQ(findProperty("SCPEQM", "TRACE")->id, static_cast<int>(ElfHash("TRACE") % 211));
    // A name with a wildcard goes to slot 211, one past the slots that a remainder of 211 can
    // give, because its hash would say nothing about the names it matches.
    EXPECT_EQ(item->propertyTable[211], findProperty("SCPEQM", "CH*"));
    EXPECT_EQ(findProperty("SCPEQM", "CH*")->id, 1 * 256 + 211);
    // A PROPERTY_ID of -1 leaves the high part to the library, which gives 0 to TRACE and 1 to
    // CH*. FIXED asks for 40, so its id is 10240 plus its slot.
    EXPECT_EQ(findProperty("SCPEQM", "FIXED")->id, 40 * 256 + static_cast<int>(ElfHash("FIXED") % 211));
    // A row without export name is skipped; one naming the export under another local name
    // goes to the module that exports it.
    EXPECT_EQ(getExportListItem("ORPHAN"), nullptr);
    // Entries are counted from 0 without the header line, so the fourth row is entry 3.
    EXPECT_TRUE(logged("exports.csv : entry 3 (property LOST) was not assigned an export or local equipment name"));
    EXPECT_EQ(getExportListItem("OTHEQM"), nullptr);
    EXPECT_NE(findProperty("SCPEQM", "SHARED"), nullptr);
    EXPECT_TRUE(logged("configuration error: module SCPEQM exported as /SITE/SCOPE is attempting to assign module "
                       "name /OTHEQM"));
    EXPECT_EQ(GetNumberEquipmentModules(), 1);
}

TEST_F(ExportsFile, AModuleRegisteredByItsLocalNameReadsItsOwnFileFirst)
{
    write("exports.csv", "EXPORT_NAME, LOCAL_NAME, PROPERTY\nCOMMON, CMNEQM, A\n");
    write("MODEQM/exports.csv", "EXPORT_NAME, LOCAL_NAME, PROPERTY, MASTER, SLAVE_MASTER\nMINE, MODEQM, B, PAIR, PRIMARY\n");
    // The empty export name makes the library look the module up by its local name. Its own file
    // supplies the name MINE, and the common file's module CMNEQM is not created.
    ASSERT_EQ(RegisterExport("", "MODEQM", 1), 0);
    const ExportListItem* item = getExportListItem("MODEQM");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(field(item->exportName, 32), "MINE");
    EXPECT_EQ(getExportListItem("CMNEQM"), nullptr);
    EXPECT_EQ(item->failoverRole, 2);
    EXPECT_EQ(item->failoverState, 2);
    EXPECT_EQ(field(item->failoverName, 32), "PAIR");
    EXPECT_EQ(field(item->failoverMasterServer, 32), "PRIMARY");
    EXPECT_EQ(item->nameServerFlags & 4, 4);
    EXPECT_TRUE(logged("exports file exports.csv (MODEQM): found"));
}

// Counts the module's entries of one name by visiting them with a callback that does nothing,
// which reveals a row that was added twice.
int entriesOf(const char* module, const char* property)
{
    return vask::forEachOfName(getExportListItem(module), property, [](PropertyListStruct*) {});
}

// A module registered later by its local name, with no exports file of its own, has the common
// file read again: each module served before it keeps its entries and what it set on them
// since, and takes no row of the file again (nor a row added to the file meanwhile); a module
// the file names first is made by the first of these reads only.
TEST_F(ExportsFile, ALaterModuleLeavesTheServedModulesPropertiesAsTheyAre)
{
    write("exports.csv", "EXPORT_NAME, LOCAL_NAME, PROPERTY\nCOMSRV, COMEQM, AMPL\n");
    ASSERT_EQ(RegisterExport("", "COMEQM", 1), 0);
    const ExportListItem* item = getExportListItem("COMEQM");
    ASSERT_NE(item, nullptr);
    // The property keeps this address, so the variable is static and outlives the test body.
    static int buffer = 0;
    ASSERT_EQ(SetPropertyBuffer("COMEQM", "AMPL", &buffer), 0);
    ASSERT_EQ(SetCallPropertyInSeparateThread("COMEQM", "AMPL", -1), 0);
    const int properties = item->numProperties;
    // The file now repeats AMPL, adds PHASE to the served module and introduces a new module, so a
    // second pass over any of these would show.
    write("exports.csv", "EXPORT_NAME, LOCAL_NAME, PROPERTY\nCOMSRV, COMEQM, AMPL\nCOMSRV, COMEQM, PHASE\nNEWSRV, NEWEQM, B\n");
    // Three registrations give three reads. If each one added its rows, B would have three entries
    // instead of one.
    for (const char* later : {"LATEQ0", "LATEQ1", "LATEQ2"})
        ASSERT_EQ(RegisterExport("", later, 1), 0);

    EXPECT_EQ(entriesOf("COMEQM", "AMPL"), 1);
    EXPECT_EQ(findProperty("COMEQM", "PHASE"), nullptr);
    EXPECT_EQ(item->numProperties, properties);
    EXPECT_EQ(GetPropertyBuffer("COMEQM", "AMPL"), &buffer);
    const PropertyListStruct* amplitude = GetPropertyListStruct("COMEQM", "AMPL", nullptr);
    ASSERT_NE(amplitude, nullptr);
    EXPECT_EQ(amplitude->separateThread, -1);
    ASSERT_NE(getExportListItem("NEWEQM"), nullptr);
    EXPECT_EQ(entriesOf("NEWEQM", "B"), 1);
}

// What a served module changed on its devices since its registration stays when a module
// registered later by its local name has its own device file read.
TEST_F(ExportsFile, ALaterModuleLeavesTheServedModulesDevicesAsTheyAre)
{
    write("FILEQM/devices.csv", "DEVICE_NUMBER,DEVICE_NAME,DEVICE_DESCRIPTION\n0,BPM0,pickup 0\n1,BPM1,pickup 1\n2,BPM2,pickup 2\n");
    write("LATEQM/exports.csv", "EXPORT_NAME, LOCAL_NAME, PROPERTY, NUM_DEVICES\nLATE, LATEQM, A, 2\n");
    write("LATEQM/devices.csv", "DEVICE_NUMBER,DEVICE_NAME,DEVICE_DESCRIPTION\n0,GAUGE0,vacuum 0\n1,GAUGE1,vacuum 1\n");
    ASSERT_EQ(RegisterExport("FILE", "FILEQM", 3), 0);
    // Each of the three changes contradicts FILEQM's device file, so reading that file again would
    // undo them visibly.
    ASSERT_EQ(SetDeviceDescription("FILEQM", "BPM1", "changed"), 0);
    ASSERT_EQ(RegisterDeviceName("FILEQM", "RENAMED", 2), 0);
    ASSERT_EQ(RemoveDevice("FILEQM", "BPM0"), 0);
    // The address is kept to show that the table is not replaced either, which matters to code
    // that holds a pointer into it.
    const EqmDeviceEntry* table = getExportListItem("FILEQM")->deviceTable;

    ASSERT_EQ(RegisterExport("", "LATEQM", 1), 0);
    EXPECT_STREQ(GetDeviceDescription("FILEQM", 1), "changed");
    EXPECT_EQ(GetDeviceNumber("FILEQM", "RENAMED"), 2);
    EXPECT_LT(GetDeviceNumber("FILEQM", "BPM2"), 0);
    EXPECT_LT(GetDeviceNumber("FILEQM", "BPM0"), 0);
    EXPECT_EQ(getExportListItem("FILEQM")->deviceTable, table);
    // The late module does get its own device file, and NUM_DEVICES of 2 makes room for device 1
    // although it was registered with one device.
    EXPECT_EQ(GetDeviceNumber("LATEQM", "GAUGE1"), 1);
    EXPECT_STREQ(GetDeviceDescription("LATEQM", 1), "vacuum 1");
}

TEST_F(ExportsFile, AMissingFileRegistersNothing)
{
    EXPECT_EQ(getRegisteredExports("exports.csv", nullptr), 42);
    EXPECT_EQ(ExportList, nullptr);
    EXPECT_TRUE(logged("exports file exports.csv (FEC): no such file"));
    // A failed search also leaves this flag set.
    EXPECT_EQ(seekAlternateExportsFile, -1);

    // With the configuration marked as coded, the same missing file gives 38 instead of 42. The
    // flag is global and is put back afterwards; the check between does not abort, so that happens
    // even when it fails.
    gVaskConfigurationCoded = -1;
    EXPECT_EQ(getRegisteredExports("exports.csv", nullptr), 38);
    gVaskConfigurationCoded = 0;
}

TEST_F(ExportsFile, TheXmlDatabaseTakesThePlaceOfTheFiles)
{
    write("exports.csv", "EXPORT_NAME, LOCAL_NAME, PROPERTY\nCOMMON, CMNEQM, A\n");
    write("fec.xml",
          "<FEC><NAME>XMLFEC</NAME><CONTEXT>SITE</CONTEXT><PORT_OFFSET>7</PORT_OFFSET>\n"
          " <EQM><NAME>BPMEQM</NAME><SERVER>BPM</SERVER><CONTEXT>RING</CONTEXT><DEVICE_SPACE>4</DEVICE_SPACE>\n"
          "  <PROPERTY><NAME>POS.X</NAME><DESCRIPTION>[-1:1 mm]horizontal</DESCRIPTION></PROPERTY>\n"
          " </EQM>\n"
          "</FEC>\n");
    // The call still asks for exports.csv, which exists, but fec.xml is read in its place, so the
    // module of the CSV file must be absent.
    ASSERT_EQ(getRegisteredExports("exports.csv", nullptr), 0);
    EXPECT_STREQ(gFecName, "XMLFEC");
    EXPECT_EQ(gPortOffset, 7);
    EXPECT_TRUE(logged("scanning fec.xml for FEC name"));
    EXPECT_TRUE(logged("exports file fec.xml (FEC): found"));
    EXPECT_EQ(getExportListItem("CMNEQM"), nullptr);
    const ExportListItem* item = getExportListItem("BPMEQM");
    ASSERT_NE(item, nullptr);
    // DEVICE_SPACE gives the number of devices. The description's bracket is taken apart as in a
    // CSV row, and the dot in POS.X stays part of the name.
    EXPECT_EQ(item->numDevices, 4);
    const PropertyListStruct* position = findProperty("BPMEQM", "POS.X");
    ASSERT_NE(position, nullptr);
    EXPECT_EQ(field(position->range.units, 16), "mm");
    EXPECT_FLOAT_EQ(position->range.minimum, -1);
    EXPECT_EQ(field(position->description, 64), "horizontal");
}

} // namespace
