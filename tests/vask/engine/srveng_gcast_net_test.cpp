// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
// Run through ctest: the table of globals lives for the process.
// Broadcast passes over registered globals, with the pass's clock handed in: what is due,
// and how the due ones are packed into datagrams.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "gcast_fixture.h"
#include "vask/clnip.h"
#include "vask/srvdbase_globals.h"
#include "vask/srveng_gcast.h"
#include "vask/syslib_settings.h"
#include "vask/ttycmd.h"
#include "wire_peer.h"

namespace {

constexpr int BYTE = 514;

class GlobalsBroadcast : public Globals {
protected:
    void SetUp() override
    {
        Globals::SetUp();
        ASSERT_NO_FATAL_FAILURE(startSendingServer());
        MaxPollingRate = 1000;
    }

    // Registers a global of bytes one-byte elements (not sent yet): its index.
    int add(const std::string& name, std::vector<unsigned char>& data, int minimum, int maximum)
    {
        DTYPE d{static_cast<std::uint32_t>(data.size()), BYTE, 0, 0, 0, 0, "", data.data()};
        return sendNetGlobal(name.c_str(), &d, nullptr, minimum, maximum, 0);
    }
    // Datagram sizes and item counts of one pass at the time given.
    std::vector<std::pair<std::size_t, int>> pass(double at)
    {
        doGCast(start + at);
        std::vector<std::pair<std::size_t, int>> out;
        for (const auto& d : drain(listener, 100))
            out.emplace_back(d.size(), static_cast<int>(wirepeer::get16(d.data() + 16)));
        return out;
    }

    double start = 1700000000.0;
};

TEST_F(GlobalsBroadcast, DueGlobalsArePackedIntoTheFewestDatagrams)
{
    ASSERT_EQ(GetFormatSize(BYTE), 1);
    std::vector<unsigned char> a(600, 1), b(600, 2), c(600, 3);
    ASSERT_EQ(add("/CTX/A", a, 100, 1000), 0);
    ASSERT_EQ(add("/CTX/B", b, 100, 1000), 1);
    ASSERT_EQ(add("/CTX/C", c, 100, 1000), 2);
    const auto sent = pass(0);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].first, 48u + 1376u);
    EXPECT_EQ(sent[0].second, 2);
    EXPECT_EQ(sent[1].first, 48u + 688u);
    EXPECT_EQ(sent[1].second, 1);
}

TEST_F(GlobalsBroadcast, AGlobalTooLargeForADatagramIsNeverSent)
{
    std::vector<unsigned char> big(1400, 7);
    ASSERT_EQ(add("/CTX/BIG", big, 100, 1000), 0);
    foregroundTTY = -1;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(pass(0).empty());
    EXPECT_TRUE(pass(2).empty());
    const std::string debug = testing::internal::GetCapturedStdout();
    EXPECT_NE(debug.find("global /CTX/BIG data set too large"), std::string::npos) << debug;
}

TEST_F(GlobalsBroadcast, UnchangedDataGoOnceASecondChangedDataNoMoreOftenThanTheMinimum)
{
    std::vector<unsigned char> v(8, 0);
    ASSERT_EQ(add("/CTX/V", v, 100, 1000), 0);
    // seconds after the start, data changed before the pass, sent
    struct Step {
        double at;
        bool change, sent;
    };
    const Step steps[] = {{0.0, false, true},  {0.5, false, false}, {0.99, false, false}, {1.0, false, true},
                          {1.05, true, false}, {1.1, false, true},  {1.15, true, false},  {1.2, false, true},
                          {1.3, false, false}, {2.2, false, true}};
    for (const Step& s : steps) {
        if (s.change)
            ++v[0];
        EXPECT_EQ(pass(s.at).size(), s.sent ? 1u : 0u) << "at " << s.at;
    }
}

TEST_F(GlobalsBroadcast, AGlobalWithoutIntervalsGoesOnce)
{
    std::vector<unsigned char> v(8, 0);
    ASSERT_EQ(add("/CTX/ONCE", v, 0, 1000), 0);
    EXPECT_EQ(pass(0).size(), 1u);
    ++v[0];
    EXPECT_TRUE(pass(5).empty());
}

TEST(GlobalsHeader, TheLegacyHeaderSplitsTheMicroseconds)
{
    GlbDataHdr h{};
    std::strcpy(h.keyword, "/CTX/KEY");
    h.size = 3;
    h.timeStamp = 1700000000;
    h.timeStampUSec = 123456;
    unsigned char out[gcastItemHeaderBytes] = {};
    ASSERT_EQ(prepOutgoingGCastHeader(4, &h, out), gcastItemHeaderBytes);
    const int usecModulo = static_cast<std::int16_t>(wirepeer::get16(out + 70));
    const int msec = static_cast<int>(wirepeer::get32(out + 84));
    EXPECT_EQ(msec * 1000 + usecModulo, 123456);
    EXPECT_EQ(wirepeer::get32(out + 80), 1700000000u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out)), "/CTX/KEY");
}

} // namespace
