// The stock properties of a module's devices: lists, counts, groups and the values a client
// reads and sets per device.
#include <gtest/gtest.h>

#include <atomic>
#include <cfloat>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "stock_query_fixture.h"
#include "vask/srvdbase_aliases.h"
#include "vask/srvdbase_identity.h"
#include "vask/toolkit_settings.h"

namespace {

using namespace stockquery;

// The last two meet in one expected code, 0x4000 | 128 = 16512: such an answer reports a condition
// and still carries its entries, so a test on it checks the size as well.
constexpr int notInitialised = 152, hasQueryFunction = 128, withData = 0x4000;

// Reads as many fields as the answer returned, not as many as were asked for, so a list that came
// back short is compared at its real length.
std::vector<std::string> names(const Answer& a, int width)
{
    std::vector<std::string> list;
    for (int i = 0; i < a.size; ++i)
        list.push_back(a.text(i, width));
    return list;
}

// The names of a packed list.
std::vector<std::string> packed(const Answer& a)
{
    // An entry is as long as its text plus the ending NUL, and a.size counts characters here, not
    // names. "A", "B", "C" take 2 + 2 + 2 = 6, and the loop steps through 0, 2 and 4. An empty
    // entry still moves on by one, so the walk ends.
    std::vector<std::string> list;
    for (int at = 0; at < a.size;) {
        list.emplace_back(reinterpret_cast<const char*>(a.out.data()) + at);
        at += static_cast<int>(list.back().size()) + 1;
    }
    return list;
}

using Devices = StockQueries;

TEST_F(Devices, TheListLeavesReservedDevicesOutAndStartsWhereAsked)
{
    using Names = std::vector<std::string>;
    // A "#n" address sets where the list starts, a plain name does not: "#2" gives C alone, while
    // "C" with room for two gives A and B. Numbers outside the table are no error: "#-4" starts at
    // the first device and "#7" gives an empty list with code 0.
    struct Case {
        const char* device;
        int format, size;
        int code, returned;
        Names listed;
    } cases[] = {
        {"A", NAME16, 10, 0, 3, {"A", "B", "C"}},  // D is reserved
        {"#2", NAME16, 10, 0, 1, {"C"}},
        {"#-4", NAME64, 10, 0, 3, {"A", "B", "C"}},
        {"C", NAME32, 2, 0, 2, {"A", "B"}},
        {"#7", NAME16, 10, 0, 0, {}},
        {"A", INT32, 3, 2, 3, {}},
        {"A", NAME16, 0, 73, 0, {}},
    };
    for (const Case& c : cases) {
        const Answer a = ask({"DEVICES", c.device, c.format, c.size});
        EXPECT_EQ(a.code, c.code) << c.device;
        EXPECT_EQ(a.size, c.returned) << c.device;
        // A refused call lists nothing, yet its size need not be 0: the INT32 row keeps the 3 it
        // asked with. Reading names out of that answer would compare bytes that hold none.
        if (c.code == 0) {
            EXPECT_EQ(names(a, GetFormatSize(c.format)), c.listed) << c.device;
        }
    }
}

TEST_F(Devices, APackedListCountsCharactersAndEndsWhereANameNoLongerFits)
{
    // The tag repeats the room in characters. With 20 the three names need 6; with 4, "A" and "B"
    // fill the room exactly and C, needing 2 more, is dropped whole rather than cut, still with
    // code 0.
    Answer a = ask({"DEVICES", "A", STRING, 20, READ, "20"});
    EXPECT_EQ(a.code, 0);
    EXPECT_EQ(a.size, 6);
    EXPECT_EQ(packed(a), (std::vector<std::string>{"A", "B", "C"}));
    a = ask({"DEVICES", "A", STRING, 4, READ, "4"});
    EXPECT_EQ(a.code, 0);
    EXPECT_EQ(packed(a), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(ask({"DEVICES", "A", STRING, 20, READ, "x"}).code, 2);  // the tag carries the count
}

TEST_F(Devices, AWildcardLeavesOfflineDevicesAndOtherMasksOut)
{
    // Each device fails or passes for one reason: filter 4 shares a bit with A's 0x4 but not with
    // B's 0x1, and C is offline. Without the filter B comes back, while C stays out for being
    // offline and D for being reserved.
    slot(0).mask = 0x4;
    slot(1).mask = 0x1;
    slot(2).mask = deviceOffline;
    const Answer masked = ask({"DEVICES", "*", NAME16, 10, READ, "", INT32, 1, bytesOf<std::int32_t>({4})});
    EXPECT_EQ(masked.code, 0);
    EXPECT_EQ(names(masked, 16), std::vector<std::string>{"A"});
    EXPECT_EQ(names(ask({"DEVICES", "*", NAME16, 10}), 16), (std::vector<std::string>{"A", "B"}));
    // The pattern is matched without regard to case: "b*" finds B.
    EXPECT_EQ(names(ask({"DEVICES", "b*", NAME16, 10}), 16), std::vector<std::string>{"B"});
    // Without a wildcard the input is no filter.
    EXPECT_EQ(ask({"DEVICES", "A", NAME16, 10, READ, "", INT32, 1, bytesOf<std::int32_t>({4})}).size, 3);
    // The filter has to be an integer mask; a float of the same value is refused, not converted.
    EXPECT_EQ(ask({"DEVICES", "*", NAME16, 10, READ, "", FLOAT, 1, bytesOf<float>({4})}).code, 2);
}

TEST_F(Devices, OneDeviceAsARecord)
{
    // The highest bit is set so that a mask squeezed through a signed or narrower value on its way
    // into the record would show.
    slot(1).mask = 0x80000003u;
    slot(1).zPosition = 2.5f;
    slot(1).region = 7;
    const Answer a = ask({"DEVICES", "B", STRUCT, 272, READ, "DEVQSr5"});
    ASSERT_EQ(a.code, 0);
    EXPECT_EQ(a.size, 272);
    // The index counts in units of the field read, so the offsets are: texts of 32 bytes at 0 and
    // 32, texts of 64 at 64, 128 and 192, then four 4-byte values at 256, 260, 264 and 268. That
    // makes 272, the size asked for; a change of the layout must change both.
    EXPECT_EQ(a.text(0, 32), std::string(item->context, strnlen(item->context, 32)));
    EXPECT_EQ(a.text(1, 32), "DEVSRV");
    EXPECT_EQ(a.text(1, 64), "B");
    EXPECT_EQ(a.text(2, 64), "");  // no description
    // The record gives the location as it is stored, with its variable unexpanded. Asking for
    // DEVLOCATION of such a device can redirect instead.
    EXPECT_EQ(a.text(3, 64), "<$QUERY_TARGET/BDEV");
    EXPECT_EQ(a.value<float>(64), 2.5f);
    EXPECT_EQ(a.value<std::uint32_t>(65), 0x80000003u);
    EXPECT_EQ(a.value<std::int32_t>(66), 7);
    EXPECT_EQ(a.value<std::int32_t>(67), 1);

    // For a STRUCT the size is in bytes and the tag names the record, so the refusals differ: 35
    // for a device that is not found, 62 for another tag, 23 for too few bytes.
    EXPECT_EQ(ask({"DEVICES", "Z", STRUCT, 272, READ, "DEVQSr5"}).code, 35);
    EXPECT_EQ(ask({"DEVICES", "D", STRUCT, 272, READ, "DEVQSr5"}).code, 35);  // reserved: no longer named
    EXPECT_EQ(ask({"DEVICES", "B", STRUCT, 272, READ, "PQS"}).code, 62);
    EXPECT_EQ(ask({"DEVICES", "B", STRUCT, 100, READ, "DEVQSr5"}).code, 23);  // no room for the record
}

TEST_F(Devices, DevicesWithoutNameAndModulesWithPropertyDeviceLists)
{
    // The module has room for 3 devices but none is named. The list then holds the single entry
    // "#0", not one for each slot, and a wildcard has no name to match, so it returns nothing.
    ASSERT_EQ(RegisterEquipmentModule("NONSRV", "NONEQM", 3, equipment, nullptr, nullptr, 1000, nullptr), 0);
    Answer a = ask({"DEVICES", "", NAME16, 5}, "NONEQM");
    EXPECT_EQ(a.code, 0);
    EXPECT_EQ(names(a, 16), std::vector<std::string>{"#0"});
    EXPECT_EQ(ask({"DEVICES", "X*", NAME16, 5}, "NONEQM").size, 0);

    // The flag is set straight in the module's entry. The answer's code changes to tell the client
    // of the property lists, but the three module devices are still delivered with it.
    item->hasPropertyDeviceLists = -1;
    a = ask({"DEVICES", "A", NAME16, 5});
    EXPECT_EQ(a.code, withData | hasQueryFunction);
    EXPECT_EQ(a.size, 3);
}

TEST_F(Devices, TheNumberOfDevicesOfTheModuleOrOfAProperty)
{
    // SIGNAL has a device list of its own with 5 names and PLAIN has none, so a count for PLAIN
    // falls back to the module's 3 devices. A property that does not exist gives 36 instead of
    // falling back.
    ASSERT_GE(RegisterProperty(module, "SIGNAL", 5, INT32, READ, "signal"), 0);
    const char list[5][64] = {"S0", "S1", "S2", "S3", "S4"};
    ASSERT_EQ(AssignDeviceListToProperty(module, "SIGNAL", list, 5), 0);
    ASSERT_GE(RegisterProperty(module, "PLAIN", 1, INT32, READ, "plain"), 0);
    const int INT16 = 513;
    struct Case {
        int formatIn;
        std::vector<unsigned char> input;
        int code, count;
    } cases[] = {
        {NOFORMAT, {}, 0, 3},
        {NAME16, namesOf({"SIGNAL"}, 16), 0, 5},
        {CHAR, namesOf({"SIGNAL"}, 6), 0, 5},
        {NAME64, namesOf({"PLAIN"}, 64), 0, 3},
        {NAME16, namesOf({"NOSUCH"}, 16), 36, 0},
        {INT32, bytesOf<std::int32_t>({1}), 2, 0},
    };
    for (const Case& c : cases) {
        // The input size counts characters for CHAR and names for the NAME formats. "SIGNAL" as
        // CHAR is 6 characters with no ending NUL, so the look-up has to take its length from the
        // size.
        const int sizeIn = c.formatIn == CHAR ? static_cast<int>(c.input.size()) : c.formatIn == NOFORMAT ? 0 : 1;
        const Answer a = ask({"NDEVICES", "A", INT16, 1, READ, "", c.formatIn, sizeIn, c.input});
        EXPECT_EQ(a.code, c.code) << c.formatIn;
        if (c.code == 0) {
            EXPECT_EQ(a.value<std::int16_t>(0), c.count) << c.formatIn;
        }
    }
    // The count is a single value, so room for two is refused as well.
    EXPECT_EQ(ask({"NDEVICES", "A", INT32, 2}).code, 73);
}

TEST_F(Devices, GroupsAndTheirMembers)
{
    // The last two arguments are the member's place and the size of the group: A at 0 and C at 1
    // of 2. B is left out so that the member list cannot be mistaken for the module's first
    // devices.
    ASSERT_EQ(RegisterMultiChannelGroupDevice(module, "GRP", "A", 0, 2), 0);
    ASSERT_EQ(RegisterMultiChannelGroupDevice(module, "GRP", "C", 1, 2), 0);
    Answer a = ask({"DEVGROUPS", "A", NAME64, 5});
    EXPECT_EQ(a.code, 0);
    EXPECT_EQ(names(a, 64), std::vector<std::string>{"GRP"});
    a = ask({"DEVGROUP.MEMBERS", "GRP", NAME64, 5});
    EXPECT_EQ(a.code, 0);
    EXPECT_EQ(names(a, 64), (std::vector<std::string>{"A", "C"}));
    // Group names need 64-character fields: NAME16 is refused rather than answered with cut names.
    EXPECT_EQ(ask({"DEVGROUPS", "A", NAME16, 5}).code, 2);
    EXPECT_EQ(ask({"DEVGROUP.MEMBERS", "GRP", NAME64, 0}).code, 73);
}

TEST_F(Devices, AMaskWrittenToAnOfflineDeviceKeepsItOffline)
{
    // The offline flag is a bit of the same mask word. A written 5 is joined to it in the slot,
    // while the answer shows 5 without it; were the word simply replaced, writing a mask would
    // bring the device online.
    slot(2).mask = deviceOffline;
    Answer a = ask({"DEVMASK", "C", INT32, 1, READ | WRITE, "", INT32, 1, bytesOf<std::int32_t>({5})});
    EXPECT_EQ(a.code, 0);
    EXPECT_EQ(a.value<std::int32_t>(0), 5);
    EXPECT_EQ(slot(2).mask, deviceOffline | 5u);
    EXPECT_NE(vasktest::readFile(home / module / "DEVMASK-settings.csv").find("C, "), std::string::npos);

    // Switching the flag leaves the other bits alone. C comes online and its mask is still 5
    // below; A goes offline, its slot holds nothing but the flag, and DEVMASK therefore answers 0
    // for it.
    a = ask({"DEVONLINE", "C", INT32, 1, READ | WRITE, "", INT32, 1, bytesOf<std::int32_t>({1})});
    EXPECT_EQ(a.value<std::int32_t>(0), 1);
    a = ask({"DEVONLINE", "A", INT32, 1, READ | WRITE, "", INT32, 1, bytesOf<std::int32_t>({0})});
    EXPECT_EQ(a.value<std::int32_t>(0), 0);
    EXPECT_EQ(slot(0).mask, deviceOffline);
    EXPECT_EQ(ask({"DEVMASK", "A", INT32, 1}).value<std::int32_t>(0), 0);
    EXPECT_EQ(ask({"SYS_MASK", "C", INT32, 1}).value<std::int32_t>(0), 5);
}

TEST_F(Devices, ValuesAreAnsweredFromTheAddressedDeviceOnAndWrapAround)
{
    // The slots get 10, 11, 12 and 13. Starting at B the answer runs 11, 12, 13 and wraps to 10;
    // although 6 were asked for it stops at 4, so no device is repeated. D's slot is included,
    // reserved or not.
    for (int i = 0; i < 4; ++i)
        slot(i).region = 10 + i;
    const Answer a = ask({"DEVREGION", "B", INT32, 6});
    EXPECT_EQ(a.code, 0);
    ASSERT_EQ(a.size, 4);
    EXPECT_EQ((std::vector<std::int32_t>{a.value<std::int32_t>(0), a.value<std::int32_t>(1),
                                         a.value<std::int32_t>(2), a.value<std::int32_t>(3)}),
              (std::vector<std::int32_t>{11, 12, 13, 10}));
    // As a name, a region that has none reads "unknown"; a float is refused.
    EXPECT_EQ(ask({"DEVREGION", "B", NAME64, 1}).text(0, 64), "unknown");
    EXPECT_EQ(ask({"DEVREGION", "B", FLOAT, 1}).code, 2);
}

TEST_F(Devices, AZPositionBeyondTheOutputsRangeIsHeldAtItsEnd)
{
    // The position is kept as a float, so 1e300 is held at FLT_MAX instead of becoming infinite.
    // The reads that follow use that stored value: each integer format is held at its own maximum,
    // since converting an out-of-range float to an integer is undefined in C++.
    Answer a = ask({"ZPOSITION", "A", DOUBLE, 1, READ | WRITE, "", DOUBLE, 1, bytesOf<double>({1e300})});
    EXPECT_EQ(a.code, 0);
    EXPECT_EQ(a.value<double>(0), static_cast<double>(FLT_MAX));
    EXPECT_EQ(ask({"ZPOSITION", "A", INT32, 1}).value<std::int32_t>(0), INT_MAX);
    EXPECT_EQ(ask({"ZPOSITION", "A", 577, 1}).value<std::uint32_t>(0), UINT_MAX);
    // Written without output, then read back in two formats: the integer drops the fraction
    // towards zero, giving -12 and not -13, and the float shows that the slot kept -12.75.
    ask({"ZPOSITION", "A", FLOAT, 0, WRITE, "", FLOAT, 1, bytesOf<float>({-12.75f})});
    EXPECT_EQ(ask({"ZPOSITION", "A", INT32, 1}).value<std::int32_t>(0), -12);
    EXPECT_EQ(ask({"ZPOSITION", "A", FLOAT, 1}).value<float>(0), -12.75f);
}

TEST_F(Devices, BadWritesAreRefusedAndChangeNothing)
{
    // The starting values differ from zero and from what the rows write, so that a refused write
    // which still reached the slot would show at the end.
    slot(1).mask = 6;
    slot(1).region = 3;
    slot(1).zPosition = 1.5f;
    const auto int32 = bytesOf<std::int32_t>({9});
    const auto name = namesOf({"TEXT"}, 64);
    // The rows show three refusals: 73 for input sent with read access alone, 2 for an input
    // format the property does not take, 35 for an unknown device. The name rows use NAME16 and
    // CHAR to show that a text of another width or kind is not accepted either.
    struct Case {
        const char* property;
        const char* device;
        int access, formatIn;
        std::vector<unsigned char> input;
        int code;
    } cases[] = {
        {"DEVMASK", "B", READ, INT32, int32, 73},
        {"DEVMASK", "B", WRITE, FLOAT, bytesOf<float>({9}), 2},
        {"DEVMASK", "Z", WRITE, INT32, int32, 35},
        {"DEVONLINE", "B", WRITE, NAME64, name, 2},
        {"DEVREGION", "B", READ, INT32, int32, 73},
        {"DEVREGION", "B", WRITE, FLOAT, bytesOf<float>({9}), 2},
        {"ZPOSITION", "B", READ, FLOAT, bytesOf<float>({9}), 73},
        {"ZPOSITION", "B", WRITE, CHAR, name, 2},
        {"DEVDESCRIPTION", "B", READ, NAME64, name, 73},
        {"DEVDESCRIPTION", "B", WRITE, NAME16, namesOf({"TEXT"}, 16), 2},
        {"DEVLOCATION", "B", READ, NAME64, name, 73},
        {"DEVLOCATION", "B", WRITE, INT32, int32, 2},
    };
    for (const Case& c : cases) {
        // CHAR counts the 4 letters of TEXT, not the 64 bytes of the field that holds them.
        const int sizeIn = c.formatIn == CHAR ? 4 : 1;
        EXPECT_EQ(ask({c.property, c.device, NAME64, 1, c.access, "", c.formatIn, sizeIn, c.input}).code, c.code)
            << c.property << " " << c.access << " " << c.formatIn;
    }
    // Checked once after all rows, so one write that got through is enough to fail. The settings
    // file must not exist either: a refused mask is not saved.
    EXPECT_EQ(slot(1).mask, 6u);
    EXPECT_EQ(slot(1).region, 3);
    EXPECT_EQ(slot(1).zPosition, 1.5f);
    EXPECT_EQ(slot(1).description, nullptr);
    EXPECT_EQ(std::string(slot(1).location), "<$QUERY_TARGET/BDEV");
    EXPECT_FALSE(std::filesystem::exists(home / module / "DEVMASK-settings.csv"));
}

TEST_F(Devices, ATextThatWouldPlantARowInTheSettingsFileIsRefused)
{
    for (const char* property : {"DEVDESCRIPTION", "DEVLOCATION"}) {
        // C's row comes after A's in the file: a planted row would set A's text on restore.
        EXPECT_EQ(ask({property, "C", NAME64, 1, WRITE, "", NAME64, 1, namesOf({"x\nA, planted"}, 64)}).code, 103)
            << property;
        EXPECT_FALSE(std::filesystem::exists(home / module / (std::string(property) + "-settings.csv"))) << property;
    }
    // The refusal comes before the slot changes as well as before the file does: C still has no
    // description and keeps the location from its device file.
    EXPECT_EQ(slot(2).description, nullptr);
    EXPECT_EQ(std::string(slot(2).location), "Hall 3");
}

TEST_F(Devices, DescriptionsOfDevicesAndTheirDefault)
{
    // B has no stored description, so the answer is made up from the server's name and the
    // device's number.
    Answer a = ask({"DEVDESCRIPTION", "B", NAME64, 1});
    EXPECT_EQ(a.code, 0);
    EXPECT_EQ(a.text(0, 64), "DEVSRV device #1");
    EXPECT_EQ(ask({"DEVDESCRIPTION", "B", NAME64, 0}).code, 73);

    // The field holds 64 of the 70 characters, with no room for an ending NUL; the stored copy
    // must be terminated by the module itself, as the read through slot(1).description relies on
    // it.
    const std::string longText(70, 'x');
    a = ask({"DEVDESCRIPTION", "B", NAME16, 5, READ | WRITE, "", NAME64, 1, namesOf({longText.c_str()}, 64)});
    EXPECT_EQ(a.code, 0);
    // Five were asked for from B on and three come back: this list ends with the last device and
    // does not wrap round as DEVREGION does. "DEVSRV device #2" is exactly 16 characters and fills
    // its field without a NUL.
    EXPECT_EQ(names(a, 16), (std::vector<std::string>{std::string(16, 'x'), "DEVSRV device #2", "DEVSRV device #3"}));
    EXPECT_EQ(std::string(slot(1).description), std::string(64, 'x'));
    EXPECT_NE(vasktest::readFile(home / module / "DEVDESCRIPTION-settings.csv").find(std::string(64, 'x')),
              std::string::npos);
    // For CHAR the size is the length of one text, so 10 cuts the default to "DEVSRV dev" and does
    // not ask for ten devices.
    a = ask({"DEVDESCRIPTION", "A", CHAR, 10});
    EXPECT_EQ(a.size, 10);
    EXPECT_EQ(a.text(0, 10), "DEVSRV dev");
    EXPECT_EQ(ask({"DEVDESCRIPTION", "A", INT32, 1}).code, 2);
}

// A location "<..." sends the caller elsewhere; '$' names an environment variable only in a
// location that the device file gave.
class Locations : public StockQueries {
protected:
    // The device file's text is set before the base class builds the module. The variables are set
    // after it, which works because they are looked up when a location is asked for, not when the
    // file is read.
    void SetUp() override
    {
        deviceFile = "DEVICE_NUMBER,DEVICE_NAME,DEVICE_LOCATION\n0,A,<$QUERY_CTX/$QUERY_SRV/ADEV\n"
                     "1,B,<$QUERY_TARGET/BDEV\n2,C,Hall 3\n3,D,\n";
        StockQueries::SetUp();
        setenv("QUERY_TARGET", "/CTX/OTHSRV", 1);
        setenv("QUERY_CTX", "/CTX", 1);
        setenv("QUERY_SRV", "SECOND", 1);
    }
    // The environment belongs to the whole process, so the variables are taken back or later tests
    // would expand them too.
    void TearDown() override
    {
        unsetenv("QUERY_TARGET");
        unsetenv("QUERY_CTX");
        unsetenv("QUERY_SRV");
        StockQueries::TearDown();
    }

    // The redirection target a 121 left in the module: context/server/device[property].
    std::string target() const
    {
        // The fields have fixed widths, 32 + 32 + 64 + 64 = 192 bytes, and a full one may lack a
        // NUL; strnlen keeps each read within its own field.
        auto part = [this](int offset, int width) { return std::string(item->callInfo + offset, strnlen(item->callInfo + offset, width)); };
        return part(0, 32) + "/" + part(32, 32) + "/" + part(64, 64) + "[" + part(128, 64) + "]";
    }
    Answer location(const char* device) { return ask({"DEVLOCATION", device, NAME64, 1}); }
    Answer write(const char* device, const char* text)
    {
        // Sends no output, so the answer tells whether the write was taken and nothing more; a
        // test has to call location() to see its effect.
        return ask({"DEVLOCATION", device, NAME64, 0, WRITE, "", NAME64, 1, namesOf({text}, 64)});
    }
};

TEST_F(Locations, ADeviceFileLocationRedirectsThroughItsVariables)
{
    // "$QUERY_TARGET" becomes "/CTX/OTHSRV", which makes the path /CTX/OTHSRV/BDEV. The text names
    // no property, so the target's property is "Location".
    EXPECT_EQ(location("B").code, 121);
    EXPECT_EQ(target(), "CTX/OTHSRV/BDEV[Location]");
    // Several variables are joined in their order.
    EXPECT_EQ(location("A").code, 121);
    EXPECT_EQ(target(), "CTX/SECOND/ADEV[Location]");

    // With the variable gone there is nowhere to send the caller: the stored text is answered as
    // it stands with code 0, not as an error or a half-expanded target.
    unsetenv("QUERY_TARGET");
    const Answer a = location("B");
    EXPECT_EQ(a.code, 0);
    EXPECT_EQ(a.text(0, 64), "<$QUERY_TARGET/BDEV");

    EXPECT_EQ(location("C").text(0, 64), "Hall 3");
    // D's location column is empty, so the location of the server itself stands in. D is reserved
    // and is therefore addressed by its number.
    std::snprintf(gFecInfo.location, sizeof gFecInfo.location, "Site");
    EXPECT_EQ(location("#3").text(0, 64), "Site");  // no location of its own
    EXPECT_EQ(location("C").code, 0);
    EXPECT_EQ(ask({"DEVLOCATION", "C", NAME64, 2}).code, 23);
    EXPECT_EQ(ask({"DEVLOCATION", "C", NAME64, 0}).code, 73);
}

TEST_F(Locations, ALocationAClientWroteNeverExpandsAVariable)
{
    // The same kind of text that redirects when the device file gave it is now plain text, because
    // the slot's origin changed with the write. Otherwise a client could read the server's
    // environment through the redirection target.
    ASSERT_EQ(write("C", "<$QUERY_TARGET/CDEV").code, 0);
    Answer a = location("C");
    EXPECT_EQ(a.code, 0);
    EXPECT_EQ(a.text(0, 64), "<$QUERY_TARGET/CDEV");
    EXPECT_EQ(std::string(item->callInfo, strnlen(item->callInfo, 192)).find("OTHSRV"), std::string::npos);
    // A client's location without variables redirects as it stands.
    ASSERT_EQ(write("C", "</CTX/THIRD/CDEV[POS]").code, 0);
    EXPECT_EQ(location("C").code, 121);
    EXPECT_EQ(target(), "CTX/THIRD/CDEV[POS]");
    // The client's write replaced B's device-file location too.
    ASSERT_EQ(write("B", "<$QUERY_TARGET/BDEV").code, 0);
    EXPECT_EQ(location("B").code, 0);
}

TEST_F(Locations, ALocationRestoredFromSavedSettingsNeverExpandsAVariable)
{
    // C's saved text differs from the "Hall 3" of its device file, so it counts as a client's and
    // is not expanded. A's is the same as in the file and keeps its right to expand.
    writeHome(std::string(module) + "/DEVLOCATION-settings.csv",
              "DEVICES, VALUES\nA, <$QUERY_CTX/$QUERY_SRV/ADEV\nC, <$QUERY_TARGET/CDEV\n");
    ASSERT_EQ(RestoreStockPropertyValues(item, "DEVLOCATION"), 0);
    EXPECT_EQ(location("C").code, 0);
    EXPECT_EQ(location("C").text(0, 64), "<$QUERY_TARGET/CDEV");
    // A saved text equal to the device file's is still the device file's.
    EXPECT_EQ(location("A").code, 121);
}

TEST_F(Devices, AliasesAreAddedByOneTimeWritesAndListedInPairs)
{
    // Input is a pair, the name first and its alias second. Each row breaks one condition: no
    // write access gives 73, a write not marked ONCE 99, a single name 23, and a format that is
    // not accepted 2.
    const auto pair16 = namesOf({"SIGNAL", "SIG"}, 16);
    struct Case {
        int access, formatIn, sizeIn;
        std::vector<unsigned char> input;
        int code;
    } refused[] = {
        {READ | ONCE, NAME16, 2, pair16, 73},
        {WRITE, NAME16, 2, pair16, 99},
        {WRITE | ONCE, NAME16, 1, namesOf({"SIGNAL"}, 16), 23},
        {WRITE | ONCE, CHAR, 2, namesOf({"SI"}, 2), 2},
        {WRITE | ONCE, 520, 2, namesOf({"SIGNAL", "SIG"}, 8), 2},
    };
    for (const Case& c : refused)
        EXPECT_EQ(ask({"ADDALIAS", "A", NOFORMAT, 0, c.access, "", c.formatIn, c.sizeIn, c.input}).code, c.code)
            << c.access << " " << c.formatIn << " " << c.sizeIn;
    // No refused row may leave an entry behind, or the counts and the list below would start from
    // the wrong place.
    EXPECT_EQ(nAliasTableEntries, 0);

    EXPECT_EQ(ask({"ADDALIAS", "A", NOFORMAT, 0, WRITE | ONCE, "", NAME16, 2, pair16}).code, 0);
    EXPECT_EQ(ask({"ADDALIAS", "A", NOFORMAT, 0, WRITE | ONCE, "", NAME64, 2, namesOf({"OTHER", "OTH"}, 64)}).code, 0);
    EXPECT_NE(vasktest::readFile(home / "alias.csv").find("SIGNAL, SIG"), std::string::npos);
    // Pairs are not split: room for 3 names takes one whole pair and returns 2, room for 4 takes
    // both.
    const Answer a = ask({"SRVALIASLIST", "A", NAME64, 3});
    EXPECT_EQ(a.code, 0);
    EXPECT_EQ(names(a, 64), (std::vector<std::string>{"SIGNAL", "SIG"}));
    EXPECT_EQ(ask({"SRVALIASLIST", "A", NAME64, 4}).size, 4);
    EXPECT_EQ(ask({"SRVALIASLIST", "A", CHAR, 4}).code, 2);
}

TEST_F(Devices, AnAliasThatWouldPlantLinesInItsFileIsRefused)
{
    // Each text is tried as the name and as the alias, because both go into the same row "name,
    // alias". A line break would start another row and a comma another column.
    for (const char* planted : {"SIG\nPLANTED", "SIG, PLANTED", "SIG\rX"}) {
        EXPECT_EQ(ask({"ADDALIAS", "A", NOFORMAT, 0, WRITE | ONCE, "", NAME32, 2, namesOf({planted, "SIG"}, 32)}).code,
                  141);
        EXPECT_EQ(ask({"ADDALIAS", "A", NOFORMAT, 0, WRITE | ONCE, "", NAME32, 2, namesOf({"SIGNAL", planted}, 32)}).code,
                  141);
    }
    EXPECT_EQ(nAliasTableEntries, 0);
    EXPECT_FALSE(std::filesystem::exists(home / "alias.csv"));
}

TEST_F(Devices, AnAliasStandsWhenItsFileCannotBeRewritten)
{
    // A directory takes the file's name, so opening it for writing fails. The alias is still in
    // the table and the client gets 0; the failure is told in the log alone.
    std::filesystem::create_directory(home / "alias.csv");  // not writable as a file
    EXPECT_EQ(ask({"ADDALIAS", "A", NOFORMAT, 0, WRITE | ONCE, "", NAME32, 2, namesOf({"SIGNAL", "SIG"}, 32)}).code, 0);
    EXPECT_EQ(nAliasTableEntries, 1);
    EXPECT_TRUE(logged("cannot update alias file: "));
}

// The cycle runs the stock device queries under the kernel mutex (the intake and the
// scheduler hold it); a module sets and reads the same texts and offline flag from a thread of
// its own meanwhile. Every text either side reads is one whole text that was set.
using DeviceAttributesBesideAModuleThread = StockQueries;

TEST_F(DeviceAttributesBesideAModuleThread, TextsAndTheOfflineFlagStayWhole)
{
    // Each text fills its 64 characters with one letter, so a copy made during a change would mix
    // letters, such as m's followed by n's, and match none of the three. The last text is written
    // by the query side only.
    const std::string texts[] = {std::string(64, 'm'), std::string(64, 'n'), std::string(64, 'c')};
    const auto isWhole = [&texts](const std::string& text) {
        return text == texts[0] || text == texts[1] || text == texts[2];
    };
    // Set before the thread starts, since the first query may come before the thread's first
    // setting, and B's default description and file location are not among the three texts.
    ASSERT_EQ(SetDeviceDescription(module, "B", texts[0].c_str()), 0);
    ASSERT_EQ(SetDeviceLocation(module, "B", texts[0].c_str()), 0);
    constexpr int settings = 400, queries = 200;
    std::thread moduleThread([&] {
        for (int i = 0; i < settings; ++i) {
            // The text and the offline flag alternate on every pass, so the queries keep meeting a
            // change.
            const char* text = texts[i % 2].c_str();
            EXPECT_EQ(SetDeviceDescription(module, "B", text), 0);
            EXPECT_EQ(SetDeviceLocation(module, "B", text), 0);
            EXPECT_EQ(SetDeviceOfflineStatus(module, "B", i % 2), 0);
            const std::string description = GetDeviceDescription(module, 1);
            const std::string location = GetDeviceLocation(module, 1);
            EXPECT_TRUE(isWhole(description)) << description;
            EXPECT_TRUE(isWhole(location)) << location;
        }
    });
    for (int i = 0; i < queries; ++i) {
        // The direct calls of ask() take the place of the cycle, so the mutex is held around them
        // as the cycle would hold it. The answers are kept and checked after the release, which
        // leaves the module thread less time to wait.
        ASSERT_EQ(WaitForMutex(hSystemKernelMutex, -1), 0);
        const Answer description = ask({"DEVDESCRIPTION", "B", NAME64, 1});
        const Answer location = ask({"DEVLOCATION", "B", NAME64, 1});
        const Answer online = ask({"DEVONLINE", "B", INT32, 1});
        // Every twentieth round, 10 of the 200, also writes, so that both sides change the
        // description. The other rounds put 0 here and pass the check below.
        const int written =
            i % 20 == 0
                ? ask({"DEVDESCRIPTION", "B", NAME64, 1, READ | WRITE, "", NAME64, 1, namesOf({texts[2].c_str()}, 64)})
                      .code
                : 0;
        ReleaseSystemMutex(hSystemKernelMutex);
        EXPECT_EQ(description.code, 0);
        EXPECT_TRUE(isWhole(description.text(0, 64))) << description.text(0, 64);
        EXPECT_EQ(location.code, 0);
        EXPECT_TRUE(isWhole(location.text(0, 64))) << location.text(0, 64);
        EXPECT_EQ(online.code, 0);
        // Either value is right, as the module thread may have switched the flag just before the
        // query.
        EXPECT_TRUE(online.value<std::int32_t>(0) == 0 || online.value<std::int32_t>(0) == 1);
        EXPECT_EQ(written, 0);
    }
    moduleThread.join();
}

// A module grows its device table from a thread of its own while clients write device texts
// and numbers and saved settings are restored: each write lands in the table in force, none in
// the one the growth just replaced.
TEST_F(DeviceAttributesBesideAModuleThread, TextsWrittenBesideAGrowthAreKept)
{
    constexpr int growths = 2000;
    std::atomic<bool> writing{false}, growing{true};
    std::thread moduleThread([&] {
        // Growth waits until the first round of writes has begun; otherwise it could be over
        // before there is anything to overlap with.
        while (!writing)
            std::this_thread::yield();
        // The capacity rises by one per call, from 5 to 2004. EXPECT rather than ASSERT matters
        // here: an ASSERT would leave the lambda before growing is cleared, and the loop below
        // would not end.
        for (int capacity = 5; capacity < 5 + growths; ++capacity)
            EXPECT_EQ(SetSizeDeviceCapacity(module, capacity), 0);
        growing = false;
    });
    // Runs as long as the table grows, and at least three rounds even if the growth is finished
    // early.
    for (int round = 0; growing || round < 3; ++round) {
        writing = true;
        // The values carry the round's number, so a write that went into a replaced table shows as
        // the value of an earlier round.
        const std::string text = "round " + std::to_string(round);
        ASSERT_EQ(WaitForMutex(hSystemKernelMutex, -1), 0);
        const int description =
            ask({"DEVDESCRIPTION", "B", NAME64, 1, READ | WRITE, "", NAME64, 1, namesOf({text.c_str()}, 64)}).code;
        const int location =
            ask({"DEVLOCATION", "C", NAME64, 0, WRITE, "", NAME64, 1, namesOf({text.c_str()}, 64)}).code;
        const int z = ask({"ZPOSITION", "B", FLOAT, 1, READ | WRITE, "", FLOAT, 1,
                           bytesOf<float>({static_cast<float>(round)})})
                          .code;
        ReleaseSystemMutex(hSystemKernelMutex);
        ASSERT_EQ(description, 0);
        ASSERT_EQ(location, 0);
        ASSERT_EQ(z, 0);
        // Restoring is the other way into the table. It runs after the release of the kernel
        // mutex, so it meets the growth without that lock.
        writeHome(std::string(module) + "/DEVMASK-settings.csv", "DEVICES, VALUES\nA, " + std::to_string(round) + "\n");
        ASSERT_EQ(RestoreStockPropertyValues(item, "DEVMASK"), 0);
        // Read back through the module's own calls, which look at the table as it is now: B's
        // description and position, C's location and A's mask must all be those of this round,
        // however often the table was replaced since.
        ASSERT_EQ(GetDeviceDescription(module, 1), text);
        ASSERT_EQ(GetDeviceLocation(module, 2), text);
        ASSERT_EQ(GetDeviceMask(module, 0), static_cast<std::uint32_t>(round));
        ASSERT_EQ(GetDeviceZPosition(module, 1), static_cast<float>(round));
    }
    moduleThread.join();
}

} // namespace

