// Alarm definitions, their files, the settings file, the console listing and the manifest.
// ctest runs each test in a process of its own (registry and settings are process-wide): run
// the program through ctest, or one test at a time with --gtest_filter.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "alarms/almlib_internal.h"
#include "almlib_fixture.h"
#include "planted_filters.h"
#include "runtime/syslib_neighbours.h"
#include "vask/client_filters.h"
#include "vask/dbtools.h"
#include "vask/srvdbase_config.h"
#include "vask/syslib_paths.h"
#include "vask/ttycmd.h"

namespace {

// Checks alarm definitions from their entry into a module's list to their use. Definitions come in
// through append calls, CSV rows or fec.xml, and the tests then read them back by lookup, by
// severity, from the log or from the manifest. The helpers use files under `home` and the list of
// the fixture's module. Tests that load files empty that list first, since getAlarmInfo passes
// over a module that already has definitions and the expected counts start from nothing. The
// settings tests work on process-wide variables instead, which keep their values from one read to
// the next.
class AlarmDefinitions : public AlarmServer {
protected:
    // The temporary stream is closed at the end of its statement, so the text is on disk before
    // the code under test opens the file. Writing the same path again replaces the old content.
    void write(const std::filesystem::path& path, const std::string& text)
    {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }

    // Searches only the module's own list. getAlarmDefinition also answers with shared and
    // synthetic definitions, so only a null from here shows that a row was dropped.
    static const AlarmDefinition* own(std::int32_t code)
    {
        for (const AlarmDefinition* d = item()->alarmDefinitions; d != nullptr; d = d->next)
            if (d->almCode == code)
                return d;
        return nullptr;
    }

    // A tag may fill all 32 bytes with no terminator, so the length is bounded before the string
    // is built.
    static std::string tag(const AlarmDefinition* d) { return d != nullptr ? std::string(d->almTag, strnlen(d->almTag, 32)) : "(none)"; }
};

TEST_F(AlarmDefinitions, CodesFindTheirDefinitionAndSeverity)
{
    struct Case {
        std::uint32_t code;
        const char* tag;
        int severity;
    };
    // The large codes carry flags and a number above their low 16 bits, yet the text follows the
    // low part: 0x20000000 + 7 * 65536 + 65 is found as 65, "Link error". Code 500 has no
    // definition, and its severity is then 0.
    const Case cases[] = {
        {42, "no such file", 8},
        {500, "(none)", 0},
        {0x20000000u + 7 * 65536 + 65, "Link error", 8},
        {0x40000000u + 3 * 65536 + 168, "disk space is low", 8},
        {122, "too high", 12},
        {0, "(none)", 0},
        {0x80000000u | 34, "Hardware error", 8},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tag(getAlarmDefinition(module, c.code)), c.tag) << c.code;
        EXPECT_EQ(findSeverity(module, c.code), c.severity) << c.code;
    }
    // No module defined 42, so this definition is built from the error code: it has a fixed device
    // text and format 255, which stands for no data. An unknown module gets null even for such a
    // code.
    const AlarmDefinition* synthetic = getAlarmDefinition(module, 42);
    EXPECT_STREQ(synthetic->devText, "registered device");
    EXPECT_EQ(synthetic->almDataFormat, 255);
    EXPECT_EQ(getAlarmDefinition("NOSUCH", 42), nullptr);
}

TEST_F(AlarmDefinitions, AModulesOwnDefinitionWinsForItOnly)
{
    // The second module defines nothing itself, so it shows that the shared definition of 122
    // (severity 12) stays in force beside the first module's own one (severity 3).
    registerModule("SECOND", "SECSRV");
    define(122, 3, "module high");
    EXPECT_EQ(tag(getAlarmDefinition(module, 122)), "module high");
    EXPECT_EQ(findSeverity(module, 122), 3);
    EXPECT_EQ(tag(getAlarmDefinition("SECOND", 122)), "too high");
    EXPECT_EQ(findSeverity("SECOND", 122), 12);
    EXPECT_EQ(findSeverity(nullptr, 122), 3);  // the first module defining it
}

