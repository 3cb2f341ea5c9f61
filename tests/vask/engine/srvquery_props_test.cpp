// The server's answers about its properties on contracts made by hand: the property lists in
// their record layouts and name forms, from the registry and from modules' query functions,
// the stock and meta-property lists, call counts, the server's address, last accesses and
// failover state, and bad requests that must leave the output alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "contract_fixture.h"
#include "prpquery_modules.h"
#include "runtime/syslib_neighbours.h"
#include "vask/dblib_addr.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_failover.h"
#include "vask/srvdbase_aliases.h"
#include "engine/srveng_handlers.h"
#include "vask/srveng_records.h"
#include "vask/srveng_stock.h"
#include "vask/srvquery.h"

using namespace contractfixture;

namespace {

using namespace prpquery;

// Stock handlers are called directly here, without a client or server, on contracts that the tests
// fill in themselves. The fixture registers a module with P0 to P19 and FIVEQM with F0 to F4;
// call() builds a request with its output buffer, input() adds an input, and run() passes both to
// a handler. Results are read back as raw bytes at fixed offsets, with sizeElements as the
// delivered size. Refused requests start with a buffer of 0xEE, which must survive. Several tests
// change registry entries or global switches before they call.
constexpr int INT16 = 513, FLOAT = 517, CHAR = 516, STRUCT = 519, NAME16 = 521, NAME32 = 525, USTRING = 536,
              NAME64 = 548, NAME64I = 549, STRING = 569, NONE = 767;
// Bytes per record in four layouts. A STRUCT request is counted in bytes, so 12 records of prpqs
// are asked for as 12 * 432 = 5184.
constexpr int prpqs = 432, xpqs = 224, pqsx = 188, pqs = 68;

int equipment(const char*, const char*, DTYPE*, DTYPE*, short)
{
    return 0;
}

// Copies the bytes instead of casting the pointer, so a value can be read at any offset of a byte
// buffer, whatever its alignment.
std::int32_t get32(const unsigned char* at)
{
    std::int32_t v = 0;
    std::memcpy(&v, at, 4);
    return v;
}

std::int16_t get16(const unsigned char* at)
{
    std::int16_t v = 0;
    std::memcpy(&v, at, 2);
    return v;
}

// A stock call as the contract path makes it: the header, the input, an output of the
// requested elements (bytes for a structure) filled with fill, the returned size preset.
struct Call {
    Contract c{};
    std::vector<unsigned char> in, out;
    // A request without input hands the handler a null pointer, not the address of an empty
    // buffer.
    int run(StockHandler handler) { return handler(&c, in.empty() ? nullptr : in.data(), out.data()); }
    const unsigned char* at(std::size_t offset) const { return out.data() + offset; }
    // Looks at the whole buffer, including the 16 spare bytes that call() adds, so a write past
    // the requested end counts as a change too.
    bool untouched(unsigned char fill) const
    {
        for (unsigned char b : out)
            if (b != fill)
                return false;
        return true;
    }
};

class PropertyQueries : public ModuleContracts {
protected:
    void SetUp() override
    {
        ModuleContracts::SetUp();
        ASSERT_NO_FATAL_FAILURE(registerModule(equipment));
        // These all have size 1, while the properties of FIVEQM have sizes that follow their
        // number.
        for (int k = 0; k < 20; ++k)
            ASSERT_GE(RegisterProperty(module, ("P" + std::to_string(k)).c_str(), 1, INT32, 3, "twenty"), 0);
        ASSERT_EQ(RegisterEquipmentModule("FIVSRV", "FIVEQM", 4, equipment, nullptr, nullptr, 1000, nullptr), 0);
        // F0 has size 2 and F4 size 6. The record checks rebuild the size from the digit in the
        // name, so they need no fixed order.
        for (int k = 0; k < 5; ++k)
            ASSERT_GE(RegisterProperty("FIVEQM", ("F" + std::to_string(k)).c_str(), 2 + k, FLOAT, 1, "five"), 0);
        // Port offset and name are what SRVADDR must answer, as "7" and "QRYFEC".
        gPortOffset = 7;
        std::snprintf(gFecName, sizeof gFecName, "%s", "QRYFEC");
    }

