// The meta properties of every registered property: units and limits, device names,
// descriptions, links and the gate modifiers' handler.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "stock_query_fixture.h"
#include "vask/client_start.h"
#include "engine/srveng_handlers.h"

namespace {

using namespace stockquery;

// At 50 characters the text fits NAME64 and CHAR 100 whole, but NAME16 cuts it to "The signal of
// th". The tests use both cases.
const char* const description = "The signal of the beam position monitors, in volts";

class Meta : public StockQueries {
protected:
    void SetUp() override
    {
        StockQueries::SetUp();
        // A fatal failure inside the base SetUp only returns from that function, so it has to be
        // checked before anything is registered on top of it.
        if (HasFatalFailure())
            return;
        // SIGNAL: 5 floats per call with units "Volts and more units" (cut to 16), 0..10.
        PropertyRange range{};
        // All 16 bytes are filled and no terminating zero remains, so readers of the units must
        // stop at the field's width.
        std::memcpy(range.units, "Volts and more units", 16);
        range.maximum = 10;
        range.graphType = 1;
        PropertyRange xRange{};
        std::memcpy(xRange.units, "ms", 2);
        xRange.minimum = -1;
        xRange.maximum = 1;
        float values[5] = {};
        DTYPE out{5, FLOAT, 0, 0, 0, 0, "", values};
        ASSERT_GE(RegisterPropertyInformationEx(module, "SIGNAL", &out, nullptr, READ, 0, 0, description, &range,
                                                &xRange, 0, nullptr),
                  0);
        // The link is written into the description itself; the URL meta property takes it out from
        // there.
        ASSERT_GE(RegisterProperty(module, "LINKED", 1, INT32, READ, "[url=http://docs/linked]linked"), 0);
        ASSERT_GE(RegisterProperty(module, "POS", 4, DOUBLE, READ, "positions"), 0);
    }

    Answer units(const char* property, int format, int size) { return ask({property, "A", format, size}); }
};

TEST_F(Meta, UnitsAndLimitsInEachForm)
{
    // Twice the width of the units is asked for: the first half carries the cut text, the rest
    // must be zero, and the size stays 32.
    Answer a = units("SIGNAL.EGU", CHAR, 32);
    EXPECT_EQ(a.code, 0);
    EXPECT_EQ(a.size, 32);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.out.data()), 16), "Volts and more u");
    EXPECT_EQ(std::vector<unsigned char>(a.out.begin() + 16, a.out.end()), std::vector<unsigned char>(16, 0));

    // "returned" is the size after the call. A refused call keeps the size it asked for, while an
    // answered one may lower it: SIGNAL.MAX asked with 5 returns 1. A lower-case name finds the
    // same property.
    struct Case {
        const char* property;
        int format, size;
        int code, returned;
        std::vector<float> values;
    } cases[] = {
        {"SIGNAL.EGU", FLOAT, 1, 73, 1, {}},
        {"SIGNAL.EGU", FLOAT, 2, 0, 2, {0, 10}},
        {"signal.egu", FLOAT, 2, 0, 2, {0, 10}},
        {"SIGNAL.MAX", FLOAT, 5, 0, 1, {10}},
        {"SIGNAL.MIN", FLOAT, 1, 0, 1, {0}},
        {"SIGNAL.XMIN", FLOAT, 1, 0, 1, {-1}},
        {"SIGNAL.XEGU", FLOAT, 2, 0, 2, {-1, 1}},
        {"SIGNAL.MIN", CHAR, 16, 2, 16, {}},
        {"SIGNAL.MIN", INT32, 1, 2, 1, {}},
        {"SIGNAL.EGU", NAME16, 2, 23, 2, {}},
        {"SIGNAL.EGU", FLOAT, 0, 73, 0, {}},
        {"NOSUCH.EGU", FLOAT, 2, 0, 2, {0, 0}},  // not registered: nothing known
    };
    for (const Case& c : cases) {
        a = units(c.property, c.format, c.size);
        EXPECT_EQ(a.code, c.code) << c.property << " " << c.format << " " << c.size;
        EXPECT_EQ(a.size, c.returned) << c.property << " " << c.format << " " << c.size;
        for (std::size_t i = 0; i < c.values.size(); ++i)
            EXPECT_EQ(a.value<float>(static_cast<int>(i)), c.values[i]) << c.property << " " << i;
    }
    a = units("SIGNAL.EGU", NAME32, 1);
    EXPECT_EQ(a.text(0, 32), "Volts and more u");
    EXPECT_EQ(a.size, 1);

    // The range axis's limits and units, the value axis's graph type.
    gSystemStartupTime = 1234;
    // The record starts with four 4-byte values: graph type, minimum, maximum and startup time.
    // The units follow at byte 16, which is why text(1, 16) finds them.
    a = units("SIGNAL.XEGU", USTRING, 1);
    EXPECT_EQ(a.code, 0);
    EXPECT_EQ(a.value<std::int32_t>(0), 1);
    EXPECT_EQ(a.value<float>(1), -1.0f);
    EXPECT_EQ(a.value<float>(2), 1.0f);
    EXPECT_EQ(a.value<std::uint32_t>(3), 1234u);
    EXPECT_EQ(a.text(1, 16), "ms");
}