TEST_F(AlarmDefinitions, SyntheticDefinitionsAreEachThreadsOwn)
{
    const AlarmDefinition* mine = makeADSFromErrorCode(42);
    // The join makes sure the other thread has built its definition before the first pointer is
    // read again. With storage shared between threads, `mine` would now show the text of 43.
    std::thread([] { makeADSFromErrorCode(43); }).join();
    EXPECT_EQ(tag(mine), "no such file");
    // Neither 0 nor 186 yields a definition, so callers must be ready for null.
    EXPECT_EQ(makeADSFromErrorCode(0), nullptr);
    EXPECT_EQ(makeADSFromErrorCode(186), nullptr);
}

TEST_F(AlarmDefinitions, AppendsRefuseTakenCodesFromFiveHundredTwelve)
{
    // The tag stays empty on purpose: the stored definition then takes its tag from the first 32
    // characters of the text, ending in "thirty-two ch". The oscillation window of 0 is likewise
    // stored as 8.
    AlarmDefinition d{};
    std::strcpy(d.almText, "a text longer than thirty-two characters in all");
    d.almCode = 600;
    d.almSeverity = 4;
    d.almDataFormat = 255;
    EXPECT_EQ(AppendAlarmInfoTable(module, &d), 0);
    EXPECT_EQ(AppendAlarmInfoTable(module, &d), 135);
    EXPECT_TRUE(logged("LAS: alarm info for  (600) : already assigned"));
    EXPECT_EQ(tag(own(600)), "a text longer than thirty-two ch");
    EXPECT_EQ(own(600)->almOscWindow, 8);
    // A low code may be appended twice where 600 was refused with 135. The list then holds 600,
    // 100 and 100, which gives the count of 3.
    d.almCode = 100;
    EXPECT_EQ(AppendAlarmInfoTable(module, &d), 0);
    EXPECT_EQ(AppendAlarmInfoTable(module, &d), 0);
    EXPECT_EQ(item()->numAlarmDefinitions, 3);
    d.almCode = 601;
    d.almDataLen = 4;
    // Definitions hold a format as its number less 512, so 540 becomes 28. This format is refused
    // with 2, although code 601 is free.
    d.almDataFormat = 540 - 512;
    EXPECT_EQ(AppendAlarmInfoTable(module, &d), 2);
    EXPECT_EQ(AppendAlarmInfoTable("NOSUCH", &d), 86);
    EXPECT_EQ(AppendAlarmInfoTable(module, nullptr), 20);
}

// A definition refused keeps no filter link: the link its text gave goes, unless another
// holder shares it.
TEST_F(AlarmDefinitions, ARefusedDefinitionKeepsNoFilterLink)
{
    AlarmDefinition d{};
    std::strcpy(d.almTag, "filtered");
    d.almCode = 600;
    d.almSeverity = 4;
    d.almDataFormat = 255;
    const char* text = "DEV1[VOLTAGE]>5";
    // The planted link has the parts of `text`: name, comparator 3 for ">" and value 5. The append
    // therefore finds this link, as the pointer comparison further down shows.
    FilterLink* link = vasktest::plantFilter("DEV1[VOLTAGE]", 3, "5");
    EXPECT_EQ(AppendAlarmInfoTableEx("NOSUCH", &d, text), 86);
    EXPECT_FALSE(vasktest::isListed(link));
    // The refusal above removed the first link, so its pointer is stale and a new link has to be
    // planted.
    link = vasktest::plantFilter("DEV1[VOLTAGE]", 3, "5");
    ASSERT_EQ(AppendAlarmInfoTableEx(module, &d, text), 0);
    EXPECT_EQ(own(600)->filter, link);
    EXPECT_EQ(AppendAlarmInfoTableEx(module, &d, text), 135);
    // The second append is refused, but the definition stored by the first still points to the
    // link, so it must stay listed.
    EXPECT_TRUE(vasktest::isListed(link));
    // The definition lets go of the link before it is removed; otherwise its filter pointer would
    // dangle.
    getAlarmDefinition(module, 600)->filter = nullptr;
    rmvFilterLink(link);
}

// The rows in these tests follow this order of twelve columns. In a row ending in ",,,,1," the
// device, data and URL texts are empty, the alarm system is 1 and the filter is empty.
constexpr const char* header =
    "ALARM_TAG,ALARM_CODE,ALARM_MASK,SEVERITY,DATA_FORMAT,DATA_ARRAYSIZE,ALARM_TEXT,DEVICE_TEXT,DATA_TEXT,URL,"
    "ALARM_SYSTEM,FILTER\n";