    // Builds a request from DEV1 without input. For STRUCT and STRING the count is in bytes,
    // otherwise in elements. A test may change the header before run(), for example to name
    // another device.
    std::unique_ptr<Call> call(const char* eqm, const char* property, int format, int count, const char* tag = "",
                               unsigned char fill = 0)
    {
        auto q = std::make_unique<Call>();
        setName(q->c.header.property, 64, property);
        setName(q->c.header.device, 64, "DEV1");
        // The module name is a field of six bytes without a NUL; the names used here have six
        // characters.
        std::memcpy(q->c.header.eqm, eqm, 6);
        q->c.header.outputSize = count;
        // The header keeps formats in one byte: FLOAT, 517, becomes 5, and NONE, 767, becomes 255.
        q->c.header.outputFormat = static_cast<std::uint8_t>(format - 512);
        q->c.header.inputFormat = static_cast<std::uint8_t>(NONE - 512);
        setName(q->c.header.outputTag, 16, tag);
        // Preset to the requested size. Handlers lower it when they deliver less, and the tests
        // read the result from here.
        q->c.sizeElements = static_cast<std::uint32_t>(count);
        // STRUCT and STRING count single bytes. A USTRING element takes 96: its numbers in the
        // first 16, a name of 32 at 16 and a text of 48 at 48.
        const int element = format == STRUCT || format == STRING ? 1 : format == USTRING ? 96 : GetFormatSize(format);
        // The 16 extra bytes keep the buffer non-empty for a count of 0 and show a write beyond
        // the request.
        q->out.assign(static_cast<std::size_t>(count) * static_cast<std::size_t>(element) + 16, fill);
        return q;
    }
    // Sets data, format and size together, so that they agree. The value is cut or padded with
    // zeros to size elements: "THIRD" as 64 CHARs gives 64 bytes, the last 59 of them zero.
    static void input(Call& q, int format, const std::string& value, int size = 1)
    {
        const int width = format == CHAR ? 1 : GetFormatSize(format);
        q.in.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(size), 0);
        std::memcpy(q.in.data(), value.data(), std::min(value.size(), q.in.size()));
        q.c.header.inputFormat = static_cast<std::uint8_t>(format - 512);
        q.c.header.inputSize = size;
    }
};

TEST_F(PropertyQueries, RecordsFollowTheRequestedLayoutAndLowerTheSizeWhenFewer)
{
    auto twenty = call(module, "PROPS", STRUCT, 12 * prpqs, "PRPQSr4");
    ASSERT_EQ(twenty->run(propsQuery), 0);
    // Twenty properties are more than the 12 records of room, so the size stays at the full
    // request.
    EXPECT_EQ(twenty->c.sizeElements, 12u * prpqs);
    EXPECT_EQ(text(twenty->at(11 * prpqs + 64), 64), "twenty");
    EXPECT_EQ(get32(twenty->at(11 * prpqs + 376)), 1);  // sizeOut
    // The format is a single byte at 392 of the record, here 515 - 512 = 3.
    EXPECT_EQ(twenty->at(11 * prpqs)[392], INT32 - 512);

    auto five = call("FIVEQM", "PROPS", STRUCT, 12 * prpqs, "PRPQSr4");
    ASSERT_EQ(five->run(propsQuery), 0);
    // Five records of 432 bytes, lowered from the 5184 asked for.
    EXPECT_EQ(five->c.sizeElements, 2160u);
    std::vector<std::string> names;
    for (int k = 0; k < 5; ++k)
        names.push_back(text(five->at(k * prpqs), 64));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"F0", "F1", "F2", "F3", "F4"}));

    // The short forms, chosen by the size (and tag).
    struct Case {
        // The last case has no tag: its 204 bytes are three records of 68 and no multiple of 188
        // or 224, so the size alone decides.
        const char* tag;
        int bytes, layout;
    } cases[] = {{"PQS", 3 * pqs, pqs}, {"PQSX", 2 * pqsx, pqsx}, {"XPQS", 2 * xpqs, xpqs}, {"", 3 * pqs, pqs}};
    for (const Case& k : cases) {
        auto q = call("FIVEQM", "PROPS", STRUCT, k.bytes, k.tag);
        ASSERT_EQ(q->run(propsQuery), 0) << k.tag;
        EXPECT_EQ(q->c.sizeElements, static_cast<std::uint32_t>(k.bytes)) << k.tag;
        const int records = k.bytes / k.layout;
        for (int r = 0; r < records; ++r) {
            const unsigned char* rec = q->at(static_cast<std::size_t>(r * k.layout));
            // Which properties come first is left open, so the name is checked by its letter only.
            EXPECT_EQ(text(rec, 1), "F") << k.tag;
            EXPECT_EQ(text(rec + 32, 32), "five") << k.tag;
            if (k.layout == pqs) {
                // The size must belong to the name in the same record: F3 was registered with 2 +
                // 3 = 5.
                EXPECT_EQ(get16(rec + 64), 2 + (text(rec, 32)[1] - '0')) << k.tag;
                EXPECT_EQ(rec[66], FLOAT - 512);
                EXPECT_EQ(rec[67], 1);
            } else {
                // Both longer forms keep the size as 32 bits at 168, the format at 184 and the
                // access at 186, so one branch serves the two.
                EXPECT_EQ(get32(rec + 168), 2 + (text(rec, 32)[1] - '0')) << k.tag;
                EXPECT_EQ(rec[184], FLOAT - 512);
                EXPECT_EQ(rec[186], 1);
            }
        }
    }
    // 100 bytes is one record of 68 and a rest of 32: refused as a whole, with no first record
    // written.
    auto odd = call("FIVEQM", "PROPS", STRUCT, 100, "PQS", 0xEE);
    EXPECT_EQ(odd->run(propsQuery), 2);
    EXPECT_TRUE(odd->untouched(0xEE));
}

