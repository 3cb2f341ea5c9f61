#ifndef TESTS_VASK_LINK_TEST_SUPPORT_H
#define TESTS_VASK_LINK_TEST_SUPPORT_H

// What the link tests share: waiting for a condition with a bound, and ending the client's
// globals and multicast receivers before a test's state goes away.

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <thread>

#include "vask/clnip.h"
#include "vask/syslib_tasks.h"
#include "vask/syslib_thread.h"

namespace linktest {

// True once the condition holds, false when it did not within ms milliseconds.
template <class Condition>
bool waitFor(Condition condition, int ms = 5000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The receivers end once the client closes; each is joined, bounded.
inline void stopClientReceivers()
{
    gClientIsClosing = -1;
    for (pthread_t* thread : {&hGlbThread, &hMcstThread}) {
        if (*thread != 0) {
            EXPECT_EQ(WaitForThreadTerminationEx(*thread, 2000), 0);
        }
        *thread = 0;
    }
}

// The client's receivers, sockets and transport threads ended, bounded, and the client
// ready to start again.
inline void closeClientTransport()
{
    stopClientReceivers();
    closeIPClients();
    EXPECT_TRUE(waitFor([] { return gTransportThreads == 0; }));
    rmvTcpClnSckList();
    gClientIsClosing = 0;
}

} // namespace linktest

#endif
