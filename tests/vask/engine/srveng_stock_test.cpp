// The stock and meta property tables, their index and classifiers, the gate decision and the
// helpers of the handlers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <string>

#include "srvdbase_test_support.h"
#include "vask/srvdbase_properties.h"
#include "engine/srveng_handlers.h"
#include "vask/srveng_stock.h"
#include "vask/srveng_tables.h"
#include "vask/swaplib.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_system.h"
#include "vask/syslib_time.h"

namespace {

// The length is bounded at 64 because a name may fill its field with no terminator behind it.
std::string nameOf(int row)
{
    return std::string(gStockProperty[row].name, strnlen(gStockProperty[row].name, 64));
}

// A plain scan from the top that ignores case gives the primary row of a name, the first one that
// carries it, or -1. It uses no index, so the tests can check the index and the library's look-ups
// against it.
int firstRowOf(const std::string& name)
{
    for (int row = 0; row < gNrStockProperties; ++row)
        if (strcasecmp(nameOf(row).c_str(), name.c_str()) == 0)
            return row;
    return -1;
}

class StockTable : public ::testing::Test {
protected:
    // The index is global, so it is freed after each test and the next one starts without it.
    void TearDown() override { freeStockPropXRefTable(); }
};

TEST_F(StockTable, ShapeOfTheTables)
{
    EXPECT_EQ(gNrStockProperties, 146);
    EXPECT_EQ(NrStockModifiers, 29);
    ASSERT_EQ(makeStockPropXRefTable(), 0);
    int nodes = 0;
    std::set<int> rows;
    // Rows may repeat a name, and the index holds only the first of each: the 146 rows come down
    // to 99 nodes. The set of row numbers has to reach 99 as well, which rules out a row that is
    // linked twice while another is left out.
    for (const XRefNode* head : StockPropXRefTable)
        for (const XRefNode* node = head; node != nullptr; node = node->next) {
            ++nodes;
            rows.insert(node->row);
            EXPECT_EQ(node->row, firstRowOf(nameOf(node->row))) << nameOf(node->row);
        }
    EXPECT_EQ(nodes, 99);
    EXPECT_EQ(rows.size(), 99u);
    // Built again, the index holds each primary row once still.
    ASSERT_EQ(makeStockPropXRefTable(), 0);
    nodes = 0;
    for (const XRefNode* head : StockPropXRefTable)
        for (const XRefNode* node = head; node != nullptr; node = node->next)
            ++nodes;
    EXPECT_EQ(nodes, 99);

    std::set<std::string> fecWide;
    // Only primary rows are counted, so a name with several rows adds one at most and the flag of
    // a repeated row has no say.
    for (int row = 0; row < gNrStockProperties; ++row)
        if (row == firstRowOf(nameOf(row)) && gStockProperty[row].fecWide != 0)
            fecWide.insert(nameOf(row));
    EXPECT_EQ(fecWide.size(), 38u);
}

TEST_F(StockTable, RowsOfOneNameShareTheirHandler)
{
    for (int row = 0; row < gNrStockProperties; ++row) {
        const StockPropertyRecord& r = gStockProperty[row];
        ASSERT_NE(r.handler, nullptr) << nameOf(row);
        // A look-up by name ends at the primary row, so a later row with another handler would be
        // at odds with what the look-up gives.
        EXPECT_EQ(r.handler, gStockProperty[firstRowOf(nameOf(row))].handler) << nameOf(row);
        // A tag goes with a structure on one side.
        if (r.tag[0] != '\0') {
            EXPECT_TRUE(r.formatOut == 519 || r.formatIn == 519) << nameOf(row);
        }
    }
    for (int row = 0; row < NrStockModifiers; ++row) {
        ASSERT_NE(StockModifier[row].handler, nullptr) << StockModifier[row].suffix;
    }
    EXPECT_EQ(std::string(gStockProperty[firstRowOf("SRVVERSION")].description), "VASK Server Version Number");
}

TEST_F(StockTable, LookupsAgreeWithAndWithoutTheIndex)
{
    // The first pass runs before the index is built and the second after it, and both have to give
    // the same answers. Names are asked in lower case to show that case does not matter either
    // way.
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1) {
            ASSERT_EQ(makeStockPropXRefTable(), 0);
        }
        for (int row = 0; row < gNrStockProperties; ++row) {
            std::string lower = nameOf(row);
            for (char& ch : lower)
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            EXPECT_EQ(getStockPropertyIndex(lower.c_str()), firstRowOf(nameOf(row))) << lower << " pass " << pass;
        }
        EXPECT_EQ(getStockPropertyIndex("NOSUCH"), -1);
        // This name only begins like the stock property PROPS, so a comparison that stopped at the
        // shorter length would wrongly find it.
        EXPECT_EQ(getStockPropertyIndex("PROPSX"), -1);
        EXPECT_EQ(getStockPropertyIndex(nullptr), -1);
    }
}

