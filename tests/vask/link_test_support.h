#ifndef TESTS_VASK_LINK_TEST_SUPPORT_H
#define TESTS_VASK_LINK_TEST_SUPPORT_H

// What the link tests share: waiting for a condition with a bound, calls from two threads at
// once, and ending the client's globals and multicast receivers before a test's state goes away.

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "vask/client_contbl.h"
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

// Runs call(thread, round) for the rounds in two threads that start together; the calls whose
// code was not 0, named by thread and round.
template <class Call>
std::vector<std::string> inTwoThreads(int rounds, Call call)
{
    std::vector<std::string> failures[2];
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            ++ready;
            while (ready < 2)
                std::this_thread::yield();
            for (int r = 0; r < rounds; ++r)
                if (const int cc = call(t, r); cc != 0)
                    failures[t].push_back("thread " + std::to_string(t) + " round " + std::to_string(r) +
                                          ": " + std::to_string(cc));
        });
    for (std::thread& thread : threads)
        thread.join();
    failures[0].insert(failures[0].end(), failures[1].begin(), failures[1].end());
    return failures[0];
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

// A link of the given mode (1 single, 3 timer) to a server that never answers, filled in as
// the attach leaves it, its INT32 value in one buffer the helper keeps; the table's links
// counted up to it, slot 0 stays free.
inline ConTblEntry* armLink(int id, std::uint16_t mode)
{
    if (assignConTblMemory(id) != 0)
        return nullptr;
    static std::int32_t value = 0;
    ConTblEntry* e = conTblEntry(id);
    std::strcpy(e->expName, "SRV");
    std::strcpy(e->devName, "DEV");
    std::strcpy(e->prpName, "PROP");
    e->protocolLevel = 7;
    e->mode = mode;
    e->formatOut = 515;
    e->sizeOut = 1;
    e->outputBytes = sizeof value;
    e->dataOut = &value;
    nConnectionTableEntries = id + 1;
    return e;
}

} // namespace linktest

#endif
