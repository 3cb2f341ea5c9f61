// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
// Run through ctest: every test needs a process of its own (the client starts once per process).
// What the engine test server says about its properties, asked through this process's client
// links: modules of 20 and 5 properties, one answering from a property query function and one
// from a legacy one; the stock and meta-property lists, the server's address and last access.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "prpquery_modules.h"
#include "runtime_fixture.h"
#include "test_fec_home.h"
#include "test_server.h"
#include "vask/client_start.h"
#include "vask/client_sync.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_properties.h"
#include "vask/srveng_stock.h"
#include "vask/syslib_formats.h"
#include "vask/toolkit.h"

namespace {

using namespace prpquery;

// Four modules answer questions about their properties over client links within one process: the
// test server's own, one with five registered properties, and two whose rows come from query
// functions. SetUp fills the shared row arrays, registers the modules, starts the client and
// finally the server. Requests go out through GetSystemPropertyInformation,
// GetDevicePropertyInformation, GetNumberOf or ExecLinkEx, and the records that arrive are
// compared with what SetUp stored. Later checks rely on that stored data, such as the units and
// maximum of F2.
constexpr short callTimeoutMs = 2000;
constexpr int INT16 = 513, INT32 = 515, FLOAT = 517, NAME16 = 521, NAME32 = 525, NAME64 = 548;
constexpr int prpqs = 432, pqs = 68;

// Leaves the output alone and reports success: the modules registered with it are asked about
// their properties, not for values.
int none(const char*, const char*, DTYPE*, DTYPE*, short)
{
    return 0;
}

// Properties are named by the first letter of the module's name and a number, with sizes from 1
// up: FIVEQM gets F0 of size 1 to F4 of size 5. With a count of 0 none are registered, which
// leaves the answer to a query function. An ASSERT here only ends this helper, so callers wrap it
// in ASSERT_NO_FATAL_FAILURE to stop as well.
void addModule(const char* exported, const char* name, int properties, const char* description)
{
    ASSERT_EQ(RegisterEquipmentModule(exported, name, 4, none, nullptr, nullptr, 1000, nullptr), 0);
    for (int k = 0; k < properties; ++k)
        ASSERT_GE(RegisterProperty(name, (name[0] + std::to_string(k)).c_str(), 1 + k, FLOAT, 1, description), 0);
    getExportListItem(name)->initialized = -1;
}

class PropertyQueriesNet : public RuntimeDir {
protected:
    void SetUp() override
    {
        RuntimeDir::SetUp();
        // Set before initClient; the last-access test expects this name as the writer's.
        setenv("CONTROLUSER", "OPER1", 1);
        prpquery::queriedCount = 2;
        // The rows are shared with the query functions, so each is reset before it is filled.
        for (int k = 0; k < 2; ++k) {
            queried[k] = PrpQueryRow{};
            setName(queried[k].property, 64, "QUERIED_" + std::to_string(k));
            setName(queried[k].description, 64, "from the module's query function");
            queried[k].sizeOut = 10 + k;
            // Records keep a format in one byte, as its distance from 512: FLOAT, 517, is stored
            // as 5.
            queried[k].formatOut = static_cast<std::uint8_t>(FLOAT - 512);
            queried[k].access = 1;
            older[k] = XPrpQueryRow{};
            setName(older[k].property, 32, "OLDER_" + std::to_string(k));
            setName(older[k].redirection, 32, "OTHERSRV");
            // The legacy field of 32 bytes holds two names of 16: the server at 0 and the target
            // at 16. The wide record must show them apart, at 32 and 128 of its redirection.
            std::memcpy(older[k].redirection + 16, "TARGET", 6);
            setName(older[k].units, 16, "mm");
            older[k].sizeOut = 3;
            older[k].formatOut = static_cast<std::uint8_t>(INT32 - 512);
        }
        ASSERT_NO_FATAL_FAILURE(addModule("FIVSRV", "FIVEQM", 5, "one of five"));
        // Units and limits of one of them, set before the server serves.
        PropertyListStruct* p = firstPropertyEntry(getExportListItem("FIVEQM"), "F2", false);
        ASSERT_NE(p, nullptr);
        setName(p->range.units, 16, "V");
        p->range.maximum = 10;
        ASSERT_NO_FATAL_FAILURE(addModule("QRYSRV", "QRYEQM", 0, ""));
        ASSERT_EQ(RegisterPropertyQueryFunction("QRYEQM", queryRows, 2), 0);
        ASSERT_NO_FATAL_FAILURE(addModule("OLDSRV", "OLDEQM", 0, ""));
        ASSERT_EQ(RegisterXPropertyQueryFunction("OLDEQM", olderRows, 2), 0);
        ASSERT_TRUE(testfec::useFecHome(root / "client", "TSTFEC", server.offset(),
                                        {{"TSTSRV", "TEST", "TSTEQM"},
                                         {"FIVSRV", "TEST", "FIVEQM"},
                                         {"QRYSRV", "TEST", "QRYEQM"},
                                         {"OLDSRV", "TEST", "OLDEQM"}}));
        ASSERT_EQ(initClient(), 0);
        std::vector<testsrv::Property> twenty;
        for (int k = 0; k < 20; ++k)
            twenty.push_back({"T" + std::to_string(k), 1, INT32, 3, "one of twenty"});
        // With ECHO the server has 21 properties, the number GetNumberOf must return.
        twenty.push_back({"ECHO", 1, INT32, 3, "the value written last"});
        ASSERT_TRUE(server.start(twenty));
    }

