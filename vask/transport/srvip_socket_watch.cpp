// The server's sockets beside the threads that use a number loaded from them: this process's
// client cycle puts the listening ones into its poll set (a request ends its wait), the server
// cycle polls and reads them, a pass (in a module's thread too) replies to a datagram client on
// the one its request came in on, a module's thread sends its globals through the request
// socket and makes its synchronous calls through udpSyncSck, while a stop may close them. A number
// closed under such a use, or taken at once by another descriptor, would be used as the
// server's: a stop takes each socket out (0) at once and shuts it down, which ends a poll or a
// wait for a reply, and closes it only when no use holds the numbers any longer. Meanwhile each
// number holds a placeholder in the socket's stead: the socket itself goes at once, and its port
// with it, since uses that follow one another may hold the numbers for as long as they go on and
// a start must bind the ports again.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "runtime/lifelong.h"
#include "runtime/word_access.h"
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

// Every number a stop took out since the server's last start: a client's entry may keep one
// (the socket its request came in on) after the socket is closed and the number taken by
// another descriptor.
struct TakenOutSinceTheStart {
    std::vector<int> sockets;
};

std::vector<int>& takenOutSinceTheStart()
{
    return vask::lifelong<TakenOutSinceTheStart>().sockets;
}

void closeAll(const std::vector<int>& sockets)
{
    for (const int sck : sockets)
        close(sck);
}

// The number keeps a local datagram socket shut down both ways in the server socket's stead:
// a poll finds it at its end at once, a read gets nothing, a send fails and reaches no network.
// Without one (no descriptor left), the socket itself stays until the last use ends.
void putPlaceholderOver(int sck)
{
    const int placeholder = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (placeholder < 0)
        return;
    shutdown(placeholder, SHUT_RDWR);
    dup3(placeholder, sck, O_CLOEXEC);
    close(placeholder);
}

// Under the watch's mutex: while a use holds the numbers, the sockets taken (shut down already)
// keep their numbers under placeholders, closed by the last use to let go: true when left so.
bool leftToTheLastUse(const std::vector<int>& taken)
{
    if (watchers == 0)
        return false;
    for (const int sck : taken)
        putPlaceholderOver(sck);
    closedWhenUnwatched().insert(closedWhenUnwatched().end(), taken.begin(), taken.end());
    return true;
}

void holdServerSockets()
{
    const std::lock_guard<std::mutex> lock(watchMutex);
    ++watchers;
}

void releaseServerSockets()
{
    std::vector<int> closing;
    {
        const std::lock_guard<std::mutex> lock(watchMutex);
        if (watchers > 0 && --watchers == 0)
            closing.swap(closedWhenUnwatched());
    }
    closeAll(closing);
}

} // namespace

namespace vask::srvip {

void closeListeningSockets(std::initializer_list<int*> sockets)
{
    std::vector<int> taken;
    {
        const std::lock_guard<std::mutex> lock(watchMutex);
        for (int* slot : sockets)
            if (const int sck = vask::exchangeWord(*slot, 0); sck > 0)
                taken.push_back(sck);
        for (const int sck : taken)
            shutdown(sck, SHUT_RDWR);
        // Each number once: the list is bounded by the descriptor numbers ever taken out.
        for (const int sck : taken)
            if (std::find(takenOutSinceTheStart().begin(), takenOutSinceTheStart().end(), sck) ==
                takenOutSinceTheStart().end())
                takenOutSinceTheStart().push_back(sck);
        if (leftToTheLastUse(taken))
            return;
    }
    closeAll(taken);
}

void closeOnceUnwatched(int sck)
{
    shutdown(sck, SHUT_RDWR);
    {
        const std::lock_guard<std::mutex> lock(watchMutex);
        if (leftToTheLastUse({sck}))
            return;
    }
    close(sck);
}

ServerSocketsHeld::ServerSocketsHeld()
{
    holdServerSockets();
}

ServerSocketsHeld::~ServerSocketsHeld()
{
    releaseServerSockets();
}

bool wasTakenOutByAStop(int sck)
{
    const std::lock_guard<std::mutex> lock(watchMutex);
    const std::vector<int>& taken = takenOutSinceTheStart();
    return std::find(taken.begin(), taken.end(), sck) != taken.end();
}

void serverSocketsOpened(std::initializer_list<const int*> sockets)
{
    const std::lock_guard<std::mutex> lock(watchMutex);
    std::vector<int>& taken = takenOutSinceTheStart();
    for (const int* slot : sockets)
        if (const int sck = vask::loadWord(*slot); sck > 0)
            taken.erase(std::remove(taken.begin(), taken.end(), sck), taken.end());
}

void skipSocketsTakenOut(pollfd* set, int count)
{
    const std::lock_guard<std::mutex> lock(watchMutex);
    const std::vector<int>& taken = closedWhenUnwatched();
    if (taken.empty())
        return;
    for (int i = 0; i < count; ++i)
        if (set[i].fd > 0 && std::find(taken.begin(), taken.end(), set[i].fd) != taken.end()) {
            set[i].fd = -1;
            set[i].revents = 0;
        }
}

} // namespace vask::srvip

int watchServerSockets(pollfd* set, int start, int end)
{
    holdServerSockets();
    // Every number read from here on stays open until the watch ends.
    return addServerSocketsToSet(set, start, end);
}

void unwatchServerSockets()
{
    releaseServerSockets();
}
