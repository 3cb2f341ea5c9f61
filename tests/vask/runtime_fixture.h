#ifndef TESTS_VASK_RUNTIME_FIXTURE_H
#define TESTS_VASK_RUNTIME_FIXTURE_H

// A server process of its own per test (ctest runs every test in a process of its own, and
// the runtime reads its environment once per process; see own_process.h for a test run after
// others in one process): a temporary server home and log directory, universal time, and a
// clock the test sets.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "own_process.h"
#include "vask/syslib_time.h"

namespace vasktest {

// A clock standing at a set wall time; sleeping moves it on.
struct FakeClock {
    static inline long long nanoseconds = 0;  // wall time since 1970
    static inline long long monotonic = 0;

    static timespec split(long long value) { return {static_cast<time_t>(value / 1000000000LL), static_cast<long>(value % 1000000000LL)}; }
    static timespec wall() { return split(nanoseconds); }
    static timespec steady() { return split(monotonic); }
    static int sleep(const timespec& duration)
    {
        const long long step = static_cast<long long>(duration.tv_sec) * 1000000000LL + duration.tv_nsec;
        nanoseconds += step;
        monotonic += step;
        return 0;
    }
    static void set(double seconds)
    {
        const double whole = std::floor(seconds);
        nanoseconds = static_cast<long long>(whole) * 1000000000LL + std::llround((seconds - whole) * 1e9);
        static const vask::ClockSeam seam = {wall, steady, sleep};
        vask::setClockSeam(&seam);
    }
};

inline std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace vasktest

class RuntimeDir : public ::testing::Test {
protected:
    // The directories are made, and whether the test can have them in this process is decided,
    // as the fixture is made: a test skipped (or failed) there runs neither its fixtures' SetUp
    // nor their TearDown, so that no fixture derived from this one goes on to register modules
    // or start servers for a test that does not run, and no TearDown meets what its SetUp
    // never made. A derived SetUp still calls RuntimeDir::SetUp(), which has nothing left to do.
    RuntimeDir() { takeDirectories(); }

    void TearDown() override
    {
        vask::setClockSeam(nullptr);
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    std::string logText(const char* name) const { return vasktest::readFile(logs / name); }

    std::filesystem::path root;
    std::filesystem::path home;
    std::filesystem::path logs;

private:
    void takeDirectories()
    {
        char pattern[] = "/tmp/vask_runtime_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        home = root / "home";
        logs = root / "log";
        std::filesystem::create_directories(home);
        std::filesystem::create_directories(logs);
        setenv("FEC_HOME", home.c_str(), 1);
        setenv("FEC_LOG", logs.c_str(), 1);
        setenv("TZ", "UTC", 1);
        setenv("VASK_STD_TIME_STR", "UTC", 1);
        setenv("VASK_DST_TIME_STR", "UTC", 1);
        tzset();
        fixLocalTimeSettings();
        const std::string alone = vasktest::takeOwnDirectories(home, logs);
        if (!alone.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(root, ignored);
            GTEST_SKIP() << alone;
        }
    }
};

#endif
