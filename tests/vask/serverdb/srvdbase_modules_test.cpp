// Run through ctest: every test needs a server process of its own (see runtime_fixture.h).
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "serverdb/srvdbase_text.h"
#include "runtime/syslib_neighbours.h"
#include "srvdbase_test_support.h"
#include "vask/dblib_addr.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_access.h"
#include "vask/srvdbase_identity.h"
#include "vask/srvdbase_users.h"
#include "vask/syslib_formats.h"

namespace {

// Bounds the read by the field's width, because a fixed-width field that is completely filled has
// no terminating zero. A 32-character context compared at width 32 gives 32 characters instead of
// running into the next member.
std::string field(const char* text, std::size_t width)
{
    return std::string(text, strnlen(text, width));
}

// Recording module functions.
struct Calls {
    // No test resets these counters. They start at zero because each test has a process of its
    // own, and the exact counts of init() expected below depend on that.
    static inline int eqmA = 0, eqmB = 0, init = 0, exits = 0;
};
int eqmA(const char*, const char*, DTYPE*, DTYPE*, short)
{
    ++Calls::eqmA;
    return 0;
}
int eqmB(const char*, const char*, DTYPE*, DTYPE*, short)
{
    ++Calls::eqmB;
    return 0;
}
void init()
{
    ++Calls::init;
}
void exitModule()
{
    ++Calls::exits;
}

using ModuleRegistry = ServerRegistry;

TEST_F(ModuleRegistry, ExportNamesGiveContextSubsystemAndExportName)
{
    // The two defaults are set first because a registration falls back to them for the parts its
    // export name does not give.
    vask::setText(gDeviceContext, "DEFCTX");
    std::snprintf(gDeviceSubSystem, sizeof gDeviceSubSystem, "DEFSUB");
    struct Case {
        const char* exportName;
        const char* localName;
        int result;
        const char* context;
        const char* subSystem;
        const char* exported;
    };
    // A name is read as /context[subsystem]/export. "/TEST[VAC/PUMP" shows that the slash ends the
    // subsystem too when the bracket is not closed. A leading slash without an export part after
    // the context gives 20, while a blank, a plus or a caret gives 141.
    const Case cases[] = {
        {"/PROD[RF]/KLY", "KLYEQM", 0, "PROD", "RF", "KLY"},
        {"/PROD/GUN", "GUNEQM", 0, "PROD", "DEFSUB", "GUN"},
        {"/TEST[VAC/PUMP", "PMPEQM", 0, "TEST", "VAC", "PUMP"},
        {"BARE", "BAREQM", 0, "DEFCTX", "DEFSUB", "BARE"},
        {"/PROD", "NOSLSH", 20, nullptr, nullptr, nullptr},
        {"/PROD/", "NOEXPT", 20, nullptr, nullptr, nullptr},
        {"A B", "BLANKS", 141, nullptr, nullptr, nullptr},
        {"A+B", "PLUSES", 141, nullptr, nullptr, nullptr},
        {"/PR^D/X", "CARETS", 141, nullptr, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exportName);
        // Taken before the call so that a refused name can be shown to leave the registry as it
        // was: no item and an unchanged count.
        const int before = GetNumberEquipmentModules();
        EXPECT_EQ(RegisterExport(c.exportName, c.localName, 4), c.result);
        const ExportListItem* item = getExportListItem(c.localName);
        if (c.result != 0) {
            EXPECT_EQ(item, nullptr);
            EXPECT_EQ(GetNumberEquipmentModules(), before);
            continue;
        }
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(field(item->context, 32), c.context);
        EXPECT_EQ(field(item->subSystem, 16), c.subSystem);
        EXPECT_EQ(field(item->exportName, 32), c.exported);
        EXPECT_EQ(item->numDevices, 4);
        EXPECT_NE(item->deviceTable, nullptr);
        // Devices are numbered from 0, so the last of four carries the number 3.
        EXPECT_EQ(item->deviceTable[3].number, 3);
    }
}

TEST_F(ModuleRegistry, LocalNamesAreSixCharactersComparedExactly)
{
    // Only the first six characters are kept, so "ABCDEFGH" is stored as "ABCDEF". Lookups cut
    // their argument the same way, which is why "ABCDEFXY" finds the same item.
    ASSERT_EQ(RegisterExport("LONG", "ABCDEFGH", 1), 0);
    const ExportListItem* item = getExportListItem("ABCDEF");
    ASSERT_NE(item, nullptr);
    EXPECT_STREQ(item->localName, "ABCDEF");
    EXPECT_EQ(getExportListItem("ABCDEFXY"), item);
    EXPECT_EQ(getExportListItem("abcdef"), nullptr);
    // Export names are compared without regard to case, unlike local names: "long" finds the
    // export "LONG", whereas "abcdef" found nothing above.
    EXPECT_STREQ(GetLocalName("long"), "ABCDEF");
    EXPECT_EQ(GetLocalName("NONE"), nullptr);
    EXPECT_EQ(getExportListItemFromId(item->moduleIndex), item);
}

TEST_F(ModuleRegistry, ANonPositiveDeviceCountIsOneDeviceAndLogged)
{
    // A count below one does not fail the registration. It becomes 1 in both the device count and
    // the capacity, and only the log tells the caller.
    ASSERT_EQ(RegisterExport("NEG", "NEGEQM", -3), 0);
    const ExportListItem* item = getExportListItem("NEGEQM");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->numDevices, 1);
    EXPECT_EQ(item->deviceCapacity, 1);
    EXPECT_TRUE(logged("RegisterExport: invalid number of devices -3 corrected to 1 device"));
    // A local name is required: null and the empty string are both refused with 20.
    EXPECT_EQ(RegisterExport("X", nullptr, 1), 20);
    EXPECT_EQ(RegisterExport("X", "", 1), 20);
}

