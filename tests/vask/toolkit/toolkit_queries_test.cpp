// Server and property queries that need no network: the stock and meta-property classifiers,
// the address cache file, a module's own devices and a module buffer's data exchange.
#include <gtest/gtest.h>
#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "srvdbase_test_support.h"
#include "vask/dblib_addr.h"
#include "vask/srvdbase_devices.h"
#include "vask/srveng_stock.h"
#include "vask/toolkit.h"

namespace {

std::string slot(const char* names, int k, int width)
{
    return std::string(names + k * width, strnlen(names + k * width, static_cast<std::size_t>(width)));
}

TEST(MetaProperties, NamesSplitIntoBaseAndModifier)
{
    // number is the expected return value, and 0 means that the name is no meta-property. base and
    // modifier are compared only for the other cases.
    struct Case {
        const char* name;
        int exclude;
        int number;
        const char* base;
        const char* modifier;
    };
    // The base ends before the first part that belongs to the modifier, so "A.B.BIT.3" keeps the
    // dot in "A.B". When a gate or average precedes the last modifier, that middle part is in
    // neither output: "X.DMASK.5.NAM" gives "X" and "NAM". Letter case is ignored for matching but
    // kept in the results.
    const Case cases[] = {
        {"SIGNAL.EGU", 0, 1, "SIGNAL", "EGU"},
        {"signal.egu", 0, 1, "signal", "egu"},
        {"A.B.BIT.3", 0, 25, "A.B", "BIT.3"},
        {"X.DMASK.5.NAM", 0, 21, "X", "NAM"},
        {"X.ONLINE.NAM", 0, 21, "X", "NAM"},
        {"X.RBAVE.HIST", 0, 7, "X", "HIST"},
        {"X.HST", 0, 8, "X", "HST"},
        {"X.ARCH", 0, 11, "X", "ARCH"},
        {"X.ARCH", 1, 0, nullptr, nullptr},
        {"X.MASK.0x0f", 0, 26, "X", "MASK.0x0f"},
        {"X.ONLINE", 0, 29, "X", "ONLINE"},
        {"X.NAM.NAM", 0, 0, nullptr, nullptr},
        {"NODOT", 0, 0, nullptr, nullptr},
        {"X.OTHER", 0, 0, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Primed so that a rejected name can be shown to leave the base buffer alone.
        char base[65] = "untouched", modifier[65] = "untouched";
        EXPECT_EQ(IsMetaProperty(c.name, base, modifier, c.exclude), c.number);
        if (c.number != 0) {
            EXPECT_STREQ(base, c.base);
            EXPECT_STREQ(modifier, c.modifier);
        } else {
            EXPECT_STREQ(base, "untouched");
        }
    }
    EXPECT_EQ(IsMetaProperty(nullptr, nullptr, nullptr, 0), 0);
    // The outputs are optional, so a caller can ask for the classification alone.
    EXPECT_EQ(IsMetaProperty("P.EGU", nullptr, nullptr, 0), 1);
    // A name longer than 64 characters is split within its first 64.
    const std::string longName = std::string(70, 'L') + ".EGU";
    // The suffix begins at character 70, beyond the 64 that are looked at, so no dot is found.
    EXPECT_EQ(IsMetaProperty(longName.c_str(), nullptr, nullptr, 0), 0);
    // A request's 64-character field need not end in a zero: what follows it is no part of it.
    char field[64 + 8];
    std::memset(field, 'F', sizeof field);
    // The suffix takes bytes 60 to 63, which leaves 60 characters of base. The eight bytes after
    // it are nonzero, so reading on past the field would spoil the modifier.
    std::memcpy(field + 64 - 4, ".EGU", 4);
    char base[65] = "", modifier[65] = "";
    EXPECT_EQ(IsMetaProperty(field, base, modifier, 0), 1);
    EXPECT_EQ(std::string(base), std::string(60, 'F'));
    EXPECT_STREQ(modifier, "EGU");
}

TEST(MetaProperties, ModifiersGiveTheirDefaultOutput)
{
    struct Case {
        const char* modifier;
        int selector;
        int format;
        int size;
    };
    // Names without an entry of their own, such as "BIT.3", fall back to one value of format 515.
    // The lower case "egu" ends there too: matching is exact here, although the splitting above
    // ignores case.
    const Case cases[] = {
        {"HIST", 0, 552, 1000}, {"HST", 0, 552, 1000},   {"ARCH", 0, 552, 1000}, {"EGU", 0, 548, 1},
        {"DESC", 0, 548, 1},    {"URL", 0, 548, 1},      {"MIN", 2, 517, 1},     {"XMAX", 2, 517, 1},
        {"NAM", 14, 548, 1000}, {"RBSUMMARY", 0, 512, 4}, {"RBAVE", 0, 512, 1},  {"XEGU", 0, 515, 1},
        {"BIT.3", 0, 515, 1},   {"egu", 0, 515, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.modifier);
        // -1 is neither a format nor a size in the table, so an output that was not written stands
        // out.
        std::int16_t format = -1;
        std::int32_t size = -1;
        EXPECT_EQ(getMetaFormatAndSize(c.modifier, &format, &size), c.selector);
        EXPECT_EQ(format, c.format);
        EXPECT_EQ(size, c.size);
    }
    // Selector 4 says that there is no default output, and both outputs keep what the caller had.
    // "HIST@5" shows that a modifier with a suffix is not taken for plain "HIST".
    for (const char* untouched : {"HIST@5", "DMASK.3", "ONLINE"}) {
        std::int16_t format = -1;
        std::int32_t size = -1;
        EXPECT_EQ(getMetaFormatAndSize(untouched, &format, &size), 4) << untouched;
        EXPECT_EQ(format, -1);
        EXPECT_EQ(size, -1);
    }
    EXPECT_EQ(getMetaFormatAndSize(nullptr, nullptr, nullptr), 4);
    EXPECT_EQ(usesGateFunction("ONLINE"), -1);
    // A modifier with a parameter is not enough to count as a gate: "BIT.3" gives 0 where "ONLINE"
    // gives -1.
    EXPECT_EQ(usesGateFunction("BIT.3"), 0);
    EXPECT_EQ(usesGateFunction("EGU"), 0);
}

TEST(StockProperties, TheListRowsAreStockAndNamedOnce)
{
    // Case is ignored and a trailing asterisk is accepted, but a leading N helps only for names in
    // the table: "NFOO" gives 0.
    EXPECT_EQ(IsStockProperty("props"), 3);
    EXPECT_EQ(IsStockProperty("NDEVICES"), 3);
    EXPECT_EQ(IsStockProperty("DEVICES*"), 3);
    EXPECT_EQ(IsStockProperty("NFOO"), 0);
    EXPECT_EQ(IsStockProperty(nullptr), 0);
    // Room for 200 names of 64 characters, more than the table yields, so the list is complete and
    // count returns its real length.
    std::vector<char> names(64 * 200);
    int count = 200;
    ASSERT_EQ(GetStockProperties(names.data(), &count), 0);
    std::vector<std::string> listed;
    for (int k = 0; k < count; ++k)
        listed.push_back(slot(names.data(), k, 64));
    // Every name a server answers, once, in the order clients have always seen.
    const std::vector<std::string> expected = {
        "PROPS", "NPROPS", "PROPERTIES", "METAPROPERTIES", "METAPROPS", "PROPERTY.STATS", "NPROPERTIES",
        "DEVICES", "NDEVICES", "DEVDESCRIPTION", "DEVLOCATION", "DEVMASK", "DEVGROUP.MEMBERS", "DEVGROUPS",
        "SYS_MASK", "ZPOSITION", "DEVONLINE", "DEVREGION", "FAILOVERSTATE", "ALARMS", "NALARMS", "ALMDEFS",
        "NALMDEFS", "ALARMSEXT", "ALMCOLLAPSE", "ALMOSCILLATION", "ALARMSFLUSH", "ALMFILTERS", "HSTFILTERS",
        "NALMWATCH", "ALMWATCHTBL", "HISTORY.CMT", "HISTORY.CMTS", "MESSAGE", "ACTIVITY", "CONTRACTS",
        "CLIENTS", "FOLLOWERS", "CONNECTIONS", "SRVEXIT", "ACCESSLOCK", "ADDUSER", "DELUSER", "USERS",
        "DENIEDUSERS", "NUSERS", "SRVADMINS", "STOCKPROPS", "NSTOCKPROPS", "IPNETS", "NIPNETS", "ADDIPNET",
        "DELIPNET", "IPXNETS", "NIPXNETS", "DEBUGLEVEL", "LOGCOMMANDS", "LOGDEPTH", "LOGFILE", "SRVVERSION",
        "SRVOS", "SRVDESC", "SRVLOCATION", "SRVSUBSYSTEM", "SRVSTATS", "SRVSCKERRS", "SRVSETTINGS",
        "SRVALIASLIST", "ADDALIAS", "NHISTORIES", "HISTORIES", "ADDHISTORY", "STRUCTFORMAT", "STRUCTURES",
        "NSTRUCTURES", "BITFIELDFORMAT", "SRVSTARTTIME", "SRVBASELINE", "APPDATE", "APPVERSION", "ENSADDR",
        "SRVSELFTEST", "SRVLOGFILES", "SRVLOGFILE", "SRVBINFILE", "SRVERRORTEXT", "SRVLASTACCESS",
        "SRVCOMMANDS", "MANIFEST", "SRVMANIFESTPATH", "SRVCMDLINE", "SRVCWD", "SRVADDR", "SRVPID", "SRVRESET",
        "SRVINIT", "SRVIDLE", "SRVREEXPORT", "SRVGLOBALS"};
    EXPECT_EQ(listed, expected);
    int small = 3;  // the first three rows are overloads of one name
    ASSERT_EQ(GetStockProperties(names.data(), &small), 0);
    // The capacity limits the table rows that are looked at, not the distinct names found: three
    // rows of "PROPS" give a single name.
    EXPECT_EQ(small, 1);
    int none = 0;
    // No room is reported as 25 and a missing array as 20.
    EXPECT_EQ(GetStockProperties(names.data(), &none), 25);
    EXPECT_EQ(GetStockProperties(nullptr, &count), 20);
}

class CacheFile : public RuntimeDir {
protected:
    void SetUp() override
    {
        RuntimeDir::SetUp();
        // The home path is a process-wide buffer that has to end in a slash here for the file in
        // it to be found.
        std::snprintf(vaskHomePath, sizeof vaskHomePath, "%s/", home.c_str());
    }
    void TearDown() override
    {
        // Cleared so that later tests in this process do not look into a directory of this one.
        vaskHomePath[0] = '\0';
        RuntimeDir::TearDown();
    }
    void write(const std::string& text) const { std::ofstream(home / "eqpdbase.csv") << text; }
    static int openFiles()
    {
        // Counts directory entries, including the dot entries and the descriptor opened for the
        // listing itself. These are the same on each call, so only the difference between two
        // calls has a meaning.
        int n = 0;
        DIR* d = opendir("/proc/self/fd");
        while (readdir(d) != nullptr)
            ++n;
        closedir(d);
        return n;
    }
};

TEST_F(CacheFile, ContextsOnceAndServersOfAContext)
{
    // Comments and the blank line must be skipped, with the header found after them. The rows hold
    // a repeated server, two spellings of one context and names longer than 16 characters.
    write("% the servers\n"
          "NAME,CONTEXT,FEC\n"
          "\n"
          "SRV1,CTX,F1\n"
          "# a comment\n"
          "SRV2,OTHER,F2\n"
          "SRV3,ctx,F1\n"
          "SRV1,CTX,F3\n"
          "ALONGSERVERNAME_CUT,A_VERY_LONG_CONTEXT_NAME,F4\n");
    char names[16 * 10];
    int count = 10;
    ASSERT_EQ(GetDeviceContextsFromFile(names, &count), 0);
    ASSERT_EQ(count, 4);  // case counts: CTX and ctx are two contexts
    EXPECT_EQ(slot(names, 0, 16), "CTX");
    EXPECT_EQ(slot(names, 1, 16), "OTHER");
    EXPECT_EQ(slot(names, 2, 16), "ctx");
    EXPECT_EQ(slot(names, 3, 16), "A_VERY_LONG_CONT");  // 16 characters, no terminator

    // The word "default" in either case, an empty text and a null pointer all mean no filter.
    for (const char* every : {"default", "", static_cast<const char*>(nullptr)}) {
        count = 10;
        ASSERT_EQ(GetDeviceServersFromFile(every, names, &count), 0);
        ASSERT_EQ(count, 5);  // every row, repeated names stay
        EXPECT_EQ(slot(names, 3, 16), "SRV1");
        EXPECT_EQ(slot(names, 4, 16), "ALONGSERVERNAME_");
    }
    count = 10;
    // The filter ignores case, unlike the context list, so "Ctx" takes the rows of both CTX and
    // ctx: SRV1, SRV3 and SRV1 again.
    ASSERT_EQ(GetDeviceServersFromFile("Ctx", names, &count), 0);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(slot(names, 1, 16), "SRV3");
    count = 2;  // never more than the capacity
    ASSERT_EQ(GetDeviceServersFromFile("DEFAULT", names, &count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(GetDeviceServersFromFile("CTX", nullptr, &count), 20);
    EXPECT_EQ(GetDeviceContextsFromFile(names, nullptr), 20);
}

TEST_F(CacheFile, MissingColumnOrFile)
{
    char names[16 * 4];
    int count = 4;
    // A file that is absent gives 42; one that lacks the CONTEXT column gives 50.
    EXPECT_EQ(GetDeviceContextsFromFile(names, &count), 42);
    write("NAME,FEC\nSRV1,F1\n");
    // Taken before the failing calls, so that a handle left open on an error path would raise the
    // later number.
    const int before = openFiles();
    EXPECT_EQ(GetDeviceContextsFromFile(names, &count), 50);
    EXPECT_EQ(GetDeviceServersFromFile(nullptr, names, &count), 50);
    EXPECT_EQ(openFiles(), before);  // closed after the missing column too
    // Failed calls leave the caller's capacity as it was, so it can be used again without being
    // reset.
    EXPECT_EQ(count, 4);
}

class LocalDevices : public ServerRegistry {
protected:
    void SetUp() override
    {
        ServerRegistry::SetUp();
        // Registers the module with five devices, the number of table entries filled below.
        ASSERT_EQ(RegisterExport("LOCAL", "LCLEQM", 5), 0);
        module = getExportListItem("LCLEQM");
        ASSERT_NE(module, nullptr);
        // One mask per device. The first, 0, stands for a device that fits any wildcard mask; the
        // others are chosen to share some bits and not others.
        const std::uint32_t masks[] = {0, 0x4, 0x3, 0x6, 0x8};
        for (int k = 0; k < 5; ++k) {
            const std::string name = k == 4 ? std::string(64, 'Z') : "DEVICE_NUMBER_" + std::to_string(k);
            // The names lie one after another in 64-byte slots reached through the first entry.
            // Only the characters are copied, so the last name fills its slot with no terminator,
            // and the shorter ones rely on the slot being zero already.
            std::memcpy(module->deviceTable[0].name + k * 64, name.data(), name.size());
            module->deviceTable[k].mask = masks[k];
        }
    }
    ExportListItem* module = nullptr;
};

TEST_F(LocalDevices, AModuleOfThisProcessAnswersFromItsDeviceTable)
{
    char names[64 * 5];
    // Smaller than the five devices, so the list has to stop at the capacity.
    int count = 3;
    ASSERT_EQ(GetSystemDevices("LCLEQM", "IGNORED", names, &count), 0);  // the property is not consulted
    ASSERT_EQ(count, 3);
    EXPECT_EQ(slot(names, 2, 64), "DEVICE_NUMBER_2");
    count = 5;
    ASSERT_EQ(GetSystemDevices("LCLEQM", nullptr, names, &count), 0);
    EXPECT_EQ(slot(names, 4, 64), std::string(64, 'Z'));

    char names16[16 * 5];
    count = 5;
    ASSERT_EQ(GetDeviceNamesEx("LCLEQM", nullptr, names16, &count), 0);
    EXPECT_EQ(count, 5);
    EXPECT_EQ(slot(names16, 1, 16), "DEVICE_NUMBER_1");
    // The 64-character name is cut to the 16 of this call, again without a terminator.
    EXPECT_EQ(slot(names16, 4, 16), std::string(16, 'Z'));

    count = 0;
    EXPECT_EQ(GetSystemDevices("LCLEQM", nullptr, names, &count), 25);
    count = 0x10000;  // read as a 16-bit capacity: 0
    EXPECT_EQ(GetSystemDevices("LCLEQM", nullptr, names, &count), 25);
    // Without a module name the call is refused with 20 before the capacity of 0 matters.
    EXPECT_EQ(GetSystemDevices(nullptr, nullptr, names, &count), 20);
}

TEST_F(LocalDevices, WildcardMaskSelectsDevicesSharingABit)
{
    char names[64 * 5];
    int count = 5;
    // A device is taken when its mask is 0 or shares a bit with the one given: 0x6 & 0x4 is
    // nonzero, while 0x3 and 0x8 have no bit in common with 0x4.
    ASSERT_EQ(GetWildcardDevices("LCLEQM", 0x4, names, &count), 0);
    ASSERT_EQ(count, 3);  // masks 0, 0x4 and 0x6
    EXPECT_EQ(slot(names, 0, 64), "DEVICE_NUMBER_0");
    EXPECT_EQ(slot(names, 1, 64), "DEVICE_NUMBER_1");
    EXPECT_EQ(slot(names, 2, 64), "DEVICE_NUMBER_3");
    count = 5;
    // A wildcard mask of 0 selects all devices, whatever their own masks are.
    ASSERT_EQ(GetWildcardDevices("LCLEQM", 0, names, &count), 0);
    EXPECT_EQ(count, 5);
    count = 2;  // the walk stops at the capacity's index
    ASSERT_EQ(GetWildcardDevices("LCLEQM", 0x8, names, &count), 0);
    // Only devices 0 and 1 are examined. Device 0 fits by its mask of 0, device 1 does not, and
    // device 4 with mask 0x8 is never reached.
    EXPECT_EQ(count, 1);
}

TEST(PropertyDataExchange, WritesConvertReadsFillTheOutput)
{
    std::int32_t buffer[3] = {};
    double doubles[3] = {1.9, -2.7, 70000.5};
    DTYPE in{3, 512, 0, 0, 0, 0, "", doubles};
    // The last argument is the access of the property: 1 refuses input with 73 and leaves the
    // buffer alone, while 3 below allows it.
    EXPECT_EQ(PropertyDataExchange(buffer, 515, 3, nullptr, &in, 1), 73);  // READ only
    EXPECT_EQ(buffer[0], 0);
    ASSERT_EQ(PropertyDataExchange(buffer, 515, 3, nullptr, &in, 3), 0);
    // Fractions are cut towards zero, so 1.9 gives 1 and -2.7 gives -2.
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[1], -2);
    EXPECT_EQ(buffer[2], 70000);

    float out[2] = {};
    DTYPE output{2, 517, 0, 0, 0, 0, "", out};
    // The output object has two elements, so the third value of the buffer is not sent.
    ASSERT_EQ(PropertyDataExchange(buffer, 515, 3, &output, nullptr, 1), 0);
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[1], -2.0f);

    // Other formats are copied as they are, at most count and never beyond the object.
    char text[8] = "abcdefg";
    char received[4] = {};
    DTYPE textIn{7, 516, 0, 0, 0, 0, "", text};
    EXPECT_EQ(PropertyDataExchange(received, 516, 3, nullptr, &textIn, 2), 0);
    // The object offers seven characters, but the count of 3 limits the copy to the room of the
    // buffer.
    EXPECT_EQ(std::string(received, 3), "abc");
    DTYPE wrongIn{7, 548, 0, 0, 0, 0, "", text};
    // Formats that are not converted have to match exactly, and a mismatch returns 2 before
    // anything is copied.
    EXPECT_EQ(PropertyDataExchange(received, 516, 3, nullptr, &wrongIn, 2), 2);
    char back[3] = {'x', 'x', 'x'};
    DTYPE textOut{2, 516, 0, 0, 0, 0, "", back};
    EXPECT_EQ(PropertyDataExchange(received, 516, 3, &textOut, nullptr, 1), 0);
    // Here the object is the smaller side: two characters are copied and the last x shows that the
    // write stopped there.
    EXPECT_EQ(std::string(back, 3), "abx");
    EXPECT_EQ(PropertyDataExchange(nullptr, 516, 3, &textOut, &textIn, 2), 0);  // nothing to move
}

} // namespace