TEST_F(Meta, UnitsAndLimitsWrittenChangeTheRegistration)
{
    // The output size is 0, so the call carries input only; the effect is then checked with a
    // separate read.
    const auto write = [this](const char* property, int formatIn, int sizeIn, std::vector<unsigned char> input) {
        return ask({property, "A", FLOAT, 0, WRITE, "", formatIn, sizeIn, std::move(input)}).code;
    };
    EXPECT_EQ(write("SIGNAL.EGU", FLOAT, 2, bytesOf<float>({-5, 5})), 0);
    EXPECT_EQ(units("SIGNAL.EGU", FLOAT, 2).value<float>(0), -5.0f);
    EXPECT_EQ(units("SIGNAL.EGU", FLOAT, 2).value<float>(1), 5.0f);
    // Writing one limit replaces that limit alone. The pair was -5 and 5, so after this write the
    // registration holds -5 and 7, as the entry at the end shows.
    EXPECT_EQ(write("SIGNAL.MAX", FLOAT, 1, bytesOf<float>({7})), 0);
    EXPECT_EQ(units("SIGNAL.MAX", FLOAT, 1).value<float>(0), 7.0f);
    // The input format decides what changes: two floats set the limits of the axis, a name sets
    // its units.
    EXPECT_EQ(write("SIGNAL.XEGU", NAME16, 1, namesOf({"seconds"}, 16)), 0);
    EXPECT_EQ(units("SIGNAL.XEGU", CHAR, 16).text(0, 16), "seconds");

    // Refused writes leave the limits as they are.
    EXPECT_EQ(write("SIGNAL.EGU", FLOAT, 1, bytesOf<float>({99})), 73);
    EXPECT_EQ(write("SIGNAL.MIN", NAME16, 1, namesOf({"x"}, 16)), 2);
    EXPECT_EQ(write("SIGNAL.EGU", INT32, 2, bytesOf<std::int32_t>({1, 2})), 2);
    EXPECT_EQ(write("SIGNAL.EGU", CHAR, 0, {}), 73);  // neither written nor asked
    // The registration is inspected directly, so a refused value that had slipped in would show
    // even if a read did not report it.
    const PropertyListStruct* entry = firstPropertyEntry(item, "SIGNAL", false);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->range.minimum, -5.0f);
    EXPECT_EQ(entry->range.maximum, 7.0f);
    // The units fill the whole field without a terminator, so the length is bounded by 16. Writing
    // limits has left them unchanged.
    EXPECT_EQ(std::string(entry->range.units, strnlen(entry->range.units, 16)), "Volts and more u");
}

// A module of property query records: SIGNAL, and with listsMeta also SIGNAL.EGU itself.
struct QueryModule {
    // The rows are static and shared by the tests, which change them and the count directly to
    // alter what the module reports.
    static inline PrpQueryRow rows[2] = {};
    static inline int count = 1;
    // The caller gets a pointer to the static rows, not a copy, and must not free it. The result
    // says how many rows are valid, and may be 0.
    static int query(const char*, PrpQueryRow** out)
    {
        *out = rows;
        return count;
    }
};

