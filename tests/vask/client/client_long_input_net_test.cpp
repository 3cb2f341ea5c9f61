// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
// An input of several datagrams to a device whose name is longer than 64 characters, against
// the engine test server, a program of its own: the name's tail travels in front of the first
// block only, and the module gets the whole input under the whole name.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine_link_fixture.h"
#include "vask/client_sync.h"

namespace {

constexpr int readAccess = 1, writeAccess = 2;
constexpr int byteFormat = 514, int32 = 515;
constexpr int inputBytes = 5000;

class LongDeviceInput : public EngineLinks {
protected:
    // 5,000 bytes written at the protocol level to a device of 80 characters (63 in the
    // request's device field, 17 in the first block's extension) reach the module under that
    // name, and read back whole.
    void writeToALongName(int level, int format, int elementSize)
    {
        const int count = inputBytes / elementSize;
        const std::string property = "BLOB:" + std::to_string(count) + ":" + std::to_string(format) + ":3";
        ASSERT_NO_FATAL_FAILURE(serve({"--property", property, "--record", "BLOB"}, level));
        const std::vector<unsigned char> zeros(inputBytes, 0);
        ASSERT_NO_FATAL_FAILURE(give("BLOB", format, zeros.data(), zeros.size()));

        std::string device;
        for (int i = 0; i < 80; ++i)
            device += static_cast<char>('A' + i % 26);
        std::vector<unsigned char> written(inputBytes);
        for (int i = 0; i < inputBytes; ++i)
            written[i] = static_cast<unsigned char>(i * 7 + i / 251);
        const std::string address = "/CTX/SRV/" + device;
        DTYPE in{static_cast<std::uint32_t>(count), static_cast<std::int16_t>(format), 0, 0, 0, 0, "", written.data()};
        ASSERT_EQ(ExecLinkEx(address.c_str(), "BLOB", nullptr, &in, writeAccess, 3000), 0);

        // One call, the write: "ACCESS CALLER DEVICE".
        const std::string recorded = server->command("recorded");
        ASSERT_GT(recorded.size(), device.size() + 2) << recorded;
        EXPECT_NE(std::stoi(recorded) & writeAccess, 0) << recorded;
        EXPECT_EQ(recorded.substr(recorded.size() - device.size() - 1), " " + device) << recorded;

        // A device not named DEVk keeps its values from the first on, as DEV0 reads them.
        std::vector<unsigned char> back(inputBytes, 0);
        DTYPE out{static_cast<std::uint32_t>(count), static_cast<std::int16_t>(format), 0, 0, 0, 0, "", back.data()};
        ASSERT_EQ(ExecLinkEx("/CTX/SRV/DEV0", "BLOB", &out, nullptr, readAccess, 3000), 0);
        EXPECT_EQ(back, written);
    }
};

// Blocks of 1,192 data bytes: the mtu less the tail, a multiple of the element.
TEST_F(LongDeviceInput, IntegersAtTheCurrentLevel) { writeToALongName(7, int32, 4); }

TEST_F(LongDeviceInput, BytesAtLevel6) { writeToALongName(6, byteFormat, 1); }

} // namespace