TEST_F(PropertyQueries, ANamedPropertyAnswersAllItsOverloadsAndAnAliasAnswersUnderItsName)
{
    ASSERT_GE(RegisterProperty(module, "TWIN", 1, INT32, 1, "as a number"), 0);
    // The same name with another size and format is accepted as an overload, not taken for a
    // duplicate.
    ASSERT_GE(RegisterProperty(module, "TWIN", 16, CHAR, 1, "as a text"), 0);
    auto both = call(module, "PROPS", STRUCT, 12 * prpqs, "PRPQSr4");
    // Asked for in lower case; the records come back as TWIN, so the match ignores case.
    input(*both, NAME64, "twin");
    ASSERT_EQ(both->run(propsQuery), 0);
    ASSERT_EQ(both->c.sizeElements, 2u * prpqs);
    for (int r = 0; r < 2; ++r) {
        EXPECT_EQ(text(both->at(r * prpqs), 64), "TWIN");
        // Each of the two records carries the total number of overloads, not its own index.
        EXPECT_EQ(get32(both->at(r * prpqs + 384)), 2);  // overloads
    }

    ASSERT_EQ(addAliasToTable("P3", "THIRD"), 0);
    auto aliased = call(module, "PROPS", STRUCT, 3 * pqs, "PQS");
    input(*aliased, CHAR, "THIRD", 64);
    ASSERT_EQ(aliased->run(propsQuery), 0);
    // Three records would fit, but a name gives only its own, 68 bytes.
    EXPECT_EQ(aliased->c.sizeElements, static_cast<std::uint32_t>(pqs));
    // The record shows the name that was asked for, while the description is still that of P3.
    EXPECT_EQ(text(aliased->at(0), 32), "THIRD");
    EXPECT_EQ(text(aliased->at(32), 32), "twenty");

    auto none = call(module, "PROPS", STRUCT, 3 * pqs, "PQS", 0xEE);
    input(*none, NAME32, "NOSUCH");
    EXPECT_EQ(none->run(propsQuery), 161);
    EXPECT_TRUE(none->untouched(0xEE));
}

TEST_F(PropertyQueries, NameListsSkipOverloadsAndAPatternPicksNames)
{
    auto ustrings = call("FIVEQM", "PROPS", USTRING, 2);
    ASSERT_EQ(ustrings->run(propsQuery), 0);
    EXPECT_EQ(text(ustrings->at(16), 32).substr(0, 1), "F");
    EXPECT_EQ(text(ustrings->at(48), 48), "five");
    // A USTRING element has its number at 0 and the format at 12. The number is the property's
    // size, again derived from its name.
    EXPECT_EQ(get32(ustrings->at(0)), 2 + (text(ustrings->at(16), 32)[1] - '0'));
    EXPECT_EQ(get32(ustrings->at(12)), FLOAT - 512);

    // For STRING the tag carries how many names are wanted, and the count is the room in bytes.
    auto packed = call("FIVEQM", "PROPS", STRING, 9, "3");
    ASSERT_EQ(packed->run(propsQuery), 0);
    EXPECT_EQ(packed->c.sizeElements, 9u);  // three names of two characters and their NULs
    EXPECT_EQ(packed->at(2)[0], 0);
    EXPECT_EQ(packed->at(8)[0], 0);
    // A tag that is no number leaves the number of names unknown, so the request is refused.
    auto uncounted = call("FIVEQM", "PROPS", STRING, 9, "none", 0xEE);
    EXPECT_EQ(uncounted->run(propsQuery), 2);
    EXPECT_TRUE(uncounted->untouched(0xEE));

    // FIVEQM now has six entries but five different names.
    ASSERT_GE(RegisterProperty("FIVEQM", "F1", 1, INT16, 1, "again"), 0);
    auto list = call("FIVEQM", "PROPS", NAME16, 10);
    ASSERT_EQ(list->run(propsQuery), 0);
    EXPECT_EQ(list->c.sizeElements, 5u);  // F1 once
    std::vector<std::string> names;
    for (int k = 0; k < 5; ++k)
        names.push_back(text(list->at(k * 16), 16));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"F0", "F1", "F2", "F3", "F4"}));

    // The pattern stands in the property name itself, with no input at all.
    auto pattern = call(module, "P1*", NAME32, 20);
    ASSERT_EQ(pattern->run(propsQuery), 0);
    EXPECT_EQ(pattern->c.sizeElements, 11u);  // P1, P10 .. P19
}

