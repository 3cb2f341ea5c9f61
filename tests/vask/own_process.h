#ifndef TESTS_VASK_OWN_PROCESS_H
#define TESTS_VASK_OWN_PROCESS_H

// ctest runs every test in a process of its own, and the runtime and the client take some of
// their settings once per process: the runtime its home and log directories (FEC_HOME,
// FEC_LOG), the client its home, address cache and name servers (VASK_HOME, VASK_CACHE,
// VASK_ENS). A test run by hand after others in one process (--gtest_filter='Suite.*') would
// work in the first test's directories, removed since, and fail with a code that says nothing
// of why. The runtime's directories can be set again, and are; a test that comes after the
// client took its settings is skipped, with the reason and the command that runs it alone.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "vask/dblib_addr.h"
#include "vask/syslib_log.h"
#include "vask/syslib_paths.h"

namespace vasktest {

// The running test's full name, "Suite.Test" with a parameterised test's prefix and index.
inline std::string runningTestName()
{
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return info == nullptr ? std::string("?") : std::string(info->test_suite_name()) + "." + info->name();
}

// Why the running test cannot run in this process, with the way to run it, or "" when it can.
// Called at the start of every test that has a home and log directory of its own: the first
// such test of the process is taken as it is; a later one gets its directories set again, or
// the reason it cannot.
inline std::string takeOwnDirectories(const std::filesystem::path& home, const std::filesystem::path& logs)
{
    static std::string first;
    const std::string running = runningTestName();
    if (first.empty()) {
        first = running;
        return "";
    }
    const std::string why =
        "this test needs a process of its own, as ctest runs it (ctest --test-dir <build tree> -R '^vask\\." +
        running + "$'), and ran after " + first + " in this process: ";
    if (GetFecLogPath()[0] != '\0' && SetFecLogPath((logs.string() + "/").c_str()) != 0)
        return why + "the runtime's log directory cannot be set to this test's";
    if (GetFecHome()[0] != '\0' && SetFecHome((home.string() + "/").c_str()) != 0)
        return why + "the runtime's home is fixed while a server or name server of this process has started";
    if (vaskHomePath[0] != '\0' || gotNameServerAddress)
        return why + "the client took its home, address cache and name servers from that test's settings, once per process";
    return "";
}

} // namespace vasktest

#endif
