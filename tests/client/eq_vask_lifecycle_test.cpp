// The vask bridge's process-wide life in a program without the client state: its mutex
// from vask_init to vask_fini, the library settings it makes, the version, connection
// capacity, debug pipe and cycle thread behind the resolver's options.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "eq_vask_lock.h"
#include "kavro/eq_vask.h"
#include "resolver_test_support.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_log.h"

namespace {

using resolver_test::threads_named;
using resolver_test::wait_until;

std::string own_pipe_path()
{
    return "/tmp/" + std::to_string(getpid()) + ".ipc";
}

bool exists(const std::string& path)
{
    struct stat status {};
    return lstat(path.c_str(), &status) == 0;
}

int bridge_lock_error()
{
    try {
        vask_bridge_lock();
    } catch (const std::system_error& error) {
        return error.code().value();
    }
    return 0;
}

TEST(VaskBridge, InitConfiguresTheLibraryOnceAndFiniEndsTheBridge)
{
    EXPECT_EQ(bridge_lock_error(), EPERM);   // not yet initialised
    vask_init();
    EXPECT_EQ(vask_maxcons(), 10000);
    EXPECT_EQ(DataTagging, -1);
    EXPECT_EQ(nofeclog, -1);
    EXPECT_EQ(bridge_lock_error(), 0);

    // A second start keeps what was changed since the first.
    vask_maxcons(20000);
    DataTagging = 0;
    vask_init();
    EXPECT_EQ(vask_maxcons(), 20000);
    EXPECT_EQ(DataTagging, 0);

    vask_fini();
    EXPECT_EQ(bridge_lock_error(), EPERM);
    vask_fini();   // nothing left to stop
    EXPECT_EQ(bridge_lock_error(), EPERM);

    // A new start after the stop configures the library again.
    vask_init();
    EXPECT_EQ(DataTagging, -1);
    EXPECT_EQ(bridge_lock_error(), 0);
    vask_fini();
}

TEST(VaskBridge, ConcurrentStartsShareOneMutex)
{
    std::vector<std::thread> starters;
    for (int i = 0; i < 4; ++i)
        starters.emplace_back([] { vask_init(); });
    for (std::thread& t : starters)
        t.join();
    std::atomic<bool> entered{false};
    std::unique_lock<std::mutex> held = vask_bridge_lock();
    std::thread other([&] {
        std::unique_lock<std::mutex> lock = vask_bridge_lock();
        entered = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(entered);   // the bridge call waits for the one holding the mutex
    held.unlock();
    other.join();
    EXPECT_TRUE(entered);
    vask_fini();
}

TEST(VaskBridge, VersionText)
{
    char buffer[32];
    EXPECT_EQ(vask_vers(buffer, sizeof buffer), 9);
    EXPECT_STREQ(buffer, "5.02.0005");
    EXPECT_EQ(vask_vers(buffer, 4), 9);
    EXPECT_STREQ(buffer, "5.0");
    EXPECT_EQ(vask_vers(nullptr, 32), 0);
}

TEST(VaskBridge, ConnectionCapacityIsSetFromTenThousandOn)
{
    vask_init();
    vask_maxcons(9999);
    EXPECT_EQ(vask_maxcons(), 10000);
    vask_maxcons(20000);
    EXPECT_EQ(vask_maxcons(), 20000);
    vask_fini();
}

TEST(VaskBridge, DebugPipeNamedAfterTheProcess)
{
    const std::string path = own_pipe_path();
    EXPECT_EQ(vask_debug(0), -1);   // no pipe of this name is open
    EXPECT_EQ(vask_debug(1), 1);
    struct stat status {};
    ASSERT_EQ(lstat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(vask_debug(1), -1);   // already open
    EXPECT_EQ(vask_debug(0), 0);
    EXPECT_FALSE(exists(path));
    EXPECT_EQ(vask_debug(0), -1);
}

TEST(VaskBridge, CycleThreadStartsAndStops)
{
    ASSERT_EQ(threads_named("tcycler"), 0);
    vask_cycle_start();
    EXPECT_TRUE(wait_until([] { return threads_named("tcycler") == 1; }));
    vask_cycle_start();   // one cycle thread at a time
    EXPECT_EQ(threads_named("tcycler"), 1);
    vask_cycle_stop();
    EXPECT_TRUE(wait_until([] { return threads_named("tcycler") == 0; }));
    // A stopped cycle starts again.
    vask_cycle_start();
    EXPECT_TRUE(wait_until([] { return threads_named("tcycler") == 1; }));
    vask_cycle_stop();
    EXPECT_TRUE(wait_until([] { return threads_named("tcycler") == 0; }));
}

} // namespace