TEST_F(PropertyQueries, ADevicesOwnPropertyListAndAliasCopiesShapeTheList)
{
    const char listed[2][64] = {"P2", "P7"};
    ASSERT_EQ(AssignPropertyList(module, "DEV2", "SHORTLIST", 2, listed), 0);
    // Room for thirty, so a result of two comes from DEV2's list and not from a full buffer.
    auto own = call(module, "PROPS", NAME64, 30);
    setName(own->c.header.device, 64, "DEV2");
    EXPECT_EQ(own->run(propsQuery), 128 | 0x4000);  // the list depends on the device
    ASSERT_EQ(own->c.sizeElements, 2u);
    std::vector<std::string> names = {text(own->at(0), 64), text(own->at(64), 64)};
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"P2", "P7"}));
    auto count = call(module, "NPROPS", INT16, 1);
    setName(count->c.header.device, 64, "DEV2");
    ASSERT_EQ(count->run(npropsQuery), 0);
    EXPECT_EQ(get16(count->at(0)), 2);
    // The same question from DEV1, the device that call() fills in: without a list of its own it
    // sees all twenty.
    auto other = call(module, "NPROPS", INT16, 1);
    ASSERT_EQ(other->run(npropsQuery), 0);
    EXPECT_EQ(get16(other->at(0)), 20);

    // An alias name listed as a record of its own, when asked for.
    ASSERT_EQ(RegisterPropertyAlias("FIVEQM", "F0", "ZERO"), 0);
    // The switch is global and outlives the request, so it is set back to 0 at the end of the
    // test.
    gAppendProperyAliasNamesToQueries = -1;
    auto withAlias = call("FIVEQM", "PROPS", NAME64, 10);
    ASSERT_EQ(withAlias->run(propsQuery), 0);
    // The five names of FIVEQM and the alias ZERO.
    ASSERT_EQ(withAlias->c.sizeElements, 6u);
    names.clear();
    for (int k = 0; k < 6; ++k)
        names.push_back(text(withAlias->at(k * 64), 64));
    EXPECT_NE(std::find(names.begin(), names.end(), "ZERO"), names.end());
    gAppendProperyAliasNamesToQueries = 0;
}

TEST_F(PropertyQueries, TheRecordCacheGrowsBeyondTheWorkAreaOnceAndIsKept)
{
    auto small = call(module, "PROPS", NAME64, 30);
    ASSERT_EQ(small->run(propsQuery), 0);
    // Twenty records fit the space already there, so nothing may have been allocated yet.
    EXPECT_FALSE(logged("re-alloc property query buffer space"));
    ASSERT_EQ(RegisterEquipmentModule("BIGSRV", "BIGEQM", 2, equipment, nullptr, nullptr, 1000, nullptr), 0);
    for (int k = 0; k < 80; ++k)
        ASSERT_GE(RegisterProperty("BIGEQM", ("B" + std::to_string(k)).c_str(), 1, INT32, 1, "many"), 0);
    // The second pass asks for the same list again. It must find the larger buffer in place, which
    // the single log line shows.
    for (int pass = 0; pass < 2; ++pass) {
        auto big = call("BIGEQM", "PROPS", NAME64, 100);
        ASSERT_EQ(big->run(propsQuery), 0);
        EXPECT_EQ(big->c.sizeElements, 80u);
    }
    const std::string log = fecLog();
    // The new space is for 160 records, twice the 80 properties: 160 * 432 = 69120 bytes.
    const std::string line = "re-alloc property query buffer space (" + std::to_string(160 * prpqs) + " bytes)";
    ASSERT_NE(log.find(line), std::string::npos) << log;
    // The second search starts one character after the first hit, so it finds only another
    // occurrence.
    EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos);  // once
}

