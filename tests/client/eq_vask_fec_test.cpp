// The bridge end to end: the process's resolver reads and writes vask addresses of a test
// front end on the loopback, through the vask client that the program started as it loaded.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavro/EqCall.h"
#include "kavro/eq_adr.h"
#include "kavro/eq_data.h"
#include "kavro/eq_errors.h"
#include "kavro/eq_types.h"
#include "test_fec.h"
#include "test_fec_home.h"

namespace {

constexpr int wire_int32 = 515 - 512;

class VaskFrontEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* home = std::getenv("VASK_HOME");
        ASSERT_NE(home, nullptr) << "run through scripts/vask-client-env";
        ASSERT_TRUE(fec.listening());
        ASSERT_TRUE(testfec::useFecHome(home, "TESTFEC", fec.offset(), {{"SRV", "CTX", "TSTEQM"}}));
    }

    void answer(const char* property, std::vector<int32_t> values)
    {
        testfec::Value v;
        v.property = property;
        v.format = wire_int32;
        v.elements = static_cast<int>(values.size());
        v.data.resize(values.size() * 4);
        std::memcpy(v.data.data(), values.data(), v.data.size());
        fec.set(v);
    }

    testfec::TestFec fec;
    EqCall call;
};

TEST_F(VaskFrontEnd, ReadsAnInt)
{
    answer("COUNTER", {42});
    EqAdr address("vask:/CTX/SRV/DEV/COUNTER");
    EqData in, out;
    EXPECT_EQ(call.get(&address, &in, &out), 0) << out.get_string();
    EXPECT_EQ(out.type(), DATA_INT);
    EXPECT_EQ(out.get_int(0), 42);
}

TEST_F(VaskFrontEnd, SilentFrontEndTimesOut)
{
    answer("QUIET", {1});
    EqAdr address("vask:/CTX/SRV/DEV/QUIET");
    EqData in, out;
    ASSERT_EQ(call.get(&address, &in, &out), 0) << out.get_string();
    fec.setSilent(true);
    EXPECT_NE(call.get(&address, &in, &out), 0);
    EXPECT_EQ(out.error(), vask_error);
    // The library reports the time-out of a synchronous call as "link timeout".
    EXPECT_EQ(out.xerror(), 45);
    EXPECT_EQ(out.get_string(), "get: link timeout");
}

} // namespace
