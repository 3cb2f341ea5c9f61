// The bridge's name listings against a scripted vask library.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavro/eq_data.h"
#include "kavro/eq_errors.h"
#include "kavro/eq_types.h"
#include "kavro/eq_vask.h"

#include "vask_library_script.h"

namespace {

using namespace vask_script;

// T has to match the width the lister asks for, as the bytes are copied raw: int16_t for
// vask_names, int32_t for ens_vask_names. The code is returned along with the count, so one answer
// can carry both data and a status.
template <class T>
Answer counted(T count, int code)
{
    return [count, code](DTYPE* output, DTYPE*) {
        std::memcpy(output->data, &count, sizeof count);
        return code;
    };
}

// Names of width bytes each, the rest of the output left as it was.
Answer names(std::vector<std::string> list, std::size_t width)
{
    return [list, width](DTYPE* output, DTYPE*) {
        auto* at = static_cast<char*>(output->data);
        // No terminator is copied, so a name ends only if the lister cleared its output
        // beforehand. An empty name leaves its width bytes untouched and still takes up a place in
        // the list.
        for (std::size_t i = 0; i < list.size(); ++i)
            std::memcpy(at + i * width, list[i].c_str(), list[i].size());
        // Reports the delivered number, which may be smaller than the one asked for.
        output->elemCount = static_cast<uint32_t>(list.size());
        return 0;
    };
}

struct Property {
    const char* name;
    const char* description;
    // Format and size together decide the listed type: 515 with size 1 is expected as DATA_INT,
    // with size 50 as DATA_A_INT.
    int format;
    int32_t size;
};

// Property records; the first description field at 64 ("PRPQSr4") or 32 ("XPQS").
Answer properties(std::vector<Property> list, bool long_form)
{
    return [list, long_form](DTYPE* output, DTYPE*) {
        // Record i starts at i * bytes, so in the long form the format of the second record lies
        // at 432 + 392 = 824. Gaps between the fields are left as they were.
        const std::size_t bytes = long_form ? 432 : 224;
        const std::size_t description = long_form ? 64 : 32;
        const std::size_t size_at = long_form ? 376 : 168;
        const std::size_t format_at = long_form ? 392 : 184;
        auto* at = static_cast<unsigned char*>(output->data);
        for (std::size_t i = 0; i < list.size(); ++i) {
            unsigned char* record = at + i * bytes;
            std::memcpy(record, list[i].name, std::strlen(list[i].name));
            std::memcpy(record + description, list[i].description, std::strlen(list[i].description));
            std::memcpy(record + size_at, &list[i].size, sizeof list[i].size);
            // The record keeps the format in one byte as its distance from 512: 517 is stored as
            // 5, 515 as 3.
            record[format_at] = static_cast<unsigned char>(list[i].format - 512);
        }
        output->elemCount = static_cast<uint32_t>(list.size());
        return 0;
    };
}

struct Listed {
    std::string text;
    int i1;
};

std::vector<Listed> listed(const EqData& out)
{
    std::vector<Listed> list;
    // Output of another type gives an empty list and no failure, so a test that must tell the two
    // apart has to look at out itself.
    if (out.type() != DATA_A_USTR)
        return list;
    for (int i = 0; i < out.length(); ++i) {
        int i1 = 0;
        float f1 = 0, f2 = 0;
        long time = 0;
        char* text = nullptr;
        out.get_ustr(&i1, &f1, &f2, &time, &text, i);
        list.push_back({text != nullptr ? text : "", i1});
    }
    return list;
}

class VaskNames : public ::testing::Test {
protected:
    void SetUp() override { vask_init(); }

    int names_of(const EqAdr& adr, int64_t mask = 0)
    {
        // The tests pass temporaries, which bind to the const reference, while vask_names takes a
        // pointer to non-const. The 2000 has to come back as the timeout of the library call.
        return vask_names(const_cast<EqAdr*>(&adr), &out, mask, 2000);
    }