TEST_F(StockTable, Classifiers)
{
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1) {
            ASSERT_EQ(makeStockPropXRefTable(), 0);
        }
        EXPECT_EQ(IsStockProperty("props"), 3);
        EXPECT_EQ(IsStockProperty("DEVICES*"), 3);
        EXPECT_EQ(IsStockProperty("SRVGLOBALS"), 3);
        EXPECT_EQ(IsStockProperty("NOTSTOCK"), 0);
        EXPECT_EQ(IsStockProperty(nullptr), 0);
        EXPECT_EQ(IsFecProperty("SRVLASTACCESS"), -1);
        EXPECT_EQ(IsFecProperty("srvos"), -1);
        EXPECT_EQ(IsFecProperty("PROPS"), 0);
        EXPECT_EQ(IsFecProperty("SRVINIT"), 0);
        EXPECT_EQ(IsFecProperty("NOTSTOCK"), 0);
        EXPECT_EQ(IsFecProperty(nullptr), 0);
    }
    struct Case {
        const char* name;
        int isStatic;
    } cases[] = {{"srvos", -1},  {"APPVERSION", -1}, {"X.xegu", -1},   {"A.B.EGU", -1}, {"X.URL", -1},
                 {"X.HIST", 0},  {"SRVSTATS", 0},    {"NODOT", 0},     {"X.EGU.", 0},   {nullptr, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(IsStaticProperty(c.name), c.isStatic) << (c.name ? c.name : "null");
    }
    EXPECT_EQ(usesGateFunction("ONLINE"), -1);
    EXPECT_EQ(usesGateFunction("DMASK"), -1);
    EXPECT_EQ(usesGateFunction("BIT.3"), 0);
    EXPECT_EQ(usesGateFunction("NAM"), 0);
    EXPECT_EQ(gStockProperty[firstRowOf("MANIFEST")].ownThread, -1);
    EXPECT_EQ(gStockProperty[firstRowOf("SRVLOGFILE")].ownThread, -1);
    EXPECT_EQ(gStockProperty[firstRowOf("SRVVERSION")].ownThread, 0);
}

TEST(StockFields, AFieldOfAStockStructure)
{
    ASSERT_EQ(initControlStructs(), 0);
    ExportListItem item{};
    EXPECT_EQ(stockFieldResult(&item, "CONTRACTS", "device"), 167);
    EXPECT_EQ(std::string(item.callInfo), "CTQSr4");
    // The structure's name is found in either case; an unknown field, a property without a
    // structure and an unknown property share the result 36.
    EXPECT_EQ(stockFieldResult(&item, "contracts", "NOFIELD"), 36);
    EXPECT_EQ(stockFieldResult(&item, "SRVVERSION", "device"), 36);  // no structure
    EXPECT_EQ(stockFieldResult(&item, "NOTSTOCK", "device"), 36);
}