class QueriedMeta : public StockQueries {
protected:
    void SetUp() override
    {
        StockQueries::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(RegisterEquipmentModule("QRYSRV", "QRYEQM", 2, equipment, nullptr, nullptr, 1000, nullptr), 0);
        ASSERT_EQ(RegisterPropertyQueryFunction("QRYEQM", QueryModule::query, 1), 0);
        // The row keeps its contents from test to test, so it is cleared first. The copies below
        // bring no terminator and rely on these zeros to end each text.
        PrpQueryRow& r = QueryModule::rows[0];
        std::memset(&r, 0, sizeof r);
        std::memcpy(r.property, "SIGNAL", 6);
        std::memcpy(r.description, "queried signal", 14);
        std::memcpy(r.units, "mm", 2);
        r.min = 1;
        r.max = 2;
        std::memcpy(r.rangeUnits, "us", 2);
        QueryModule::count = 1;
    }
    // It hides the inherited ask so that requests go to QRYEQM, the module with the query
    // function.
    Answer ask(Ask a) { return StockQueries::ask(a, "QRYEQM"); }
};

TEST_F(QueriedMeta, AQueryFunctionModuleAnswersFromItsRecordsAndTakesNoWrites)
{
    Answer a = ask({"SIGNAL.EGU", "A", FLOAT, 2});
    EXPECT_EQ(a.code, 0);
    EXPECT_EQ(a.value<float>(0), 1.0f);
    EXPECT_EQ(a.value<float>(1), 2.0f);
    EXPECT_EQ(ask({"SIGNAL.XEGU", "A", NAME16, 1}).text(0, 16), "us");
    // The records belong to the module, so a write is refused with 73 and the row keeps its
    // minimum of 1.
    EXPECT_EQ(ask({"SIGNAL.EGU", "A", FLOAT, 0, WRITE, "", FLOAT, 2, bytesOf<float>({5, 6})}).code, 73);
    EXPECT_EQ(QueryModule::rows[0].min, 1.0f);
    // A property missing from the records gives 36. For a module without a query function, the
    // unit test above expects 0 and zeroed limits instead.
    EXPECT_EQ(ask({"OTHER.EGU", "A", FLOAT, 2}).code, 36);
    EXPECT_EQ(ask({"SIGNAL.DESC", "A", NAME64, 1}).text(0, 64), "queried signal");
    a = ask({"SIGNAL.URL", "A", NAME64, 1});
    EXPECT_EQ(a.code, 0);
    EXPECT_EQ(a.text(0, 64), "none");

    // A module that lists the meta name itself serves it.
    std::memcpy(QueryModule::rows[1].property, "SIGNAL.EGU", 10);
    QueryModule::count = 2;
    // With the second row counted, the same request no longer returns the stock limits but ends
    // with 4.
    EXPECT_EQ(ask({"SIGNAL.EGU", "A", FLOAT, 2}).code, 4);
    // No records: nothing to answer, and no failure.
    QueryModule::count = 0;
    EXPECT_EQ(ask({"SIGNAL.EGU", "A", FLOAT, 2}).code, 0);
}

TEST_F(Meta, DeviceNamesOfAPropertysOwnListOrOfTheModule)
{
    const char list[5][64] = {"S0", "S1", "S2", "S3", "S4"};
    // The property gets five names of its own, which take precedence over the three devices of the
    // module.
    ASSERT_EQ(AssignDeviceListToProperty(module, "SIGNAL", list, 5), 0);
    Answer a = ask({"SIGNAL.NAM", "A", NAME16, 3});
    EXPECT_EQ(a.code, 0);
    EXPECT_EQ(a.size, 3);
    EXPECT_EQ((std::vector<std::string>{a.text(0, 16), a.text(1, 16), a.text(2, 16)}),
              (std::vector<std::string>{"S0", "S1", "S2"}));
    // "#3" starts the list at index 3, counted from zero. Two of the five names remain, so the
    // size drops from 3 to 2.
    a = ask({"SIGNAL.NAM", "#3", NAME16, 3});
    EXPECT_EQ(a.size, 2);
    EXPECT_EQ(a.text(0, 16), "S3");
    EXPECT_EQ(a.text(1, 16), "S4");
    // A device name also marks where the list starts; S4 is the last one, so a single name is
    // returned.
    EXPECT_EQ(ask({"SIGNAL.NAM", "S4", NAME16, 3}).size, 1);
    EXPECT_EQ(ask({"SIGNAL.NAM", "A", CHAR, 3}).code, 2);
    EXPECT_EQ(ask({"SIGNAL.NAM", "A", NAME16, 0}).code, 73);

    // Without a list of its own: the module's devices.
    a = ask({"POS.NAM", "A", NAME64, 10});
    EXPECT_EQ(a.code, 0);
    EXPECT_EQ(a.size, 3);
    EXPECT_EQ(a.text(2, 64), "C");
}

