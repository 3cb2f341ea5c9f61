#include "client_closing_wait.h"

#include <cerrno>

#include "vask/clnip.h"

namespace {

// How soon a waiting receiver sees a stop: well within the stop's wait for the receivers.
constexpr int closingCheckMs = 20;

} // namespace

bool waitForMutexUnlessClosing(MutexHandle mutex)
{
    for (;;) {
        const int result = WaitForMutex(mutex, closingCheckMs);
        if (result == 0)
            return true;
        if (result != ETIMEDOUT || gClientIsClosing)
            return false;
    }
}