    ScriptedLibrary library;
    EqData out;
};

// Only the device is replaced; the facility stays as address() set it and shows up as CTX in the
// expected device names.
EqAdr at(const char* device, const char* location, const char* property)
{
    EqAdr adr = address(location, property);
    adr.set_device(device);
    return adr;
}

TEST_F(VaskNames, Servers)
{
    // The answers are used up in order, one per call: code 85 meets the first request and the
    // names meet the repeated one.
    answers = {code(85), names({"SRV1", "SRV2"}, 32)};
    EXPECT_EQ(names_of(at("*", "DEV", "P"), 1), 1);
    ASSERT_EQ(calls.size(), 2u);   // blocked once, asked again
    EXPECT_EQ(calls[1].device, "NAMEQRY");
    EXPECT_EQ(calls[1].property, "TAGS");
    EXPECT_EQ(calls[1].out_format, 525);
    EXPECT_EQ(calls[1].out_count, 800u);
    EXPECT_EQ(calls[1].access, 0x4001);
    EXPECT_EQ(calls[1].timeout, 2000);
    const std::vector<Listed> list = listed(out);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].text, "SRV1");
    EXPECT_EQ(list[1].text, "SRV2");
}

TEST_F(VaskNames, DevicesByTheirCountAnswer)
{
    // Code 128 comes with a usable count, so its list is still asked for. A count of zero or below
    // ends after the first call, with result 1, no error and no list.
    struct Case {
        const char* what;
        int16_t count;
        int code;
        uint32_t asked;    // 0: no list asked for
    } cases[] = {
        {"has query function", 2, 128, 2},
        {"plain", 3, 0, 3},
        {"negative count", -5, 0, 0},
        {"zero", 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        calls.clear();
        out = EqData();
        // Assigning anew also drops the list answer that the cases without a second call leave
        // unused.
        answers = {counted(c.count, c.code), names({"D1", "D2"}, 64)};
        EXPECT_EQ(names_of(at("SRV", "*", "P")), 1);
        EXPECT_EQ(calls[0].device, "/CTX/SRV/*");
        EXPECT_EQ(calls[0].property, "NDEVICES");
        EXPECT_EQ(calls[0].out_format, 513);
        if (c.asked == 0) {
            EXPECT_EQ(calls.size(), 1u);
            EXPECT_EQ(out.error(), 0);
            EXPECT_TRUE(listed(out).empty());
            continue;
        }
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[1].property, "DEVICES");
        EXPECT_EQ(calls[1].out_format, 548);
        EXPECT_EQ(calls[1].out_count, c.asked);
        const std::vector<Listed> list = listed(out);
        // Two names are listed even in the case that asked for three; the delivered count decides.
        ASSERT_EQ(list.size(), 2u);
        EXPECT_EQ(list[1].text, "D2");
    }
}

TEST_F(VaskNames, LargeCountIsCutBeforeTheListIsSized)
{
    const int16_t huge = 30000;
    answers = {counted(huge, 0), names({"D1"}, 64)};
    EXPECT_EQ(names_of(at("SRV", "*", "P")), 1);
    ASSERT_EQ(calls.size(), 2u);
    // At the 64 bytes per name used here, the cut from 30000 to 4000 names keeps the output at
    // 256,000 bytes instead of 1,920,000.
    EXPECT_EQ(calls[1].out_count, 4000u);
}

TEST_F(VaskNames, PropertiesWithTheirTypes)
{
    answers = {counted(int16_t(3), 0),
               properties({{"POWER", "beam power", 512, 1}, {"SPECTRUM", "trace", 517, 100}}, true)};
    EXPECT_EQ(names_of(at("SRV", "DEV", "*")), 1);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].device, "/CTX/SRV/DEV");
    EXPECT_EQ(calls[0].property, "NPROPERTIES");
    EXPECT_EQ(calls[1].property, "PROPERTIES");
    EXPECT_EQ(calls[1].out_format, 519);
    EXPECT_EQ(calls[1].out_tag, "PRPQSr4");
    EXPECT_EQ(calls[1].out_count, 3u);
    const std::vector<Listed> list = listed(out);
    ASSERT_EQ(list.size(), 2u);   // the delivered count, not the asked one
    // Name and description are joined by one space, and i1 carries the type: format 517 with size
    // 100 becomes DATA_A_FLOAT.
    EXPECT_EQ(list[0].text, "POWER beam power");
    EXPECT_EQ(list[0].i1, DATA_DOUBLE);
    EXPECT_EQ(list[1].text, "SPECTRUM trace");
    EXPECT_EQ(list[1].i1, DATA_A_FLOAT);
}

