// Reads with '*' in the device name expanded by the server: a channel run in one call, one
// call per matching device into name/value/status records, redirected matches refused, and
// the switch that hands such names to the module unchanged.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "contract_fixture.h"
#include "vask/srvdbase_redirection.h"
#include "vask/srveng_eqm.h"
#include "engine/srveng_wildcard.h"

using namespace contractfixture;

namespace {

// As the tests read them, a NAME16FLTINT record starts with the device name and ends with a 4-byte
// value and a 4-byte status, and the value of a NAME16DBLDBL record starts 16 bytes before its
// end.
constexpr int NAME16FLTINT = 522, NAME16DBLDBL = 553, UINT32 = 577;

struct Call {
    std::string device;
    int count;
};
// The module's function is a plain function pointer without a context argument, so its calls are
// collected at file scope. SetUp() empties the list, and a test that makes a second read clears it
// first.
std::vector<Call> calls;

// DEV2 has no such property (36), DEV4 answers 45; an INT32 value is -1, a float 1.5.
int equipment(const char* device, const char*, DTYPE* out, DTYPE*, short)
{
    // The call is recorded before any status is chosen, so devices that answer an error count too.
    // A call without output counts 0 elements.
    calls.push_back({device, out != nullptr ? static_cast<int>(out->elemCount) : 0});
    if (out != nullptr && out->data != nullptr)
        for (std::uint32_t i = 0; i < out->elemCount; ++i) {
            if (out->format == 517) {
                static_cast<float*>(out->data)[i] = 1.5f;
            } else {
                // Any format other than 517 gets the four bytes FF FF FF FF: -1 when read as
                // INT32, 4294967295 when read as UINT32.
                const std::int32_t v = -1;
                std::memcpy(static_cast<char*>(out->data) + 4 * i, &v, 4);
            }
        }
    // The output is already filled here, so DEV2 and DEV4 hand back data together with their error
    // codes.
    if (std::strcmp(device, "DEV2") == 0)
        return 36;
    if (std::strcmp(device, "DEV4") == 0)
        return 45;
    return 0;
}

class Wildcards : public ModuleContracts {
protected:
    void SetUp() override
    {
        ModuleContracts::SetUp();
        calls.clear();
        // A fatal failure inside a helper returns only from that helper; this wrapper makes
        // SetUp() stop as well, before properties are registered on a module that is not there.
        ASSERT_NO_FATAL_FAILURE(registerModule(equipment));
        ASSERT_GE(RegisterProperty(module, "CHANNELS", 10, INT32, 1, "channels"), 0);
        ASSERT_GE(RegisterProperty(module, "LEVEL", 1, INT32, 1, "level"), 0);
        ASSERT_GE(RegisterProperty(module, "COUNTER", 1, UINT32, 1, "counter"), 0);
        // The property must be registered first, because the entry found here is dereferenced at
        // once. Of the three properties only CHANNELS gets this bit, and its ten elements are then
        // read in one call.
        firstPropertyEntry(item, "CHANNELS", false)->arrayType |= 0x10;
    }
    void TearDown() override
    {
        // TearDown() runs even after a failed ASSERT, so the forwarding that one test turns on
        // cannot reach the next test.
        SetForwardWildcardCalls(2, 0);
        ModuleContracts::TearDown();
    }
    // Runs one read through callEqm(). The caller owns the buffer and must keep it alive while out
    // is used, since out.data points into it. out.elemCount goes in as the room for records and
    // comes back as the number filled, for example 10 in and 9 out.
    int read(const char* property, int format, int count, std::vector<unsigned char>& records, const char* pattern = "*")
    {
        // The 0xAA filling keeps untouched bytes from passing as a status of 0 or an empty name.
        records.assign(static_cast<std::size_t>(count * GetFormatSize(format)), 0xAA);
        Contract& c = make(property, count, format, pattern);
        out = DTYPE{static_cast<std::uint32_t>(count), static_cast<std::int16_t>(format), 0, 0, 0, 0, "", records.data()};
        return callEqm(&c, pattern, property, &out, nullptr, 1);
    }
    DTYPE out{};
};

TEST_F(Wildcards, AChannelRunIsOneCall)
{
    std::vector<unsigned char> values;
    EXPECT_EQ(read("CHANNELS", INT32, 10, values), 0);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].count, 10);
    EXPECT_EQ(out.elemCount, 10u);
}