TEST_F(ModuleRegistry, DeviceCountsBeyondSixteenBitsAreCapped)
{
    // 32767 is the largest signed 16-bit value. Without the cap 40000 would wrap to -25536 and
    // 70000 to 4464, so the second and third cases cover a wrap to a negative and to a plausible
    // count.
    const struct {
        const char* localName;
        int requested;
        int kept;
    } cases[] = {{"TOPEQM", 32767, 32767}, {"BIGEQM", 40000, 32767}, {"HUGEQM", 70000, 32767}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested);
        ASSERT_EQ(RegisterEquipmentModule(c.localName, c.localName, c.requested, eqmA, nullptr, nullptr, 0, nullptr),
                  0);
        const ExportListItem* item = getExportListItem(c.localName);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->numDevices, c.kept);
        EXPECT_EQ(item->deviceCapacity, c.kept);
        ASSERT_NE(item->deviceTable, nullptr);
        // Reads the last slot, so the table must really have been built for the capped count and
        // not just labelled with it.
        EXPECT_EQ(item->deviceTable[c.kept - 1].number, c.kept - 1);
    }
}

TEST_F(ModuleRegistry, LocalNamesThatWouldLeadOutOfTheServerHomeAreRefused)
{
    // Slashes, backslashes and two dots in a row are refused anywhere in the name. A single dot,
    // as in "A.B", is allowed.
    const struct {
        const char* localName;
        int result;
    } cases[] = {{"../ESC", 141}, {"A/B", 141}, {"A\\B", 141}, {"..", 141}, {"X..Y", 141}, {"A.B", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.localName);
        EXPECT_EQ(RegisterEquipmentModule("ESCAPE", c.localName, 2, eqmA, nullptr, nullptr, 0, nullptr), c.result);
        // Without an export name the module's exports file would be looked for.
        EXPECT_EQ(RegisterExport(nullptr, c.localName, 2) == 141, c.result == 141);
        // The accepted name now has an item, so the checks for an unknown module below would not
        // hold for it.
        if (c.result == 0)
            continue;
        EXPECT_EQ(getExportListItem(c.localName), nullptr);
        // A refused name has no item, so the user functions answer 86, the code for an unknown
        // module, before any user file could be made under that name.
        EXPECT_EQ(addFollower(c.localName, "alice", 16), 86);
        const char user[1][16] = {"alice"};
        EXPECT_EQ(AppendRegisteredUsers(c.localName, user, 1), 86);
    }
    // "../ESC" taken relative to the server home would end up beside it, in the parent directory,
    // so that is where a leak would show.
    EXPECT_FALSE(std::filesystem::exists(home.parent_path() / "ESC"));
}

