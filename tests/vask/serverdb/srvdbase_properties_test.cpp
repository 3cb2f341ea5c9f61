/*
 * Tests how properties are registered on an equipment module, looked up again and answered.
 * Registration puts entries into the module's property table, where overloads of a name share an
 * id, and lookups by name, device and flags go through a cache that must stay correct after
 * removals and flag changes. A module can also answer for its properties itself, through a query
 * function or through a ".NAM" companion property that is called to deliver device names. The
 * fixture registers the module KLYEQM before each test, and the other modules are added by the
 * tests that need them. The mock modules keep their state in static members, so each test has to
 * set what it depends on.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "srvdbase_test_support.h"
#include "vask/dblib_addr.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_bitfields.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_properties.h"
#include "vask/srveng_local_caller.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_modes.h"
#include "vask/syslib_strings.h"

namespace {

// Access bits are combined with OR, so a readable and writable property has access 3.
constexpr int READ = 1, WRITE = 2;
// All of these codes lie between 512 and 767, so a one-byte field keeps just the part above 512:
// INT32 as 515 becomes 3. The query row test below depends on this.
constexpr int FLOAT = 517, INT32 = 515, STRUCT = 519, NAME16 = 521, NAME64 = 548, BITFIELD32 = 564;

// Does nothing and reports success; registration needs a function, but the tests that use it look
// at the tables and not at calls.
int eqm(const char*, const char*, DTYPE*, DTYPE*, short)
{
    return 0;
}

// Everything but count and format is zero, including the data pointer and the tag. That is enough
// for registration, which is given a description and no data.
DTYPE shape(unsigned count, int format)
{
    DTYPE d{};
    d.elemCount = count;
    d.format = static_cast<std::int16_t>(format);
    return d;
}

// Walks each chain of the table instead of using a lookup, because a lookup returns one entry and
// would hide a duplicate or an overload. Names are compared without case over 64 characters. The
// module must be registered, as the item is used unchecked.
int entriesOf(const char* module, const char* name)
{
    const ExportListItem* item = getExportListItem(module);
    int count = 0;
    for (const PropertyListStruct* head : item->propertyTable)
        for (const PropertyListStruct* e = head; e != nullptr; e = e->next)
            count += strncasecmp(e->name, name, 64) == 0;
    return count;
}

class PropertyRegistry : public ServerRegistry {
protected:
    // The base fixture has to be set up first, since the registration needs its server state. If
    // the assertion fails, gtest skips the test body, so the tests can take KLYEQM with its four
    // devices for granted.
    void SetUp() override
    {
        ServerRegistry::SetUp();
        ASSERT_EQ(RegisterEquipmentModule("KLY", "KLYEQM", 4, eqm, nullptr, nullptr, 0, nullptr), 0);
    }
};

TEST_F(PropertyRegistry, RegistrationAgainMatchesOrMakesAnOverloadOfTheSameId)
{
    // The return value is the property's id. An identical registration finds the existing entry,
    // while another size adds an overload with the same id 0. PHASE then gets 2 and not 1, in line
    // with the two AMPL entries already in the table.
    EXPECT_EQ(RegisterProperty("KLYEQM", "AMPL", 4, FLOAT, READ, "amplitude"), 0);
    EXPECT_EQ(RegisterProperty("KLYEQM", "AMPL", 4, FLOAT, READ, "amplitude"), 0);
    EXPECT_EQ(entriesOf("KLYEQM", "AMPL"), 1);
    EXPECT_EQ(RegisterProperty("KLYEQM", "AMPL", 8, FLOAT, READ, "amplitude"), 0);
    EXPECT_EQ(entriesOf("KLYEQM", "AMPL"), 2);
    EXPECT_EQ(RegisterProperty("KLYEQM", "PHASE", 1, FLOAT, READ | WRITE, "phase"), 2);
    EXPECT_EQ(RegisterProperty("KLYEQM", "ZERO", 1, FLOAT, READ, "zero"), 3);
    EXPECT_EQ(RegisterPropertyEx("KLYEQM", "NUMBERED", 1, FLOAT, READ, "given", 40), 40);

    char names[8][64];
    int count = 8;
    ASSERT_EQ(GetRegisteredPropertyList("KLYEQM", names, &count), 0);
    EXPECT_EQ(count, 4);  // the overloads of AMPL are listed once
    // On entry the count is the room in the array, so only three of the four names are delivered
    // this time.
    count = 3;
    ASSERT_EQ(GetRegisteredPropertyList("KLYEQM", names, &count), 0);
    EXPECT_EQ(count, 3);

    // The public id packs the property's number above its hash bucket. PHASE has number 2, which
    // gives 512 plus a bucket from 0 to 210. The bucket stays below 256, so the two parts cannot
    // overlap and the id leads straight back to the entry.
    EXPECT_EQ(GetPrpId("KLYEQM", "PHASE"), 2 * 256 + static_cast<int>(ElfHash("PHASE") % 211));
    EXPECT_EQ(GetPrpId("KLYEQM", "phase"), GetPrpId("KLYEQM", "PHASE"));
    const std::int16_t id = static_cast<std::int16_t>(GetPrpId("KLYEQM", "PHASE"));
    EXPECT_EQ(lookupPropertyId(getExportListItem("KLYEQM"), id), GetPropertyListStruct("KLYEQM", "PHASE", "*"));
    EXPECT_EQ(GetPrpId("KLYEQM", "NONE"), -1);
    EXPECT_EQ(GetPrpId("NOSUCH", "PHASE"), -1);
    // Zero and above are valid ids here, so errors come back negated: -86 for an unknown module
    // and -141 for a forbidden character.
    EXPECT_EQ(RegisterProperty("NOSUCH", "X", 1, FLOAT, READ, ""), -86);
    EXPECT_EQ(RegisterProperty("KLYEQM", "BAD*NAME", 1, FLOAT, READ, ""), -141);
    EXPECT_EQ(RegisterProperty("KLYEQM", "BAD\"NAME", 1, FLOAT, READ, ""), -141);
}

TEST_F(PropertyRegistry, SpecialAccessBitsAreTakenOutOfTheStoredWord)
{
    // The two extra bits are moved into fields of their own and the stored word is just 3. A later
    // registration must be compared after the same split; comparing the raw word would make the
    // repeat below an overload.
    const int access = READ | WRITE | 0x800 | 0x4000;
    ASSERT_GE(RegisterProperty("KLYEQM", "EXCL", 2, FLOAT, access, ""), 0);
    PropertyListStruct* entry = GetPropertyListStruct("KLYEQM", "EXCL", "*");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->access, READ | WRITE);
    EXPECT_EQ(entry->exclusive, 1);
    // The same registration again is the same entry.
    ASSERT_GE(RegisterProperty("KLYEQM", "EXCL", 2, FLOAT, access, ""), 0);
    EXPECT_EQ(entriesOf("KLYEQM", "EXCL"), 1);
    // On a write-only property the exclusive level becomes 2 instead of 1, and strictOutput is set
    // from the same access word.
    ASSERT_GE(RegisterProperty("KLYEQM", "WEXCL", 2, FLOAT, WRITE | 0x800 | 0x100, ""), 0);
    entry = GetPropertyListStruct("KLYEQM", "WEXCL", "*");
    EXPECT_EQ(entry->exclusive, 2);
    EXPECT_EQ(entry->strictOutput, -1);
    EXPECT_EQ(entry->access, WRITE);
}

TEST_F(PropertyRegistry, ArrayTypesFollowTheOutputSize)
{
    DTYPE one = shape(1, FLOAT);
    // One element cannot be an array, so the requested type is changed to scalar and the change is
    // logged. With no input shape given, the input format is set to 767.
    ASSERT_GE(RegisterPropertyInformation("KLYEQM", "ONE", &one, nullptr, READ, vask::array::single, 0, "", -1, nullptr), 0);
    const PropertyListStruct* entry = GetPropertyListStruct("KLYEQM", "ONE", "*");
    EXPECT_EQ(entry->arrayType, vask::array::scalar);
    EXPECT_EQ(entry->formatIn, 767);
    EXPECT_TRUE(logged("KLYEQM: Changing array type for property ONE from SINGLE to SCALAR due to output size = 1"));

    DTYPE ten = shape(10, FLOAT);
    // Array type 0 leaves the choice to the registration: ten elements become a single array,
    // which is one row of ten.
    ASSERT_GE(RegisterPropertyInformation("KLYEQM", "TEN", &ten, nullptr, READ, 0, 0, "", -1, nullptr), 0);
    entry = GetPropertyListStruct("KLYEQM", "TEN", "*");
    EXPECT_EQ(entry->arrayType, vask::array::single);
    EXPECT_EQ(entry->numRows, 1);
    EXPECT_EQ(entry->rowSize, 10);

    DTYPE grid = shape(100, FLOAT);
    // The row size is given and the number of rows follows from it: 100 elements in rows of 25
    // make 4 rows.
    ASSERT_GE(RegisterPropertyInformation("KLYEQM", "GRID", &grid, nullptr, READ, vask::array::double_, 25, "", -1,
                                          nullptr),
              0);
    entry = GetPropertyListStruct("KLYEQM", "GRID", "*");
    EXPECT_EQ(entry->numRows, 4);
    EXPECT_EQ(entry->rowSize, 25);
}

TEST_F(PropertyRegistry, ARemovedPropertyIsNotFoundUntilRegisteredAgain)
{
    const int id = RegisterProperty("KLYEQM", "GONE", 1, FLOAT, READ, "");
    ASSERT_GE(id, 0);
    ASSERT_NE(GetPropertyListStruct("KLYEQM", "GONE", "DEV"), nullptr);  // now in the cache
    // The removal must also reach the cached answer from the lookup above; otherwise the same name
    // and device would still return the entry.
    EXPECT_EQ(RemoveProperty("KLYEQM", "GONE"), 0);
    EXPECT_EQ(GetPropertyListStruct("KLYEQM", "GONE", "DEV"), nullptr);
    ExportListItem* item = getExportListItem("KLYEQM");
    PropertyListStruct* entry = nullptr;
    EXPECT_EQ(lookupPropertyName(item, "GONE", "DEV", &entry), 36);
    EXPECT_EQ(entry, nullptr);
    // Registering the name again brings back the old entry with its old id instead of adding a
    // second one, so ids that clients hold remain valid.
    EXPECT_EQ(RegisterProperty("KLYEQM", "GONE", 1, FLOAT, READ, ""), id);
    EXPECT_EQ(entriesOf("KLYEQM", "GONE"), 1);
    EXPECT_EQ(lookupPropertyName(item, "GONE", "DEV", &entry), 0);
    EXPECT_NE(entry, nullptr);
    EXPECT_EQ(RemoveProperty("NOSUCH", "GONE"), 86);
}

TEST_F(PropertyRegistry, NameResolution)
{
    ASSERT_GE(RegisterProperty("KLYEQM", "AMPL", 1, FLOAT, READ, ""), 0);
    ExportListItem* item = getExportListItem("KLYEQM");
    PropertyListStruct* entry = nullptr;
    // NDEVICES and DEVICES are not registered, yet they get 92 instead of the 36 of an unknown
    // property, so a caller can tell the two cases apart.
    EXPECT_EQ(lookupPropertyName(item, "NDEVICES", "DEV", &entry), 92);
    EXPECT_EQ(lookupPropertyName(item, "DEVICES", "DEV", &entry), 92);
    EXPECT_EQ(lookupPropertyName(nullptr, "AMPL", "DEV", &entry), 20);
    // AMPL exists but has no part called FIELD. The lookup then fails like any unknown name and
    // does not fall back to AMPL.
    EXPECT_EQ(lookupPropertyName(item, "AMPL.FIELD", "DEV", &entry), 36);
    EXPECT_EQ(lookupPropertyName(item, "NOSUCH", "DEV", &entry), 36);
}

// A field of a property's bitfield or structure is served only within the whole property: the
// answer names the property's tag, which the caller needs to re-attach to it.
TEST_F(PropertyRegistry, AFieldOfATaggedPropertyNamesItsTag)
{
    // The bitfield and the structure are defined before the properties that name them by tag. The
    // mask 0xF00 covers bits 8 to 11, and the structure is sealed at 4 bytes, the size of its one
    // 32-bit integer.
    ASSERT_EQ(OpenBitField(nullptr, "STSE", INT32), 0);
    ASSERT_EQ(AddFieldToBitField(nullptr, "STSE", 0xF00, "READY"), 0);
    ASSERT_EQ(AddFieldToStruct("XYZE", 0, 1, INT32, "x"), 0);
    ASSERT_EQ(SealTaggedStruct("XYZE", 4, 1), 0);
    DTYPE flags = shape(1, BITFIELD32);
    // Copies the four characters without a terminator; shape() has already zeroed the tag.
    std::memcpy(flags.tag, "STSE", 4);
    DTYPE pos = shape(1, STRUCT);
    std::memcpy(pos.tag, "XYZE", 4);
    ASSERT_GE(RegisterPropertyInformation("KLYEQM", "FLAGS", &flags, nullptr, READ, 0, 0, "", -1, nullptr), 0);
    ASSERT_GE(RegisterPropertyInformation("KLYEQM", "POS", &pos, nullptr, READ, 0, 0, "", -1, nullptr), 0);
    ExportListItem* item = getExportListItem("KLYEQM");
    const struct {
        const char* name;
        int code;
        const char* owner;
        const char* tag;
    } cases[] = {{"FLAGS.READY", 157, "FLAGS", "STSE"}, {"POS.x", 167, "POS", "XYZE"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::memset(item->callInfo, '#', sizeof item->callInfo);  // what an earlier call left there
        PropertyListStruct* entry = nullptr;
        // The code is not zero, yet the entry is set: 157 for a bitfield and 167 for a structure
        // mean that the owning property was found. A caller must not treat every non-zero result
        // as a missing property.
        EXPECT_EQ(lookupPropertyName(item, c.name, "DEV", &entry), c.code);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(std::string(entry->name, strnlen(entry->name, sizeof entry->name)), c.owner);
        // Because of the '#' filling, this also checks that the tag was terminated; otherwise the
        // text would read "STSE####" and so on.
        EXPECT_EQ(std::string(item->callInfo, strnlen(item->callInfo, sizeof item->callInfo)), c.tag);
    }
}

// The cache knows the flags: a writable-only lookup never takes a read-only answer.
TEST_F(PropertyRegistry, LookupFlagsAreHonouredAfterACachedLookup)
{
    ASSERT_GE(RegisterProperty("KLYEQM", "RDONLY", 1, FLOAT, READ, ""), 0);
    ASSERT_GE(RegisterProperty("KLYEQM", "SETTING", 1, FLOAT, READ | WRITE, ""), 0);
    // This order matters: the plain lookup fills the cache, the writable lookup must then not be
    // given that entry, and the plain lookup after it must still find it.
    PropertyListStruct* plain = GetPropertyListStruct("KLYEQM", "RDONLY", "DEV");
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(GetPropertyListStructEx("KLYEQM", "RDONLY", "DEV", lookupWritable), nullptr);
    EXPECT_EQ(GetPropertyListStruct("KLYEQM", "RDONLY", "DEV"), plain);
    EXPECT_EQ(RegisteredPropertyIsWritable("KLYEQM", "RDONLY"), 0);
    EXPECT_EQ(RegisteredPropertyIsWritable("KLYEQM", "SETTING"), -1);
    // Save-and-restore fitness wants equal output and input.
    EXPECT_NE(GetPropertyListStructEx("KLYEQM", "SETTING", "DEV", lookupSaveRestore), nullptr);
    EXPECT_EQ(GetPropertyListStructEx("KLYEQM", "RDONLY", "DEV", lookupSaveRestore), nullptr);
}

TEST_F(PropertyRegistry, HandlersSignalsAndThreads)
{
    // Two overloads of different size, so that the handler assignment can be shown to reach both.
    ASSERT_GE(RegisterProperty("KLYEQM", "AMPL", 1, FLOAT, READ, ""), 0);
    ASSERT_GE(RegisterProperty("KLYEQM", "AMPL", 2, FLOAT, READ, ""), 0);
    // Static, because a lambda that is passed as a plain function pointer cannot capture a local
    // variable.
    static int handled = 0;
    const PrpHandlerFcn handler = [](const char*, const char*, DTYPE*, DTYPE*, short, void*) { return ++handled; };
    EXPECT_EQ(AssignPropertyHandler("KLYEQM", "AMPL", handler), 0);
    // Callable is -1 while a property handler is assigned and goes back to 1 once the handler is
    // removed with null, because the module still has its equipment function.
    EXPECT_EQ(getExportListItem("KLYEQM")->callable, -1);
    int withHandler = 0;
    // Properties with other names can share the chain, so the name is checked for each entry along
    // with the handler.
    for (const PropertyListStruct* e = GetPropertyListStruct("KLYEQM", "AMPL", "*"); e != nullptr; e = e->next)
        withHandler += strncasecmp(e->name, "AMPL", 64) == 0 && e->handler == handler;
    EXPECT_EQ(withHandler, 2);
    EXPECT_EQ(AssignPropertyHandler("KLYEQM", "NONE", handler), 161);
    EXPECT_EQ(AssignPropertyHandler("NOSUCH", "AMPL", handler), 86);
    EXPECT_EQ(AssignPropertyHandler("KLYEQM", "AMPL", nullptr), 0);
    EXPECT_EQ(getExportListItem("KLYEQM")->callable, 1);

    EXPECT_EQ(SetCallPropertyInSeparateThread("KLYEQM", "AMPL", 0x8002), 0);
    // The setting comes back as a signed 16-bit value: 0x8002 is 32770, and 32770 minus 65536 is
    // -32766. A call whose access has the bit 0x10 gets 0 and so stays out of the separate thread.
    EXPECT_EQ(callEqmInSeparateThread("KLYEQM", "AMPL", READ), 0x8002 - 0x10000);
    EXPECT_EQ(callEqmInSeparateThread("KLYEQM", "AMPL", READ | 0x10), 0);
    EXPECT_NE(GetPropertyListStruct("KLYEQM", "AMPL", "*")->access & 0x8000, 0);
    EXPECT_EQ(SetCallPropertyInSeparateThread("KLYEQM", "NONE", 1), 36);

    // 19 is refused as too short, while 30 is accepted. An unknown property gives 54 here, not the
    // 36 of the neighbouring functions.
    EXPECT_EQ(SetPropertySubscriptionRenewalLength("KLYEQM", "AMPL", 19), 37);
    EXPECT_EQ(SetPropertySubscriptionRenewalLength("KLYEQM", "NONE", 30), 54);
    EXPECT_EQ(SetPropertySubscriptionRenewalLength("KLYEQM", "AMPL", 30), 0);
    int length = 0;
    EXPECT_EQ(GetPropertySubscriptionRenewalLength("KLYEQM", "AMPL", &length), 0);
    EXPECT_EQ(length, 30);
    int buffer[2];
    EXPECT_EQ(SetPropertyBuffer("KLYEQM", "AMPL", buffer), 0);
    // The same address comes back, so the entry refers to the caller's array, which has to live as
    // long as the property uses it.
    EXPECT_EQ(GetPropertyBuffer("KLYEQM", "AMPL"), buffer);
    EXPECT_EQ(SetPropertyBuffer("KLYEQM", "NONE", buffer), 36);
}

// A module that answers property questions itself.
struct Answers {
    static inline std::vector<PrpQueryRow> rows;
    static inline std::string lastDevice;
    // Hands out a pointer into the vector, which is good until a test assigns new rows. With no
    // rows the output pointer is left untouched and 0 is returned, so the caller must go by the
    // count.
    static int query(const char* device, PrpQueryRow** out)
    {
        lastDevice = device;
        if (rows.empty())
            return 0;
        *out = rows.data();
        return static_cast<int>(rows.size());
    }
};

TEST_F(PropertyRegistry, AQueryFunctionModuleAnswersThroughTheProvisionalEntry)
{
    ASSERT_EQ(RegisterEquipmentModule("QRY", "QRYEQM", 7, eqm, nullptr, nullptr, 0, nullptr), 0);
    // The module registers no properties of its own; the 12 is just the number it reports.
    ASSERT_EQ(RegisterPropertyQueryFunction("QRYEQM", Answers::query, 12), 0);
    EXPECT_EQ(getExportListItem("QRYEQM")->numProperties, 12);
    EXPECT_EQ(RegisterPropertyQueryFunction("NOSUCH", Answers::query, 1), 86);

    const PropertyListStruct* entry = GetPropertyListStruct("QRYEQM", "ANY", "DEV1");
    ASSERT_NE(entry, nullptr);  // no rows: float, one value per device
    EXPECT_EQ(entry->formatOut, FLOAT);
    EXPECT_EQ(entry->sizeOut, 7u);
    EXPECT_EQ(entry->id, -1);
    EXPECT_EQ(Answers::lastDevice, "DEV1");
    // The query needs a real device name, so the wildcard and null find nothing here, although "*"
    // works for registered properties.
    EXPECT_EQ(GetPropertyListStruct("QRYEQM", "ANY", "*"), nullptr);
    EXPECT_EQ(GetPropertyListStruct("QRYEQM", "ANY", nullptr), nullptr);

    PrpQueryRow row{};
    std::strcpy(row.property, "VOLTAGE");
    row.sizeOut = 3;
    row.formatOut = INT32 - 512;
    // 0x42 is the write bit plus 0x40. The 0x40 is taken out of the stored access and becomes the
    // separate-thread flag.
    row.access = 0x42;
    row.arrayType = vask::array::single;
    // Sixteen characters fill the tag with no room for a terminator, so the comparison below has
    // to give the length.
    std::memcpy(row.tagOut, "TAG_OUT_SIXTEEN!", 16);
    PrpQueryRow other{};
    std::strcpy(other.property, "CURRENT");
    // 0xff contains the bit 0x40 as well, but it is not read bit by bit: the separate-thread flag
    // stays 0 for this row.
    other.access = 0xff;
    // VOLTAGE comes second on purpose, so the lookup has to pick the row by name and cannot just
    // take the first. The match ignores case.
    Answers::rows = {other, row};
    entry = GetPropertyListStruct("QRYEQM", "voltage", "DEV2");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->formatOut, INT32 - 512);  // the row's byte as it is: compare modulo 256
    EXPECT_EQ(entry->sizeOut, 3u);
    EXPECT_EQ(entry->access, WRITE);
    EXPECT_EQ(entry->separateThread, -1);
    EXPECT_EQ(std::string(entry->tagOut, 16), "TAG_OUT_SIXTEEN!");
    entry = GetPropertyListStruct("QRYEQM", "CURRENT", "DEV2");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->separateThread, 0);
    // Once the module has delivered rows, a name that is not among them does not exist. The float
    // default applies only when there are no rows at all.
    EXPECT_EQ(GetPropertyListStruct("QRYEQM", "UNKNOWN", "DEV2"), nullptr);
    // Nothing is registered under this name that could be removed, so the call is refused with 92.
    EXPECT_EQ(RemoveProperty("QRYEQM", "VOLTAGE"), 92);
}

// A ".NAM" companion property gives the device names of a property.
struct NamesModule {
    static inline int calls = 0;
    // Makes the module reject the 64-character format, as one would that knows only 16-character
    // names.
    static inline bool shortOnly = false;
    static inline unsigned names = 3;
    // The contract the call came through, as the module's thread sees it.
    static inline std::string caller, contractKey;
    static inline bool servedHere = false;
    // Records who called and through which contract, checks the request and then fills in the
    // names CH0, CH1 and so on. The checks run inside the callback because the request exists only
    // during the call.
    static int eqm(const char* device, const char* property, DTYPE* out, DTYPE*, short access)
    {
        ++calls;
        const Contract& contract = gLocalQueryCaller.contract;
        // The name is read only after the count and both pointers have been checked, so an
        // incomplete contract gives an empty caller and a failed comparison instead of a crash.
        caller = contract.nClients == 1 && contract.clients != nullptr && contract.clients->client != nullptr
                     ? std::string(contract.clients->client->username, strnlen(contract.clients->client->username, 16))
                     : "";
        contractKey = std::string(contract.header.eqm, strnlen(contract.header.eqm, 6)) + "/" +
                      std::string(contract.header.device, strnlen(contract.header.device, 64)) + "/" + std::string(contract.header.property, strnlen(contract.header.property, 64));
        servedHere = pthread_equal(contract.thread, pthread_self()) != 0;
        EXPECT_STREQ(device, "#0");
        EXPECT_EQ(std::string(property, strnlen(property, 64)), "CHAN.NAM");
        EXPECT_EQ(access, 1025);
        // An error for the long format is what makes the query try again with the short one. Such
        // a lookup therefore takes two calls.
        if (shortOnly && out->format == NAME64)
            return 2;
        const int width = out->format == NAME64 ? 64 : 16;
        // Writes no more than the caller has room for and reports the real number through
        // elemCount. Names lie at fixed steps of 64 or 16 bytes, depending on the format.
        const unsigned n = out->elemCount < names ? out->elemCount : names;
        for (unsigned i = 0; i < n; ++i)
            std::snprintf(static_cast<char*>(out->data) + i * width, width, "CH%u", i);
        out->elemCount = n;
        return 0;
    }
};

TEST_F(PropertyRegistry, DeviceNamesComeFromTheNamesCompanion)
{
    ASSERT_EQ(RegisterEquipmentModule("NAM", "NAMEQM", 4, NamesModule::eqm, nullptr, nullptr, 0, nullptr), 0);
    ASSERT_GE(RegisterProperty("NAMEQM", "CHAN", 8, FLOAT, READ, ""), 0);
    char names[8][64];
    int count = 8;
    // CHAN itself exists, but without a companion there is nothing to ask, so the answer is 36.
    // Registering "CHAN.NAM" is enough to mark the module as having device lists.
    EXPECT_EQ(GetDeviceListFromProperty("NAMEQM", "CHAN", names, &count), 36);
    ASSERT_GE(RegisterProperty("NAMEQM", "CHAN.NAM", 8, NAME64, READ, ""), 0);
    EXPECT_EQ(getExportListItem("NAMEQM")->hasPropertyDeviceLists, -1);

    for (bool shortOnly : {false, true}) {
        SCOPED_TRACE(shortOnly);
        NamesModule::shortOnly = shortOnly;
        NamesModule::calls = 0;
        // The filling makes a write beyond the third name visible. The names are delivered 64
        // bytes apart in both rounds, even when the module answered in 16-byte names.
        std::memset(names, 'x', sizeof names);
        count = 8;
        ASSERT_EQ(GetDeviceListFromProperty("NAMEQM", "CHAN", names, &count), 0);
        EXPECT_EQ(count, 3);
        EXPECT_EQ(NamesModule::calls, shortOnly ? 2 : 1);
        for (int i = 0; i < 3; ++i)
            EXPECT_STREQ(names[i], ("CH" + std::to_string(i)).c_str());
        EXPECT_EQ(names[3][0], 'x');  // beyond the delivered names nothing is written
    }
    // The module reports success with no names, which the query turns into 14 instead of an empty
    // list.
    NamesModule::names = 0;
    count = 8;
    EXPECT_EQ(GetDeviceListFromProperty("NAMEQM", "CHAN", names, &count), 14);
    NamesModule::names = 3;

    // The module is called as the local client "LOCAL_QUERY", the one client of a contract
    // that the querying thread serves; another thread queries through a caller of its own.
    for (bool otherThread : {false, true}) {
        SCOPED_TRACE(otherThread);
        // Cleared in each round, so what the first round recorded cannot make the second one pass.
        NamesModule::caller.clear();
        NamesModule::servedHere = false;
        count = 8;
        int result = -1;
        auto query = [&] { result = GetDeviceListFromProperty("NAMEQM", "CHAN", names, &count); };
        // The join comes before the results are read, so the other thread is done with count,
        // names and result by then.
        if (otherThread)
            std::thread(query).join();
        else
            query();
        EXPECT_EQ(result, 0);
        EXPECT_EQ(NamesModule::caller, "LOCAL_QUERY");
        EXPECT_EQ(NamesModule::contractKey, "NAMEQM/#0/CHAN.NAM");
        EXPECT_TRUE(NamesModule::servedHere);
    }

    // Runs the query once and stores the names with the property. Resetting drops the stored list,
    // while the companion property stays registered.
    const PropertyListStruct* entry = AssignDeviceListFromProperty("NAMEQM", "CHAN");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->numDeviceListEntries, 3);
    EXPECT_STREQ(entry->deviceList[2], "CH2");
    EXPECT_EQ(hasPropertyDeviceList("NAMEQM", "CHAN"), -1);
    EXPECT_EQ(resetPropertyDeviceList("NAMEQM", "CHAN"), 0);
    EXPECT_EQ(hasPropertyDeviceList("NAMEQM", "CHAN"), 0);

    const char given[2][64] = {"FIRST", "SECOND"};
    // Replaces the list with given names, without asking the module. An empty list is refused with
    // 20 and is no way to clear it.
    EXPECT_EQ(AssignDeviceListToProperty("NAMEQM", "CHAN", given, 2), 0);
    EXPECT_STREQ(GetPropertyListStruct("NAMEQM", "CHAN", "*")->deviceList[1], "SECOND");
    EXPECT_EQ(AssignDeviceListToProperty("NAMEQM", "CHAN", given, 0), 20);
    EXPECT_EQ(AssignDeviceListToProperty("NAMEQM", "NONE", given, 2), 36);
}

TEST_F(PropertyRegistry, PropertyListFilesNeedAPropertyNameColumn)
{
    std::filesystem::create_directories(home / "KLYEQM");
    // The comment line comes before the header and a blank line lies between the entries; neither
    // is counted, so the list has two names.
    std::ofstream(home / "KLYEQM" / "ampls.csv") << "% a comment\nPROPERTY_NAME,NOTE\nAMPL1,one\n\nAMPL2,two\n";
    std::ofstream(home / "common.csv") << "NAME\nAMPL1\n";
    DevicePropertyList list{};
    // The name may be given with or without ".csv", and the list keeps it without.
    ASSERT_EQ(getEqpPropertyList("KLYEQM", "ampls", &list), 0);
    ASSERT_EQ(list.count, 2);
    EXPECT_STREQ(list.names[0], "AMPL1");
    EXPECT_STREQ(list.names[1], "AMPL2");
    EXPECT_STREQ(list.name, "ampls");
    EXPECT_TRUE(logged("property list ampls.csv : found with 2 entries"));
    // The name array belongs to the caller and has to be released with free, not delete.
    std::free(list.names);

    // The common file is found in the server home, since the module's directory has none, and
    // fails with 50 because its column is called NAME. A file that is not found gives 42.
    EXPECT_EQ(getEqpPropertyList("KLYEQM", "common.csv", &list), 50);
    EXPECT_EQ(getEqpPropertyList("KLYEQM", "missing", &list), 42);
    // With common files ignored, the same file is no longer looked at, and the answer changes from
    // 50 to 42.
    SetIgnoreCommonFiles(-1);
    EXPECT_EQ(getEqpPropertyList("KLYEQM", "common", &list), 42);
}

TEST_F(PropertyRegistry, DevicesShareAPropertyListOfTheSameName)
{
    // The vector is gone at the end of this statement, so the registration must be finished with
    // the pointer array when it returns.
    ASSERT_EQ(RegisterServer("SRV", 3, std::vector<const char*>{"D0", "D1", "D2"}.data()), 0);
    const char names[2][64] = {"AMPL", "PHASE"};
    EXPECT_EQ(AssignPropertyList("INTEQM", "D0", "LIST", 2, names), 0);
    // The list name decides: D1 gets the existing list with its two names although one was given.
    // The call still succeeds, and the mismatch appears only in the log.
    EXPECT_EQ(AssignPropertyList("INTEQM", "D1", "LIST", 1, names), 0);
    EXPECT_TRUE(logged("attempt to assign known property list LIST to D1 with inconsistent list size (1 vs. 2)"));
    const ExportListItem* item = getExportListItem("INTEQM");
    // Both devices point to one and the same list, so a change to it or its release would affect
    // both.
    EXPECT_EQ(item->deviceTable[0].propertyList, item->deviceTable[1].propertyList);
    EXPECT_EQ(item->deviceTable[1].propertyList->count, 2);
    EXPECT_EQ(hasDevicePropertyList("INTEQM", "D1"), -1);
    EXPECT_EQ(hasDevicePropertyList("INTEQM", "D2"), 0);
    // Without a device name the answer is -1, even though D2 has no list.
    EXPECT_EQ(hasDevicePropertyList("INTEQM", nullptr), -1);
    EXPECT_EQ(AssignPropertyList("INTEQM", "NODEV", "LIST", 2, names), 32);
    EXPECT_EQ(AssignPropertyList("INTEQM", "D2", "LIST", 0, names), 14);
}

} // namespace
