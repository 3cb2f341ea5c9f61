#include "client_links_process.h"

#include <unistd.h>

#include <atomic>

namespace {

std::atomic<pid_t> startedIn{0};

} // namespace

void noteLinksOfThisProcess()
{
    startedIn.store(getpid());
}

bool linksOfAnotherProcess()
{
    const pid_t process = startedIn.load();
    return process != 0 && process != getpid();
}