ContractHeader header(const char* property, int outputFormat, int outputSize = 1)
{
    ContractHeader h{};
    std::snprintf(h.property, sizeof h.property, "%s", property);
    std::strcpy(h.eqm, "GATEQM");
    std::strcpy(h.device, "DEV1");
    // The header keeps a format as one byte counted from 512, so 515 is stored as 3 and 577 as 65.
    h.outputFormat = static_cast<std::uint8_t>(outputFormat - 512);
    h.outputSize = outputSize;
    return h;
}

int noCall(const char*, const char*, DTYPE*, DTYPE*, short)
{
    return 0;
}

class GatedModifiers : public ServerRegistry {
protected:
    void SetUp() override
    {
        ServerRegistry::SetUp();
        ASSERT_EQ(RegisterEquipmentModule("GAT", "GATEQM", 4, noCall, nullptr, nullptr, 0, nullptr), 0);
        DTYPE out{};
        out.elemCount = 4;
        out.format = 515;
        // P and S differ in the 0x10 given here and otherwise only in name and description. That
        // is why P.ONLINE gives kind 4 below while S.ONLINE gives 0.
        ASSERT_GE(RegisterPropertyInformation("GATEQM", "P", &out, nullptr, 1, 0x10, 0, "channels", -1, nullptr), 0);
        ASSERT_GE(RegisterPropertyInformation("GATEQM", "S", &out, nullptr, 1, 0, 0, "single", -1, nullptr), 0);
    }
};

TEST_F(GatedModifiers, KindAndMaskOfEachGate)
{
    // Kind 0 means no gate applies. A bit number becomes a mask, so BIT.7 gives 0x80, and it must
    // fit the format: 31 is the last for 515 and 15 for 513. The mask can be filled although the
    // kind is 0, as BIT.3 with format 512 gives 8, so callers must decide by the kind. MASK reads
    // C notation: 0x0f and 017 are both 15. When the last suffix is no gate, the base is the whole
    // property text.
    struct Case {
        const char* property;
        int format;
        int kind;
        std::uint32_t mask;
        const char* base;
    } cases[] = {
        {"P.BIT.7", 515, 1, 0x80, "P"},
        {"P.BIT.31", 515, 1, 0x80000000u, "P"},
        {"P.BIT.32", 515, 0, 0, "P"},
        {"P.BIT.-1", 515, 0, 0, "P"},
        {"P.BIT.3", 512, 0, 8, "P"},
        {"P.BIT.40", 512, 0, 0, "P"},
        {"P.BIT.15", 513, 1, 0x8000, "P"},
        {"P.BIT.16", 513, 0, 0, "P"},
        {"P.MASK.0x0f", 513, 2, 15, "P"},
        {"P.MASK.017", 514, 2, 15, "P"},
        {"P.MASK.12", 577, 2, 12, "P"},
        {"P.MASK.12", 517, 0, 12, "P"},
        {"P.GATE.6", 576, 1, 6, "P"},
        {"P.ONLINE", 515, 4, 0x7fffffff, "P"},
        {"S.ONLINE", 515, 0, 0x7fffffff, "S"},
        {"X.ONLINE", 515, 0, 0x7fffffff, "X"},
        {"P.DMASK.3", 515, 4, 3, "P"},
        {"P.DMASK.3.NAM", 515, 0, 0, "P.DMASK.3.NAM"},
        {"P.ONLINE.NAM", 515, 0, 0, "P.ONLINE.NAM"},
        {"P.EGU", 515, 0, 0, "P.EGU"},
    };
    for (const Case& c : cases) {
        const ContractHeader h = header(c.property, c.format);
        char base[65];
        // The mask is cleared for each case, so a value left by the one before cannot pass for a
        // result.
        std::uint32_t mask = 0;
        EXPECT_EQ(IsGatedModifier(&h, base, &mask), c.kind) << c.property << " " << c.format;
        EXPECT_EQ(mask, c.mask) << c.property << " " << c.format;
        EXPECT_EQ(std::string(base), c.base) << c.property;
    }
    const ContractHeader h = header("P.BIT.1", 515);
    std::uint32_t mask = 0;
    // Both outputs are required; without either one the answer is 0, the same as for no gate.
    EXPECT_EQ(IsGatedModifier(&h, nullptr, &mask), 0);
    char base[65];
    EXPECT_EQ(IsGatedModifier(&h, base, nullptr), 0);
    for (int format : {513, 514, 515, 576, 577}) {
        EXPECT_EQ(isGateableInteger(format), -1) << format;
    }
    for (int format : {512, 516, 517, 519, 767}) {
        EXPECT_EQ(isGateableInteger(format), 0) << format;
    }
}