TEST_F(PropertyQueries, AQueryFunctionModulesShortRecordsAreConvertedFromItsOwn)
{
    ASSERT_EQ(RegisterEquipmentModule("QRYSRV", "QRYEQM", 2, equipment, nullptr, nullptr, 1000, nullptr), 0);
    ASSERT_EQ(RegisterPropertyQueryFunction("QRYEQM", queryRows, 3), 0);
    for (int k = 0; k < 3; ++k) {
        queried[k] = PrpQueryRow{};
        // Name and description are longer than the 32 bytes they get in the short record, so both
        // have to be cut there.
        setName(queried[k].property, 64, "QUERIED_PROPERTY_" + std::to_string(k) + "_WITH_A_LONG_NAME_BEYOND_32");
        setName(queried[k].description, 64, "described at length, more than thirty-two characters");
        queried[k].sizeOut = 100 + k;
        queried[k].formatOut = static_cast<std::uint8_t>(FLOAT - 512);
        queried[k].access = 3;
    }
    // Room for two of the three rows.
    auto q = call("QRYEQM", "PROPS", STRUCT, 2 * pqs, "PQS");
    ASSERT_EQ(q->run(propsQuery), 0);
    // The golden records, laid out field by field.
    std::vector<unsigned char> golden(2 * pqs, 0);
    for (int k = 0; k < 2; ++k)
        putPqs(golden.data() + k * pqs, "QUERIED_PROPERTY_" + std::to_string(k) + "_WITH_A_LONG_N",
               "described at length, more than t", 100 + k, FLOAT - 512, 3);
    // Only the two records are compared; the spare bytes behind them are not part of the answer.
    EXPECT_EQ(std::vector<unsigned char>(q->out.begin(), q->out.begin() + 2 * pqs), golden);
    EXPECT_EQ(q->c.sizeElements, 2u * pqs);

    // A list of its names may depend on the device.
    auto names = call("QRYEQM", "PROPS", NAME64, 5);
    EXPECT_EQ(names->run(propsQuery), 128 | 0x4000);
    // Lowered from five to the three rows of the query function.
    EXPECT_EQ(names->c.sizeElements, 3u);
    auto count = call("QRYEQM", "NPROPS", INT16, 1);
    // The number of properties comes with a plain 0, unlike the list of names above with its
    // notice.
    ASSERT_EQ(count->run(npropsQuery), 0);
    EXPECT_EQ(get16(count->at(0)), 3);
}

TEST_F(PropertyQueries, ALegacyQueryFunctionsRecordsAreWidened)
{
    ASSERT_EQ(RegisterEquipmentModule("OLDSRV", "OLDEQM", 2, equipment, nullptr, nullptr, 1000, nullptr), 0);
    ASSERT_EQ(RegisterXPropertyQueryFunction("OLDEQM", olderRows, 2), 0);
    for (int k = 0; k < 2; ++k) {
        older[k] = XPrpQueryRow{};
        setName(older[k].property, 32, "OLD" + std::to_string(k));
        // Exactly 32 characters, so neither half ends in a NUL. A conversion that looked for one
        // would run the server name on into the property name.
        setName(older[k].redirection, 32, "SERVER_16_CHARS_PROPERTY_16_CHRS");
        setName(older[k].units, 16, "mm");
        older[k].sizeOut = 8;
        older[k].formatOut = static_cast<std::uint8_t>(FLOAT - 512);
    }
    auto q = call("OLDEQM", "PROPS", STRUCT, 12 * prpqs, "PRPQSr4");
    ASSERT_EQ(q->run(propsQuery), 0);
    ASSERT_EQ(q->c.sizeElements, 2u * prpqs);
    EXPECT_EQ(text(q->at(prpqs), 64), "OLD1");
    // The redirection of the wide record starts at 128, with the server at 32 and the property at
    // 128 within it. A length of 16 is given since only the start of the field is checked.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(q->at(128 + 32)), 16), "SERVER_16_CHARS_");
    EXPECT_EQ(text(q->at(128 + 128), 64), "PROPERTY_16_CHRS");
    EXPECT_EQ(text(q->at(352), 16), "mm");
    EXPECT_EQ(get32(q->at(376)), 8);
}

