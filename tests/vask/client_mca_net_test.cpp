// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
// Multi-channel arrays against the test front end: a channel answered 140 becomes an element
// of one link that reads the whole array; the test runs the client cycle itself.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <deque>

#include "runtime_fixture.h"
#include "stepped_wall.h"
#include "test_fec.h"
#include "test_fec_home.h"
#include "vask/client_attach.h"
#include "vask/client_contbl.h"
#include "vask/client_mca.h"
#include "vask/client_recovery.h"
#include "vask/client_stop.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_tasks.h"

namespace {

using linktest::Calls;
using linktest::callback;
using linktest::cycleUntil;

constexpr int timer = 3, registered = 4;
constexpr int readAccess = 1, asyncAccess = 0x1000;
constexpr int flt = 517;

// The channel's own answer: join the array of four on device ARRAY as channel index.
testfec::Value channel(const std::string& device, int index)
{
    testfec::Value v;
    v.device = device;
    v.property = "CHAN";
    v.format = flt - 512;
    v.compCode = 140;
    v.status = "mcaDev=>ARRAY";
    v.channels = 4;
    v.channelIndex = index;
    return v;
}

class McaNet : public RuntimeDir {
protected:
    void SetUp() override
    {
        RuntimeDir::SetUp();
        ASSERT_EQ(InitSystemMutexSet(), 0);
        Calls::seen.clear();
        ASSERT_TRUE(fec.listening());
        testfec::Value array;
        array.device = "ARRAY";
        array.property = "CHAN";
        array.format = flt - 512;
        array.elements = 4;
        const float values[4] = {10, 20, 30, 40};
        array.data.resize(sizeof values);
        std::memcpy(array.data.data(), values, sizeof values);
        fec.set(array);
        fec.set(channel("CH2", 1));
        fec.set(channel("CH3", 2));
        ASSERT_TRUE(testfec::useFecHome(home, "TESTFEC", fec.offset(), {{"SRV", "CTX", "TSTEQM"}}));
    }

    void TearDown() override
    {
        CloseClients(-1);
        EXPECT_EQ(waitForTransportThreads(3000), 0);
        rmvMcaLinkList();
        flushBlackLnkLst();
        RuntimeDir::TearDown();
    }

    int attach(const char* device, float* value)
    {
        outputs.push_back(DTYPE{1, flt, 0, 0, 0, 0, "", value});
        const std::string name = std::string("/CTX/SRV/") + device;
        return AttachLink(name.c_str(), "CHAN", &outputs.back(), nullptr, readAccess | asyncAccess, 1000, callback,
                          timer);
    }

    // The requests the front end had for the device.
    std::size_t requestsFor(const std::string& device) const
    {
        std::size_t n = 0;
        for (const auto& r : fec.records())
            for (const auto& p : r.packet.parts)
                n += p.sub.device == device && p.sub.mode != 0 ? 1 : 0;
        return n;
    }

    testfec::TestFec fec;
    std::deque<DTYPE> outputs;
};

TEST_F(McaNet, ChannelsAnsweredWithUseChannelArrayShareOneArrayLink)
{
    float second = 0, third = 0;
    const int a = attach("CH2", &second);
    ASSERT_GE(a, 0);
    ASSERT_TRUE(cycleUntil([&] { return second == 20; }));
    const ConTblEntry* first = conTblEntry(a);
    EXPECT_EQ(first->mcaElement, 2);
    EXPECT_EQ(first->mode, registered);
    ASSERT_NE(first->mcaLink, nullptr);
    McaLinkItem* record = getMcaLinkEntry("CTX", "SRV", "CHAN", "ARRAY");
    ASSERT_EQ(first->mcaLink, record);
    EXPECT_EQ(record->channels, 4);
    EXPECT_EQ(first->parentLink, record->linkId);
    EXPECT_EQ(conTblEntry(record->linkId)->sizeOut, 4u);

    // The second channel joins the same record: still one array link at the front end.
    const int b = attach("CH3", &third);
    ASSERT_GE(b, 0);
    ASSERT_TRUE(cycleUntil([&] { return third == 30 && Calls::last(b) == 0; }));
    EXPECT_EQ(conTblEntry(b)->mcaLink, record);
    EXPECT_EQ(conTblEntry(b)->mcaElement, 3);
    EXPECT_EQ(record->nDependents, 2);
    EXPECT_EQ(requestsFor("ARRAY"), 1u);
    EXPECT_EQ(Calls::last(a), 0);
    EXPECT_EQ(second, 20);
}

} // namespace