TEST_F(AlarmDefinitions, FileRowsAreNormalisedOrDropped)
{
    freeAlarmDefinitions(item());
    // Three of the five rows survive. Severity 20 is cut to 15 and -3 raised to 0, an array size
    // of 100 is cut to 16, and an empty tag is taken from the text. The SPECTRUM row and the row
    // with code 0 are dropped.
    write(home / "ALMEQM" / "alarms.csv", std::string(header) +
                                              "severe,900,0,20,NULL,0,too severe,,,,1,\n"
                                              "spectral,901,0,5,SPECTRUM,4,spectrum data,,,,1,\n"
                                              "wide,902,0,5,INT32,100,many values,,,,1,\n"
                                              "nothing,0,0,5,INT32,1,no code,,,,1,\n"
                                              ",903,0,-3,char,10,tag from the text,,,,1,\n");
    // This file must stay unread because the module has its own, so code 950 may not appear.
    write(home / "alarms.csv", std::string(header) + "common,950,0,5,NULL,0,common file,,,,1,\n");
    EXPECT_EQ(getAlarmInfoTable(item()), 0);
    EXPECT_TRUE(logged("alarm definition file ALMEQM/alarms.csv found!"));
    EXPECT_TRUE(logged("LAS: alarm data format SPECTRUM not allowed"));
    EXPECT_TRUE(logged("read ALM file for ALMEQM"));
    ASSERT_NE(own(900), nullptr);
    EXPECT_EQ(own(900)->almSeverity, 15);
    EXPECT_EQ(own(900)->almDataFormat, 255);
    EXPECT_EQ(own(901), nullptr);
    ASSERT_NE(own(902), nullptr);
    EXPECT_EQ(own(902)->almDataLen, 16);
    // INT32 is format 515, stored less 512 as 3.
    EXPECT_EQ(own(902)->almDataFormat, 515 - 512);
    EXPECT_EQ(tag(own(903)), "tag from the text");
    EXPECT_EQ(own(903)->almSeverity, 0);
    EXPECT_EQ(own(950), nullptr);
    EXPECT_EQ(item()->numAlarmDefinitions, 3);
    EXPECT_STREQ(own(900)->devText, "not supplied");
}

// Cells longer than their fields, unknown formats and sizes beyond a byte are cut, never run
// past a definition.
TEST_F(AlarmDefinitions, OversizedCellsAreCut)
{
    freeAlarmDefinitions(item());
    const std::string longText(300, 'x');
    // Row 970 puts 300 characters into every text cell, the format and the filter, and gives a
    // size of 999. Row 971 has a plain size, so its format alone is at fault.
    write(home / "ALMEQM" / "alarms.csv", std::string(header) + longText + ",970,0,5," + longText + ",999," + longText +
                                              "," + longText + "," + longText + "," + longText + ",1," + longText +
                                              "\n" + "odd,971,0,5,no/such\tformat,7,t,,,,1,\n");
    EXPECT_EQ(getAlarmInfoTable(item()), 0);
    // A size beyond a byte and a format that names none leave the definitions without data.
    for (std::int32_t code : {970, 971}) {
        const AlarmDefinition* d = own(code);
        ASSERT_NE(d, nullptr) << code;
        EXPECT_EQ(d->almDataFormat, 255) << code;
        EXPECT_EQ(d->almDataLen, 0) << code;
    }
    EXPECT_EQ(tag(own(970)), std::string(32, 'x'));
    // The alarm is set with 300 characters of data, but a definition of format 255 has room for
    // none, so the first data byte stays 0.
    ASSERT_EQ(set(970, longText.c_str(), t0), 0);
    EXPECT_EQ(alarms(0)[0]->data[0], 0);  // no data kept
    // The manifest has to cope with the cut texts too, some of which may fill their fields to the
    // end.
    EXPECT_EQ(dumpAlarmManifest(module, 0), 0);
}