TEST_F(PropertyQueries, StockPropertiesListedByFilter)
{
    auto fec = call(module, "STOCKPROPS", NAME32, 146);
    // In lower case here; the filter word is taken either way.
    input(*fec, NAME32, "feconly");
    ASSERT_EQ(fec->run(stockpropsQuery), 0);
    ASSERT_GT(fec->c.sizeElements, 0u);
    for (std::uint32_t k = 0; k < fec->c.sizeElements; ++k) {
        const std::string name = text(fec->at(k * 32), 32);
        EXPECT_NE(IsFecProperty(name.c_str()), 0) << name;
    }
    auto all = call(module, "STOCKPROPS", NAME32, 146);
    ASSERT_EQ(all->run(stockpropsQuery), 0);
    // The unfiltered list must be longer, otherwise the filter would have dropped nothing.
    EXPECT_GT(all->c.sizeElements, fec->c.sizeElements);

    auto prefix = call(module, "STOCKPROPS", NAME32, 146);
    // Four CHARs without a NUL: the end of the pattern is known only from the input size.
    input(*prefix, CHAR, "SRV*", 4);
    ASSERT_EQ(prefix->run(stockpropsQuery), 0);
    ASSERT_GT(prefix->c.sizeElements, 1u);
    for (std::uint32_t k = 0; k < prefix->c.sizeElements; ++k)
        EXPECT_EQ(text(prefix->at(k * 32), 3), "SRV");

    auto records = call(module, "STOCKPROPS", STRUCT, 12 * prpqs, "PRPQSr4");
    input(*records, CHAR, "SRVLASTACCESS", 13);
    ASSERT_EQ(records->run(stockpropsQuery), 0);
    // SRVLASTACCESS is listed once per overload, so a single name gives two records.
    ASSERT_EQ(records->c.sizeElements, 2u * prpqs);
    EXPECT_EQ(get32(records->at(384)), 2);
    // The second record starts at 432 and has its tag at 320 in it. It is the structured form,
    // whose tag WRACCTBL a later test asks for.
    EXPECT_EQ(text(records->at(prpqs + 320), 16), "WRACCTBL");

    auto packed = call(module, "STOCKPROPS", STRING, 30, "10");
    input(*packed, CHAR, "NSTOCKPROPS", 11);
    ASSERT_EQ(packed->run(stockpropsQuery), 0);
    // Room for ten names in 30 bytes, but one name matches: 11 characters and a NUL make 12.
    EXPECT_EQ(packed->c.sizeElements, 12u);
    EXPECT_EQ(text(packed->at(0), 30), "NSTOCKPROPS");

    auto n = call(module, "NSTOCKPROPS", INT16, 1);
    ASSERT_EQ(n->run(nstockpropsQuery), 0);
    EXPECT_EQ(get16(n->at(0)), 146);
    // The number answered and the global agree; they must be changed together.
    EXPECT_EQ(gNrStockProperties, 146);
}

TEST_F(PropertyQueries, MetaPropertiesFollowWhatThePropertyHas)
{
    ASSERT_GE(RegisterProperty("FIVEQM", "SIGNAL", 1, FLOAT, 3, "a signal"), 0);
    PropertyListStruct* p = firstPropertyEntry(getExportListItem("FIVEQM"), "SIGNAL", false);
    ASSERT_NE(p, nullptr);
    // Units and a maximum are set directly in the registry entry. They decide which meta
    // properties exist: EGU follows from the units, MAX and MIN from the limits.
    setName(p->range.units, 16, "V");
    p->range.maximum = 10;
    auto all = call("FIVEQM", "METAPROPS", NAME64, 10);
    input(*all, NAME32, "SIGNAL");
    ASSERT_EQ(all->run(metapropsQuery), 0);
    ASSERT_EQ(all->c.sizeElements, 4u);
    const std::vector<std::string> expected = {"SIGNAL.DESC", "SIGNAL.EGU", "SIGNAL.MAX", "SIGNAL.MIN"};
    for (std::size_t k = 0; k < expected.size(); ++k)
        EXPECT_EQ(text(all->at(k * 64), 64), expected[k]);

    auto units = call("FIVEQM", "METAPROPS", STRUCT, 12 * prpqs, "PRPQSr4");
    // An input that starts with a dot names no property and picks one kind of meta property across
    // the module. SIGNAL alone has units, so one record comes back.
    input(*units, CHAR, ".EGU", 4);
    ASSERT_EQ(units->run(metapropsQuery), 0);
    ASSERT_EQ(units->c.sizeElements, static_cast<std::uint32_t>(prpqs));
    EXPECT_EQ(text(units->at(0), 64), "SIGNAL.EGU");
    EXPECT_EQ(text(units->at(64), 64), "engineering units of the property");
    EXPECT_EQ(units->at(0)[392], USTRING - 512);

    // The maximum fills the room: its minimum stays out.
    auto room = call("FIVEQM", "METAPROPS", NAME64, 3);
    input(*room, NAME32, "SIGNAL");
    ASSERT_EQ(room->run(metapropsQuery), 0);
    // DESC, EGU and MAX take the three places.
    EXPECT_EQ(room->c.sizeElements, 3u);
    EXPECT_EQ(text(room->at(128), 64), "SIGNAL.MAX");

    // With this global switch on, the query still succeeds but delivers nothing. It is set back
    // below for the same reason as any global.
    gIgnoreMetaPropertyQueries = -1;
    auto ignored = call("FIVEQM", "METAPROPS", NAME64, 10);
    EXPECT_EQ(ignored->run(metapropsQuery), 0);
    EXPECT_EQ(ignored->c.sizeElements, 0u);
    gIgnoreMetaPropertyQueries = 0;
}

