#include "client_links_process.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

std::atomic<pid_t> startedIn{0};

// In a forked child whose client had been started before the fork: inherited, until the
// child's first client call takes it (lettingGo) and has let it go.
enum InheritedClient : int { none, inherited, lettingGo };
std::atomic<int> inheritedClient{none};
// The thread that lets it go: a client call that its let-go makes goes on at once.
thread_local bool lettingGoHere = false;

[[maybe_unused]] const int forkHandlerRegistered =
    pthread_atfork(nullptr, nullptr, [] { inheritedClient.store(startedIn.load() != 0 ? inherited : none); });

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
    if (inheritedClient.load(std::memory_order_acquire) == none || lettingGoHere)
        return false;
    int expected = inherited;
    if (inheritedClient.compare_exchange_strong(expected, lettingGo)) {
        lettingGoHere = true;
        return true;
    }
    // Another thread's first call lets it go: this call waits for the client it will have
    // (the let-go's own waits are bounded).
    while (inheritedClient.load(std::memory_order_acquire) == lettingGo)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    return false;
}

void vask::inheritedClientLetGo()
{
    lettingGoHere = false;
    inheritedClient.store(none, std::memory_order_release);
}