TEST_F(ModuleRegistry, ASecondRegistrationKeepsTheExportAndReplacesTheFunctions)
{
    ASSERT_EQ(RegisterEquipmentModule(" KLY ", "KLYEQM", 2, eqmA, init, nullptr, 0, exitModule), 0);
    ExportListItem* item = getExportListItem("KLYEQM");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(field(item->exportName, 32), "KLY");  // trimmed
    EXPECT_EQ(item->equipmentFunction, reinterpret_cast<void*>(eqmA));
    EXPECT_EQ(item->callable, 1);
    // An interval of 0 selects the default of 1000; the second registration passes 250 and gets
    // exactly that.
    EXPECT_EQ(item->backgroundInterval, 1000);
    EXPECT_TRUE(logged("      KLYEQM task registration: INIT ---- EXIT"));
    EXPECT_EQ(Calls::init, 0);  // the engine initialises modules registered before it starts

    // The export name OTHER and the count 5 are ignored, but the functions and the interval are
    // taken over. Null counts as a replacement too, so the init and exit functions of the first
    // call are cleared.
    ASSERT_EQ(RegisterEquipmentModule("OTHER", "KLYEQM", 5, eqmB, nullptr, nullptr, 250, nullptr), 0);
    // The item is updated in place: a pointer obtained before the second registration stays good.
    EXPECT_EQ(getExportListItem("KLYEQM"), item);
    EXPECT_EQ(GetNumberEquipmentModules(), 1);
    EXPECT_EQ(field(item->exportName, 32), "KLY");
    EXPECT_EQ(item->numDevices, 2);
    EXPECT_EQ(item->equipmentFunction, reinterpret_cast<void*>(eqmB));
    EXPECT_EQ(item->initFunction, nullptr);
    EXPECT_EQ(item->exitFunction, nullptr);
    EXPECT_EQ(item->backgroundInterval, 250);

    // A module may be registered without an equipment function; it is then listed but marked as
    // not callable.
    ASSERT_EQ(RegisterEquipmentModule("NONE", "NONEQM", 1, nullptr, nullptr, nullptr, 0, nullptr), 0);
    EXPECT_EQ(getExportListItem("NONEQM")->callable, 0);
}

TEST_F(ModuleRegistry, ALateRegistrationInitialisesTheModuleOnce)
{
    // Puts the registry in the state after engine start, with -1 as true. A registration from here
    // on has to run the module's own initialisation, since the engine's pass over the modules is
    // over.
    EquipmentModulesInitialized = -1;
    ASSERT_EQ(RegisterEquipmentModule("KLY", "KLYEQM", 1, eqmA, init, nullptr, 0, exitModule), 0);
    const ExportListItem* item = getExportListItem("KLYEQM");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(Calls::init, 1);
    EXPECT_EQ(item->initialized, -1);
    EXPECT_EQ(item->idle, 0);
    EXPECT_NE(item->dataProtectionMutex, nullptr);
    EXPECT_NE(item->startTime, 0);
    EXPECT_TRUE(logged("KLYEQM : late equipment module registration"));
    EXPECT_TRUE(logged("KLYEQM marked as initialized (idle state : FALSE)"));
    EXPECT_EQ(ExportsRegistered, 0);
}

TEST_F(ModuleRegistry, ModuleListsAreNewestFirst)
{
    for (const char* name : {"MODONE", "MODTWO", "MODTRI"})
        ASSERT_EQ(RegisterExport(name, name, 3), 0);
    char names[3][8];
    // On entry the count is the room in the array, on return the number of names written. With
    // three modules and room for two, the oldest one is left out.
    int count = 2;
    ASSERT_EQ(GetEquipmentModuleList(names, &count), 0);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(names[0], "MODTRI");
    EXPECT_STREQ(names[1], "MODTWO");
    EXPECT_EQ(GetEquipmentModuleList(nullptr, &count), 20);
    EXPECT_EQ(GetNumberEquipmentModules(), 3);

    // The count can be lowered but not raised again: after going from 3 to 2, even the original 3
    // is refused with 37, as is a negative count.
    EXPECT_EQ(AssignNumDevices("MODONE", 2), 0);
    EXPECT_EQ(getExportListItem("MODONE")->numDevices, 2);
    EXPECT_EQ(AssignNumDevices("MODONE", 3), 37);
    EXPECT_EQ(AssignNumDevices("MODONE", -1), 37);
    EXPECT_EQ(AssignNumDevices("NOSUCH", 1), 86);
}

