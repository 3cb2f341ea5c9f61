// Run through ctest: every test needs a server process of its own (see runtime_fixture.h);
// ctest also gives the program a network namespace of its own (see netns-run.sh).
// Inputs that span datagrams, fed to request intake in this process (so that a sanitizer sees
// every byte the slots touch): restarts, repeats, announced sizes and senders that vanish.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "datagram_writer.h"
#include "intake_fixture.h"
#include "vask/srveng_intake.h"
#include "vask/srveng_records.h"

namespace {

class LongInput : public Intake {
protected:
    // Block `number` of a transfer of `values` doubles cut at mtu bytes, all other fields as
    // the caller's library writes them.
    static wirepeer::RequestPart block(const std::vector<double>& values, int number, int transfer, int mtu = 1200)
    {
        auto p = part("SINE", "DEV1", 1, "DOUBLE");
        p.sub.sizeIn = static_cast<std::int32_t>(values.size());
        p.sub.formatIn = ftoi("DOUBLE") - 512;
        p.sub.blkId = transfer;
        datagram::cutBlock(p, values.data(), values.size() * sizeof(double), mtu, number);
        return p;
    }
    static std::vector<double> ramp(std::size_t n, double start)
    {
        std::vector<double> v(n);
        for (std::size_t i = 0; i < n; ++i)
            v[i] = start + static_cast<double>(i);
        return v;
    }
    static int busySlots()
    {
        int n = 0;
        for (const auto& slot : conprg)
            n += slot.assemblyState != 0;
        return n;
    }
    bool contractHolds(const std::vector<double>& values) const
    {
        return live() == 1 && ContractList[0]->inBuf != nullptr &&
               std::memcmp(ContractList[0]->inBuf, values.data(), values.size() * sizeof(double)) == 0;
    }
};

// A restart that announces a larger input than the slot was made for must not clear or fill
// past the slot: the slot is made anew for the restarted transfer.
TEST_F(LongInput, ARestartAnnouncingALargerInputGetsASlotOfItsSize)
{
    const auto first = ramp(250, 1.0);    // 2000 bytes, 2 blocks
    const auto second = ramp(500, 900.0);  // 4000 bytes, 4 blocks
    EXPECT_EQ(send({block(first, 1, 1)}), 0);
    EXPECT_EQ(busySlots(), 1);
    for (int number = 1; number <= 4; ++number) {
        EXPECT_EQ(send({block(second, number, 2)}), 0) << number;
        EXPECT_EQ(live(), number == 4 ? 1 : 0) << number;
    }
    EXPECT_TRUE(contractHolds(second));
    EXPECT_FALSE(answer(100).has_value());
    EXPECT_EQ(busySlots(), 0);
}

// The two datagrams: block 1 of a 2000-byte write, then a restart announcing
// 59,940,001 bytes; and announced sizes no block of which could ever arrive.
TEST_F(LongInput, AnInputLargerThanTheServerAdmitsIsRefusedBeforeAnythingIsAllocated)
{
    EXPECT_EQ(send({block(ramp(250, 1.0), 1, 1)}), 0);
    struct Case {
        const char* what;
        std::int32_t sizeIn;  // bytes (BYTE format)
        std::int32_t mtu;
        int numBlks, blkNum;
        std::size_t carried;  // bytes in the datagram
    } cases[] = {
        {"a restart announcing 59,940,001 bytes", 59940001, 60000, 1000, 1000, 1000},
        {"the last block of 298 MB", 298000000, 298000000 - 1000, 2, 2, 1000},
        {"one byte more than the transport", 65536, 1000, 66, 1, 1000},
        {"more blocks than the input needs", 2000, 1000, 1000, 1, 1000},
        {"a last block its datagram does not carry", 2000, 1000, 2, 2, 10},
    };
    for (const Case& c : cases) {
        auto p = part("SINE", "DEV1", 1, "DOUBLE");
        p.sub.sizeIn = c.sizeIn;
        p.sub.formatIn = ftoi("BYTE") - 512;
        p.sub.mtu = c.mtu;
        p.sub.numBlks = c.numBlks;
        p.sub.blkNum = c.blkNum;
        p.sub.blkId = 2;
        p.data.assign(c.carried, 7);
        EXPECT_EQ(send({p}), 0) << c.what;
        const auto a = answer();
        ASSERT_TRUE(a.has_value()) << c.what;
        EXPECT_EQ(a->code, 30) << c.what;
        EXPECT_EQ(live(), 0) << c.what;
        // Only the first transfer's slot, made for its 2000 bytes.
        for (const auto& slot : conprg)
            EXPECT_TRUE(slot.assemblyState == 0 || slot.length == 2000) << c.what << " " << slot.length;
    }
}

// Blocks 1, 1, 2 of a 3-block input do not complete it; block 3 does, with every value.
TEST_F(LongInput, ARepeatedBlockCountsOnceAndTheTransferWaitsForEveryBlock)
{
    const auto values = ramp(400, 5.0);  // 3200 bytes, 3 blocks
    for (int number : {1, 1, 2}) {
        EXPECT_EQ(send({block(values, number, 1)}), 0);
        EXPECT_EQ(live(), 0) << number;
    }
    EXPECT_EQ(busySlots(), 1);
    EXPECT_EQ(send({block(values, 3, 1)}), 0);
    EXPECT_TRUE(contractHolds(values));
    // A late repeat of a block finds no transfer: it opens one that is never completed, not
    // a second contract.
    EXPECT_EQ(send({block(values, 2, 1)}), 0);
    EXPECT_EQ(live(), 1);
    EXPECT_FALSE(answer(100).has_value());
}

// A device name longer than 64 characters: its tail rides in front of block 1's data only, and
// every block carries mtu data bytes. Whichever block completes the input, the request keeps
// block 1's tail; a later block that announces an extension of its own has its data after it.
TEST_F(LongInput, ALongDeviceNamesTailComesWithTheFirstBlockAndNamesTheCompletedRequest)
{
    const std::string device = std::string(63, 'D') + "&";
    const std::string tail = "TAIL-OF-A-LONG-NAME-";
    const struct {
        const char* what;
        std::vector<int> order;
        bool strayExtension;
    } cases[] = {
        {"in order", {1, 2, 3}, false},
        {"block 1 last", {3, 2, 1}, false},
        {"later blocks announcing extensions of their own", {2, 1, 3}, true},
    };
    int transfer = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto values = ramp(400, 1000.0 * transfer);  // 3200 bytes, 3 blocks
        ++transfer;
        for (int number : c.order) {
            auto p = block(values, number, transfer);
            p.sub.device = device;
            if (number == 1)
                p.tail.assign(tail.begin(), tail.end());
            else if (c.strayExtension)
                p.tail.assign(6, 'X');
            EXPECT_EQ(send({p}), 0) << number;
        }
        const Contract* made = nullptr;
        for (int i = 0; i < ncontracts; ++i)
            if (ContractList[i]->state != contractAvailable &&
                std::strncmp(ContractList[i]->header.device, device.c_str(), 64) == 0)
                made = ContractList[i];
        ASSERT_NE(made, nullptr);
        ASSERT_EQ(made->extSize, static_cast<std::int32_t>(tail.size()));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(made->ext), tail.size()), tail);
        ASSERT_NE(made->inBuf, nullptr);
        EXPECT_EQ(std::memcmp(made->inBuf, values.data(), values.size() * sizeof(double)), 0);
        EXPECT_EQ(busySlots(), 0);
    }
}

// The slots of five senders that vanished after their first block are freed once they are
// more than 5 s old by the cycle's clock, and the assembling ones are counted.
TEST_F(LongInput, SlotsOfSendersThatVanishedAreFreedAfterFiveSeconds)
{
    std::vector<SckAddr> callers{caller};
    for (int i = 0; i < 5; ++i)
        callers.push_back(datagramPair().peer.address);
    const auto values = ramp(400, 1.0);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(send({block(values, 1, 1)}, &callers[static_cast<std::size_t>(i)]), 0);
    EXPECT_EQ(busySlots(), 5);
    const double start = thisCycleTime;
    thisCycleTime = start + 5;
    CleanupStrandedDatagrams();
    EXPECT_EQ(busySlots(), 5);
    EXPECT_EQ(nBusyContractProgress.load(), 5);
    // The sixth sender finds a slot once they are stale.
    thisCycleTime = start + 6;
    CleanupStrandedDatagrams();
    EXPECT_EQ(busySlots(), 0);
    EXPECT_EQ(nBusyContractProgress.load(), 0);
    for (int number = 1; number <= 3; ++number)
        EXPECT_EQ(send({block(values, number, 1)}, &callers[5]), 0);
    EXPECT_TRUE(contractHolds(values));
}

} // namespace
