/*
 * Runs small XML documents through the scanner and checks the row arrays built from the resulting
 * tree. A test scans text into a list, hands that list to a populate function with the names to
 * search for, and compares the returned count and the fixed-width fields with what the document
 * says. The tree and the row arrays have separate owners, so each is released on its own when the
 * test ends. The last tests go through real files and the process-wide tree, whose state has to be
 * reset around each test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "transport/dbtools_xml_internal.h"
#include "runtime_fixture.h"
#include "vask/dbtools_xml.h"
#include "vask/srvdbase_config.h"
#include "vask/syslib_paths.h"

namespace {

// The tree of a document, scanned from a heap block of exactly its size.
struct Tree {
    explicit Tree(const std::string& text) : list(XMLListCreate())
    {
        // The block has no terminating zero, so a scan that relied on one would read past its end.
        // It is gone once the constructor returns, so a tree that pointed back into the text would
        // be left dangling.
        std::vector<char> exact(text.begin(), text.end());
        xmlScan(exact.data(), exact.size(), list);
    }
    ~Tree() { freeFecListMemory(list); }
    // The destructor frees the list, so a copy would free the same tree a second time.
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    XMLList* list;
};

// Owns the array that a populate function hands back through its pointer argument. The array is
// released with free, so it has to come from malloc or its relatives. With no rows the pointer
// stays null, which free accepts; indexing checks nothing, so tests assert the count first.
template <typename Row>
struct Rows {
    ~Rows() { std::free(rows); }
    Row* rows = nullptr;
    const Row& operator[](int i) const { return rows[i]; }
};

// Record fields may be filled to their last byte without a terminator, so the length is bounded by
// the field's width.
std::string field(const char* text, std::size_t width)
{
    return std::string(text, strnlen(text, width));
}
// Has to be a macro: sizeof must see the member as an array, because as a function argument it
// would decay to a pointer and lose its width.
#define TEXT(member) field(member, sizeof(member))

// Anything below 1 gives the marker, error codes as well as an empty result. The name is copied
// into the string before the rows and the tree are freed.
std::string fecNameOf(const std::string& document)
{
    Tree tree(document);
    Rows<FecIdRecord> fecs;
    if (populateFIDS(tree.list, &fecs.rows) < 1)
        return "<none>";
    return TEXT(fecs[0].fecName);
}

std::string longTag(char letter, std::size_t length)
{
    return std::string(length, letter);
}

TEST(XmlScanner, EntitiesGiveTheirCharacters)
{
    EXPECT_EQ(fecNameOf("<FEC><NAME>a&lt;b&gt;c&amp;d&quot;e</NAME></FEC>"), "a<b>c&d&e");
    // Blanks stay, line ends in texts are dropped.
    EXPECT_EQ(fecNameOf("<FEC><NAME> S\n1 </NAME></FEC>"), " S1 ");
}

TEST(XmlScanner, CommentsAndDeclarationsAreSkipped)
{
    // Only the full closing mark ends a comment, so "- ->" does not and the X stays hidden. A
    // single dash after the exclamation mark makes a declaration, which ends at the next angle
    // bracket. An unclosed comment swallows the rest, yet the Y read before it is kept.
    const struct { const char* document; const char* name; } cases[] = {
        {"<FEC><!-- <NAME>X</NAME> - -> --><NAME>Y</NAME></FEC>", "Y"},
        {"<?xml version=\"1.0\"?><!DOCTYPE fec><FEC><NAME>Y</NAME></FEC>", "Y"},
        {"<FEC><!- not a comment ><NAME>Y</NAME></FEC>", "Y"},
        {"<FEC><NAME>Y</NAME><!-- never closed <NAME>Z</NAME></FEC>", "Y"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fecNameOf(c.document), c.name) << c.document;
}

TEST(XmlScanner, NamesEndAtTheFirstBlankAndEmptyElementsClose)
{
    const std::string forty = longTag('A', 40);
    // Every odd element sits before a field that is checked later. If one of them were left open,
    // the fields after it would land inside an unknown element and be missing. The slash inside
    // the quoted attribute must not close its element, and the 35-letter end tag must still close
    // the one opened with 40 letters.
    Tree tree("<FEC><NAME>F</NAME><EQM><NAME>M</NAME>\n"
              "<DEVICE\tid=\"1\">\n"
              "<NAME/>\n"
              "<" + forty + "><NAME>lost</NAME></" + forty + ">\n"
              "<" + forty + "/>\n"
              "<" + longTag('B', 40) + " a=\"/\"></" + longTag('B', 35) + ">\n"
              "<DESCRIPTION>kept</DESCRIPTION><NUMBER\n>7</NUMBER >\n"
              "<UNKNOWN/><LOCATION>hall</LOCATION>\n"
              "</DEVICE>\n"
              "<DEVICE><NAME>D2</NAME></DEVICE>\n"
              "</EQM></FEC>");
    Rows<DeviceFileRecord> devices;
    ASSERT_EQ(populateDEVIS("F", "M", tree.list, &devices.rows), 2);
    // The empty NAME element leaves the name blank but the device still counts as a row, and the
    // name inside the unknown element does not leak into it.
    EXPECT_EQ(TEXT(devices[0].deviceName), "");
    EXPECT_EQ(TEXT(devices[0].deviceDescription), "kept");
    EXPECT_EQ(devices[0].deviceNumber, 7);
    EXPECT_EQ(TEXT(devices[0].deviceLocation), "hall");
    EXPECT_EQ(TEXT(devices[1].deviceName), "D2");
}

TEST(XmlScanner, UnknownElementsAreSkippedWithTheirChildren)
{
    Tree tree("<FEC><NAME>F</NAME><EQM><NAME>M</NAME>"
              "<WRAPPER><DEVICE><NAME>hidden</NAME></DEVICE></WRAPPER>"
              "<DEVICE><NAME>seen</NAME></DEVICE></EQM></FEC>");
    Rows<DeviceFileRecord> devices;
    // The device inside the wrapper is not lifted to the module's level, so one row remains
    // instead of two.
    ASSERT_EQ(populateDEVIS("F", "M", tree.list, &devices.rows), 1);
    EXPECT_EQ(TEXT(devices[0].deviceName), "seen");
}

// Bytes that a file may hold: the scanner stays within them, the tree is built as far as it
// goes, and everything is freed (ASan).
TEST(XmlScanner, HostileInputsStayBounded)
{
    // Opens 64 nested elements and closes none of them. The single FEC end tag does not lead back
    // to the top level, so the second FEC is not counted and the expected count is 1.
    const std::string deep = [] {
        std::string text = "<FEC><NAME>D</NAME>";
        for (int i = 0; i < 64; ++i)
            text += "<X" + std::to_string(i) + ">";
        return text + "</FEC><FEC><NAME>E</NAME></FEC>";
    }();
    // The number is the count of top-level FEC elements. One counts as soon as its start tag is
    // complete, so "<FEC" gives 0 and "<FEC>" gives 1. An FEC inside an unknown element gives 0,
    // and surplus end tags are ignored, so the FEC after them is still found.
    const struct { std::string document; int fecs; } cases[] = {
        {"", 0}, {"<", 0}, {"<FEC", 0}, {"<FEC>", 1}, {"<FEC><NAME>&lt", 1}, {"&", 0}, {"&&&&;", 0},
        {"<!--", 0}, {"<!-", 0}, {"<!", 0}, {"<?", 0}, {"</", 0}, {"<>", 0}, {"/>", 0}, {"<FEC/>", 1},
        {"<FEC><NAME>" + std::string(300, 'x') + "</NAME></FEC>", 1},
        {"<" + std::string(1000, 'F') + "><FEC></FEC>", 0},
        {"<FEC>\xff\xfe\x80<NAME>\x01\x7f</NAME></FEC>", 1},
        {"<FEC><EQM><PROPERTY><NAME_LIST><MEMBER>m<MEMBER>n", 1},
        {"<FEC></FEC></FEC></FEC><FEC>", 2},
        {deep, 1},
    };
    for (const auto& c : cases) {
        Tree tree(c.document);
        EXPECT_EQ(tree.list->count, c.fecs) << c.document.substr(0, 40);
    }
    // A text longer than its field is cut, here from 300 characters to the 16 that the name field
    // holds.
    EXPECT_EQ(fecNameOf("<FEC><NAME>" + std::string(300, 'x') + "</NAME></FEC>"), std::string(16, 'x'));
}

// Shared by the builder tests, which depend on its details: the blank before 12, the repeated
// alarm settings, the mixed-case FEC name, and name lists at FEC, module, device and property
// level. A change here shifts expected counts and values in several tests.
const char* const plant =
    "<FEC><NAME>MyFec</NAME><CONTEXT>SITE</CONTEXT><PORT_OFFSET> 12</PORT_OFFSET>\n"
    " <ALARM_SETTINGS><HEARTBEAT>30</HEARTBEAT></ALARM_SETTINGS>\n"
    " <ALARM_SETTINGS><HEARTBEAT>60</HEARTBEAT><TABLE_SIZE>500</TABLE_SIZE></ALARM_SETTINGS>\n"
    " <ALIAS><NAME>Current</NAME><TARGET>CURRENT.SET</TARGET></ALIAS>\n"
    " <NAME_LIST><NAME>users_allowed</NAME><MEMBER>ALICE</MEMBER><MEMBER>BOB</MEMBER></NAME_LIST>\n"
    " <EQM><NAME>BPMEQM</NAME><SERVER>BPM</SERVER><CONTEXT>RING</CONTEXT><DEVICE_SPACE>4</DEVICE_SPACE>\n"
    "  <DEVICE><NAME>BPM1</NAME><NUMBER>1</NUMBER><ZPOS>2.5</ZPOS><PROPERTY_SET>orbit</PROPERTY_SET>\n"
    "   <NAME_LIST><NAME>NETS_ALLOWED</NAME><MEMBER>10.0.0.0</MEMBER></NAME_LIST></DEVICE>\n"
    "  <NAME_LIST><NAME>orbit</NAME><MEMBER>POS.X</MEMBER><MEMBER>POS.Y</MEMBER></NAME_LIST>\n"
    "  <NAME_LIST><NAME>pickups</NAME><MEMBER>PU1</MEMBER><MEMBER>PU2</MEMBER><MEMBER>PU3</MEMBER></NAME_LIST>\n"
    "  <ALARM_DEFINITION><TAG>beam lost</TAG><ALARM_CODE>600</ALARM_CODE><SEVERITY>7</SEVERITY>"
    "<DATA_SIZE>258</DATA_SIZE><DATA_FORMAT>float</DATA_FORMAT></ALARM_DEFINITION>\n"
    "  <PROPERTY><NAME>CURRENT</NAME><MIN>0</MIN><MAX>100</MAX><EGU>mA</EGU><DESCRIPTION>beam</DESCRIPTION>\n"
    "   <SIZE_OUT>1</SIZE_OUT><DTYPE_OUT>float</DTYPE_OUT><ACCESS>READ</ACCESS>\n"
    "   <ALARM><DEVICE_NAME>BPM1</DEVICE_NAME><VALUE_HIGH>90</VALUE_HIGH><ALARM_CODE_HIGH>601</ALARM_CODE_HIGH></ALARM>\n"
    "   <HISTORY><INDEX>3</INDEX><DEVICE_NAME>BPM1</DEVICE_NAME><POLL_RATE>1000</POLL_RATE></HISTORY>\n"
    "   <NAME_LIST><NAME>users_denied</NAME><MEMBER>EVE</MEMBER></NAME_LIST></PROPERTY>\n"
    "  <PROPERTY><NAME>POS.X</NAME><ID>5</ID><MIN>1</MIN><MAX>2</MAX><DESCRIPTION>[-1:1 mm]horizontal</DESCRIPTION>"
    "<DEVICE_SET>pickups</DEVICE_SET></PROPERTY>\n"
    "  <PROPERTY><NAME>POS.Y</NAME><MIN>1</MIN><MAX>2</MAX><EGU>mm</EGU></PROPERTY>\n"
    " </EQM>\n"
    "</FEC>\n";

TEST(XmlBuilders, ExportRowsOfAModule)
{
    Tree tree(plant);
    Rows<ExportInfoRecord> rows;
    // The FEC name matches whatever its case, as the document spells it MyFec.
    ASSERT_EQ(populateXIS("MYFEC", "BPMEQM", tree.list, &rows.rows), 3);
    EXPECT_EQ(TEXT(rows[0].exportName), "BPM");
    EXPECT_EQ(TEXT(rows[0].localName), "BPMEQM");
    // The module has a context of its own, which is used instead of the FEC's SITE.
    EXPECT_EQ(TEXT(rows[0].context), "RING");
    // Taken from DEVICE_SPACE, not counted: the module lists a single device.
    EXPECT_EQ(rows[0].numDevices, 4);
    EXPECT_EQ(TEXT(rows[0].property), "CURRENT");
    // The range and unit are put in front of the description from MIN, MAX and EGU. The number
    // format keeps few digits, so 100 appears as 1e+02.
    EXPECT_EQ(TEXT(rows[0].description), "[0:1e+02 mA]beam");
    EXPECT_EQ(TEXT(rows[0].units), "mA");
    EXPECT_FLOAT_EQ(rows[0].maxValue, 100);
    // The value for a property without an ID element.
    EXPECT_EQ(rows[0].propertyId, -1);
    // A description that already starts with a range keeps it, although MIN and MAX say 1 and 2.
    EXPECT_EQ(TEXT(rows[1].description), "[-1:1 mm]horizontal");
    EXPECT_EQ(rows[1].propertyId, 5);
    // A range minimum other than 0 adds the second range.
    EXPECT_EQ(TEXT(rows[2].description), "[1:2 mm][0:0 ]");

    Rows<ExportInfoRecord> none;
    // Module names, unlike FEC names, must match in case. Finding nothing is a count of 0 with the
    // pointer untouched, while a null FEC name gives a negative code.
    EXPECT_EQ(populateXIS("MYFEC", "bpmeqm", tree.list, &none.rows), 0);
    EXPECT_EQ(populateXIS("OTHER", "BPMEQM", tree.list, &none.rows), 0);
    EXPECT_EQ(none.rows, nullptr);
    EXPECT_EQ(populateXIS(nullptr, "BPMEQM", tree.list, &none.rows), -20);
}

TEST(XmlBuilders, ExportRowsWithoutModuleNeedASingleModule)
{
    Tree one(plant);
    Rows<ExportInfoRecord> rows;
    EXPECT_EQ(populateXIS("MyFec", nullptr, one.list, &rows.rows), 3);

    // The second module has no properties but still makes the choice ambiguous, so the call
    // without a module name is refused. Naming module A gives its one row.
    Tree two("<FEC><NAME>F</NAME><EQM><NAME>A</NAME><PROPERTY><NAME>P</NAME></PROPERTY></EQM>"
             "<EQM><NAME>B</NAME></EQM></FEC>");
    Rows<ExportInfoRecord> refused;
    EXPECT_EQ(populateXIS("F", nullptr, two.list, &refused.rows), -164);
    EXPECT_EQ(refused.rows, nullptr);
    EXPECT_EQ(populateXIS("F", "A", two.list, &refused.rows), 1);
}

TEST(XmlBuilders, FecDeviceAndAliasRows)
{
    Tree tree(plant);
    Rows<FecIdRecord> fecs;
    ASSERT_EQ(populateFIDS(tree.list, &fecs.rows), 1);
    EXPECT_EQ(TEXT(fecs[0].fecName), "MyFec");
    EXPECT_EQ(TEXT(fecs[0].context), "SITE");
    // The text is " 12" with a leading blank, which the number conversion skips.
    EXPECT_EQ(fecs[0].portOffset, 12);

    Rows<DeviceFileRecord> devices;
    ASSERT_EQ(populateDEVIS("myfec", "BPMEQM", tree.list, &devices.rows), 1);
    EXPECT_EQ(TEXT(devices[0].deviceName), "BPM1");
    EXPECT_FLOAT_EQ(devices[0].deviceZpos, 2.5f);
    EXPECT_EQ(TEXT(devices[0].propertyList), "orbit");

    Rows<DeviceFileRecord> set;
    // The property's DEVICE_SET names the module's list "pickups", and each member becomes a
    // device row. Numbers follow the position from 0, so the third member, PU3, gets 2. The
    // property name matches in any case.
    ASSERT_EQ(populatePRPDEVIS("MyFec", "BPMEQM", "pos.x", tree.list, &set.rows), 3);
    EXPECT_EQ(TEXT(set[2].deviceName), "PU3");
    EXPECT_EQ(set[2].deviceNumber, 2);
    Rows<DeviceFileRecord> noSet;
    // A property without a device set gives no rows; the module's own devices are not used in
    // their place.
    EXPECT_EQ(populatePRPDEVIS("MyFec", "BPMEQM", "CURRENT", tree.list, &noSet.rows), 0);

    Rows<AliasRecord> aliases;
    ASSERT_EQ(populateAIS("MyFec", tree.list, &aliases.rows), 1);
    EXPECT_EQ(TEXT(aliases[0].alias), "Current");
    EXPECT_EQ(TEXT(aliases[0].name), "CURRENT.SET");
}

TEST(XmlBuilders, NameLists)
{
    Tree tree(plant);
    // A null or empty module selects the FEC's own lists. If a device is named, its list is found
    // even with a property given too. There is no fallback to a higher level: users_allowed exists
    // at the FEC, yet asking for it at the property gives nothing. Device and list names ignore
    // case, module names do not.
    const struct {
        const char* module;
        const char* device;
        const char* property;
        const char* list;
        std::vector<std::string> names;
    } cases[] = {
        {nullptr, nullptr, nullptr, "USERS_ALLOWED", {"ALICE", "BOB"}},
        {"", nullptr, nullptr, "users_allowed", {"ALICE", "BOB"}},
        {"BPMEQM", nullptr, nullptr, "orbit", {"POS.X", "POS.Y"}},
        {"BPMEQM", "bpm1", "CURRENT", "nets_allowed", {"10.0.0.0"}},
        {"BPMEQM", nullptr, "CURRENT", "users_denied", {"EVE"}},
        {"BPMEQM", nullptr, "CURRENT", "users_allowed", {}},
        {"BPMEQM", "NOSUCH", nullptr, "nets_allowed", {}},
        {"bpmeqm", nullptr, nullptr, "orbit", {}},
    };
    for (const auto& c : cases) {
        Rows<NameListEntry> names;
        const int count = populateNameList(tree.list, "MYFEC", c.module, c.device, c.property, c.list, &names.rows);
        // Stops the test on a wrong count, since the loop below indexes both arrays by it.
        ASSERT_EQ(count, static_cast<int>(c.names.size())) << c.list;
        for (int i = 0; i < count; ++i)
            EXPECT_EQ(TEXT(names[i].name), c.names[static_cast<std::size_t>(i)]);
    }
    Rows<NameListEntry> properties;
    EXPECT_EQ(populateDEVPRPIS("MyFec", "BPMEQM", "orbit", tree.list, &properties.rows), 2);
    Rows<NameListEntry> exact;
    // This lookup compares the list name exactly, unlike populateNameList above.
    EXPECT_EQ(populateDEVPRPIS("MyFec", "BPMEQM", "ORBIT", tree.list, &exact.rows), 0);
}

TEST(XmlBuilders, AlarmAndHistoryRows)
{
    Tree tree(plant);
    AlarmSettings* settings = nullptr;
    ASSERT_EQ(populateAlmSettings("MyFec", tree.list, &settings), 0);
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(settings->heartbeat, 60);  // the second element counts
    EXPECT_EQ(settings->tableSize, 500);
    // A missing result pointer is reported as a positive code, so callers must test for nonzero,
    // not for negative.
    EXPECT_EQ(populateAlmSettings("MyFec", tree.list, nullptr), 20);

    Rows<AlarmInfoRow> definitions;
    ASSERT_EQ(populateADS("MyFec", "BPMEQM", tree.list, &definitions.rows), 1);
    EXPECT_EQ(TEXT(definitions[0].almTag), "beam lost");
    EXPECT_EQ(definitions[0].almCode, 600);
    EXPECT_EQ(definitions[0].almSeverity, 7);
    EXPECT_EQ(definitions[0].almDataLen, 2);  // the low byte of 258
    EXPECT_EQ(TEXT(definitions[0].dataFormat), "float");

    Rows<AlarmWatchRow> watches;
    // No module is passed: the search covers the whole FEC, and each row names the module,
    // property and device it belongs to.
    ASSERT_EQ(populateAWS("MyFec", tree.list, &watches.rows), 1);
    EXPECT_EQ(TEXT(watches[0].eqm), "BPMEQM");
    EXPECT_EQ(TEXT(watches[0].prp), "CURRENT");
    EXPECT_EQ(TEXT(watches[0].dev), "BPM1");
    EXPECT_EQ(TEXT(watches[0].format), "float");
    EXPECT_FLOAT_EQ(watches[0].hiThreshold, 90);
    EXPECT_EQ(watches[0].codeHigh, 601);

    Rows<HistoryInfoRow> histories;
    ASSERT_EQ(populateHRS("MyFec", tree.list, &histories.rows), 1);
    EXPECT_EQ(histories[0].index, 3);
    EXPECT_EQ(TEXT(histories[0].localName), "BPMEQM");
    EXPECT_EQ(histories[0].pollingRate, 1000);
    // The expected code is 5, that is 517 less 512.
    EXPECT_EQ(histories[0].formatCode, 517 - 512);
}

TEST(XmlList, AppendWalkAndRemove)
{
    XMLList* list = XMLListCreate();
    int values[] = {1, 2, 3};
    // The list keeps the addresses of these stack variables, so deleting it must not free them.
    // Only the element made by XMLListAddCopy belongs to the list.
    for (int& value : values)
        ASSERT_EQ(XMLListAdd(list, &value), 0);
    int* copy = static_cast<int*>(XMLListAddCopy(list, &values[2], sizeof values[2]));
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, &values[2]);
    EXPECT_EQ(list->count, 4);
    XMLListGoToFirst(list);
    // Returns the current element and then steps on, so after two calls the third element is the
    // current one.
    EXPECT_EQ(XMLListGetNext(list), &values[0]);
    EXPECT_TRUE(XMLListHasNext(list));
    EXPECT_EQ(XMLListGetNext(list), &values[1]);
    XMLListRemoveCurrent(list);  // the third
    // Removing the current element leaves the walk without a position: null comes back although
    // the copy still follows. A caller has to start again from the first or last element.
    EXPECT_EQ(XMLListGetNext(list), nullptr);
    XMLListGoToLast(list);
    EXPECT_EQ(XMLListGetPrevious(list), copy);
    EXPECT_EQ(XMLListGetPrevious(list), &values[1]);
    EXPECT_EQ(list->count, 3);
    EXPECT_EQ(XMLListAdd(nullptr, &values[0]), -1);
    XMLListDelete(list);  // frees the owned copy
}

// The tree of the FEC file and its two flags are globals that outlive a test. They are reset
// before and after each one, so that every test starts as if no read had been tried.
class FecXmlFile : public RuntimeDir {
protected:
    void SetUp() override
    {
        RuntimeDir::SetUp();
        gFecInfoList = nullptr;
        fecXmlDone = 0;
        isUsingXMLFecDatabase = 0;
    }
    void TearDown() override
    {
        // The tree has to be freed before its pointer is cleared. In tests that loaded nothing the
        // pointer passed here is null.
        freeFecListMemory(gFecInfoList);
        gFecInfoList = nullptr;
        fecXmlDone = 0;
        isUsingXMLFecDatabase = 0;
        RuntimeDir::TearDown();
    }
    std::string directory() const { return home.string() + "/"; }
};

TEST_F(FecXmlFile, ReadOnceFromTheServerHome)
{
    XMLList* list = XMLListCreate();
    // The file does not exist yet. The failed read leaves the list usable, and the same list takes
    // the document afterwards.
    EXPECT_EQ(XMLReadFile(directory().c_str(), "fec.xml", list), 42);
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is read.
    std::ofstream(home / "fec.xml") << plant;
    EXPECT_EQ(XMLReadFile(directory().c_str(), "fec.xml", list), 0);
    EXPECT_EQ(list->count, 1);
    freeFecListMemory(list);

    ASSERT_EQ(SetFecHome(directory().c_str()), 0);
    ASSERT_NE(getFecInfoList(), nullptr);
    EXPECT_TRUE(isUsingXMLFecDatabase);
    // The second call returns the same tree without building another.
    EXPECT_EQ(getFecInfoList(), gFecInfoList);
    // Once the tree is loaded, the request to ignore the file is refused with a code.
    EXPECT_EQ(IgnoreFecXmlDatabase(), 135);
}

TEST_F(FecXmlFile, MissingFileIsNotTriedAgain)
{
    ASSERT_EQ(SetFecHome(directory().c_str()), 0);
    EXPECT_EQ(getFecInfoList(), nullptr);
    std::ofstream(home / "fec.xml") << plant;
    // The failed first attempt also counts as done, so a file that appears later is not picked up.
    EXPECT_EQ(getFecInfoList(), nullptr);
    EXPECT_FALSE(isUsingXMLFecDatabase);
}

TEST_F(FecXmlFile, IgnoredBeforeTheFirstRead)
{
    std::ofstream(home / "fec.xml") << plant;
    ASSERT_EQ(SetFecHome(directory().c_str()), 0);
    // Accepted because nothing was read yet. From then on the lookup gives null even though the
    // file is there.
    EXPECT_EQ(IgnoreFecXmlDatabase(), 0);
    EXPECT_EQ(getFecInfoList(), nullptr);
    EXPECT_FALSE(isUsingXMLFecDatabase);
}

} // namespace
