// The demo's vask server: a program of this library with one module (demo_module.h), started
// and served by the library's own start-up and system cycle.
//   vask_demo_server
// FEC_HOME names its home, where it writes its configuration (demo_home.h) before the start-up
// reads it; the history files go into its folder HISTORY. It prints "offset N" once it serves (or "error
// WHAT" and ends with 1) and serves until SIGTERM or SIGINT. The server's sockets take every
// address of the host: it starts only where loopback is the sole interface (scripts/demo runs
// it in a private network namespace).
#include <unistd.h>

#include <csignal>
#include <iostream>

#include "demo_home.h"
#include "demo_module.h"
#include "loopback_server.h"
#include "vask/dblib_addr.h"
#include "vask/syslib_system.h"

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void requestStop(int)
{
    stopRequested = 1;
}

int fail(const char* what)
{
    std::cout << "error " << what << std::endl;
    return 1;
}

} // namespace

int main()
{
    if (!loopback_server::onlyLoopback())
        return fail("not-isolated");
    const std::string home = demo::serverHome();
    // Above the offsets the tests' engine servers take.
    const int offset = loopback_server::freeOffset(3000 + getpid() % 500, 5000);
    if (home.empty() || offset < 0 || !demo::writeHome(home, offset))
        return fail("home");
    if (demo::registerModule() != 0)
        return fail("register");
    std::signal(SIGTERM, requestStop);
    std::signal(SIGINT, requestStop);
    if (_SystemInit(0) != 0)
        return fail("start");
    bool announced = false;
    while (!stopRequested) {
        _SystemCycle(0);
        if (!announced && IsServerRunning()) {
            // The offset the library serves at (it moves one off the multicast port).
            std::cout << "offset " << gPortOffset << std::endl;
            announced = true;
        }
    }
    _SystemStop(0);
    return gSystemExitCode;
}
