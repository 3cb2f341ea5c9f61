// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
// The engine test server in a process of its own against a client written apart from the
// library, which sends it hand-made request datagrams: long inputs restarted, repeated,
// oversized or abandoned, and single calls enough to fill the contract table.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "datagram_writer.h"
#include "test_server_program.h"

namespace {

constexpr int int32 = 515;

std::vector<std::int32_t> ramp(std::size_t n, std::int32_t start)
{
    std::vector<std::int32_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = start + static_cast<std::int32_t>(i);
    return v;
}

// Resident kilobytes of a process.
long residentKb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

class HostileClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.running());
        ASSERT_GT(server.offset(), 0);
        ASSERT_TRUE(client.open());
        port = datagram::serverPort(server.offset());
    }
    // The INT32 values ECHO holds now, read by a single call of this client.
    std::vector<std::int32_t> echo(int count)
    {
        client.send(datagram::requestDatagram(7, "HOSTILE", {datagram::read("ECHO", "DEV0", count, int32)}), port);
        const auto r = client.result();
        if (!r || r->code != 0 || r->payload.size() < static_cast<std::size_t>(count) * 4)
            return {};
        std::vector<std::int32_t> values(static_cast<std::size_t>(count));
        std::memcpy(values.data(), r->payload.data(), values.size() * 4);
        return values;
    }
    // Sends the blocks of a write in the order given: the codes of the answers that came.
    std::vector<int> write(const datagram::Client& from, const std::vector<std::int32_t>& values, int mtu,
                           const std::vector<int>& blocks, int blkId = 1)
    {
        std::vector<int> codes;
        for (int number : blocks) {
            from.send(datagram::requestDatagram(7, "HOSTILE", {datagram::writeBlock("ECHO", "DEV0", values, mtu, number, blkId)}),
                      port);
            if (const auto a = from.answer(300))
                codes.push_back(a->code());
        }
        return codes;
    }

    vasktest::ServerProgram server{{"--property", "ECHO:2048:515:3", "--contracts", "20"}};
    datagram::Client client;
    int port = 0;
};

TEST_F(HostileClient, ReadsOfEveryLevelAreAnsweredWithTheirValues)
{
    ASSERT_EQ(server.command("echo 11,22,33"), "3");
    for (int level : {5, 6, 7}) {
        ASSERT_TRUE(client.send(datagram::requestDatagram(level, "HOSTILE", {datagram::read("ECHO", "DEV0", 3, int32)}),
                                port));
        const auto a = client.answer();
        ASSERT_TRUE(a.has_value()) << level;
        ASSERT_EQ(a->items.size(), 1u) << level;
        EXPECT_EQ(a->code(), 0) << level;
        EXPECT_EQ(a->items.front().subId, 9) << level;
        ASSERT_GE(a->items.front().payload.size(), 12u) << level;
        std::int32_t values[3] = {};
        std::memcpy(values, a->items.front().payload.data(), sizeof values);
        EXPECT_EQ(values[0], 11) << level;
        EXPECT_EQ(values[2], 33) << level;
    }
    // A write in three blocks reads back whole.
    const auto values = ramp(700, 100);
    EXPECT_EQ(write(client, values, 1000, {1, 2, 3}), std::vector<int>{0});
    EXPECT_EQ(echo(700), values);
}

} // namespace
