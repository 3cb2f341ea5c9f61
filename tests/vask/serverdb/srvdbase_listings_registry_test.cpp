/*
 * Checks what the console prints about registered modules, properties, devices, device groups,
 * histories and alarm watches. A test fills the server's tables, either through the registration
 * calls or by writing to table entries directly, then passes a command to run and compares the
 * answer split by lines. Texts and line positions are compared exactly in most places, so a change
 * of layout in a listing shows up here. The history and alarm tests share hand-built records which
 * SetUp hangs into the global tables and TearDown takes out again. The dump functions are also
 * called directly where their return code matters.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "serverdb/srvdbase_neighbours.h"
#include "server_listings_fixture.h"
#include "vask/client_filters.h"
#include "vask/hstlib_tables.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_listings.h"
#include "vask/srvdbase_properties.h"
#include "vask/srvdbase_redirection.h"

namespace {

// Fills a fixed-width record field: the whole field is zeroed first, then at most width bytes are
// copied. A text as long as the field or longer is cut and leaves no terminating zero, so the
// texts used here stay shorter.
void setText(char* field, std::size_t width, const char* text)
{
    std::memset(field, 0, width);
    std::memcpy(field, text, strnlen(text, width));
}

// Adds blanks until the text ends at the given column. The text must not be longer than the
// column, because the subtraction is unsigned and would wrap to a huge count.
std::string padded(const std::string& text, std::size_t column)
{
    return text + std::string(column - text.size(), ' ');
}

bool has(const std::vector<std::string>& lines, const std::string& line)
{
    for (const std::string& each : lines)
        if (each == line)
            return true;
    return false;
}

TEST_F(ServerListings, ModulesAtTheirColumnsNewestFirst)
{
    // Registered after the fixture's KLYEQM, so the newest-first order puts it in front.
    ASSERT_EQ(RegisterExport("/PROD/GUN", "GUNEQM", 1), 0);
    const std::vector<std::string> list = lines(run("get modules"));
    ASSERT_EQ(list.size(), 3u);
    // The nested calls build a line from the left: each result ends at the column where the next
    // name begins. " MODULE" has 7 characters, so 3 blanks bring EXPORT NAME to column 10.
    EXPECT_EQ(list[0], padded(padded(padded(" MODULE", 10) + "EXPORT NAME", 30) + "CONTEXT", 50) + "SUBSYSTEM");
    // Only the 50 characters before the SUBSYSTEM column are compared for this module.
    EXPECT_EQ(list[1].substr(0, 50), padded(padded(padded(" GUNEQM", 10) + "GUN", 30) + "PROD", 50));
    EXPECT_EQ(list[2], padded(padded(padded(" KLYEQM", 10) + "KLY", 30) + "PROD", 50) + "RF");
}

TEST_F(ServerListings, PropertiesShowTheirFirst32Characters)
{
    // Eight characters more than the listing shows, so the expected line ends after the 32nd P.
    const std::string longName(40, 'P');
    ASSERT_GE(RegisterProperty("KLYEQM", "AMPL", 4, 517, 1, "amplitude"), 0);
    ASSERT_GE(RegisterProperty("KLYEQM", longName.c_str(), 1, 515, 1, "long"), 0);
    const std::vector<std::string> list = lines(run("get properties(KLYEQM)"));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], " Registered Properties for KLYEQM (1st 100):");
    // Looked up by content, so the test does not depend on the order of the properties.
    EXPECT_TRUE(has(list, " AMPL"));
    EXPECT_TRUE(has(list, " " + longName.substr(0, 32)));

    // One capture spans all three calls: an unknown module must give 86 from each of them and
    // print nothing at all.
    testing::internal::CaptureStdout();
    EXPECT_EQ(dumpEqmProperties("NOPE"), 86);
    EXPECT_EQ(dumpEqmDevices("NOPE"), 86);
    EXPECT_EQ(dumpMcaDeviceMembers("NOPE"), 86);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(ServerListings, ReservedDevicesAreNotListed)
{
    for (int i = 0; i < 4; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "DEV%d", i);
        ASSERT_EQ(RegisterDeviceName("KLYEQM", name, i), 0);
    }
    // Marks the entry for DEV2 directly in the table. The listing must skip it and still go on to
    // DEV3, rather than stop at the gap.
    getExportListItem("KLYEQM")->deviceTable[2].reserved = -1;
    EXPECT_EQ(lines(run("get devices(KLYEQM)")),
              (std::vector<std::string>{" Registered Devices for KLYEQM :", " DEV0", " DEV1", " DEV3"}));
}

TEST_F(ServerListings, AtMost16DeviceGroups)
{
    constexpr int grouped = 40;
    // Room for 42 devices: 40 that form 20 groups, and two more that belong to no group.
    ASSERT_EQ(RegisterExport("/PROD/MCA", "MCAEQM", grouped + 2), 0);
    ExportListItem* item = getExportListItem("MCAEQM");
    // Static because the device table still points to these members when the body ends and the
    // fixture is torn down.
    static McaGroupMember members[grouped];
    for (int i = 0; i < grouped + 2; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "D%02d", i);
        ASSERT_EQ(RegisterDeviceName("MCAEQM", name, i), 0);
        if (i >= grouped)
            continue;
        // Groups of two; the second member names its group in other letters.
        std::snprintf(members[i].group, sizeof members[i].group, i % 2 == 0 ? "GROUP%02d" : "group%02d",
                      i / 2);
        // Two members per group, numbered 0 and 1: device 5 becomes index 1 of group02, whose
        // first member, device 4, spelled it GROUP02. The listing must join both spellings into
        // one group.
        members[i].size = 2;
        members[i].index = i % 2;
        item->deviceTable[i].groupMember = &members[i];
    }
    const std::vector<std::string> list = lines(run("get devicegroups(MCAEQM)"));
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list[0], " Equipment module MCAEQM has 16 registered device groups");
    // The block of the first group takes five lines: a blank one, its heading, the column titles
    // and two members.
    const std::vector<std::string> first(list.begin() + 1, list.begin() + 6);
    EXPECT_EQ(first, (std::vector<std::string>{"", " 2 registered members for device group GROUP00 :",
                                                "   Index : Device Name", "       0 : D00", "       1 : D01"}));
    // One heading line and 16 blocks of five lines make 81, although 20 groups exist. GROUP15 is
    // therefore the last one shown.
    EXPECT_EQ(list.size(), 1u + 16 * 5);
    EXPECT_TRUE(has(list, " 2 registered members for device group GROUP15 :"));
    EXPECT_FALSE(has(list, " 2 registered members for device group GROUP16 :"));

    {
        // The table is taken away to reach the result 152, which must come without output, and is
        // put back so that the module is whole again for the teardown.
        EqmDeviceEntry* table = item->deviceTable;
        item->deviceTable = nullptr;
        testing::internal::CaptureStdout();
        EXPECT_EQ(dumpMcaDeviceMembers("MCAEQM"), 152);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        item->deviceTable = table;
    }
}

// History records of two modules: one without files and time stamps, one with both, a
// redirection and a filter.
class HistoryListings : public ServerListings {
protected:
    // The base class goes first; the records are then built in members of this object and hooked
    // into the global tables.
    void SetUp() override
    {
        ServerListings::SetUp();
        filter = FilterLink{};
        filter.active = -1;
        filter.comparator = 3;
        setText(filter.valueText, sizeof filter.valueText, "5");
        setText(filter.name, sizeof filter.name, "/PROD/KLY/DEV1[AMPL]");
        redirection = RedirectionInfo{};
        setText(redirection.context, 32, "ARCH");
        setText(redirection.server, 32, "HISTSRV");
        setText(redirection.device, 64, "DEV9");
        setText(redirection.property, 64, "AMPL9");

        // Has no file name, last call, redirection, time stamps or filter, so the lines for these
        // are left out of its listing, except the data timestamp, which reads "(unavailable)".
        records[0] = record("KLYEQM", "PHASE", "DEV0");
        records[0].depthLongDays = 3;
        records[1] = record("KLYEQM", "AMPL", "DEV1");
        records[1].depthShort = 10;
        setText(records[1].fileName, 32, "AMPL.DEV1.hst");
        records[1].lastCallTime = 1766566800.5;
        // Printed as the text "no such file", not as a number.
        records[1].lastCallStatus = 42;
        records[1].remoteServer = &redirection;
        records[1].timeStamps = stamps;
        // Picks the current entry of timeStamps: stamps[1] ends in 830.25 and is shown as
        // 09:00:30.250, while stamps[0] must not appear.
        records[1].head = 1;
        records[1].filter = &filter;
        records[2] = record("GUNEQM", "VOLTS", "DEV2");
        // The global table now points into this test object, so TearDown has to clear it before
        // the object goes.
        hstTbl = records;
        nHistoryRecords = 3;

        watch[1] = AlmWatchEntry{};
        setText(watch[1].eqm, 8, "GUNEQM");
        setText(watch[1].prp, 64, "VOLTS");
        setText(watch[1].dev, 64, "DEV2");
        watch[1].len = 1;
        watch[1].fmt = 515;
        // Copies the second entry while it is still unlinked, then overwrites what differs. The
        // second entry keeps its empty link and so ends the list.
        watch[0] = watch[1];
        setText(watch[0].eqm, 8, "KLYEQM");
        setText(watch[0].prp, 64, "AMPL");
        setText(watch[0].dev, 64, "DEV1");
        watch[0].fmt = 517;
        watch[0].hiThreshold = 10;
        watch[0].hiwarnThreshold = 9;
        watch[0].loThreshold = 0;
        watch[0].lowarnThreshold = 1;
        watch[0].valueNormal = 5;
        watch[0].filter = &filter;
        watch[0].next = &watch[1];
        almWatchList = &watch[0];
    }
    // Unhooks the tables before the base class tears down, so nothing there can reach records that
    // are about to vanish.
    void TearDown() override
    {
        hstTbl = nullptr;
        nHistoryRecords = 0;
        almWatchList = nullptr;
        ServerListings::TearDown();
    }

    static HistoryRecord record(const char* eqm, const char* property, const char* device)
    {
        HistoryRecord r{};
        setText(r.eqm, 8, eqm);
        setText(r.property, 64, property);
        setText(r.device, 64, device);
        r.dataSize = 1;
        // History records hold the format less 512: 517 is stored as 5 and still listed as float.
        // The alarm entries above use the full 517.
        r.dataFormat = 517 - 512;
        r.depthLong = 6;
        r.initialized = -1;
        r.pollingRate = 1000;
        r.archiveRate = 1000;
        r.heartbeat = 900;
        r.toleranceAbs = 0.5;
        // A fraction, listed as 10 percent.
        r.tolerancePct = 0.1f;
        r.pointSize = 12;
        r.lastArchived = 1766566860;
        return r;
    }

    FilterLink filter;
    RedirectionInfo redirection;
    double stamps[2] = {1766566000.0, 1766566830.25};
    HistoryRecord records[3];
    AlmWatchEntry watch[2];
};

TEST_F(HistoryListings, RecordsOfOneModule)
{
    // The module is asked for in small letters: the records of KLYEQM are found all the same,
    // while the heading repeats the name as typed.
    const std::vector<std::string> list = lines(run("get histories(klyeqm)"));
    const std::vector<std::string> wanted = {
        " Registered History Records for klyeqm",
        " [  0] PHASE DEV0 : 1 float values (0 deep, 6 months, 3 days)",
        "\tinitialized             : TRUE",
        "\tscheduled               : FALSE",
        "\tkeeps points of interest: FALSE",
        "\tpolling interval        : 1000 msec",
        "\tarchive intervals       : minimum 1000 msec, maximum 900 sec",
        "\tarchive tolerance       : absolute 0.5, relative 10 percent",
        "\trecord length           : 12 bytes",
        "\tcurrent data timestamp  : (unavailable)",
        "\tlast archived           : 24.12.25 09:01:00.000 UTC",
        " [  1] AMPL DEV1 : 1 float values (10 deep, 6 months)",
        "\tinitialized             : TRUE",
        "\tscheduled               : FALSE",
        "\tkeeps points of interest: FALSE",
        "\tpolling interval        : 1000 msec",
        "\tarchive intervals       : minimum 1000 msec, maximum 900 sec",
        "\tarchive tolerance       : absolute 0.5, relative 10 percent",
        "\trecord length           : 12 bytes",
        "\tcurrent file name       : AMPL.DEV1.hst",
        "\tlast access time        : 24.12.25 09:00:00.500 UTC",
        "\tlast access status      : no such file",
        "\tredirected to           : /ARCH/HISTSRV/DEV9[AMPL9]",
        "\tcurrent data timestamp  : 24.12.25 09:00:30.250 UTC",
        "\tlast archived           : 24.12.25 09:01:00.000 UTC",
        "\tfilter: /PROD/KLY/DEV1[AMPL] > 5 => not valid",
    };
    EXPECT_EQ(list, wanted);

    // Without a module the heading says ALL, and the number in brackets is the record's place in
    // the whole table.
    const std::string all = run("get histories");
    EXPECT_TRUE(contains(all, " Registered History Records for ALL modules\n")) << all;
    EXPECT_TRUE(contains(all, " [  2] VOLTS DEV2 : 1 float values")) << all;
}

TEST_F(HistoryListings, AlarmWatchEntries)
{
    // The warning threshold is printed before the alarm threshold on both sides, hence "hi: 9 10"
    // and "lo: 1 0" for the first entry.
    const std::vector<std::string> all = lines(run("get alarmwatch"));
    EXPECT_EQ(all, (std::vector<std::string>{
                       " Registered Alarm Watch Records for ALL modules",
                       " AMPL DEV1 : 1 float values (hi: 9 10; lo: 1 0; norm: 5)",
                       "    filter: /PROD/KLY/DEV1[AMPL] > 5 => not valid",
                       " VOLTS DEV2 : 1 INT32 values (hi: 0 0; lo: 0 0; norm: 0)",
                   }));
    const std::vector<std::string> one = lines(run("get alarmwatch(GUNEQM)"));
    EXPECT_EQ(one, (std::vector<std::string>{" Registered Alarm Watch Records for GUNEQM",
                                             " VOLTS DEV2 : 1 INT32 values (hi: 0 0; lo: 0 0; norm: 0)"}));
}

} // namespace
