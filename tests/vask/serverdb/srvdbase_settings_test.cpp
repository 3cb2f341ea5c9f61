/*
 * Sets server-wide settings through their own functions and through a table of named attributes,
 * and checks what is stored after clamping, refusal or conversion. Setting one value can move
 * another, as with the polling interval and the cycle deadband. The attribute calls take a name,
 * an untyped pointer and a format code, which tells how the memory behind the pointer is laid out.
 * File searches and the start-up facts of the process come last.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <memory>
#include <string>

#include "serverdb/srvdbase_text.h"
#include "runtime/syslib_neighbours.h"
#include "../../own_program_name.h"
#include "srvdbase_test_support.h"
#include "vask/client_settings.h"
#include "vask/clnip.h"
#include "vask/dblib_addr.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_identity.h"

namespace {

using ServerSettings = ServerRegistry;

TEST_F(ServerSettings, PollingIntervalAndCycleDeadbandKeepEachOtherConsistent)
{
    struct Case {
        int interval;
        int stored;
    };
    // Values outside 10 to 1000 are pulled to the nearer end, and the stored value is returned.
    // The case of 20 has to stay last: the log text below names 20 as the old interval.
    for (const Case c : {Case{5, 10}, Case{5000, 1000}, Case{20, 20}})
        EXPECT_EQ(SetMinimumAllowedPollingInterval(c.interval), c.stored) << c.interval;

    // The deadband may not exceed the polling interval, so setting one drags the other: 50 lifts
    // the interval from 20, and an interval of 20 then pulls the deadband down.
    SetSystemCycleDeadband(50);
    EXPECT_EQ(GetSystemCycleDeadband(), 50);
    EXPECT_EQ(GetMinimumAllowedPollingInterval(), 50);  // raised to the deadband
    EXPECT_TRUE(logged("adjust minimum allowed polling interval from 20 to 50"));
    SetMinimumAllowedPollingInterval(20);
    EXPECT_EQ(GetSystemCycleDeadband(), 20);
    EXPECT_EQ(gCycleDeadbandFixed, -1);
    EXPECT_TRUE(logged("adjust system cycle deadband from 50 to 20"));
}

TEST_F(ServerSettings, RenewalLengthIsClampedWithItsMultiplier)
{
    struct Case {
        int length, stored, multiplier;
    };
    // Lengths of 60 and 600 give multipliers 1 and 10, one for each 60, but 32767 gives 500 where
    // the division would give 546. The upper end is the largest signed 16-bit number.
    for (const Case c : {Case{30, 60, 1}, Case{40000, 32767, 500}, Case{600, 600, 10}}) {
        SetSystemSubscriptionRenewalLength(c.length);
        EXPECT_EQ(GetSystemSubscriptionRenewalLength(), c.stored) << c.length;
        EXPECT_EQ(gSubRenewalMultiplier, c.multiplier) << c.length;
    }
    // The log names the clamped length, not the 40000 asked for.
    EXPECT_TRUE(logged("set subscription renewal length to 32767"));
}

TEST_F(ServerSettings, LogFileScanIsClamped)
{
    EXPECT_EQ(GetLogFileAllowScan(), 1);
    // The range is 0 to 2, with 1 in force until something is set.
    SetLogFileAllowScan(7);
    EXPECT_EQ(GetLogFileAllowScan(), 2);
    SetLogFileAllowScan(-3);
    EXPECT_EQ(GetLogFileAllowScan(), 0);
}

TEST_F(ServerSettings, StandAloneOnlyBeforeTheServerStarted)
{
    EXPECT_EQ(SetStandAlone(-1), 0);
    EXPECT_EQ(IsStandAlone(), -1);
    // Set by hand in place of a real start; from here the call fails with 135 and the earlier
    // choice stays.
    ServerInitialized = -1;
    EXPECT_EQ(SetStandAlone(0), 135);
    EXPECT_EQ(IsStandAlone(), -1);
    EXPECT_TRUE(logged("setting stand-alone via API refused as it has not effect"));
}

TEST_F(ServerSettings, TheAttributeTableListsEighteenRowsInOrder)
{
    SystemAttributeInfo rows[20];
    // The count goes in as the room in rows and comes back as the length of the table: with room
    // for 2 the answer is still 18, while no room at all is the error 25.
    int count = 20;
    ASSERT_EQ(GetSystemAttributeList(rows, &count), 0);
    ASSERT_EQ(count, 18);
    EXPECT_STREQ(rows[0].name, "SubscriptionRenewalLength");
    EXPECT_STREQ(rows[6].name, "RetartSingleContractRemoval");
    EXPECT_STREQ(rows[9].name, "SynchronizationTolerance");
    EXPECT_EQ(rows[9].format, 512);
    EXPECT_STREQ(rows[14].name, "PortOffset");
    EXPECT_EQ(rows[14].format, 576);
    EXPECT_STREQ(rows[17].name, "SubSystem");
    count = 2;
    ASSERT_EQ(GetSystemAttributeList(rows, &count), 0);
    EXPECT_EQ(count, 18);
    count = 0;
    EXPECT_EQ(GetSystemAttributeList(rows, &count), 25);
    EXPECT_EQ(GetSystemAttributeList(nullptr, &count), 20);
}

TEST_F(ServerSettings, AttributesAreSetAndReadByName)
{
    const std::int32_t interval = 250;
    // Names match without regard to case. Format 515 goes with a 32-bit integer here, 513 with a
    // 16-bit one and 512 with a double.
    EXPECT_EQ(SetSystemAttribute("schedulerinterval", &interval, 515), 0);
    EXPECT_EQ(GetSchedulerInterval(), 250);
    const std::int16_t port = 3;
    // PortOffset is in the table and yet gets 73, where a name outside the table gets 141.
    EXPECT_EQ(SetSystemAttribute("PortOffset", &port, 513), 73);
    EXPECT_EQ(SetSystemAttribute("NoSuchAttribute", &interval, 515), 141);
    EXPECT_EQ(SetSystemAttribute("SchedulerInterval", &interval, 514), 2);
    EXPECT_EQ(SetSystemAttribute("SchedulerInterval", nullptr, 515), 20);
    const std::int32_t two = 2;
    // The tolerance is kept as a double, so the integer 2 has to be converted; copying its bytes
    // would give another number.
    EXPECT_EQ(SetSystemAttribute("SynchronizationTolerance", &two, 515), 0);
    EXPECT_DOUBLE_EQ(gSyncTolerance, 2.0);

    std::int32_t polling = 0;
    EXPECT_EQ(GetSystemAttribute("MinimumAllowedPollingInterval", &polling, 515), 0);
    EXPECT_EQ(polling, 20);
    // Reading converts too: the interval set as the integer 250 comes back as 250.0.
    double asDouble = 0;
    EXPECT_EQ(GetSystemAttribute("SchedulerInterval", &asDouble, 512), 0);
    EXPECT_DOUBLE_EQ(asDouble, 250.0);
    EXPECT_EQ(GetSystemAttribute("SchedulerInterval", &polling, 514), 2);
    EXPECT_EQ(GetSystemAttribute("SchedulerInterval", &polling, 700), 2);
}

// Text rows are copied to at most the destination's width, terminated when room remains.
TEST_F(ServerSettings, TextAttributesStayWithinTheDestination)
{
    vask::setText(gDeviceContext, "CONTEXT_THAT_FILLS_ALL_32_BYTES!");
    ASSERT_EQ(std::strlen(gDeviceContext), 32u);
    // The block is exactly 16 characters and is filled to the last one, leaving no terminator. The
    // result is therefore compared by length; read as a C string it would run past the end.
    std::unique_ptr<char[]> name16(new char[16]);
    ASSERT_EQ(GetSystemAttribute("Context", name16.get(), 521), 0);
    EXPECT_EQ(std::string(name16.get(), 16), "CONTEXT_THAT_FIL");

    std::unique_ptr<char[]> name64(new char[64]);
    // With the block full of x, a terminator found afterwards must have been written by the call.
    std::memset(name64.get(), 'x', 64);
    ASSERT_EQ(GetSystemAttribute("Context", name64.get(), 548), 0);
    EXPECT_STREQ(name64.get(), "CONTEXT_THAT_FILLS_ALL_32_BYTES!");

    vask::setText(gFecName, "SHORT");
    std::unique_ptr<char[]> name32(new char[32]);
    std::memset(name32.get(), 'x', 32);
    ASSERT_EQ(GetSystemAttribute("FecName", name32.get(), 525), 0);
    EXPECT_STREQ(name32.get(), "SHORT");
    std::int32_t number = 0;
    // Text is not turned into a number: an integer format on a text row is refused with 2.
    EXPECT_EQ(GetSystemAttribute("FecName", &number, 515), 2);
}

} // namespace

namespace {

TEST_F(ServerSettings, FilesOfATypeAndTheProcessAtStart)
{
    for (const char* name : {"users.csv", "KLY.users.csv", "ipnets.csv"})
        std::ofstream(home / name) << "x\n";
    char names[4][64];
    // The text is looked for anywhere in the name, so both users.csv and KLY.users.csv count.
    EXPECT_EQ(getFilesOfType(home.c_str(), "*users.csv", names, 4), 2);
    // The result is the number of matches, not of names stored: 2 are found although there is room
    // for 1.
    EXPECT_EQ(getFilesOfType(home.c_str(), "**users*.old", names, 1), 2);  // the text is "users"
    EXPECT_NE(std::string(names[0]).find("users"), std::string::npos);
    // With nothing but stars there is no text to look for, and the answer is 0 rather than every
    // file.
    EXPECT_EQ(getFilesOfType(home.c_str(), "***", names, 4), 0);
    EXPECT_EQ(getFilesOfType((home / "none").c_str(), "users", names, 4), 0);
    EXPECT_EQ(hasFilesOfType(home.c_str(), "ipnets"), -1);
    // Once this is set, the same ipnets.csv counts as absent though it is still on disk.
    SetConfigurationCoded(-1);
    EXPECT_EQ(hasFilesOfType(home.c_str(), "ipnets"), 0);

    const std::string start = SystemGetStartupDirectory();
    EXPECT_EQ(start, std::filesystem::current_path().string());
    // Moving the working directory shows that the start directory is remembered and not asked for
    // again.
    std::filesystem::current_path(home);
    EXPECT_EQ(SystemGetStartupDirectory(), start);
    ASSERT_NE(SystemGetStartupCommand(), nullptr);
    // Holds only when the program is run with --gtest_filter as its first argument.
    EXPECT_NE(std::string(SystemGetStartupCommand()).find(own_program_name() + " --gtest_filter="),
              std::string::npos);
    EXPECT_EQ(SystemGetProcessId(), static_cast<int>(getpid()));
}

} // namespace