TEST_F(VaskNames, NoWildcardAsksNothingAndFailuresKeepTheirCall)
{
    // The 7 is a marker: it must still be there when an address without a wildcard leaves out
    // alone.
    out.set(7);
    EXPECT_EQ(names_of(at("SRV", "DEV", "P")), 1);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(out.get_int(0), 7);

    answers = {code(98)};
    // A failed count gives 0, whereas a failed list after a good count gives 1 below. In both
    // cases out holds the library's code and a text that starts with the name of the step.
    EXPECT_EQ(names_of(at("SRV", "*", "P")), 0);
    EXPECT_EQ(out.xerror(), 98);
    EXPECT_EQ(out.get_string(), "ndevs: connection timeout");

    answers = {counted(int16_t(2), 0), code(50)};
    EXPECT_EQ(names_of(at("SRV", "DEV", "*")), 1);
    EXPECT_EQ(out.xerror(), 50);
    // rfind with position 0 is a test for the prefix; the rest of the text is left open.
    EXPECT_EQ(out.get_string().rfind("props: ", 0), 0u);
}

class EnsVaskNames : public VaskNames {
protected:
    int ens_names(const EqAdr& adr) { return ens_vask_names(const_cast<EqAdr*>(&adr), &out, 400); }
};

TEST_F(EnsVaskNames, TagsAndDevicesIncludeEmptyNames)
{
    answers = {counted(int32_t(3), 0), names({"SRV1", "", "SRV3"}, 32)};
    EXPECT_EQ(ens_names(at("*", "", "")), 1);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].device, "ENSEQM/CTX");
    EXPECT_EQ(calls[0].property, "NTAGS");
    EXPECT_EQ(calls[0].out_format, 515);
    // Differs from the 0x4001 that vask_names sends by the bit 0x8000.
    EXPECT_EQ(calls[0].access, 0xc001);
    EXPECT_EQ(calls[0].timeout, 400);
    EXPECT_EQ(calls[1].property, "TAGS");
    EXPECT_EQ(calls[1].out_format, 525);
    const std::vector<Listed> list = listed(out);
    // The empty name in the middle is kept, so the positions in the list match those the library
    // delivered.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[1].text, "");
    EXPECT_EQ(list[2].text, "SRV3");

    calls.clear();
    out = EqData();
    answers = {counted(int32_t(1), 0), names({"DEV1"}, 32)};
    EXPECT_EQ(ens_names(at("SRV", "*", "")), 1);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].device, "/CTX/SRV");
    EXPECT_EQ(calls[0].property, "NDEVICES");
    EXPECT_EQ(calls[1].property, "DEVICES");
}

TEST_F(EnsVaskNames, PropertiesFromTheShortRecord)
{
    // The count is an int32_t here, and false selects the records of 224 bytes that go with the
    // tag "XPQS".
    answers = {counted(int32_t(2), 0),
               properties({{"COUNT", "a counter", 515, 1}, {"TRACE", "samples", 515, 50}}, false)};
    EXPECT_EQ(ens_names(at("SRV", "DEV", "")), 1);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].device, "/CTX/SRV/DEV");
    EXPECT_EQ(calls[1].out_tag, "XPQS");
    const std::vector<Listed> list = listed(out);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].text, "COUNT a counter");
    EXPECT_EQ(list[0].i1, DATA_INT);
    EXPECT_EQ(list[1].i1, DATA_A_INT);
}

TEST_F(EnsVaskNames, NoRetryAndEmptyLists)
{
    out.set(7);
    answers = {code(85)};
    // Code 85 makes vask_names ask again, but here it ends the listing after one call, with result
    // 0 and out untouched.
    EXPECT_EQ(ens_names(at("*", "", "")), 0);
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_EQ(out.error(), 0);
    EXPECT_EQ(out.get_int(0), 7);

    answers = {counted(int32_t(0), 0)};
    EXPECT_EQ(ens_names(at("*", "", "")), 1);
    // calls still holds the failed request from above, so two in all means that the zero count led
    // to no request for a list.
    EXPECT_EQ(calls.size(), 2u);
    EXPECT_EQ(out.get_int(0), 7);
}

} // namespace