    // Plain read access without 0x4000: the tests compare the returned code as it is and do not
    // look at the delivered count.
    static int read(const char* server, const char* property, DTYPE* out, DTYPE* in = nullptr)
    {
        return ExecLinkEx(server, property, out, in, 1, callTimeoutMs);
    }

    testsrv::TestServer server;
};

TEST_F(PropertyQueriesNet, PropertyRecordsOfRegisteredModules)
{
    // Room for 12 records, fewer than the server's 21 and more than FIVEQM's 5, so one buffer
    // covers both a cut and a short answer.
    std::vector<PrpQueryRow> rows(12);
    void* array = rows.data();
    int count = 12;
    ASSERT_EQ(GetSystemPropertyInformation("/TEST/TSTSRV", nullptr, &array, &count), 0);
    EXPECT_EQ(count, 12);
    // The count goes in as the room and comes back as the records delivered, so it is set again
    // before the next call.
    count = 12;
    ASSERT_EQ(GetSystemPropertyInformation("/TEST/FIVSRV", nullptr, &array, &count), 0);
    ASSERT_EQ(count, 5);
    std::vector<std::string> names;
    for (int k = 0; k < 5; ++k) {
        names.push_back(text(rows[static_cast<std::size_t>(k)].property, 64));
        EXPECT_EQ(text(rows[static_cast<std::size_t>(k)].description, 64), "one of five");
    }
    // Sorted because the order of the records is no part of what is checked.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"F0", "F1", "F2", "F3", "F4"}));

    std::vector<unsigned char> short3(3 * pqs);
    count = 3;
    ASSERT_EQ(GetDevicePropertyInformation("/TEST/FIVSRV", short3.data(), &count), 0);
    EXPECT_EQ(count, 3);
    // In records of 68 bytes the third starts at 136; its description is at 168 and its format
    // byte at 202.
    EXPECT_EQ(text(short3.data() + 2 * pqs + 32, 32), "one of five");
    EXPECT_EQ(short3[2 * pqs + 66], FLOAT - 512);

    EXPECT_EQ(GetNumberOf("/TEST/TSTSRV", "PROPERTIES"), 21);
    EXPECT_EQ(GetNumberOf("/TEST/FIVSRV", "PROPS"), 5);
    // The stock properties do not depend on the module; NSTOCKPROPS gives the same 146 for TSTSRV
    // below.
    EXPECT_EQ(GetNumberOf("/TEST/FIVSRV", "STOCKPROPS"), 146);

    // A name that matches nothing.
    char nosuch[64] = "NOSUCH";
    DTYPE in{1, static_cast<std::int16_t>(NAME64), 0, 0, 0, 0, "", nosuch};
    std::vector<char> listed(4 * 64);
    DTYPE out{4, static_cast<std::int16_t>(NAME64), 0, 0, 0, 0, "", listed.data()};
    // An unmatched name is reported with 161, not with an empty list and 0.
    EXPECT_EQ(read("/TEST/FIVSRV", "PROPS", &out, &in), 161);
}

TEST_F(PropertyQueriesNet, QueryFunctionModulesAnswerInTheFormAskedFor)
{
    // Filled with 0xAA while the golden records start from zeros: the comparison of whole records
    // also fails if the unused bytes after a name are not cleared.
    std::vector<unsigned char> records(2 * pqs, 0xAA);
    int count = 2;
    ASSERT_EQ(GetDevicePropertyInformation("/TEST/QRYSRV", records.data(), &count), 0);
    ASSERT_EQ(count, 2);
    std::vector<unsigned char> golden(2 * pqs, 0);
    for (int k = 0; k < 2; ++k)
        putPqs(golden.data() + k * pqs, "QUERIED_" + std::to_string(k), "from the module's query function", 10 + k,
               FLOAT - 512, 1);
    EXPECT_EQ(records, golden);

    std::vector<PrpQueryRow> rows(4);
    void* array = rows.data();
    count = 4;
    ASSERT_EQ(GetSystemPropertyInformation("/TEST/OLDSRV", nullptr, &array, &count), 0);
    ASSERT_EQ(count, 2);
    // The second row is checked, so a wrong step between records would show as well.
    EXPECT_EQ(text(rows[1].property, 64), "OLDER_1");
    EXPECT_EQ(text(rows[1].redirection + 32, 32), "OTHERSRV");
    EXPECT_EQ(text(rows[1].redirection + 128, 64), "TARGET");
    EXPECT_EQ(text(rows[1].units, 16), "mm");
    EXPECT_EQ(rows[1].sizeOut, 3);
    EXPECT_EQ(GetNumberOf("/TEST/QRYSRV", "PROPERTIES"), 2);
}

// The names a list answers for one NAME32 input, at most `most` of the width: the code and
// the names delivered.
std::vector<std::string> listOf(const char* server, const char* property, const char* input, int format, int most)
{
    // The element width must agree with the format, since it sizes the buffer and steps through
    // it.
    const int width = format == NAME64 ? 64 : 32;
    char asked[32] = {};
    // At most 31 characters are copied into zeroed storage, so the name stays terminated; a longer
    // one is cut.
    std::strncpy(asked, input, sizeof asked - 1);
    DTYPE in{1, static_cast<std::int16_t>(NAME32), 0, 0, 0, 0, "", asked};
    std::vector<char> names(static_cast<std::size_t>(most * width));
    DTYPE out{static_cast<std::uint32_t>(most), static_cast<std::int16_t>(format), 0, 0, 0, 0, "", names.data()};
    // 0x4000: the count delivered comes back in the output.
    const int cc = ExecLinkEx(server, property, &out, &in, 1 | 0x4000, callTimeoutMs) & ~0x4000;
    EXPECT_EQ(cc, 0) << property;
    std::vector<std::string> listed;
    // After a failed call elemCount is not used: the loop does not start and the list stays empty.
    for (std::uint32_t k = 0; cc == 0 && k < out.elemCount; ++k)
        listed.push_back(text(names.data() + k * static_cast<std::uint32_t>(width), static_cast<std::size_t>(width)));
    return listed;
}

TEST_F(PropertyQueriesNet, StockAndMetaPropertyLists)
{
    // 146 is room for the whole stock list, so a shorter answer means the filter left names out
    // and not that the buffer was full.
    const std::vector<std::string> fecWide = listOf("/TEST/TSTSRV", "STOCKPROPS", "FECONLY", NAME32, 146);
    ASSERT_FALSE(fecWide.empty());
    ASSERT_LT(fecWide.size(), 146u);
    for (const std::string& name : fecWide)
        EXPECT_NE(IsFecProperty(name.c_str()), 0) << name;

    // F2 has units and limits.
    const std::vector<std::string> expected = {"F2.DESC", "F2.EGU", "F2.MAX", "F2.MIN"};
    // Compared without sorting: the order DESC, EGU, MAX, MIN is part of the check.
    EXPECT_EQ(listOf("/TEST/FIVSRV", "METAPROPS", "F2", NAME64, 8), expected);
}

TEST_F(PropertyQueriesNet, TheServersAddressAndItsLastWriter)
{
    char address[2][16] = {};
    DTYPE out{2, static_cast<std::int16_t>(NAME16), 0, 0, 0, 0, "", address};
    ASSERT_EQ(read("/TEST/TSTSRV", "SRVADDR", &out), 0);
    // The offset arrives as text, since both elements are names.
    EXPECT_EQ(text(address[0], 16), std::to_string(server.offset()));
    EXPECT_EQ(text(address[1], 16), "TSTFEC");

    std::int32_t value = 12;
    DTYPE written{1, static_cast<std::int16_t>(INT32), 0, 0, 0, 0, "", &value};
    // The write has to come before the SRVLASTACCESS read, which reports the user and address of
    // the last writer.
    ASSERT_EQ(ExecLinkEx("/TEST/TSTSRV/DEV1", "ECHO", nullptr, &written, 2, callTimeoutMs), 0);
    char last[2][32] = {};
    DTYPE lastOut{2, static_cast<std::int16_t>(NAME32), 0, 0, 0, 0, "", last};
    ASSERT_EQ(read("/TEST/TSTSRV", "SRVLASTACCESS", &lastOut), 0);
    EXPECT_EQ(text(last[0], 32), "OPER1");
    const std::string from = text(last[1], 32);
    // rfind from position 0 tests for a prefix. The prefix has 10 characters, so the port starts
    // at index 10; its value varies and only has to be positive.
    ASSERT_EQ(from.rfind("127.0.0.1:", 0), 0u) << from;
    EXPECT_GT(std::atoi(from.c_str() + 10), 0) << from;

    // Starts at -5, so the expected 0 must come from the answer.
    std::int32_t state = -5;
    DTYPE failover{1, static_cast<std::int16_t>(INT32), 0, 0, 0, 0, "", &state};
    ASSERT_EQ(read("/TEST/TSTSRV", "FAILOVERSTATE", &failover), 0);
    EXPECT_EQ(state, 0);
    std::int16_t n = 0;
    DTYPE count{1, static_cast<std::int16_t>(INT16), 0, 0, 0, 0, "", &n};
    ASSERT_EQ(read("/TEST/TSTSRV", "NSTOCKPROPS", &count), 0);
    EXPECT_EQ(n, 146);
}

TEST_F(PropertyQueriesNet, RefusedRequestsReachTheClientWithTheirCode)
{
    std::int32_t numbers[4] = {};
    DTYPE asNumbers{4, static_cast<std::int16_t>(INT32), 0, 0, 0, 0, "", numbers};
    // A list of names cannot be given as INT32.
    EXPECT_EQ(read("/TEST/FIVSRV", "PROPS", &asNumbers), 2);
    char six[6][32] = {};
    DTYPE tooMany{6, static_cast<std::int16_t>(NAME32), 0, 0, 0, 0, "", six};
    // Two elements are answered in the test above; six are refused.
    EXPECT_EQ(read("/TEST/TSTSRV", "SRVLASTACCESS", &tooMany), 23);
    std::int16_t two[2] = {};
    DTYPE pair{2, static_cast<std::int16_t>(INT16), 0, 0, 0, 0, "", two};
    // The number of properties is a single value, so a request for two elements is turned down.
    EXPECT_EQ(read("/TEST/TSTSRV", "NPROPS", &pair), 73);
}

} // namespace
