// The server's listening sockets beside a poll of another thread: this process's client cycle
// puts them into its poll set (a request ends its wait) while a stop may close them. A number
// closed under such a poll, or taken at once by another descriptor, would be polled as the
// server's: a stop takes each socket out (0) at once and shuts it down, which ends the poll, and
// closes it only when no poll holds the numbers any longer.

#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "runtime/lifelong.h"
#include "srvip_internal.h"
#include "vask/srvip.h"

namespace {

// A leaf: nothing is taken under it, and it is held over no call of another unit.
std::mutex watchMutex;
int watchers = 0;

// Made on first use: a process's client cycle may start while the statics are still being made
// (a client made by a static's constructor), and it polls here at once.
struct ClosedWhenUnwatched {
    std::vector<int> sockets;
};

std::vector<int>& closedWhenUnwatched()
{
    return vask::lifelong<ClosedWhenUnwatched>().sockets;
}

void closeAll(const std::vector<int>& sockets)
{
    for (const int sck : sockets)
        close(sck);
}

} // namespace

namespace vask::srvip {

void closeListeningSockets(std::initializer_list<std::atomic<int>*> sockets)
{
    std::vector<int> taken;
    {
        const std::lock_guard<std::mutex> lock(watchMutex);
        for (std::atomic<int>* slot : sockets)
            if (const int sck = slot->exchange(0); sck > 0)
                taken.push_back(sck);
        for (const int sck : taken)
            shutdown(sck, SHUT_RDWR);
        if (watchers > 0) {
            closedWhenUnwatched().insert(closedWhenUnwatched().end(), taken.begin(), taken.end());
            return;
        }
    }
    closeAll(taken);
}

} // namespace vask::srvip

int watchServerSockets(pollfd* set, int start, int end)
{
    {
        const std::lock_guard<std::mutex> lock(watchMutex);
        ++watchers;
    }
    // Every number read from here on stays open until the watch ends.
    return addServerSocketsToSet(set, start, end);
}

void unwatchServerSockets()
{
    std::vector<int> closing;
    {
        const std::lock_guard<std::mutex> lock(watchMutex);
        if (watchers > 0 && --watchers == 0)
            closing.swap(closedWhenUnwatched());
    }
    closeAll(closing);
}
