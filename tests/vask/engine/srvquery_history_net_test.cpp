// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
// Run through ctest: every test needs a process of its own (the client starts once per process).
// The history stock properties of a server program with history records, asked by a vask
// client of this process in single calls.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "history_record_info.h"
#include "runtime_fixture.h"
#include "test_fec_home.h"
#include "test_server_program.h"
#include "vask/client_start.h"
#include "vask/client_sync.h"

namespace {

// Starts a server program as a process of its own and asks it over the loopback network, so
// requests pass through the real client and server. SetUp writes the history table, starts the
// program and then leads this process's client to it; the order matters, because the program finds
// its records in the table and calls need the client's directory. Each call names its buffers in
// DTYPE structures and is judged by its return code and by what arrived in the buffers.
constexpr short callTimeoutMs = 2000;
constexpr int READ = 1, WRITE = 2;
constexpr int INT32 = 515, CHAR = 516, STRUCT = 519, NAME16INTINT = 554, NAME64 = 548;
constexpr const char* server = "/TEST/TSTSRV/DEV1";

using hsttest::RecordInfo;

// One NAME16INTINT element of 24 bytes. A name of 16 characters fills its field without a
// terminator.
struct Name16IntInt {
    char name[16];
    std::int32_t format, count;
};

class HistoryStockServer : public RuntimeDir {
protected:
    void SetUp() override
    {
        RuntimeDir::SetUp();
        // The depths 10 and 20 tell the two records apart when they are listed. RAMP has no line
        // here, so a test can add its record later.
        std::ofstream(home / "history.csv") << "INDEX, LOCAL_NAME, PROPERTY, DEVICE, DATA_LENGTH, FORMAT, TOLERANCE, "
                                               "SHORT_DEPTH, LONG_DEPTH\n"
                                            << "101, TSTEQM, ECHO, DEV1, 1, INT32, 0, 10, 1\n"
                                            << "102, TSTEQM, ECHO, DEV2, 1, INT32, 0, 20, 1\n";
        program = std::make_unique<vasktest::ServerProgram>(std::vector<std::string>{
            "--name", "TSTFEC", "--property", "ECHO:1:515:3", "--property", "RAMP:4:515:1"});
        ASSERT_GT(program->offset(), 0);
        ASSERT_TRUE(program->leadClient(root / "client"));
    }
    // Returns a failed call's code as a negative number, so that it cannot pass for a count in a
    // comparison.
    static int count()
    {
        std::int32_t n = -1;
        DTYPE out{1, INT32, 0, 0, 0, 0, "", &n};
        const int cc = ExecLinkEx(server, "NHISTORIES", &out, nullptr, READ, callTimeoutMs);
        return cc == 0 ? n : -cc;
    }
    std::unique_ptr<vasktest::ServerProgram> program;
};

TEST_F(HistoryStockServer, RecordsAreListedAndAddedByName)
{
    EXPECT_EQ(count(), 2);
    RecordInfo records[2] = {};
    // The count for the client is in whole records; the tag names the layout, which RecordInfo has
    // to match byte for byte.
    DTYPE out{2, STRUCT, 0, 0, 0, 0, "HRSr4", records};
    ASSERT_EQ(ExecLinkEx(server, "HISTORIES", &out, nullptr, READ, callTimeoutMs), 0);
    EXPECT_STREQ(records[0].property, "ECHO");
    EXPECT_STREQ(records[0].device, "DEV1");
    EXPECT_STREQ(records[1].device, "DEV2");
    EXPECT_EQ(records[1].dataFormat, INT32);
    EXPECT_EQ(records[1].dataSize, 1);
    EXPECT_EQ(records[1].depthShort, 20);

    char name[] = "RAMP";
    DTYPE in{4, CHAR, 0, 0, 0, 0, "", name};
    // The same input is refused as a read and accepted as a write, so it is the access that
    // decides.
    EXPECT_EQ(ExecLinkEx("/TEST/TSTSRV/DEV0", "ADDHISTORY", nullptr, &in, READ, callTimeoutMs), 73);
    ASSERT_EQ(ExecLinkEx("/TEST/TSTSRV/DEV0", "ADDHISTORY", nullptr, &in, WRITE, callTimeoutMs), 0);
    char unknown[] = "NOSUCHPROP";
    DTYPE none{10, CHAR, 0, 0, 0, 0, "", unknown};
    EXPECT_EQ(ExecLinkEx("/TEST/TSTSRV/DEV0", "ADDHISTORY", nullptr, &none, WRITE, callTimeoutMs), 36);
    // The two from the table plus RAMP; neither the read nor the unknown name left a record
    // behind.
    EXPECT_EQ(count(), 3);
    char names[3][64] = {};
    DTYPE listed{3, NAME64, 0, 0, 0, 0, "", names};
    ASSERT_EQ(ExecLinkEx(server, "HISTORIES", &listed, nullptr, READ, callTimeoutMs), 0);
    // Names come in the order of the table, where an added record is the last.
    EXPECT_STREQ(names[2], "RAMP");
}

TEST_F(HistoryStockServer, GlobalsAreListedWithTheirFormatAndCount)
{
    const std::int32_t values[3] = {1, 2, 3};
    ASSERT_EQ(program->command(vasktest::globalCommand("/TEST/TRIPLE", INT32, values, sizeof values)), "0");
    Name16IntInt globals[4] = {};
    DTYPE out{4, NAME16INTINT, 0, 0, 0, 0, "", globals};
    ASSERT_EQ(ExecLinkEx(server, "SRVGLOBALS", &out, nullptr, READ, callTimeoutMs), 0);
    // strnlen limits the read to the 16 bytes of the field, as a longer name would run straight
    // into the format.
    EXPECT_EQ(std::string(globals[0].name, strnlen(globals[0].name, 16)), "/TEST/TRIPLE");
    EXPECT_EQ(globals[0].format, INT32);
    EXPECT_EQ(globals[0].count, 3);
    // The buffer was zeroed and one global exists, so the second element stays empty although
    // there was room for four.
    EXPECT_EQ(globals[1].name[0], '\0');
    std::int32_t wrong[4] = {};
    DTYPE ints{4, INT32, 0, 0, 0, 0, "", wrong};
    EXPECT_EQ(ExecLinkEx(server, "SRVGLOBALS", &ints, nullptr, READ, callTimeoutMs), 2);
}

// The device part of the address carries the time stamp that the text belongs to. A second write
// to the same time returns 43 and keeps the first text.
TEST_F(HistoryStockServer, AnAnnotationIsWrittenOnceAndReadBack)
{
    char note[] = "beam lost";
    DTYPE in{9, CHAR, 0, 0, 0, 0, "", note};
    const char* at = "/TEST/TSTSRV/1797163200";
    ASSERT_EQ(ExecLinkEx(at, "HISTORY.CMT", nullptr, &in, WRITE, callTimeoutMs), 0);
    EXPECT_EQ(ExecLinkEx(at, "HISTORY.CMT", nullptr, &in, WRITE, callTimeoutMs), 43);
    char back[64] = {};
    DTYPE out{64, CHAR, 0, 0, 0, 0, "", back};
    ASSERT_EQ(ExecLinkEx(at, "HISTORY.CMT", &out, nullptr, READ, callTimeoutMs), 0);
    EXPECT_STREQ(back, "beam lost");
    // The later time comes first on purpose: the range is found in either order.
    std::int32_t range[2] = {1797163300, 1797163100};
    std::int32_t times[4] = {};
    DTYPE listIn{2, INT32, 0, 0, 0, 0, "", range};
    DTYPE list{4, INT32, 0, 0, 0, 0, "", times};
    ASSERT_EQ(ExecLinkEx(server, "HISTORY.CMTS", &list, &listIn, READ, callTimeoutMs), 0);
    EXPECT_EQ(times[0], 1797163200);
    // One annotation matched, so the rest of the zeroed list is untouched.
    EXPECT_EQ(times[1], 0);
    // 0 is not a time that can carry an annotation.
    EXPECT_EQ(ExecLinkEx("/TEST/TSTSRV/0", "HISTORY.CMT", &out, nullptr, READ, callTimeoutMs), 35);
}

} // namespace