TEST_F(ModuleRegistry, RegisterServerNamesItsDevices)
{
    const char* names[] = {"DEV0", "DEV1"};
    EXPECT_EQ(RegisterServer(nullptr, 2, names), 20);
    EXPECT_EQ(RegisterServer("SRV", 0, names), 20);
    ASSERT_EQ(RegisterServer("SRV", 2, names), 0);
    // A null local name finds the module RegisterServer made, whose local name is INTEQM.
    const ExportListItem* item = getExportListItem(nullptr);
    ASSERT_NE(item, nullptr);
    EXPECT_STREQ(item->localName, "INTEQM");
    EXPECT_EQ(field(item->deviceTable[1].name, 64), "DEV1");
}

TEST_F(ModuleRegistry, TheServerNameIsSetOnce)
{
    // The bracketed part of the description supplies the subsystem, here RF, and also stays in the
    // stored description.
    ASSERT_EQ(RegisterFecNameEx("MYFEC", "a server [RF] here", nullptr, "hall", "rack", "me", 10, "CTX"), 0);
    EXPECT_STREQ(gFecName, "MYFEC");
    EXPECT_STREQ(gDeviceSubSystem, "RF");
    EXPECT_STREQ(gDeviceContext, "CTX");
    EXPECT_EQ(field(gFecInfo.os, 16), "UNIX");
    EXPECT_EQ(field(gFecInfo.description, 64), "a server [RF] here");
    EXPECT_EQ(gPortOffset, 10);
    EXPECT_EQ(FecNameRegistered, -1);
    EXPECT_STREQ(GetExportedFecName(), "MYFEC");
    EXPECT_TRUE(logged("FEC Name MYFEC registered from API"));

    // Repeating the registered name succeeds, so API calls may overlap. A different name gets 72
    // and changes nothing.
    EXPECT_EQ(RegisterFecInformation("MYFEC", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0), 0);
    EXPECT_EQ(RegisterFecInformation("OTHER", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0), 72);
    EXPECT_TRUE(logged("FEC Name MYFEC already registered for this server"));
    EXPECT_STREQ(gFecName, "MYFEC");
    EXPECT_EQ(RegisterFecInformation(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0), 20);
}

TEST_F(ModuleRegistry, ServerNamesWithForbiddenCharactersAreRefused)
{
    // A refused name leaves the server unnamed, which is why "ENS" can still be registered in the
    // same process two lines on.
    EXPECT_EQ(RegisterFecInformation("MY FEC", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0), 141);
    EXPECT_EQ(FecNameRegistered, 0);
    EXPECT_EQ(RegisterFecInformation("ENS", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0), 0);
    EXPECT_EQ(gIsEquipmentNameServer, -1);
}

TEST_F(ModuleRegistry, ExportedNamesFallBackToTheServerDefaults)
{
    vask::setText(gDeviceContext, "DEFCTX");
    ASSERT_EQ(RegisterExport("/PROD/KLY", "KLYEQM", 1), 0);
    EXPECT_STREQ(GetExportedContext("KLYEQM"), "PROD");
    EXPECT_STREQ(GetExportedContext("NOSUCH"), "DEFCTX");
    SetExportedContext("KLYEQM", "");
    EXPECT_TRUE(logged("SetExportedContext: invalid argument"));
    // These 32 characters fill the whole context width, so the getter has to supply a terminator
    // that the stored field may have no room for.
    SetExportedContext("KLYEQM", "A_CONTEXT_OF_THIRTY_TWO_CHARS_XY");
    EXPECT_STREQ(GetExportedContext("KLYEQM"), "A_CONTEXT_OF_THIRTY_TWO_CHARS_XY");
}

} // namespace