TEST_F(PropertyQueries, CallCountsAddOverloads)
{
    PropertyListStruct* p = firstPropertyEntry(item, "P4", false);
    ASSERT_NE(p, nullptr);
    // The counter is set by hand, so the expected 7 does not depend on real calls.
    p->numCalls = 7;
    auto q = call(module, "PROPERTY.STATS", NAME64I, 30);
    ASSERT_EQ(q->run(propStatsQuery), 0);
    ASSERT_EQ(q->c.sizeElements, 20u);
    bool found = false;
    // A NAME64I element is a name of 64 bytes and a 32-bit number, 68 in all. The flag stays false
    // if P4 is missing as well as if its number is wrong.
    for (int k = 0; k < 20; ++k)
        if (text(q->at(k * 68), 64) == "P4")
            found = get32(q->at(k * 68 + 64)) == 7;
    EXPECT_TRUE(found);
    // With INT32 output there is no room for names, so the input selects the property and only its
    // count is returned.
    auto one = call(module, "PROPERTY.STATS", INT32, 5);
    input(*one, NAME64, "P4");
    ASSERT_EQ(one->run(propStatsQuery), 0);
    EXPECT_EQ(one->c.sizeElements, 1u);
    EXPECT_EQ(get32(one->at(0)), 7);
}

TEST_F(PropertyQueries, ServerAddressLastAccessAndFailover)
{
    auto address = call(module, "SRVADDR", NAME16, 2);
    ASSERT_EQ(address->run(getSrvAddressParams), 0);
    EXPECT_EQ(text(address->at(0), 16), "7");
    EXPECT_EQ(text(address->at(16), 16), "QRYFEC");

    // Through _SRV__ the request is about a server named in the input: three names of 16, with the
    // server in the third, at byte 32.
    auto named = call("_SRV__", "SRVADDR", NAME32, 5);
    std::vector<unsigned char> ask(3 * 16, 0);
    std::memcpy(ask.data() + 32, "fivsrv", 6);
    // The string is built with its length, because the two empty names in front would otherwise
    // end it at once.
    input(*named, NAME16, std::string(reinterpret_cast<char*>(ask.data()), ask.size()), 3);
    ASSERT_EQ(named->run(getSrvAddressParams), 0);
    // The fourth element is the module behind the exported name, found although it was asked for
    // in lower case.
    EXPECT_EQ(text(named->at(3 * 32), 32), "FIVEQM");

    // From -1 the first step leads to index 0. The index is advanced before the entry is written,
    // so it points at the newest one, and the remainder wraps it at the end of the table.
    wrAccTblPtr = -1;
    for (const char* user : {"OLDER", "NEWEST"}) {
        wrAccTblPtr = (wrAccTblPtr + 1) % writeAccessRecords;
        WriteAccessEntry& e = wrAccTbl[wrAccTblPtr];
        e = WriteAccessEntry{};
        setName(e.user, 16, user);
        setName(e.addr, 40, "127.0.0.1");
        setName(e.prp, 64, "P1");
        setName(e.dev, 64, "DEV1");
        // The two writes go to different modules: NEWEST to the fixture's, OLDER to FIVEQM. The
        // SRVCOMMANDS request below tells them apart.
        std::memcpy(e.eqm, user[0] == 'N' ? module : "FIVEQM", 6);
        e.port = 4711;
        e.timestamp = 1700000000;
    }
    auto newest = call(module, "SRVLASTACCESS", NAME32, 2);
    // The entry the index points at comes first, not the one at the start of the table.
    ASSERT_EQ(newest->run(getLastAccessList), 0);
    EXPECT_EQ(text(newest->at(0), 32), "NEWEST");
    // A name of 32 holds the address with its port; the same request with NAME16 gives the address
    // alone.
    EXPECT_EQ(text(newest->at(32), 32), "127.0.0.1:4711");
    auto narrow = call(module, "SRVLASTACCESS", NAME16, 2);
    ASSERT_EQ(narrow->run(getLastAccessList), 0);
    EXPECT_EQ(text(narrow->at(16), 16), "127.0.0.1");

    // Room for five records of 168 bytes, more than the two writes in the table.
    auto table = call("FIVEQM", "SRVCOMMANDS", STRUCT, 5 * 168, "WRACCTBL");
    ASSERT_EQ(table->run(getLastAccessList), 0);
    ASSERT_EQ(table->c.sizeElements, 168u);  // this module's write alone
    EXPECT_EQ(text(table->at(0), 16), "OLDER");
    // The user is at the start of the record and the device at 96.
    EXPECT_EQ(text(table->at(96), 64), "DEV1");

    auto failover = call(module, "FAILOVERSTATE", INT32, 1);
    ASSERT_EQ(failover->run(failoverStateQuery), 0);
    EXPECT_EQ(get32(failover->at(0)), GetCurrentFailoverState());
}

