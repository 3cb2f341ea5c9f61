// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
// The engine test server in a process of its own against a client written apart from the
// library, which sends it hand-made request datagrams: long inputs restarted, repeated,
// oversized or abandoned, and single calls enough to fill the contract table.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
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

// Block 1 of a 2000-byte write, then a restart of the transfer announcing 59,940,001 bytes:
// refused, and the server lives on; a restart of another size that the server admits is
// assembled in a slot of its own size.
TEST_F(HostileClient, ARestartedLongInputNeverRunsPastItsSlot)
{
    EXPECT_TRUE(write(client, ramp(500, 1), 1000, {1}).empty());
    datagram::RequestPart restart = datagram::writeBlock("ECHO", "DEV0", ramp(500, 1), 1000, 1, 2);
    restart.sub.formatIn = 514 - 512;  // BYTE
    restart.sub.sizeIn = 59940001;
    restart.sub.mtu = 60000;
    restart.sub.numBlks = 1000;
    restart.sub.blkNum = 1000;
    EXPECT_EQ(client.call(datagram::requestDatagram(7, "HOSTILE", {restart}), port), 30);
    EXPECT_EQ(server.exitStatus(0), -1);
    EXPECT_TRUE(write(client, ramp(500, 1), 1000, {1}).empty());
    const auto larger = ramp(1000, 50);
    EXPECT_EQ(write(client, larger, 1000, {1, 2, 3, 4}, 3), std::vector<int>{0});
    EXPECT_EQ(echo(1000), larger);
}

// Announced sizes the server would not send itself, block counts that disagree with the size
// and mtu, and a last block its datagram does not carry are refused with 30, and the server
// does not grow by what they announce.
TEST_F(HostileClient, AnnouncedInputSizesCommitNoMemory)
{
    const long before = residentKb(server.pid());
    ASSERT_GT(before, 0);
    struct Case {
        const char* what;
        std::int32_t sizeIn;  // bytes (BYTE format)
        std::int32_t mtu;
        int numBlks, blkNum;
        std::size_t carried;
        int blkId;
    } cases[] = {
        {"the last block of 298 MB", 298000000, 298000000 - 1000, 2, 2, 1000, 1},
        {"that transfer restarted", 298000000, 298000000 - 1000, 2, 2, 1000, 2},
        {"the first of 100 blocks of 60 MB", 60000000, 600000, 100, 1, 1000, 3},
        {"one byte more than the transport", 65536, 1000, 66, 1, 1000, 4},
        {"more blocks than the input needs", 2000, 1000, 1000, 1, 1000, 5},
        {"a last block its datagram does not carry", 2000, 1000, 2, 2, 10, 6},
    };
    for (const Case& c : cases) {
        datagram::RequestPart p = datagram::writeBlock("ECHO", "DEV0", ramp(500, 1), 1000, 1, c.blkId);
        p.sub.formatIn = 514 - 512;
        p.sub.sizeIn = c.sizeIn;
        p.sub.mtu = c.mtu;
        p.sub.numBlks = c.numBlks;
        p.sub.blkNum = c.blkNum;
        p.data.assign(c.carried, 7);
        EXPECT_EQ(client.call(datagram::requestDatagram(7, "HOSTILE", {p}), port), 30) << c.what;
        // After each: a later refusal may free what an earlier datagram took.
        const long after = residentKb(server.pid());
        EXPECT_LT(after - before, 16 * 1024) << c.what << ": " << before << " kB before, " << after << " kB after";
    }
}

// Blocks 1, 1, 2 of a 3-block write do not complete it; block 3 does, and every value of it
// reads back.
TEST_F(HostileClient, ARepeatedBlockDoesNotCompleteOrCorruptALongWrite)
{
    const auto values = ramp(700, 1000);
    EXPECT_EQ(write(client, values, 1000, {1, 1, 2, 3}), std::vector<int>{0});
    EXPECT_EQ(echo(700), values);
}

// Five senders that send a first block and vanish hold the five slots for 5 s, not for
// the life of the server: a sixth sender's long write goes through once they are stale. The
// one test here that waits for the server's own clock.
TEST_F(HostileClient, SlotsOfVanishedSendersAreReleasedAfterFiveSeconds)
{
    std::vector<std::unique_ptr<datagram::Client>> vanished;
    const auto values = ramp(500, 7);
    // The first slot's age counts from its first block: each vanished sender's write waits out
    // its answer's absence, so the five take a while on a loaded machine.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) {
        vanished.push_back(std::make_unique<datagram::Client>());
        ASSERT_TRUE(vanished.back()->open());
        EXPECT_TRUE(write(*vanished.back(), values, 1000, {1}).empty()) << i;
    }
    EXPECT_EQ(write(client, values, 1000, {1}), std::vector<int>{77});
    bool through = false;
    for (int transfer = 2; !through && std::chrono::steady_clock::now() - start < std::chrono::seconds(12); ++transfer) {
        const std::vector<int> first = write(client, values, 1000, {1}, transfer);
        if (!first.empty()) {
            ASSERT_EQ(first, std::vector<int>{77});
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            continue;
        }
        EXPECT_EQ(write(client, values, 1000, {2}, transfer), std::vector<int>{0});
        through = true;
    }
    ASSERT_TRUE(through);
    // A slot's age is kept in whole seconds: it goes between 4 and 5 s after its first block.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(echo(500), values);
}

// A table (20 here) full of served single calls kept for a repeat takes a new single call
// in the slot of the oldest of them.
TEST_F(HostileClient, AFullTableOfExpiredSingleCallsTakesNewOnes)
{
    for (int device = 1; device <= 25; ++device) {
        const auto r = [&] {
            client.send(datagram::requestDatagram(7, "HOSTILE", {datagram::read("ECHO", "DEV" + std::to_string(device), 1, int32)}),
                        port);
            return client.result();
        }();
        ASSERT_TRUE(r.has_value()) << device;
        EXPECT_EQ(r->code, 0) << device;
    }
}

} // namespace
