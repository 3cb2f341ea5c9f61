// Failover settings and roles: the setters' limits, the roles a host program gives its
// modules and the failover state the server reports for all of them.
#include <gtest/gtest.h>

#include <string>

#include "srvdbase_test_support.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_failover.h"

namespace {

// A name that fills its field has no terminating null, so the length is capped at the width before
// the string is built.
std::string field(const char* text, std::size_t width)
{
    return std::string(text, strnlen(text, width));
}

class Failover : public ServerRegistry {
protected:
    // Hands back the server's own item, so later calls that change the module show through the
    // pointer. A failed registration is only recorded, which is why a caller checks for null.
    ExportListItem* module(const char* exportName, const char* localName)
    {
        EXPECT_EQ(RegisterExport(exportName, localName, 1), 0);
        return getExportListItem(localName);
    }
};

TEST_F(Failover, SettersKeepValuesFromTheirMinimumAndLogThem)
{
    // A null line marks a refused value: the setting keeps its reset value and the call logs
    // nothing.
    struct Case {
        void (*set)(int);
        int* setting;
        int value;
        int expected;
        const char* line;
    };
    const Case cases[] = {
        {SetFailoverPollingInterval, &foPollingInterval, 49, 1000, nullptr},
        {SetFailoverPollingInterval, &foPollingInterval, 50, 50, "failover polling interval set to 50 msec"},
        {SetFailoverPollingInterval, &foPollingInterval, 250, 250, "failover polling interval set to 250 msec"},
        {SetFailoverThreshold, &foThreshold, 1, 5, nullptr},
        {SetFailoverThreshold, &foThreshold, 2, 2, "failover threshold set to 2 error counts"},
        {SetFailoverThreshold, &foThreshold, 9, 9, "failover threshold set to 9 error counts"},
    };
    // Both settings are reset for each row, so a refusal is visible: 49 leaves 1000, a threshold
    // of 1 leaves 5.
    for (const Case& c : cases) {
        foPollingInterval = 1000;
        foThreshold = 5;
        // The log grows over the loop; only the text past this length belongs to the call under
        // test.
        const std::string before = fecLog();
        c.set(c.value);
        EXPECT_EQ(*c.setting, c.expected) << c.value;
        const std::string added = fecLog().substr(before.size());
        if (c.line == nullptr)
            EXPECT_EQ(added, "") << c.value;
        else
            EXPECT_NE(added.find(c.line), std::string::npos) << added;
    }
}

TEST_F(Failover, AHostProgramSetsRolesButNotTheState)
{
    ExportListItem* master = module("/CTX/MSRV", "MSTEQM");
    ExportListItem* slave = module("/CTX/SSRV", "SLVEQM");
    ASSERT_NE(master, nullptr);
    ASSERT_NE(slave, nullptr);
    EXPECT_EQ(SetFailoverMaster("NONEQM", "PAIR"), 86);
    EXPECT_EQ(SetFailoverSlave("NONEQM", "PAIR", "MSRV"), 86);

    // The name has 36 characters. The call still succeeds and keeps the first 32, ending in
    // "32-C".
    EXPECT_EQ(SetFailoverMaster("MSTEQM", "A-FAILOVER-NAME-LONGER-THAN-32-CHARS"), 0);
    EXPECT_EQ(field(master->failoverName, 32), "A-FAILOVER-NAME-LONGER-THAN-32-C");
    EXPECT_EQ(master->failoverRole, 1);
    EXPECT_EQ(master->failoverState, 0);

    // Becoming a slave adds bit 4 and must leave the other flag bits as they were.
    const std::int16_t flagsBefore = slave->nameServerFlags;
    EXPECT_EQ(SetFailoverSlave("SLVEQM", "PAIR", "MSRV"), 0);
    EXPECT_EQ(field(slave->failoverName, 32), "PAIR");
    EXPECT_EQ(field(slave->failoverMasterServer, 32), "MSRV");
    EXPECT_EQ(slave->failoverRole, 2);
    EXPECT_EQ(slave->failoverState, 0);
    EXPECT_EQ(slave->nameServerFlags, flagsBefore | 4);
}

TEST_F(Failover, TheReportedStateIsTheOneAllModulesShare)
{
    EXPECT_EQ(GetCurrentFailoverState(), 0);  // no module
    ExportListItem* one = module("/CTX/ONE", "ONEEQM");
    ExportListItem* two = module("/CTX/TWO", "TWOEQM");
    ExportListItem* three = module("/CTX/THREE", "THREQM");
    struct Case {
        int one, two, three, expected;
    };
    // One differing module in any position gives -1. In {1, 0, 1} the outer two agree, so
    // comparing only the first and last would not do.
    const Case cases[] = {{0, 0, 0, 0}, {2, 2, 2, 2}, {3, 3, 3, 3}, {2, 2, 3, -1}, {3, 2, 2, -1}, {1, 0, 1, -1}};
    for (const Case& c : cases) {
        one->failoverState = c.one;
        two->failoverState = c.two;
        three->failoverState = c.three;
        EXPECT_EQ(GetCurrentFailoverState(), c.expected) << c.one << c.two << c.three;
    }
}

} // namespace
