#include "client_links_process.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<pid_t> startedIn{0};

// Set in a forked child when a client had been started before the fork; taken by the child's
// first client call.
std::atomic<bool> inheritedClient{false};

[[maybe_unused]] const int forkHandlerRegistered =
    pthread_atfork(nullptr, nullptr, [] { inheritedClient.store(startedIn.load() != 0); });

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

bool vask::takeTheInheritedClient()
{
    return inheritedClient.load(std::memory_order_relaxed) && inheritedClient.exchange(false);
}