TEST_F(AlarmDefinitions, TheCommonFileServesWithoutAModuleFile)
{
    freeAlarmDefinitions(item());
    getAlarmInfo();
    EXPECT_TRUE(logged("ALM: no alarm information for ALMEQM"));
    // A file named after the module in the home directory itself is not looked for: 960 stays
    // absent and the common file supplies 950.
    write(home / "almeqm-alarms.csv", std::string(header) + "own,960,0,5,NULL,0,named file,,,,1,\n");
    write(home / "alarms.csv", std::string(header) + "common,950,0,5,NULL,0,common file,,,,1,\n");
    getAlarmInfo();
    EXPECT_NE(own(950), nullptr);
    EXPECT_EQ(own(960), nullptr);
    getAlarmInfo();  // a module with definitions is not read again
    EXPECT_EQ(item()->numAlarmDefinitions, 1);
    // A null module is logged and answered with 0, so the return value alone does not show that
    // anything was read.
    EXPECT_EQ(getAlarmInfoTable(nullptr), 0);
    EXPECT_TRUE(logged("getAlarmInfoTable : nonexistent element"));
}

TEST_F(AlarmDefinitions, TheXmlDatabaseStandsForTheFiles)
{
    freeAlarmDefinitions(item());
    std::strcpy(gFecName, "ALMFEC");
    // The limits of the CSV rows hold here as well: severity 30 becomes 15 and size 100 becomes
    // 16, while the IMAGE definition is dropped.
    write(home / "fec.xml",
          "<FEC><NAME>ALMFEC</NAME><ALARM_SETTINGS><TERMINATE_WINDOW>120</TERMINATE_WINDOW></ALARM_SETTINGS>\n"
          " <EQM><NAME>ALMEQM</NAME>\n"
          "  <ALARM_DEFINITION><TAG>xml alarm</TAG><ALARM_CODE>610</ALARM_CODE><SEVERITY>30</SEVERITY>"
          "<DATA_SIZE>100</DATA_SIZE><DATA_FORMAT>INT32</DATA_FORMAT></ALARM_DEFINITION>\n"
          "  <ALARM_DEFINITION><TAG>image</TAG><ALARM_CODE>611</ALARM_CODE><DATA_SIZE>1</DATA_SIZE>"
          "<DATA_FORMAT>IMAGE</DATA_FORMAT></ALARM_DEFINITION>\n"
          " </EQM>\n</FEC>\n");
    // Both CSV files hold rival values, code 950 and a termination window of 600. Neither may show
    // up once the XML database has been read.
    write(home / "alarms.csv", std::string(header) + "common,950,0,5,NULL,0,common file,,,,1,\n");
    write(home / "almsettings.csv", "TERMINATE_WINDOW\n600\n");
    fecXmlDone = 0;  // the registration looked for it before it was there
    ASSERT_NE(getFecInfoList(), nullptr);
    EXPECT_EQ(getAlarmInfoTable(item()), 0);
    ASSERT_NE(own(610), nullptr);
    EXPECT_EQ(own(610)->almSeverity, 15);
    EXPECT_EQ(own(610)->almDataLen, 16);
    EXPECT_EQ(own(611), nullptr);
    EXPECT_EQ(own(950), nullptr);
    EXPECT_EQ(getAlmSettings(), 0);
    EXPECT_EQ(TerminationWindow, 120);
}

TEST_F(AlarmDefinitions, TheSettingsFileTakesValuesAboveZeroUnbounded)
{
    // Values of 0 or below leave a setting as it was. Here only the data-change window (45), the
    // termination window (7200) and the collapse window (3) change; the table size of -1 leaves
    // 500.
    write(home / "almsettings.csv",
          "MINIMUM_WINDOW,TRANSIENT_WINDOW,DATACHANGE_WINDOW,TERMINATE_WINDOW,OSCILLATION_WINDOW,COLLAPSE_WINDOW,"
          "HEARTBEAT,TABLE_SIZE\n0,-1,45,7200,0,3,0,-1\n");
    EXPECT_EQ(getAlmSettings(), 0);
    EXPECT_EQ(TerminationWindow, 7200);
    EXPECT_EQ(AlarmDataChangeWindow, 45);
    EXPECT_EQ(gAlmCollapseWindow, 3);
    // This 3 is the value from before the read, not the 3 in the file, which belongs to the
    // collapse window.
    EXPECT_EQ(AlarmWindow, 3);
    EXPECT_EQ(AlarmInstantWindow, 30);
    EXPECT_EQ(MaxNumberAlarms, 500);
    EXPECT_EQ(gAlmOscillationWindowPinned, 0);
    EXPECT_TRUE(logged("ALM: termination window set to 7200 sec from file"));
    EXPECT_TRUE(logged("alarm settings file almsettings.csv: found"));

    write(home / "almsettings.csv", "MINIMUM_WINDOW,TERMINATE_WINDOW\n0,-1\n");
    // The first read left 7200 here. A value set by hand shows that -1 in the new file changes
    // nothing.
    TerminationWindow = 30;
    EXPECT_EQ(getAlmSettings(), 0);
    EXPECT_EQ(TerminationWindow, 30);
}

