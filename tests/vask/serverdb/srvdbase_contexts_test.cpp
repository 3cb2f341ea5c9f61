/*
 * Checks how a context name that carries a decoration, such as CTX.VAC, is taken apart. The first
 * tests call the text helpers directly: one recognises the reserved decorations, the other hands
 * back either the caller's own pointer or a buffer kept for the calling thread. The last test
 * builds a list item by hand and judges the validation by what it logs.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "srvdbase_test_support.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_identity.h"
#include "vask/srvdbase_registration.h"
#include "vask/syslib_log.h"

namespace {

TEST(ContextDecorations, SystemDecorationsInAnyCase)
{
    const struct {
        const char* text;
        int expected;
    } cases[] = {{"TEST", -1}, {".sim", -1}, {"Ext", -1}, {"VAC", 0}, {"TESTS", 0}, {"", 0}, {nullptr, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
        EXPECT_EQ(isSystemContextDecoration(c.text), c.expected);
    }
}

TEST(ContextDecorations, PrimaryContextDropsOnlyItsOwnDecoration)
{
    const char decorated[] = "CTX.VAC";
    EXPECT_STREQ(getPrimaryContext(decorated, "VAC"), "CTX");
    EXPECT_STREQ(getPrimaryContext(decorated, "vac"), "CTX");
    // EXPECT_EQ on two char pointers compares addresses, so this demands the argument itself;
    // EXPECT_STREQ compares characters.
    EXPECT_EQ(getPrimaryContext(decorated, "OTHER"), decorated);  // the caller's own text
    EXPECT_EQ(getPrimaryContext(decorated, "VACUUM"), decorated);
    const char* copy = getPrimaryContext(decorated, "");
    EXPECT_NE(copy, decorated);
    EXPECT_STREQ(copy, "CTX.VAC");
    EXPECT_STREQ(getPrimaryContext("PLAIN", "VAC"), "PLAIN");
}

TEST(ContextDecorations, EachThreadHasItsOwnCopy)
{
    const char* here = getPrimaryContext("HERE.VAC", "VAC");
    std::string there;
    // The result is copied to a std::string inside the thread, because its buffer belongs to that
    // thread and must not be read after it ends.
    std::thread([&there] { there = getPrimaryContext("THERE.RF", "RF"); }).join();
    EXPECT_STREQ(here, "HERE");
    EXPECT_EQ(there, "THERE");
}

TEST(ContextDecorations, AMissingArgumentIsReportedInTheMessageTable)
{
    ClearMsgTable();
    const char* before = getPrimaryContext("KEPT.X", "");
    // The failed call hands back the buffer of the previous call, and its text must survive.
    EXPECT_EQ(getPrimaryContext(nullptr, "VAC"), before);
    EXPECT_STREQ(before, "KEPT.X");
    MsgTblEntry entries[4];
    int count = 4;
    ASSERT_EQ(GetMsgTable(entries, &count), 0);
    ASSERT_GE(count, 1);
    EXPECT_EQ(entries[0].code, 20);
}

using ContextValidation = ServerRegistry;

TEST_F(ContextValidation, ADecoratedContextIsReadAsContextAndSubsystem)
{
    std::snprintf(gDeviceSubSystem, sizeof gDeviceSubSystem, "DEFSUB");
    // Zeroed, so subSystem is empty for the first calls; a decoration is read as the subsystem
    // only in that state.
    ExportListItem item{};
    std::strcpy(item.context, "CTX.VAC");
    std::strcpy(item.exportName, "ALPHA");
    validateContextAndSubsystem(&item);
    EXPECT_TRUE(logged("given context CTX.VAC will be treated as the VAC sub-system decorated context CTX"));
    EXPECT_STREQ(item.context, "CTX.VAC");  // nothing is written back

    // A system decoration, or a module with its own subsystem, is left as it is.
    const std::string before = fecLog();
    std::strcpy(item.context, "CTX.TEST");
    validateContextAndSubsystem(&item);
    std::strcpy(item.context, "CTX.RF");
    std::strcpy(item.subSystem, "MAG");
    validateContextAndSubsystem(&item);
    EXPECT_EQ(fecLog(), before);
}

} // namespace