TEST(HandlerHelpers, OneNumberInTheOutputFormat)
{
    unsigned char out[8] = {};
    EXPECT_EQ(T_numQuery(nullptr, out, 1), 20);
    // The number fills exactly one element, so a request for two is refused with 73, and a text
    // format with 2.
    ContractHeader two = header("N", 515, 2);
    EXPECT_EQ(T_numQuery(&two, out, 1), 73);
    ContractHeader text = header("N", 516);
    EXPECT_EQ(T_numQuery(&text, out, 1), 2);
    ContractHeader d = header("N", 512);
    ASSERT_EQ(T_numQuery(&d, out, -7), 0);
    double asDouble;
    std::memcpy(&asDouble, out, 8);
    EXPECT_EQ(asDouble, -7.0);
    for (int format : {513, 576}) {
        // The filler shows how far the write goes. Of 0x12345 the low 16 bits, 0x2345, are kept
        // and lie low byte first as 0x45 and 0x23; the third byte must still be filler.
        std::memset(out, 0xEE, sizeof out);
        ContractHeader s = header("N", format);
        ASSERT_EQ(T_numQuery(&s, out, 0x12345), 0);
        EXPECT_EQ(out[0], 0x45);
        EXPECT_EQ(out[1], 0x23);
        EXPECT_EQ(out[2], 0xEE) << format;  // 16 bits only
    }
    for (int format : {515, 577}) {
        ContractHeader l = header("N", format);
        ASSERT_EQ(T_numQuery(&l, out, -2), 0);
        std::int32_t v;
        std::memcpy(&v, out, 4);
        EXPECT_EQ(v, -2);
    }
    ContractHeader f = header("N", 517);
    ASSERT_EQ(T_numQuery(&f, out, 3), 0);
    float asFloat;
    std::memcpy(&asFloat, out, 4);
    EXPECT_EQ(asFloat, 3.0f);
}