TEST_F(Meta, DeviceNamesByMaskAndOnline)
{
    // The request filters by 0x4. A has that bit, B has only 0x1 and is left out, and C with mask
    // 0 is still listed, so a zero mask does not exclude a device.
    slot(0).mask = 0x4;
    slot(1).mask = 0x1;
    slot(2).mask = 0;
    Answer a = ask({"POS.DMASK.0x4.NAM", "*", NAME16, 10});
    EXPECT_EQ(a.code, 0);
    ASSERT_EQ(a.size, 2);
    EXPECT_EQ(a.text(0, 16), "A");
    EXPECT_EQ(a.text(1, 16), "C");
    EXPECT_EQ(a.device, "");  // the contract keeps the whole list

    // This replaces the 0x4 of the first device, so only A is offline now and the list starts with
    // B.
    slot(0).mask = deviceOffline;
    a = ask({"POS.ONLINE.NAM", "*", NAME16, 10});
    ASSERT_EQ(a.size, 2);
    EXPECT_EQ(a.text(0, 16), "B");
    EXPECT_EQ(a.text(1, 16), "C");
}

TEST_F(Meta, DescriptionsAndLinks)
{
    Answer a = ask({"SIGNAL.DESC", "A", NAME16, 1});
    EXPECT_EQ(a.code, 0);
    EXPECT_EQ(a.size, 1);
    EXPECT_EQ(a.text(0, 16), std::string(description, 16));
    EXPECT_EQ(ask({"SIGNAL.DSC", "A", NAME16, 1}).text(0, 16), std::string(description, 16));
    // Size 0 gives 23 here, whereas the device names above answer it with 73.
    EXPECT_EQ(ask({"SIGNAL.DESC", "A", NAME16, 0}).code, 23);
    EXPECT_EQ(ask({"SIGNAL.DESC", "A", INT32, 1}).code, 2);
    a = ask({"SIGNAL.DESC", "A", CHAR, 100});
    EXPECT_EQ(a.size, 100);
    EXPECT_EQ(a.text(0, 100), std::string(description));
    // In a USTRING record the text begins after 16 bytes, so it is read from that offset.
    a = ask({"SIGNAL.DESC", "A", USTRING, 1});
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.out.data()) + 16), std::string(description));
    EXPECT_EQ(ask({"NOSUCH.DESC", "A", NAME64, 1}).code, 36);

    EXPECT_EQ(ask({"SIGNAL.URL", "A", NAME64, 1}).text(0, 64), "none");
    EXPECT_EQ(ask({"LINKED.URL", "A", NAME64, 1}).text(0, 64), "http://docs/linked");
    // Eleven characters hold only the start of the link, and the cut is not an error.
    EXPECT_EQ(ask({"LINKED.URL", "A", CHAR, 11}).text(0, 11), "http://docs");
    EXPECT_EQ(ask({"NOSUCH.URL", "A", NAME64, 1}).code, 36);
    // An unknown module is told apart from an unknown property: 86 for the first, 36 for the
    // second.
    EXPECT_EQ(ask({"SIGNAL.URL", "A", NAME64, 1}, "NOSUCH").code, 86);
}

TEST_F(Meta, AGateTheModuleCannotServeAnswersNothing)
{
    // BIT.3 of a double: the gate handler answers, with the output left cleared.
    const Answer a = ask({"POS.BIT.3", "A", DOUBLE, 4});
    EXPECT_EQ(a.code, 0);
    // Four doubles take 32 bytes, all expected to be zero although the call reports success.
    EXPECT_EQ(a.out, std::vector<unsigned char>(32, 0));
    // IsMetaProperty counts the modifiers from one, so one is subtracted to index the table.
    EXPECT_EQ(StockModifier[IsMetaProperty("POS.BIT.3", nullptr, nullptr, 0) - 1].handler, gateFunction);
}

} // namespace
