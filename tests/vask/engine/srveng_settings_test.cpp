// The server engine's settings as an application sets them.
#include <gtest/gtest.h>

#include "vask/srveng_intake.h"
#include "vask/srveng_settings.h"
#include "vask/syslib_settings.h"

namespace {

TEST(ServerSettings, ATransportCeilingBelowTheTransportSizeIsRaisedToIt)
{
    // The transport size is the floor for the ceiling, so it is fixed before the cases run: 1000
    // lies below 65535 and comes back as 65535, while 200000 lies above it and is kept.
    MaxSystemTransportSize = 65535;
    // requested, kept
    const int cases[][2] = {{1000, 65535}, {65535, 65535}, {200000, 200000}};
    for (const auto& c : cases) {
        SetServerTransportCeiling(c[0]);
        EXPECT_EQ(GetServerTransportCeiling(), c[1]) << c[0];
    }
}

TEST(ServerSettings, AContractKeepsTwoOutputBuffersWhateverIsAsked)
{
    // Requests above and below two end at the same count, in the return value, the getter and the
    // global.
    for (int asked : {5, 1, 0}) {
        EXPECT_EQ(SetNumberDataOutputBuffers(asked), 2);
        EXPECT_EQ(GetNumberDataOutputBuffers(), 2);
        EXPECT_EQ(nDataOutBuffers, 2);
    }
}

TEST(ServerSettings, TheGlobalsTypeKeepsEightCharactersAndIgnoresNull)
{
    SetGlobalsType("MACHINE-PHYSICS");
    EXPECT_STREQ(GetGlobalsType(), "MACHINE-");
    SetGlobalsType(nullptr);
    EXPECT_STREQ(GetGlobalsType(), "MACHINE-");
}

} // namespace