TEST(HandlerHelpers, TextLengthsOfOutputFormats)
{
    // For 516 the length is the smaller of count and limit, so 100 with limit 64 gives 64; a limit
    // of 0 gives -2 and a count of 0 gives -23. The other text formats have a fixed width that the
    // limit does not cut: 525 with limit 1 is still 32. A count of 3 for 521 is refused under
    // limit 64 but accepted under limit 0.
    struct Case {
        int formatByte, count, limit, length;
    } cases[] = {
        {516 - 512, 100, 64, 64}, {516 - 512, 10, 64, 10}, {516 - 512, 10, 0, -2},  {516 - 512, 0, 64, -23},
        {521 - 512, 3, 64, -23},  {521 - 512, 3, 0, 16},   {521 - 512, 1, 64, 16},  {520 - 512, 1, 8, 8},
        {525 - 512, 1, 1, 32},    {531 - 512, 1, 1, 48},   {548 - 512, 5, -1, 64},  {548, 1, 1, 64},
        {515 - 512, 1, 64, -2},   {767 - 512, 1, 64, -2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(getStringFormatLength(c.formatByte, c.count, c.limit), c.length)
            << c.formatByte << " " << c.count << " " << c.limit;
    }
}

TEST(HandlerHelpers, TextArgumentOfTheInput)
{
    char dest[9];
    const char input[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    ContractHeader h{};
    h.inputFormat = 516 - 512;
    h.inputSize = 5;
    std::memset(dest, 'z', sizeof dest);
    ASSERT_EQ(getStringFromInputField(&h, input, dest, 8), 0);
    // The comparison takes all eight bytes, so it also checks that the three behind ABCDE were set
    // to zero and no filler is left.
    EXPECT_EQ(std::string(dest, 8), std::string("ABCDE\0\0\0", 8));
    h.inputSize = 30;
    ASSERT_EQ(getStringFromInputField(&h, input, dest, 8), 0);
    EXPECT_EQ(std::string(dest, 8), "ABCDEFGH");
    // An input of 30 characters is cut to eight and fills the length completely, so a caller who
    // wants a C string must keep one more byte and set it to zero itself.
    EXPECT_EQ(dest[8], 'z');  // no terminator added beyond the length
    h.inputSize = -4;
    EXPECT_EQ(getStringFromInputField(&h, input, dest, 8), 73);
    h.inputSize = 0;
    EXPECT_EQ(getStringFromInputField(&h, input, dest, 8), 73);
    h.inputFormat = 521 - 512;
    h.inputSize = 1;
    // The buffer starts zeroed and is one byte longer than the length passed, so it can be read as
    // a C string. One element of 521 is 16 characters, A to P.
    char wide[40] = {};
    ASSERT_EQ(getStringFromInputField(&h, input, wide, 39), 0);
    EXPECT_EQ(std::string(wide), "ABCDEFGHIJKLMNOP");
    h.inputSize = 2;
    EXPECT_EQ(getStringFromInputField(&h, input, wide, 39), 73);
    h.inputFormat = 515 - 512;
    h.inputSize = 1;
    EXPECT_EQ(getStringFromInputField(&h, input, wide, 39), 2);
    EXPECT_EQ(getStringFromInputField(&h, nullptr, wide, 39), 20);
    EXPECT_EQ(getStringFromInputField(&h, input, wide, 0), 20);
    EXPECT_EQ(getStringFromInputField(nullptr, input, wide, 39), 20);
}

TEST(HandlerHelpers, InputNumberAndStamps)
{
    ContractHeader h{};
    h.inputFormat = 513 - 512;
    h.inputSize = 1;
    const std::int16_t in = -300;
    std::int32_t value = 0;
    ASSERT_EQ(getInputInt32(&h, &in, &value), 0);
    EXPECT_EQ(value, -300);
    const float f = 41.75f;
    h.inputFormat = 517 - 512;
    ASSERT_EQ(getInputInt32(&h, &f, &value), 0);
    // The fraction is dropped, not rounded: 41.75 gives 41.
    EXPECT_EQ(value, 41);

    Contract c{};
    // The fraction .625 is exact in binary, so the split into seconds and 625000 microseconds can
    // be compared without a tolerance.
    gServerDataTimeStamp = 1700000000.625;
    gSystemDataStamp = 77;
    touchStkMetaData(&c);
    EXPECT_EQ(c.tv_sec, 1700000000);
    EXPECT_EQ(c.tv_usec, 625000);
    EXPECT_EQ(c.sysStamp, 77);
    c.sizeElements = 10;
    c.userStamp = 5;
    // A time of 0.5, stamps of 0 and a size of -1 each count as not given, so the values set
    // before stay.
    assignStkMetaData(&c, 0.5, 0, 0, -1);  // nothing given
    EXPECT_EQ(c.sizeElements, 10u);
    EXPECT_EQ(c.tv_sec, 1700000000);
    EXPECT_EQ(c.sysStamp, 77);
    EXPECT_EQ(c.userStamp, 5);
    assignStkMetaData(&c, 1600000000.25, 9, 11, 0);
    // A size of 0 is a real value, unlike -1, and replaces the 10.
    EXPECT_EQ(c.sizeElements, 0u);
    EXPECT_EQ(c.tv_sec, 1600000000);
    EXPECT_EQ(c.tv_usec, 250000);
    EXPECT_EQ(c.sysStamp, 9);
    EXPECT_EQ(c.userStamp, 11);
}

} // namespace
