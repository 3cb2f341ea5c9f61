// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
// Filter links against the engine test server, a program of its own, and against the test
// front end for an answer no correct server gives: each filter text attaches a TIMER link
// whose deliveries set the filter's valid flag; the test runs the client cycle itself.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine_link_fixture.h"
#include "test_fec.h"
#include "vask/client_contbl.h"
#include "vask/client_filters.h"
#include "vask/errlist.h"
#include "vask/syslib_settings.h"

namespace {

using linktest::cycleUntil;

constexpr int int32 = 515, name16 = 521;

std::string int32Values(const char* property, const std::vector<std::int32_t>& values, int code = 0)
{
    return vasktest::valuesCommand(property, int32, values.data(), values.size() * sizeof(std::int32_t), code);
}

std::string name16Value(const char* property, const std::string& text)
{
    char name[16] = {};
    std::memcpy(name, text.data(), text.size());
    return vasktest::valuesCommand(property, name16, name, sizeof name);
}

std::size_t occurrences(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

class FiltersNet : public EngineLinks {
protected:
    void SetUp() override
    {
        EngineLinks::SetUp();
        SetRunAsServer();  // the filter lines go to the log
        // DEAD sits on a front end whose ports nobody listens on: beyond the offsets the engine
        // test server takes.
        constexpr int deadOffset = 4000;
        ASSERT_NO_FATAL_FAILURE(serve({"--property", "MODE:1:515:1", "--property", "LEVEL:1:515:1", "--property",
                                       "STATE:1:521:1", "--property", "WIDE:64:515:1"},
                                      7, {{"DEADFEC", deadOffset, {{"DEAD", "CTX", "TSTEQM"}}}}));
        ASSERT_NO_FATAL_FAILURE(set(int32Values("MODE", {3})));
    }

    void TearDown() override
    {
        flushFilterLinks();
        EngineLinks::TearDown();
    }

    std::string log() const { return logText("fec.log"); }
    void set(const std::string& values) { ASSERT_EQ(server->command(values), "ok"); }

    // The filter "NAME=3" of a property of 64 INT32 (256 bytes, twice the filter's buffer)
    // lets alarms pass, with the code told.
    void tooWideFails(const std::string& name, int code)
    {
        FilterLink* f = getFilterLinkFromParsableString((name + "=3").c_str());
        ASSERT_NE(f, nullptr);
        f->valid = 0;
        ASSERT_TRUE(cycleUntil([&] { return f->valid == -1; }));
        EXPECT_NE(log().find("filter link " + name + " status now : " + cc2str(code)), std::string::npos);
        EXPECT_STREQ(f->valueText, "3");
        EXPECT_EQ(f->name, name);
    }
};

TEST_F(FiltersNet, BothTextFormsAttachOneSharedFilter)
{
    FilterLink* slash = getFilterLinkFromParsableString("/CTX/SRV/DEV0/MODE=3");
    ASSERT_NE(slash, nullptr);
    EXPECT_STREQ(slash->name, "/CTX/SRV/DEV0[MODE]");
    EXPECT_EQ(slash->comparator, 0);
    EXPECT_EQ(slash->severity, -1);
    EXPECT_EQ(slash->active, -1);
    EXPECT_EQ(getFilterLinkFromParsableString("  /CTX/SRV/DEV0[MODE] == 3 "), slash);
    EXPECT_EQ(fltrLnkLst, slash);
    EXPECT_EQ(fltrLnkLst->next, nullptr);
    const ConTblEntry* e = conTblEntry(slash->linkId);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(isFilterLinkCallback(e->callback), -1);
    EXPECT_EQ(e->mode, 3);
    EXPECT_EQ(e->pollRate, 1000);
    EXPECT_NE(log().find("new filter /CTX/SRV/DEV0[MODE] : value = 3 is valid"), std::string::npos);

    FilterLink* other = getFilterLinkFromParsableString("/CTX/SRV/DEV0/MODE!=5&sev=5");
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, slash);
    EXPECT_EQ(other->comparator, 1);
    EXPECT_EQ(other->severity, 5);
    EXPECT_STREQ(other->valueText, "5");
    FilterLink* noSeverity = getFilterLinkFromParsableString("/CTX/SRV/DEV0/MODE<9&xyz=5");
    ASSERT_NE(noSeverity, nullptr);
    EXPECT_EQ(noSeverity->comparator, 2);
    EXPECT_EQ(noSeverity->severity, -1);

    // The server's value decides: 3 = 3, 3 != 5, 3 < 9; then 5 fails the first two.
    // The others share the first one's link (link 0) as its dependents.
    ASSERT_TRUE(cycleUntil([&] { return slash->valid == 1 && other->valid == 1 && noSeverity->valid == 1; }));
    EXPECT_EQ(parentLinkOf(conTblEntry(other->linkId)), slash->linkId);
    EXPECT_EQ(parentLinkOf(conTblEntry(noSeverity->linkId)), slash->linkId);
    EXPECT_EQ(conTblEntry(noSeverity->linkId)->formatOut, int32);
    ASSERT_NO_FATAL_FAILURE(set(int32Values("MODE", {5})));
    ASSERT_TRUE(cycleUntil([&] { return slash->valid == 0 && other->valid == 0; }));
    EXPECT_EQ(noSeverity->valid, 1);

    // Removed: unlisted, its link closed, which runs on for the links that share it; flushed:
    // none left, and the shared link ends with the last of them.
    const int id = slash->linkId;
    EXPECT_EQ(rmvFilterLink(slash), 0);
    EXPECT_NE(conTblEntry(id)->isClosing, 0);
    for (const FilterLink* f = fltrLnkLst; f != nullptr; f = f->next)
        EXPECT_NE(f, slash);
    EXPECT_EQ(flushFilterLinks(), 0);
    EXPECT_EQ(fltrLnkLst, nullptr);
    EXPECT_EQ(conTblEntry(id)->mode, 0);
}

TEST_F(FiltersNet, NumericEqualityAndTextOrderAgainstTheServer)
{
    ASSERT_NO_FATAL_FAILURE(set(int32Values("LEVEL", {2})));
    ASSERT_NO_FATAL_FAILURE(set(name16Value("STATE", "mode_a")));
    FilterLink* level = getFilterLinkFromParsableString("/CTX/SRV/DEV0/LEVEL=2.7");
    FilterLink* before = getFilterLinkFromParsableString("/CTX/SRV/DEV0[STATE] < MODE_B");
    FilterLink* after = getFilterLinkFromParsableString("/CTX/SRV/DEV0[STATE] > MODE_B");
    ASSERT_NE(level, nullptr);
    ASSERT_NE(before, nullptr);
    ASSERT_NE(after, nullptr);
    after->valid = 7;  // any delivery overwrites it
    ASSERT_TRUE(cycleUntil([&] { return level->valid == 1 && before->valid == -1 && after->valid == 0; }));
}

// The server refuses a property larger than the filter's buffer.
TEST_F(FiltersNet, PropertyLargerThanTheBufferIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(set(int32Values("WIDE", std::vector<std::int32_t>(64, 3))));
    tooWideFails("/CTX/SRV/DEV0[WIDE]", 25);
}

// An answer larger than asked, which no correct server sends, from the test front end.
class FiltersOnFrontEnd : public FiltersNet {
protected:
    void SetUp() override
    {
        EngineLinks::SetUp();
        SetRunAsServer();
        ASSERT_TRUE(fec.listening());
        ASSERT_TRUE(testfec::useFecHome(home, "TESTFEC", fec.offset(), {{"SRV", "CTX", "TSTEQM"}}));
    }

