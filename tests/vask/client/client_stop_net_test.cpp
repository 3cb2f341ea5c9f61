// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
// The client's stop beside a module of this process that keeps the server mutex, as
// LockEquipmentModules does: the stop closes the client's sockets without that mutex rather
// than wait for it.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "held_mutex.h"
#include "stepped_link_fixture.h"
#include "test_fec_home.h"
#include "vask/client_start.h"
#include "vask/client_stop.h"
#include "vask/syslib_mutex.h"

namespace {

// Only ends a wait for a stop that does not come; the stop's own bound is far shorter.
constexpr auto longWait = std::chrono::seconds(20);

using ClientStop = linktest::SteppedLinkTest;

TEST_F(ClientStop, EndsWhileAModuleHoldsTheServerMutex)
{
    ASSERT_TRUE(testfec::useFecHome(home, "TSTFEC", 1, {}));
    ASSERT_EQ(initClient(), 0);
    HeldMutex module(hSystemServerMutex);
    ASSERT_TRUE(module.isHeld());
    auto stopped = std::async(std::launch::async, [] { return CloseClients(-1); });
    const bool returned = stopped.wait_for(longWait) == std::future_status::ready;
    const bool heldMeanwhile = module.isHeld();
    module.release();
    stopped.wait();
    EXPECT_TRUE(returned);
    EXPECT_TRUE(heldMeanwhile);
    EXPECT_EQ(gInitClientDone, 0);
}

} // namespace
