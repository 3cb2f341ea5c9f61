// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
// Run through ctest: every test needs a process of its own (the client starts once per process).
// A property's local history read back by a vask client of another process: the engine test
// server keeps a record of ECHO from its home's history.csv.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "runtime_fixture.h"
#include "test_fec_home.h"
#include "test_server_program.h"
#include "vask/client_sync.h"

namespace {

constexpr short callTimeoutMs = 2000;
constexpr int INT32 = 515, DOUBLE = 512, INTINT = 527;
constexpr short READ = 1 | accessReceivedCount;  // the output's count becomes the count received

struct IntPair {
    std::int32_t value;
    std::int32_t time;
};

class HistoryReadNet : public RuntimeDir {
protected:
    void SetUp() override
    {
        RuntimeDir::SetUp();
        std::ofstream(home / "history.csv") << "INDEX, LOCAL_NAME, PROPERTY, DEVICE, DATA_LENGTH, FORMAT, TOLERANCE, "
                                               "SHORT_DEPTH, LONG_DEPTH\n"
                                            << "101, TSTEQM, ECHO, DEV1, 1, INT32, 0, 20, 1\n";
        server = std::make_unique<vasktest::ServerProgram>(
            std::vector<std::string>{"--name", "TSTFEC", "--property", "ECHO:1:515:3"});
        ASSERT_GT(server->offset(), 0);
        ASSERT_EQ(server->command("echo 4711"), "1");
        setenv("CONTROLUSER", "OPER1", 1);
        ASSERT_TRUE(server->leadClient(root / "client"));
    }

    std::unique_ptr<vasktest::ServerProgram> server;
};

TEST_F(HistoryReadNet, ASingleCallReadsTheRangeAndTheRingSummary)
{
    const auto start = static_cast<std::int32_t>(std::time(nullptr));
    // The server cycle reads ECHO once a second: wait for five points.
    std::this_thread::sleep_for(std::chrono::milliseconds(5500));
    IntPair points[20] = {};
    std::int32_t range[2] = {start - 60, static_cast<std::int32_t>(std::time(nullptr))};
    DTYPE out{20, INTINT, 0, 0, 0, 0, "", points};
    DTYPE in{2, INT32, 0, 0, 0, 0, "", range};
    ASSERT_EQ(ExecLinkEx("/TEST/TSTSRV/DEV1", "ECHO.HIST", &out, &in, READ, callTimeoutMs) & 0xfff, 0);
    ASSERT_GE(out.elemCount, 4u);
    ASSERT_LE(out.elemCount, 20u);
    for (std::uint32_t i = 0; i < out.elemCount; ++i) {
        EXPECT_EQ(points[i].value, 4711) << i;
        EXPECT_GE(points[i].time, start - 1) << i;
        // In time order. The times are whole seconds, and the cycle takes the next point once a
        // second less a tick has passed since the last: two points can share a second.
        if (i > 0) {
            EXPECT_GE(points[i].time, points[i - 1].time) << i;
        }
    }
    EXPECT_GE(out.timeStamp, points[out.elemCount - 1].time);

    double summary[10] = {};
    double window = 4;
    DTYPE rb{10, DOUBLE, 0, 0, 0, 0, "", summary};
    DTYPE seconds{1, DOUBLE, 0, 0, 0, 0, "", &window};
    ASSERT_EQ(ExecLinkEx("/TEST/TSTSRV/DEV1", "ECHO.RBSUMMARY", &rb, &seconds, READ, callTimeoutMs) & 0xfff, 0);
    EXPECT_EQ(rb.elemCount, 4u);
    EXPECT_EQ(summary[0], 4711);  // average
    EXPECT_EQ(summary[1], 0);     // deviation
    EXPECT_EQ(summary[2], 4711);  // maximum
    EXPECT_EQ(summary[3], 4711);  // minimum
}

TEST_F(HistoryReadNet, ADeviceWithoutARecordHasNoHistory)
{
    IntPair points[5] = {};
    DTYPE out{5, INTINT, 0, 0, 0, 0, "", points};
    EXPECT_EQ(ExecLinkEx("/TEST/TSTSRV/DEV2", "ECHO.HIST", &out, nullptr, READ, callTimeoutMs) & 0xfff, 12);
}

} // namespace