    testfec::TestFec fec;
};

TEST_F(FiltersOnFrontEnd, AnswerLargerThanTheBufferFailsWithoutOverrun)
{
    fec.set(testfec::int32Row("WIDE", std::vector<std::int32_t>(64, 3)));
    tooWideFails("/CTX/SRV/DEV[WIDE]", 10);
}

TEST_F(FiltersNet, FailingLinksLetAlarmsPassAndAreReportedOncePerCode)
{
    FilterLink* live = getFilterLinkFromParsableString("/CTX/SRV/DEV0/MODE=4");
    ASSERT_NE(live, nullptr);
    ASSERT_TRUE(cycleUntil([&] { return live->valid == 0; }));

    // A code in the answer makes the filter valid, and is told once however often it comes.
    ASSERT_NO_FATAL_FAILURE(set(int32Values("MODE", {}, 33)));
    ASSERT_TRUE(cycleUntil([&] { return live->valid == -1; }));
    const std::string line = "filter link /CTX/SRV/DEV0[MODE] status now : ";
    const std::size_t at = log().find(line);
    ASSERT_NE(at, std::string::npos);
    EXPECT_NE(log().find(line + cc2str(33)), std::string::npos);
    for (int k = 0; k < 3; ++k) {
        live->valid = 0;
        ASSERT_TRUE(cycleUntil([&] { return live->valid == -1; }));
    }
    EXPECT_EQ(occurrences(log(), line), 1u);

    // A server behind a closed port: valid, with its own code told once.
    FilterLink* dead = getFilterLinkFromParsableString("/CTX/DEAD/DEV[MODE]=3");
    ASSERT_NE(dead, nullptr);
    EXPECT_EQ(dead->valid, -1);
    const std::string deadLine = "filter link /CTX/DEAD/DEV[MODE] status now : ";
    ASSERT_TRUE(cycleUntil([&] { return log().find(deadLine) != std::string::npos; }, 8000));
    EXPECT_EQ(dead->valid, -1);
    EXPECT_EQ(occurrences(log(), deadLine), 1u);
}

TEST_F(FiltersNet, UnknownServerCreatesNoFilter)
{
    EXPECT_EQ(getFilterLinkFromParsableString("/CTX/NOSUCH/DEV[MODE]=3"), nullptr);
    EXPECT_EQ(fltrLnkLst, nullptr);
    EXPECT_NE(log().find("cannot create filter /CTX/NOSUCH/DEV[MODE] : "), std::string::npos);
}

} // namespace
