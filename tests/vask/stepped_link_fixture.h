#ifndef TESTS_VASK_STEPPED_LINK_FIXTURE_H
#define TESTS_VASK_STEPPED_LINK_FIXTURE_H

// The fixture of the link tests that drive the client cycle themselves on a stepped wall clock:
// a runtime directory, the system mutexes, the clock seam and an empty callback record; at the
// end every client link closed and the transport's threads ended.

#include <gtest/gtest.h>

#include "runtime_fixture.h"
#include "stepped_wall.h"
#include "vask/client_stop.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_tasks.h"

namespace linktest {

class SteppedLinkTest : public RuntimeDir {
protected:
    void SetUp() override
    {
        RuntimeDir::SetUp();
        ASSERT_EQ(InitSystemMutexSet(), 0);
        SteppedWall::install();
        Calls::seen.clear();
    }

    void TearDown() override
    {
        closeClientLinks();
        RuntimeDir::TearDown();
    }

    static void closeClientLinks()
    {
        CloseClients(-1);
        EXPECT_EQ(waitForTransportThreads(3000), 0);
    }
};

} // namespace linktest

#endif
