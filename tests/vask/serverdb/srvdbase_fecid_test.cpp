/*
 * Runs getFecName on small CSV files and checks the process-wide identity it leaves: name,
 * context, subsystem, port offset and the registered flag. Rows that name a module are matched
 * against the registered ones, so registration comes before the call. Success sets the flag, and
 * while it is set later calls do not read the file again. Further tests check port offsets, given
 * directly or found in a manifest of earlier starts, and the text fields in which getSrvAddress
 * returns the identity of a module.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "serverdb/srvdbase_text.h"
#include "runtime/syslib_neighbours.h"
#include "srvdbase_test_support.h"
#include "vask/dblib_addr.h"
#include "vask/errlist.h"
#include "vask/iplib.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_config.h"
#include "vask/srvdbase_identity.h"
#include "vask/srvdbase_registration.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_log.h"
#include "vask/syslib_settings.h"

namespace {

std::string field(const char* text, std::size_t width)
{
    return std::string(text, strnlen(text, width));
}

class FecIdentity : public ServerRegistry {
protected:
    // The stream is a temporary, so the file is complete and closed before the next statement
    // reads it. Writing the same name again replaces the earlier content.
    void write(const std::string& name, const std::string& text) const { std::ofstream(home / name) << text; }
};

TEST_F(FecIdentity, ARowNamingAnUnregisteredExportIsPassedOver)
{
    ASSERT_EQ(RegisterExport("/PROD/KLY", "KLYEQM", 1), 0);
    // FIRST is a valid name but its export NOSUCH is not registered. SECOND leaves both the export
    // and the local name empty, so no module has to match and the row is accepted.
    write("fecid.csv",
          "FEC_NAME, CONTEXT, EXPORT_NAME, LOCAL_NAME, DESCRIPTION, PORT_OFFSET, LOCATION, RESPONSIBLE\n"
          "FIRST, PROD, NOSUCH, , first row, 3, hall, ops\n"
          "SECOND, PROD, , , linac rf [RF] station, 500, hall 2, rf group\n");
    ASSERT_EQ(getFecName(), 0);
    EXPECT_STREQ(gFecName, "SECOND");
    EXPECT_STREQ(gDeviceContext, "PROD");
    EXPECT_STREQ(gDeviceSubSystem, "RF");  // none given: taken from the description
    EXPECT_EQ(gPortOffset, 501);           // moved off the multicast port
    // The flag is -1 once a name is accepted and 0 while there is none.
    EXPECT_EQ(FecNameRegistered, -1);
    EXPECT_EQ(field(gFecInfo.os, 16), "UNIX");
    EXPECT_EQ(field(gFecInfo.description, 64), "linac rf [RF] station");
    EXPECT_EQ(field(gFecInfo.location, 48), "hall 2");
    // The file has no hardware column, so the field gets a default text instead of staying empty.
    EXPECT_EQ(field(gFecInfo.hardware, 32), "none");
    EXPECT_EQ(field(gFecInfo.responsible, 32), "rf group");
    EXPECT_STREQ(gUserName, "SECOND");
    EXPECT_TRUE(logged("scanning fecid.csv for FEC name"));
    EXPECT_TRUE(logged("accepting SECOND as FEC name"));
    EXPECT_TRUE(logged("assigning FEC subsystem RF from description"));
    EXPECT_FALSE(logged("export entry NOSUCH found!"));

    // Accepted once: the file is not read again.
    write("fecid.csv", "FEC_NAME\nTHIRD\n");
    EXPECT_EQ(getFecName(), 0);
    EXPECT_STREQ(gFecName, "SECOND");
}

TEST_F(FecIdentity, RowsOfRegisteredModulesAndInvalidNames)
{
    ASSERT_EQ(RegisterExport("/PROD/KLY", "KLYEQM", 1), 0);
    // The rows fail or fit for different reasons. KLY is registered in PROD, so the TEST row does
    // not match. The second row matches, as case is ignored in "kly", but the space makes its name
    // invalid and the scan goes on. The last row matches by local name alone.
    write("fecid.csv",
          "FEC_NAME, CONTEXT, EXPORT_NAME, LOCAL_NAME, SUBSYSTEM\n"
          "OTHERCTX, TEST, KLY, , \n"
          "BAD NAME, PROD, kly, , \n"
          "BYLOCAL, , , KLYEQM, VAC\n");
    ASSERT_EQ(getFecName(), 0);
    EXPECT_STREQ(gFecName, "BYLOCAL");
    // The module itself is registered in PROD, so an empty context cell neither prevents the match
    // nor takes the module's context.
    EXPECT_STREQ(gDeviceContext, "TEST");  // the default of an empty cell
    EXPECT_STREQ(gDeviceSubSystem, "VAC");
    EXPECT_TRUE(logged("export entry kly found!"));
    EXPECT_TRUE(logged("FEC name BAD NAME contains invalid characters!"));
    EXPECT_TRUE(logged("local name entry KLYEQM found!"));
}

TEST_F(FecIdentity, NoFittingRowLeavesTheNameUnknown)
{
    write("fecid.csv", "FEC_NAME, EXPORT_NAME\nFIRST, NOSUCH\n");
    // The return value is 56 whatever the reason; the specific code, 181 here and 141 for an
    // invalid name, appears only as text in the log.
    EXPECT_EQ(getFecName(), 56);
    EXPECT_STREQ(gFecName, "*unknown*");
    EXPECT_STREQ(gDeviceContext, "");
    EXPECT_EQ(FecNameRegistered, 0);
    EXPECT_TRUE(logged(std::string(fecDbPath) + "fecid.csv : " + cc2str(181)));
    EXPECT_TRUE(logged("currently unable to register as fec name is unknown!"));

    // Only an invalid name fits: reported as such, still unknown.
    write("fecid.csv", "FEC_NAME\nA/B\n");
    // No name was accepted before, so the flag is still 0 and the rewritten file is read.
    EXPECT_EQ(getFecName(), 56);
    EXPECT_TRUE(logged(std::string(fecDbPath) + "fecid.csv : " + cc2str(141)));
}

TEST_F(FecIdentity, RowsWithoutANameAreSkipped)
{
    // A missing name column and an empty name cell end alike. In the last file the nameless row is
    // passed over and the one after it is taken.
    const struct {
        const char* file;
        const char* name;
        int result;
    } cases[] = {
        {"CONTEXT, DESCRIPTION\nPROD, no name column\n", "*unknown*", 56},
        {"FEC_NAME, CONTEXT\n, PROD\n", "*unknown*", 56},
        {"FEC_NAME, CONTEXT\n, PROD\nNAMED, PROD\n", "NAMED", 0},
    };
    for (const auto& c : cases) {
        // With the flag left set by an accepted name, the next file would not be read; clearing it
        // keeps the cases independent of their order.
        FecNameRegistered = 0;
        write("fecid.csv", c.file);
        EXPECT_EQ(getFecName(), c.result) << c.file;
        EXPECT_STREQ(gFecName, c.name) << c.file;
        EXPECT_EQ(FecNameRegistered != 0, c.result == 0) << c.file;
    }
    EXPECT_TRUE(logged(std::string(fecDbPath) + "fecid.csv : " + cc2str(181)));
}

TEST_F(FecIdentity, AMissingFileKeepsTheName)
{
    // A missing file is not the same as a file without a fitting row: the code is 42 instead of
    // 56, and the name is not replaced by "*unknown*".
    vask::setText(gFecName, "KEPT");
    EXPECT_EQ(getFecName(), 42);
    EXPECT_STREQ(gFecName, "KEPT");
    EXPECT_EQ(FecNameRegistered, 0);
}

TEST_F(FecIdentity, PositiveSettingsOfTheRowApply)
{
    write("fecid.csv", "FEC_NAME, BURST_LIMIT, CYCLE_DELAY, MTU, HISTORY_HOME\nSETS, 7, 0, 0, /data/hist\n");
    // Taken before the file is read, because a delay of 0 in the row has to leave the current
    // value alone, while the burst limit of 7 is applied.
    const int delay = GetCycleDelay();
    ASSERT_EQ(getFecName(), 0);
    EXPECT_EQ(GetBurstLimit(), 7);
    EXPECT_EQ(GetCycleDelay(), delay);
    EXPECT_TRUE(logged("HISTORY HOME repository /data/hist set from FEC configuration file"));
}

using PortOffset = FecIdentity;
using PortOffsetDeathTest = FecIdentity;

TEST_F(PortOffset, OffsetsAreMovedOffTheMulticastPort)
{
    // 55500 is the largest offset accepted. It comes back unchanged although 500 divides it, so
    // the correction does not apply to every multiple of 500.
    const struct {
        int given;
        int used;
    } cases[] = {{0, 0}, {500, 501}, {1000, 1001}, {499, 499}, {55500, 55500}};
    for (const auto& c : cases)
        EXPECT_EQ(validatePortOffset(c.given), c.used) << c.given;
    EXPECT_TRUE(logged("port offset 500 collides with multicast port, corrected to 501"));
    EXPECT_TRUE(logged("port offset 1000 collides with multicast port, corrected to 1001"));
    EXPECT_FALSE(logged("port offset 499 collides"));
}

// EXPECT_EXIT runs its statement in a child process, so the test itself survives both exits. The
// two values lie just outside the accepted range of 0 to 55500.
TEST_F(PortOffsetDeathTest, AnInvalidOffsetEndsTheProcess)
{
    EXPECT_EXIT(validatePortOffset(-1), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(validatePortOffset(55501), ::testing::ExitedWithCode(1), "");
}

// The handler is a plain function and can capture nothing, so the reason is kept at namespace
// scope for the test to read.
std::string dieReason;
void recordDeath(const char* reason)
{
    dieReason = reason;
}

TEST_F(PortOffsetDeathTest, ToldToLiveAnotherDayTheOffsetIsReturnedOnce)
{
    SetDieFunction(recordDeath);
    // Grants a single reprieve: the invalid offset is returned as given, the handler still
    // receives the reason, and the setting falls back to 0.
    SetDieAnotherDay(-1);
    EXPECT_EQ(validatePortOffset(-1), -1);
    EXPECT_EQ(dieReason, "invalid port offset -1 !");
    EXPECT_EQ(gDieAnotherDay, 0);
    EXPECT_TRUE(logged("invalid port offset -1 !"));
    EXPECT_FALSE(logged("Aborting server process!"));
    SetDieFunction(nullptr);
    // The reprieve is used up, so the next invalid offset ends the process again.
    EXPECT_EXIT(validatePortOffset(55501), ::testing::ExitedWithCode(1), "");
}

class PortManifest : public ServerRegistry {
protected:
    // The base class has to run first, since the cache directory is created below its root. No
    // manifest exists until a test calls writeManifest, which the case without a manifest relies
    // on.
    void SetUp() override
    {
        ServerRegistry::SetUp();
        cache = root / "cache";
        std::filesystem::create_directories(cache);
        setenv("VASK_CACHE", cache.c_str(), 1);
    }
    void writeManifest(const std::string& rows) const
    {
        std::filesystem::create_directories(cache / "vask" / "cache");
        std::ofstream(cache / "vask" / "cache" / "fecmf.csv")
            << "EXPORT, CONTEXT, EQM, FEC, PORT, VERSION, FEC_HOME, LAST_STARTED, COMMAND_LINE, WORKING_DIRECTORY\n"
            << rows;
    }
    std::filesystem::path cache;
};

TEST_F(PortManifest, AnAbsentNameIsProposedTheNextOffsetUntilTheServerRuns)
{
    EXPECT_EQ(GetPortOffset(nullptr), -20);
    EXPECT_EQ(GetPortOffset("ANY"), 1);  // no manifest
    // The highest offset in use is 7, so an unknown name is offered 8; the gap below 7 is not
    // filled.
    writeManifest("A, CTX, AEQM, FECA, 7, 1.00.0000, /h, 10:00:00 01.02.2025 (11), x, y\n"
                  "B, CTX, BEQM, FECB, 3, 1.00.0000, /h, 10:00:00 01.02.2025 (12), x, y\n");
    EXPECT_EQ(GetPortOffset("NEWFEC"), 8);
    // Once the server is initialized an unknown name is an error, -56, and no longer a proposal. A
    // known name is still found, in any case.
    ServerInitialized = -1;
    EXPECT_EQ(GetPortOffset("NEWFEC"), -56);
    EXPECT_EQ(GetPortOffset("fecb"), 3);
    ServerInitialized = 0;
}

TEST_F(PortManifest, TheLatestStartOfTheFecGivesItsOffset)
{
    // The date outranks the clock time: the row with port 9 started at 23:59 but a day before the
    // row with port 6. Port 4 then wins by its later time on the same day. The row for OTHER is
    // newer than all of them and is ignored, as it belongs to another name.
    writeManifest("A, CTX, AEQM, MYFEC, 9, 1.00.0000, /h, 23:59:00 01.02.2025 (11), x, y\n"
                  "B, CTX, BEQM, OTHER, 12, 1.00.0000, /h, 23:59:00 03.02.2025 (12), x, y\n"
                  "C, CTX, CEQM, myfec, 6, 1.00.0000, /h, 08:00:00 02.02.2025 (13), x, y\n"
                  "D, CTX, DEQM, MYFEC, 4, 1.00.0000, /h, 09:30:00 02.02.2025 (14), x, y\n"
                  "E, CTX, EEQM, MYFEC, 2, 1.00.0000, /h, 09:30:00 01.01.2025 (15), x, y\n");
    EXPECT_EQ(GetPortOffset("MYFEC"), 4);
    EXPECT_TRUE(logged("Port Offset: old manifest entry claims fec MYFEC has port 9 instead of 6"));
    EXPECT_TRUE(logged("Port Offset: old manifest entry claims fec MYFEC has port 6 instead of 4"));
    EXPECT_FALSE(logged("instead of 2"));  // an older row changes nothing
}

using ServerAddress = FecIdentity;

TEST_F(ServerAddress, SevenNamesDescribeTheModule)
{
    ASSERT_EQ(RegisterFecInformation("MYFEC", "VAC", "PROD", "", "", "", "", 12), 0);
    ASSERT_EQ(RegisterExport("/PROD[PUMPS]/VACSRV", "VACEQM", 1), 0);
    // There is one row more than the seven names that can be asked for. Format 525 uses elements
    // of 32 characters.
    char names[8][32];
    DTYPE out{};
    out.format = 525;
    out.elemCount = 7;
    out.data = names;
    ASSERT_EQ(getSrvAddress(&out, "VACEQM", nullptr), 0);
    // PUMPS comes from the brackets in the export name and takes precedence over the registered
    // subsystem VAC.
    const char* expected[] = {"12", "MYFEC", "PROD", "VACEQM", "VACSRV", "PUMPS", "MODERN"};
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(field(names[i], 32), expected[i]) << i;

    // Overwriting the first answer ensures that the next checks see what the second call wrote.
    std::memset(names, 'x', sizeof names);
    gMultiCastUseLegacyRules = -1;
    ASSERT_EQ(getSrvAddress(&out, nullptr, "vacsrv"), 0);  // by export name, any case
    EXPECT_EQ(field(names[4], 32), "VACSRV");
    EXPECT_EQ(field(names[6], 32), "LEGACY");
    gMultiCastUseLegacyRules = 0;

    out.elemCount = 3;
    std::memset(names, 'x', sizeof names);
    ASSERT_EQ(getSrvAddress(&out, "NOSUCH", nullptr), 0);  // no module: empty fields
    EXPECT_EQ(field(names[2], 32), "");
    EXPECT_EQ(names[3][0], 'x');  // beyond the count nothing is written

    // Counts from 1 to 7 are accepted; 8 and 0 are the nearest values outside.
    out.elemCount = 8;
    EXPECT_EQ(getSrvAddress(&out, "VACEQM", nullptr), 23);
    out.elemCount = 0;
    EXPECT_EQ(getSrvAddress(&out, "VACEQM", nullptr), 23);
    // The count is put back in range so that the code 2 can only come from the format.
    out.elemCount = 1;
    out.format = 515;
    EXPECT_EQ(getSrvAddress(&out, "VACEQM", nullptr), 2);
    EXPECT_EQ(getSrvAddress(nullptr, "VACEQM", nullptr), 20);
}

TEST_F(ServerAddress, NarrowElementsCutTheNames)
{
    // The context has 20 characters and the export name 19; with 16-character elements both are
    // cut to 16 and fill their element completely.
    ASSERT_EQ(RegisterExport("/AVERYLONGCONTEXTNAME/AVERYLONGEXPORTNAME", "LNGEQM", 1), 0);
    char names[5][16];
    std::memset(names, 'x', sizeof names);
    DTYPE out{};
    out.format = 521;
    out.elemCount = 5;
    out.data = names;
    ASSERT_EQ(getSrvAddress(&out, "LNGEQM", nullptr), 0);
    EXPECT_EQ(field(names[2], 16), "AVERYLONGCONTEXT");
    EXPECT_EQ(field(names[4], 16), "AVERYLONGEXPORTN");
}

TEST(PrimaryContext, ADecorationEqualToTheSubsystemIsStripped)
{
    const char* decorated = "CTX.VAC";
    EXPECT_STREQ(getPrimaryContext(decorated, "VAC"), "CTX");
    EXPECT_STREQ(getPrimaryContext(decorated, "vac"), "CTX");
    // The pointers are compared here: if the decoration does not match, the caller's own string
    // comes back. With an empty subsystem the text is the same but lies in a copy.
    EXPECT_EQ(getPrimaryContext(decorated, "OTHER"), decorated);
    const char* copy = getPrimaryContext(decorated, "");
    EXPECT_NE(copy, decorated);
    EXPECT_STREQ(copy, "CTX.VAC");
    EXPECT_STREQ(getPrimaryContext("PLAIN", "VAC"), "PLAIN");

    // Each thread has its own copy.
    const char* mine = getPrimaryContext("MINE.VAC", "VAC");
    // The thread is joined before the first result is read again, so its call has certainly
    // finished by then.
    std::thread([] { EXPECT_STREQ(getPrimaryContext("THEIRS.RF", "RF"), "THEIRS"); }).join();
    EXPECT_STREQ(mine, "MINE");

    // The count goes in as the capacity and comes out as the number of entries. It is taken
    // beforehand because earlier messages may already be in the table.
    const int before = [] {
        MsgTblEntry entries[msgTableSize];
        int count = msgTableSize;
        GetMsgTable(entries, &count);
        return count;
    }();
    getPrimaryContext(nullptr, "VAC");
    MsgTblEntry entries[msgTableSize];
    int count = msgTableSize;
    ASSERT_EQ(GetMsgTable(entries, &count), 0);
    ASSERT_EQ(count, before + 1);
    // The newest message is at index 0.
    EXPECT_EQ(entries[0].code, 20);
    EXPECT_STREQ(entries[0].text, "unexpected configuration error");
}

} // namespace