// Bad requests: the handler's code, and nothing written.
TEST_F(PropertyQueries, BadRequestsAreRefusedWithTheirCodeAndLeaveTheOutput)
{
    // One row is one request and the code it must give. An inputSize of 0 means that no input is
    // attached, and a shorter input text is padded with zeros by input().
    struct Case {
        const char* name;
        StockHandler handler;
        const char* eqm;
        const char* property;
        int format, count;
        const char* tag;
        int inputFormat;
        std::string input;
        int inputSize, code;
    } cases[] = {
        {"props nothing asked", propsQuery, module, "PROPS", NAME64, 0, "", NONE, "", 0, 73},
        {"props unknown module", propsQuery, "NOSUCH", "PROPS", NAME64, 4, "", NONE, "", 0, 86},
        {"props input two names", propsQuery, module, "PROPS", NAME64, 4, "", NAME32, "P1", 2, 23},
        {"props numeric input", propsQuery, module, "PROPS", NAME64, 4, "", INT32, "P1", 1, 2},
        {"props numeric output", propsQuery, module, "PROPS", INT32, 4, "", NONE, "", 0, 2},
        {"props no match", propsQuery, module, "PROPS", NAME64, 4, "", NAME64, "NOSUCH", 1, 161},
        {"stock numeric output", stockpropsQuery, module, "STOCKPROPS", INT32, 4, "", NONE, "", 0, 2},
        {"stock string without count", stockpropsQuery, module, "STOCKPROPS", STRING, 40, "x", NONE, "", 0, 2},
        {"meta wrong tag", metapropsQuery, module, "METAPROPS", STRUCT, prpqs, "PQS", NONE, "", 0, 62},
        {"meta nothing asked", metapropsQuery, module, "METAPROPS", NAME64, 0, "", NONE, "", 0, 73},
        {"meta float output", metapropsQuery, module, "METAPROPS", FLOAT, 4, "", NONE, "", 0, 2},
        {"stats float output", propStatsQuery, module, "PROPERTY.STATS", FLOAT, 4, "", NONE, "", 0, 2},
        {"address float output", getSrvAddressParams, module, "SRVADDR", FLOAT, 2, "", NONE, "", 0, 2},
        {"address too many", getSrvAddressParams, module, "SRVADDR", NAME16, 8, "", NONE, "", 0, 23},
        {"address two names", getSrvAddressParams, "_SRV__", "SRVADDR", NAME16, 2, "", NAME16, "", 2, 73},
        {"address numbers", getSrvAddressParams, "_SRV__", "SRVADDR", NAME16, 2, "", INT32, "", 3, 2},
        {"address no names", getSrvAddressParams, "_SRV__", "SRVADDR", NAME16, 2, "", NAME16, "", 3, 103},
        {"address other context", getSrvAddressParams, "_SRV__", "SRVADDR", NAME16, 2, "", NAME16,
         std::string("ELSEWHERE\0\0\0\0\0\0\0CNTEQM", 22), 3, 103},
        {"access wrong tag", getLastAccessList, module, "SRVLASTACCESS", STRUCT, 168, "PQS", NONE, "", 0, 62},
        {"access six", getLastAccessList, module, "SRVLASTACCESS", NAME32, 6, "", NONE, "", 0, 23},
        {"access float", getLastAccessList, module, "SRVLASTACCESS", FLOAT, 1, "", NONE, "", 0, 2},
        {"nprops unknown module", npropsQuery, "NOSUCH", "NPROPS", INT16, 1, "", NONE, "", 0, 86},
        {"nprops two", npropsQuery, module, "NPROPS", INT16, 2, "", NONE, "", 0, 73},
    };
    // Gives the server a context that differs from the one in the case "address other context".
    // That input is ELSEWHERE with seven NULs, 16 bytes, and then CNTEQM, so its length of 22 has
    // to be given explicitly.
    std::snprintf(gDeviceContext, sizeof gDeviceContext, "%s", "HOME");
    for (const Case& k : cases) {
        // Filled with 0xEE, a value that neither cleared nor copied text would leave behind.
        auto q = call(k.eqm, k.property, k.format, k.count, k.tag, 0xEE);
        if (q->out.empty())
            q->out.assign(16, 0xEE);
        if (k.inputSize > 0)
            input(*q, k.inputFormat, k.input, k.inputSize);
        // EXPECT and not ASSERT, so a failing row does not hide those after it; the row's name
        // tells which one failed.
        EXPECT_EQ(q->run(k.handler), k.code) << k.name;
        EXPECT_TRUE(q->untouched(0xEE)) << k.name;
    }
}

} // namespace
