// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
// Multi-channel arrays against the engine test server, a program of its own: its CHAN is an
// array of four channels (DEV0..DEV3), so a subscription to one channel is answered 140 and
// becomes an element of one link that reads the whole array at DEV0; the test runs the
// client cycle itself.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <deque>

#include "engine_link_fixture.h"
#include "vask/client_attach.h"
#include "vask/client_contbl.h"
#include "client/client_mca.h"

namespace {

using linktest::Calls;
using linktest::callback;
using linktest::cycleUntil;

constexpr int timer = 3, registered = 4;
constexpr int readAccess = 1, asyncAccess = 0x1000;
constexpr int flt = 517;

class McaNet : public EngineLinks {
protected:
    // CHAN: four FLOAT channels, read only, a multi-channel array; ECHO: an INT32.
    void SetUp() override
    {
        EngineLinks::SetUp();
        ASSERT_NO_FATAL_FAILURE(serve({"--property", "CHAN:4:517:1:16", "--property", "ECHO:1:515:1"}));
        const float values[4] = {10, 20, 30, 40};
        ASSERT_NO_FATAL_FAILURE(give("CHAN", flt, values, sizeof values));
    }

    void afterClose() override { rmvMcaLinkList(); }

    int attach(const char* device, float* value)
    {
        outputs.push_back(DTYPE{1, flt, 0, 0, 0, 0, "", value});
        const std::string name = std::string("/CTX/SRV/") + device;
        return AttachLink(name.c_str(), "CHAN", &outputs.back(), nullptr, readAccess | asyncAccess, 1000, callback,
                          timer);
    }

    std::deque<DTYPE> outputs;
};

TEST_F(McaNet, ChannelsAnsweredWithUseChannelArrayShareOneArrayLink)
{
    float second = 0, third = 0;
    // A server answers 140 once, and an array hands its channels to element links of id 1 or
    // more only: the process's link 0 reads something else.
    std::int32_t other = 0;
    DTYPE otherOut{1, 515, 0, 0, 0, 0, "", &other};
    ASSERT_EQ(AttachLink("/CTX/SRV/DEV0", "ECHO", &otherOut, nullptr, readAccess | asyncAccess, 1000, callback, timer),
              0);
    const int a = attach("DEV1", &second);
    ASSERT_GE(a, 0);
    ASSERT_TRUE(cycleUntil([&] { return second == 20; }));
    const ConTblEntry* first = conTblEntry(a);
    EXPECT_EQ(first->mcaElement, 2);
    EXPECT_EQ(first->mode, registered);
    ASSERT_NE(first->mcaLink, nullptr);
    McaLinkItem* record = getMcaLinkEntry("CTX", "SRV", "CHAN", "DEV0");
    ASSERT_EQ(first->mcaLink, record);
    EXPECT_EQ(record->channels, 4);
    EXPECT_EQ(first->parentLink, record->linkId);
    EXPECT_EQ(conTblEntry(record->linkId)->sizeOut, 4u);

    // The second channel joins the same record: still one array contract at the server.
    const int b = attach("DEV2", &third);
    ASSERT_GE(b, 0);
    ASSERT_TRUE(cycleUntil([&] { return third == 30 && Calls::last(b) == 0; }));
    EXPECT_EQ(conTblEntry(b)->mcaLink, record);
    EXPECT_EQ(conTblEntry(b)->mcaElement, 3);
    EXPECT_EQ(record->nDependents, 2);
    EXPECT_EQ(server->command("contracts"), "2");  // the array's and ECHO's
    EXPECT_EQ(Calls::last(a), 0);
    EXPECT_EQ(second, 20);
}

} // namespace
