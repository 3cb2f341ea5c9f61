#ifndef TESTS_VASK_CHILD_EXIT_H
#define TESTS_VASK_CHILD_EXIT_H

// The end of a forked child, awaited with a bound far beyond what its work takes on a loaded
// machine: a child that hangs is killed and reported, instead of holding up the test for ever.

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>

namespace vasktest {

// How long a forked child of a sanitizer build may take to start and end on a loaded machine.
constexpr int childEndWaitMs = 30000;

// Waits up to ms for child to end: true, its wait status in *status. A child still running
// then is killed and reaped: false, *status the kill's.
inline bool childEnded(pid_t child, int* status, int ms = childEndWaitMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const pid_t done = waitpid(child, status, WNOHANG);
        if (done == child)
            return true;
        if (done < 0)
            return false;
        if (std::chrono::steady_clock::now() > end) {
            kill(child, SIGKILL);
            waitpid(child, status, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// A child's wait status as text, for a failure's message.
inline std::string childStatusText(int status)
{
    if (WIFEXITED(status))
        return "exit code " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "signal " + std::to_string(WTERMSIG(status));
    return "wait status " + std::to_string(status);
}

} // namespace vasktest

#endif