TEST_F(Wildcards, EachMatchingDeviceGetsARecordWithItsStatus)
{
    std::vector<unsigned char> records;
    EXPECT_EQ(read("LEVEL", NAME16FLTINT, 10, records), 0);
    // All ten devices are called, DEV2 included, although only nine records come back.
    EXPECT_EQ(calls.size(), 10u);
    // DEV2 (36) is left out; DEV4 answers 45 into its record.
    ASSERT_EQ(out.elemCount, 9u);
    const int size = GetFormatSize(NAME16FLTINT);
    const auto name = [&](int i) { return std::string(reinterpret_cast<char*>(records.data()) + i * size); };
    const auto status = [&](int i) {
        std::int32_t s = 0;
        std::memcpy(&s, records.data() + i * size + size - 4, 4);
        return s;
    };
    // Records are packed without a gap for DEV2: DEV3 is at index 2 and DEV4 follows at 3.
    EXPECT_EQ(name(2), "DEV3");
    EXPECT_EQ(name(3), "DEV4");
    EXPECT_EQ(status(3), 45);
    EXPECT_EQ(status(0), 0);
    float value = 0;
    std::memcpy(&value, records.data() + size - 8, 4);
    EXPECT_EQ(value, 1.5f);
}

TEST_F(Wildcards, IntegersWidenIntoDoublesAsTheirFormatSays)
{
    struct Case {
        const char* property;
        double value;
    };
    // Both properties deliver the same four bytes, so only the registered format can tell -1.0
    // from 4294967295.0; widening everything as signed would fail for COUNTER.
    for (const Case& k : {Case{"LEVEL", -1.0}, Case{"COUNTER", 4294967295.0}}) {
        calls.clear();
        std::vector<unsigned char> records;
        EXPECT_EQ(read(k.property, NAME16DBLDBL, 1, records, "DEV1*"), 0) << k.property;
        ASSERT_EQ(out.elemCount, 1u) << k.property;
        const int size = GetFormatSize(NAME16DBLDBL);
        double value = 0;
        std::memcpy(&value, records.data() + size - 16, 8);
        EXPECT_EQ(value, k.value) << k.property;
    }
}

TEST_F(Wildcards, ARedirectedMatchRefusesTheWholeCall)
{
    ASSERT_EQ(RedirectDeviceName(module, "DEV5", "/OTHER/SRV/DEV5"), 0);
    std::vector<unsigned char> records;
    EXPECT_EQ(read("LEVEL", NAME16FLTINT, 10, records), 133);
    // No device was called at all, so the redirection is found before the first call and not when
    // the walk reaches DEV5.
    EXPECT_TRUE(calls.empty());
    std::vector<unsigned char> only;
    EXPECT_EQ(read("LEVEL", NAME16FLTINT, 10, only, "DEV1*"), 0);
}

TEST_F(Wildcards, ForwardedDevicePatternsReachTheModuleForSimpleFormatsOnly)
{
    // INT32 has no room for a device name, so the pattern itself reaches the module. NAME16FLTINT
    // names each device in its record, so the server still expands the pattern with the switch on.
    SetForwardWildcardCalls(2, -1);
    std::vector<unsigned char> values;
    EXPECT_EQ(read("LEVEL", INT32, 1, values), 0);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].device, "*");
    calls.clear();
    // The module keeps a redirected device from the test before: the pattern leaves it out.
    EXPECT_EQ(read("LEVEL", NAME16FLTINT, 10, values, "DEV1*"), 0);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].device, "DEV1");
}

