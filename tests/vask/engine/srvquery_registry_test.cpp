// What a server tells of its registries: the structures, their layouts and their number, the
// bitfields' layouts and the name servers it knows.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "stock_query_fixture.h"
#include "vask/addrtbl.h"
#include "vask/dblib_addr.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_bitfields.h"
#include "vask/swaplib.h"

namespace {

using namespace stockquery;

constexpr int INT16 = 513, NAME16I = 533, NAME64DBLDBL = 557, NAME16INTINT = 554;

class Registries : public StockQueries {
protected:
    // The order matters here: the registry is emptied, the control structures go in, then the mark
    // is set, and only then PAIR and TRIO follow. The tests rely on that line: device A lists just
    // the two, ALL counts more.
    void SetUp() override
    {
        StockQueries::SetUp();
        // A failed ASSERT in the base's SetUp only leaves that function, so without this test the
        // registrations would run on a half-made server.
        if (HasFatalFailure())
            return;
        freeStructList(1);
        ASSERT_EQ(initControlStructs(), 0);
        markStructRegistry();
        ASSERT_EQ(AddFieldToStruct("PAIR", 0, 1, INT32, "first"), 0);
        // Three FLOAT values from byte 4 on end at 4 + 3 * 4 = 16, the size PAIR is sealed with;
        // TRIO's three INT32 give 12.
        ASSERT_EQ(AddFieldToStruct("PAIR", 4, 3, FLOAT, "second"), 0);
        ASSERT_EQ(SealTaggedStruct("PAIR", 16, 1), 0);
        ASSERT_EQ(addKeyToStruct(findstruct("PAIR"), "/CTX/SRV"), 0);
        ASSERT_EQ(AddFieldToStruct("TRIO", 0, 3, INT32, "values"), 0);
        ASSERT_EQ(SealTaggedStruct("TRIO", 12, 1), 0);
    }
    void TearDown() override
    {
        freeStructList(1);
        rmvBitFieldList();
        StockQueries::TearDown();
    }