// A module counts its alarms in 16 bits: the file's table size is cut to what fits, logged.
TEST_F(AlarmDefinitions, TheSettingsFileCutsTheTableSizeToTheModulesCount)
{
    // 40000 would fit an unsigned 16-bit count but not a signed one, whose largest value is 32767.
    write(home / "almsettings.csv", "TABLE_SIZE\n40000\n");
    EXPECT_EQ(getAlmSettings(), 0);
    EXPECT_EQ(MaxNumberAlarms, 32767);
    EXPECT_TRUE(logged("ALM: max. table size 40000 cut to 32767 alarms"));
    EXPECT_TRUE(logged("ALM: max. table size set to 32767 from file"));
}

TEST_F(AlarmDefinitions, TheConsoleListsTheSettings)
{
    foregroundTTY = 1;
    testing::internal::CaptureStdout();
    dumpAlmSettings();
    const std::string out = testing::internal::GetCapturedStdout();
    foregroundTTY = 0;
    // Each line is searched for on its own, so neither the order of the lines nor additional ones
    // matter to this test.
    for (const char* line :
         {"Alarm readout from CAS required : FALSE\n", "Alarm collapse window : 100 alarms\n",
          "Alarm osc. window : 8 counts\n", "Alarm osc. window pinned : FALSE\n", "Alarm survey interval : 1000 msec\n",
          "Alarm new-alarm window : 3 sec\n", "Alarm transient-alarm window : 30 sec\n",
          "Alarm data-change window : 30 sec\n", "Alarm termination window : 30 sec\n", "Alarm heartbeat : 1200 sec\n",
          "Alarm table max. size : 500 alarms\n", "Alarm watch : 0 items\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line;
}

TEST_F(AlarmDefinitions, FilterTexts)
{
    char text[256] = "";
    EXPECT_STREQ(getAlarmFilterString(nullptr, text), "NONE");
    FilterLink filter{};
    std::strcpy(filter.name, "/HOME/SRV/DEV1/TEMP");
    std::strcpy(filter.valueText, "10");
    filter.comparator = 3;
    filter.severity = 5;
    // A severity of 0 or more would not be told apart here: the test shows only that 5 is appended
    // as "&sev=5" and that -1 leaves the part out.
    EXPECT_STREQ(getAlarmFilterString(&filter, text), "/HOME/SRV/DEV1/TEMP>10&sev=5");
    filter.severity = -1;
    filter.comparator = 1;
    EXPECT_STREQ(getAlarmFilterString(&filter, text), "/HOME/SRV/DEV1/TEMP!=10");
    // The name now has no terminator in its first 256 bytes. The result must still end inside
    // `text`, at 255 characters and a terminator.
    std::memset(filter.name, 'n', 256);
    EXPECT_EQ(std::strlen(getAlarmFilterString(&filter, text)), 255u);
}

TEST_F(AlarmDefinitions, TheManifestListsTheModulesDefinitions)
{
    EXPECT_EQ(dumpAlarmManifest(module, 0), 0);  // none yet: nothing written
    define(1000, 8, "first");
    AlarmDefinition d{};
    std::strcpy(d.almTag, "second");
    d.almCode = 1001;
    d.almSeverity = 4;
    d.almDataFormat = 515 - 512;
    d.almDataLen = 2;
    std::strcpy(d.almText, "two values");
    ASSERT_EQ(AppendAlarmInfoTable(module, &d), 0);
    ASSERT_EQ(dumpAlmManifest(0, 0), 0);
    std::string text;
    // The search is recursive, so the test does not depend on the directory the manifest is
    // written to.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home))
        if (entry.path().filename() == "almmf.csv")
            text = vasktest::readFile(entry.path());
    EXPECT_EQ(text.substr(0, text.find('\n') + 1),
              "AlarmTag, AlarmCode, AlarmMask, Severity, DataFormat, DataArraysize, AlarmText, DeviceText, Url, "
              "AlarmSystem, Filter\n");
    // The format number 3 is written back as its name, INT32. Empty texts keep their columns, and
    // a missing filter reads NONE.
    EXPECT_NE(text.find("second, 1001, 0, 4, INT32, 2, two values, , , 0, NONE\n"), std::string::npos) << text;
    // The manifest runs from the newest definition to the oldest.
    EXPECT_LT(text.find("second"), text.find("first"));
    EXPECT_EQ(dumpAlarmManifest("NOSUCH", 0), 86);
}

// The definitions file's texts may hold a ',' (in a quoted cell): the manifest's row keeps every
// column where it is. A text no cell keeps whole leaves its row out, logged.
TEST_F(AlarmDefinitions, TheManifestsTextsReadBackWhole)
{
    freeAlarmDefinitions(item());
    write(home / "ALMEQM" / "alarms.csv",
          std::string(header) + "hot,980,0,5,NULL,0,\"too hot, check the flow\",\"pump 1, east\",,,1,\n" +
              "quoted,981,0,5,NULL,0,say hi,,,,1,\n" + "plain,982,0,5,NULL,0,plain text,,,,1,\n");
    ASSERT_EQ(getAlarmInfoTable(item()), 0);
    ASSERT_NE(own(980), nullptr);
    ASSERT_EQ(std::string(own(980)->almText), "too hot, check the flow");
    // A '"' the reader would take for the start of a quoted cell.
    ASSERT_NE(own(981), nullptr);
    // The quotes are put straight into the stored definition, past the file reader, so that the
    // manifest writer alone has to deal with them.
    std::strcpy(const_cast<AlarmDefinition*>(own(981))->almText, "say \"hi\"");
    ASSERT_EQ(dumpAlarmManifest(module, 0), 0);
    char path[dbFileNameSize];
    ASSERT_EQ(fixDbFileName(path, module, "almmf.csv", -1), 0);
    std::ifstream in(path);
    std::string line;
    std::vector<std::string> codes, texts, devices, systems;
    std::getline(in, line);
    while (std::getline(in, line)) {
        char cell[256] = "";
        // Columns count from 0, and the manifest has no data text column: 1 is the code, 6 the
        // alarm text, 7 the device text and 9 the alarm system. An unquoted ',' in a text would
        // shift the later ones, which reading column 9 reveals.
        ASSERT_EQ(getColumnStr(1, line.c_str(), cell, sizeof cell), 0) << line;
        codes.emplace_back(cell);
        ASSERT_EQ(getColumnStr(6, line.c_str(), cell, sizeof cell), 0) << line;
        texts.emplace_back(cell);
        ASSERT_EQ(getColumnStr(7, line.c_str(), cell, sizeof cell), 0) << line;
        devices.emplace_back(cell);
        ASSERT_EQ(getColumnStr(9, line.c_str(), cell, sizeof cell), 0) << line;
        systems.emplace_back(cell);
    }
    // Newest first; an empty device text reads as the default one.
    EXPECT_EQ(codes, (std::vector<std::string>{"982", "980"}));
    EXPECT_EQ(texts, (std::vector<std::string>{"plain text", "too hot, check the flow"}));
    EXPECT_EQ(devices, (std::vector<std::string>{"not supplied", "pump 1, east"}));
    EXPECT_EQ(systems, (std::vector<std::string>{"1", "1"}));
    EXPECT_TRUE(logged("ALM: alarm definition 981 of ALMEQM cannot be kept in almmf.csv : row skipped"));
}

// Replaced whole: a link planted where the manifest goes is replaced, its target untouched.
TEST_F(AlarmDefinitions, TheManifestReplacesAPlantedLink)
{
    define(1000, 8, "first");
    char path[dbFileNameSize];
    ASSERT_EQ(fixDbFileName(path, module, "almmf.csv", -1), 0);
    const std::filesystem::path target = home / "planted-target.txt";
    write(target, "keep me\n");
    // The manifest's directory may not exist yet, and the link cannot be created without it.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::filesystem::create_symlink(target, path);
    ASSERT_EQ(dumpAlarmManifest(module, 0), 0);
    // A writer that opened the path in place would follow the link and overwrite this text.
    EXPECT_EQ(vasktest::readFile(target), "keep me\n");
    EXPECT_FALSE(std::filesystem::is_symlink(path));
    EXPECT_NE(vasktest::readFile(path).find("first, 1000, "), std::string::npos);
}

} // namespace
