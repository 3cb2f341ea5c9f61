// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
// The engine test server in a process of its own against a client written apart from the
// library, which sends it hand-made request datagrams: long inputs restarted, repeated,
// oversized or abandoned, single calls enough to fill the contract table, and outputs and
// inputs whose sizes and counts are at the edges of what their formats hold.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "datagram_writer.h"
#include "test_server_program.h"

namespace {

constexpr int int32 = 515, image = 567, string = 569, aspectrum = 570, aimage = 571, keyvalue = 572,
              gspectrum = 579;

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

// Virtual kilobytes of a process: what it reserved, touched or not.
long virtualKb(pid_t pid)
{
    std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
    long pages = -1;
    statm >> pages;
    return pages < 0 ? -1 : pages * (sysconf(_SC_PAGESIZE) / 1024);
}

// The engine test server, a program of its own started with these arguments, and one
// datagram client of it.
class HostilePeer : public ::testing::Test {
protected:
    explicit HostilePeer(const std::vector<std::string>& arguments) : server(arguments) {}
    void SetUp() override
    {
        ASSERT_TRUE(server.running());
        ASSERT_GT(server.offset(), 0);
        ASSERT_TRUE(client.open());
        port = datagram::serverPort(server.offset());
    }

    vasktest::ServerProgram server;
    datagram::Client client;
    int port = 0;
};

class HostileClient : public HostilePeer {
protected:
    HostileClient() : HostilePeer({"--property", "ECHO:2048:515:3", "--contracts", "20"}) {}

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

// Outputs and inputs whose sizes and counts sit at the edges of their formats, against a
// module that answers images and spectra with its own body ("BODY") and counts the strings it
// is given ("STRINGS").
class HostileShapes : public HostilePeer {
protected:
    HostileShapes()
        : HostilePeer({"--property", "ECHO:2048:515:3", "--property", "BODY:8:579:1", "--property", "STRINGS:2:515:3"})
    {
    }

    // A single read: its code and payload, or nothing without an answer.
    std::optional<datagram::Item> read(datagram::RequestPart part)
    {
        client.send(datagram::requestDatagram(7, "HOSTILE", {part}), port);
        return client.result();
    }

};

// Short images and spectra, whose wire form is shorter than the record a module answers them
// with (header, body length, body pointer), are answered with what the module put there: its
// body ("BODY"), or nothing ("ECHO" leaves them alone).
TEST_F(HostileShapes, ShortImagesAndSpectraAreAnsweredWithTheModulesBody)
{
    struct Case {
        const char* property;
        int format, count;
    } cases[] = {
        {"ECHO", gspectrum, 1}, {"ECHO", gspectrum, 2}, {"ECHO", image, 1}, {"ECHO", image, 11},
        {"BODY", gspectrum, 1}, {"BODY", gspectrum, 2}, {"BODY", gspectrum, 8}, {"BODY", image, 1},
        {"BODY", image, 11},    {"BODY", image, 32},
    };
    for (const Case& c : cases) {
        const std::string what = std::string(c.property) + " " + std::to_string(c.format) + " of " + std::to_string(c.count);
        const auto r = read(datagram::read(c.property, "DEV0", c.count, c.format));
        ASSERT_TRUE(r.has_value()) << what;
        EXPECT_EQ(r->code, 0) << what;
        const std::size_t header = c.format == image ? 188 : 244, element = c.format == image ? 1 : 4;
        ASSERT_GE(r->payload.size(), header + element * static_cast<std::size_t>(c.count)) << what;
        for (int i = 0; i < c.count; ++i) {
            const unsigned char* at = r->payload.data() + header + element * static_cast<std::size_t>(i);
            float value = 0;
            if (c.format == gspectrum)
                std::memcpy(&value, at, sizeof value);
            const bool body = std::string(c.property) == "BODY";
            if (c.format == image)
                EXPECT_EQ(at[0], body ? i + 1 : 0) << what << " byte " << i;
            else
                EXPECT_EQ(value, body ? 0.5f + static_cast<float>(i) : 0.0f) << what << " value " << i;
        }
    }
    EXPECT_EQ(server.exitStatus(0), -1);
}

// An adjustable output's element count, carried in its tag, is weighed before it is
// multiplied: every count whose standard capacity passes 2^31-1 gets 14, also those whose
// product would wrap round 64 bits to a small size; the largest count below is clipped to
// what the transport holds.
TEST_F(HostileShapes, EveryCountBeyondAFormatsLimitIsAnsweredAlike)
{
    struct Case {
        int format;
        const char* count;
        int code;
    } cases[] = {
        {aspectrum, "524287", 0},
        {aspectrum, "524288", 14},
        {aspectrum, "4503599627370497", 14},  // 2^52 + 1: 4096 times it wraps to 4096
        {aspectrum, "9999999999999999", 14},
        {aimage, "4294", 0},
        {aimage, "4295", 14},
        {aimage, "36893488147420", 14},  // 500000 times it wraps to 448384
    };
    for (const Case& c : cases) {
        datagram::RequestPart part = datagram::read("ECHO", "DEV0", 1, c.format);
        part.sub.tagOut = c.count;
        const auto r = read(part);
        ASSERT_TRUE(r.has_value()) << c.format << " " << c.count;
        EXPECT_EQ(r->code, c.code) << c.format << " " << c.count;
    }
    EXPECT_EQ(server.exitStatus(0), -1);
}

// A string input names its count in its tag: the server takes no more strings than the
// input's bytes hold (it reserves nothing for the rest), and the module is told how many
// there are.
TEST_F(HostileShapes, AStringInputIsCountedByWhatItHolds)
{
    struct Case {
        int format;
        const char* count;
        std::string bytes;
        std::int32_t strings, length;
    } cases[] = {
        {string, "2147483647", std::string("ab\0cd\0", 6), 2, 4},
        {keyvalue, "2147483647", std::string("a=1\0b=22\0", 9), 2, 7},
        {string, "1000000", std::string("x\0", 2), 1, 1},
        {string, "1", std::string("ab\0cd\0", 6), 1, 2},
    };
    // The server's size is taken once it has served a string input as any other.
    long before = -1;
    int device = 0;
    for (int round = 0; round < 4; ++round) {
        if (round == 1) {
            before = virtualKb(server.pid());
            ASSERT_GT(before, 0);
        }
        for (const Case& c : cases) {
            const std::string what = std::to_string(c.format) + " counted " + c.count + ", round " + std::to_string(round);
            // A device of its own: each makes a contract of its own.
            datagram::RequestPart part = datagram::read("STRINGS", "DEV" + std::to_string(device++), 2, int32);
            part.sub.access = 2;
            part.sub.formatIn = c.format - 512;
            part.sub.sizeIn = static_cast<std::int32_t>(c.bytes.size());
            part.sub.tagIn = c.count;
            part.data.assign(c.bytes.begin(), c.bytes.end());
            const auto r = read(part);
            ASSERT_TRUE(r.has_value()) << what;
            EXPECT_EQ(r->code, 0) << what;
            ASSERT_GE(r->payload.size(), 8u) << what;
            std::int32_t seen[2] = {};
            std::memcpy(seen, r->payload.data(), sizeof seen);
            EXPECT_EQ(seen[0], c.strings) << what;
            EXPECT_EQ(seen[1], c.length) << what;
        }
    }
    const long after = virtualKb(server.pid());
    EXPECT_LT(after - before, 8 * 1024) << before << " kB before, " << after << " kB after";
}

} // namespace