    // The structure or bitfield asked about travels as input, one NAME16 element padded to 16
    // bytes; the output tag stays empty.
    Answer tagged(const char* property, const char* tag, int format, int size)
    {
        return ask({property, "A", format, size, READ, "", NAME16, 1, namesOf({tag}, 16)});
    }
};

TEST_F(Registries, TheListAndTheNumberOfStructuresAgree)
{
    for (const char* device : {"A", "all"}) {
        const Answer number = ask({"NSTRUCTURES", device, INT16, 1});
        ASSERT_EQ(number.code, 0);
        const Answer list = ask({"STRUCTURES", device, NAME16, 500});
        ASSERT_EQ(list.code, 0);
        EXPECT_EQ(list.size, number.value<std::int16_t>(0)) << device;
    }
    const Answer user = ask({"STRUCTURES", "A", NAME16, 10});
    EXPECT_EQ(user.size, 2);
    // The structure registered last comes first.
    EXPECT_EQ(user.text(0, 16), "TRIO");
    EXPECT_EQ(user.text(1, 16), "PAIR");
    EXPECT_GT(ask({"NSTRUCTURES", "ALL", INT16, 1}).value<std::int16_t>(0), 2);
    // NAME64: each tag behind its key.
    EXPECT_EQ(ask({"STRUCTURES", "A", NAME64, 10}).text(1, 64), "/CTX/SRVPAIR");
    EXPECT_EQ(ask({"STRUCTURES", "A", CHAR, 10}).code, 2);
}

TEST_F(Registries, AStructuresLayoutRowByRow)
{
    // Laid out like one NAME64DBLDBL element, 64 + 8 + 8 = 80 bytes without padding, so the answer
    // can be copied straight onto it.
    struct Row {
        char name[64];
        double count, format;
    };
    Answer a = tagged("STRUCTFORMAT", "PAIR", NAME64DBLDBL, 10);
    ASSERT_EQ(a.code, 0);
    // Two fields give three rows: the closing one carries the structure's own tag, its size in
    // bytes as the count, and NOFORMAT.
    ASSERT_EQ(a.size, 3);
    Row rows[3];
    std::memcpy(rows, a.out.data(), sizeof rows);
    EXPECT_EQ(std::string(rows[1].name), "second");
    EXPECT_EQ(rows[1].count, 3.0);
    EXPECT_EQ(rows[1].format, FLOAT);
    EXPECT_EQ(std::string(rows[2].name), "PAIR");
    EXPECT_EQ(rows[2].count, 16.0);
    EXPECT_EQ(rows[2].format, NOFORMAT);
    EXPECT_EQ(tagged("STRUCTFORMAT", "PAIR", NAME16INTINT, 10).size, 3);

    // The refusals: 73 for an output of no elements and for a missing tag, 2 for a wrong output or
    // input format, 62 for an unknown tag.
    EXPECT_EQ(tagged("STRUCTFORMAT", "PAIR", NAME64DBLDBL, 0).code, 73);
    EXPECT_EQ(tagged("STRUCTFORMAT", "PAIR", INT32, 10).code, 2);
    EXPECT_EQ(tagged("STRUCTFORMAT", "NOSUCH", NAME64DBLDBL, 10).code, 62);
    EXPECT_EQ(ask({"STRUCTFORMAT", "A", NAME64DBLDBL, 10}).code, 73);  // no tag given
    EXPECT_EQ(ask({"STRUCTFORMAT", "A", NAME64DBLDBL, 10, READ, "", INT32, 1, bytesOf<std::int32_t>({1})}).code, 2);
}

TEST_F(Registries, ABitfieldsLayout)
{
    ASSERT_EQ(OpenBitField(nullptr, "STS", INT32), 0);
    ASSERT_EQ(AddFieldToBitField(nullptr, "STS", 0xF00, "READY"), 0);
    ASSERT_EQ(AddFieldToBitField(nullptr, "STS", 0x0F0, "MODE"), 0);
    Answer a = tagged("BITFIELDFORMAT", "STS", NAME16I, 8);
    ASSERT_EQ(a.code, 0);
    ASSERT_EQ(a.size, 3);
    BitFieldFormatEntry fields[3];
    std::memcpy(fields, a.out.data(), sizeof fields);
    // The length is bounded because a name that fills all 16 characters has no closing zero.
    EXPECT_EQ(std::string(fields[1].name, strnlen(fields[1].name, 16)), "MODE");
    EXPECT_EQ(fields[1].value, 0x0F0);
    EXPECT_EQ(tagged("BITFIELDFORMAT", "STS", NAME16, 8).code, 2);
    EXPECT_EQ(tagged("BITFIELDFORMAT", "STS", NAME16I, 0).code, 73);
    EXPECT_EQ(tagged("BITFIELDFORMAT", "NOSUCH", NAME16I, 8).code, 62);
}

TEST_F(Registries, TheKnownNameServers)
{
    FecTblEntry servers[2] = {};
    std::snprintf(servers[0].ipAddr, sizeof servers[0].ipAddr, "127.0.0.1");
    std::snprintf(servers[1].ipAddr, sizeof servers[1].ipAddr, "127.0.0.2");
    FecTblEntry* const known = NameServer;
    const int count = numNameServers;
    NameServer = servers;
    numNameServers = 2;
    const Answer a = ask({"ENSADDR", "A", NAME16, 5});
    // Room for one of the two known servers: the answer is cut to the first and still succeeds in
    // size 1.
    const Answer one = ask({"ENSADDR", "A", NAME64, 1});
    const Answer text = ask({"ENSADDR", "A", CHAR, 5});
    // Put back before the first check: a failed ASSERT_EQ leaves the test at once, and NameServer
    // would keep pointing into this function's dead array.
    NameServer = known;
    numNameServers = count;
    EXPECT_EQ(a.code, 0);
    ASSERT_EQ(a.size, 2);
    EXPECT_EQ(a.text(1, 16), "127.0.0.2");
    EXPECT_EQ(one.size, 1);
    EXPECT_EQ(one.text(0, 64), "127.0.0.1");
    EXPECT_EQ(text.code, 2);
}

} // namespace