TEST_F(Wildcards, APropertyPatternNamesEachPropertyInItsRecord)
{
    constexpr int USTRING = 536;
    std::vector<unsigned char> records(static_cast<std::size_t>(10 * GetFormatSize(USTRING)), 0xAA);
    Contract& c = make("L*", 10, USTRING);
    out = DTYPE{10, USTRING, 0, 0, 0, 0, "", records.data()};
    EXPECT_EQ(callEqm(&c, "DEV1", "L*", &out, nullptr, 1), 0);
    // Of CHANNELS, LEVEL and COUNTER only LEVEL matches "L*". Its record carries the value at byte
    // 4 and the name at byte 16.
    ASSERT_EQ(out.elemCount, 1u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(records.data()) + 16), "LEVEL");
    float value = 0;
    std::memcpy(&value, records.data() + 4, 4);
    EXPECT_EQ(value, 1.5f);
    // An unknown device has no properties to walk.
    EXPECT_EQ(callEqm(&c, "NODEV", "L*", &out, nullptr, 1), 35);
}

// The names of the USTRING records of a property pattern's read at the device.
std::vector<std::string> walkedNames(Contract& c, const char* device, DTYPE& out, int* code)
{
    constexpr int USTRING = 536;
    std::vector<unsigned char> records(static_cast<std::size_t>(10 * GetFormatSize(USTRING)), 0);
    out = DTYPE{10, USTRING, 0, 0, 0, 0, "", records.data()};
    *code = callEqm(&c, device, "*", &out, nullptr, 1);
    std::vector<std::string> names;
    // A failed call yields no names, whatever elemCount holds. The names are copied into strings
    // because the record buffer ends with this function; callers use those, not out.data.
    for (std::uint32_t i = 0; *code == 0 && i < out.elemCount; ++i)
        names.emplace_back(reinterpret_cast<char*>(records.data()) + i * GetFormatSize(USTRING) + 16);
    return names;
}

TEST_F(Wildcards, APropertyPatternWalksTheDevicesOwnPropertyList)
{
    char listed[1][64] = {"COUNTER"};
    ASSERT_EQ(AssignPropertyList(module, "DEV3", "DEV3PRPS", 1, listed), 0);
    Contract& c = make("*", 10, 536);
    int code = -1;
    EXPECT_EQ(walkedNames(c, "DEV3", out, &code), std::vector<std::string>{"COUNTER"});
    EXPECT_EQ(code, 0);
}

// The query hands out a pointer to these rows, so they must outlive its return.
PrpQueryRow queryRows[2];

// Answers two of the module's three properties, in an order of its own.
int queryProperties(const char*, PrpQueryRow** rows)
{
    std::memset(queryRows, 0, sizeof queryRows);
    std::strcpy(queryRows[0].property, "COUNTER");
    std::strcpy(queryRows[1].property, "LEVEL");
    *rows = queryRows;
    // A result of zero or more is the number of rows, a negative one an error code.
    return 2;
}

int refuseQuery(const char*, PrpQueryRow**)
{
    return -45;
}

TEST_F(Wildcards, APropertyPatternWalksWhatTheModulesQueryAnswers)
{
    ASSERT_EQ(RegisterPropertyQueryFunction(module, queryProperties, 2), 0);
    Contract& c = make("*", 10, 536);
    int code = -1;
    // LEVEL was registered before COUNTER, so this order can only come from the query, and
    // CHANNELS is missing because the query leaves it out.
    EXPECT_EQ(walkedNames(c, "DEV1", out, &code), (std::vector<std::string>{"COUNTER", "LEVEL"}));
    EXPECT_EQ(code, 0);
    // A query's failure is the call's answer.
    ASSERT_EQ(RegisterPropertyQueryFunction(module, refuseQuery, 2), 0);
    walkedNames(c, "DEV1", out, &code);
    EXPECT_EQ(code, -45);
}

} // namespace
