// The server's sockets beside the threads that use a number loaded from them: this process's
// client cycle puts the listening ones into its poll set (a request ends its wait), the server
// cycle polls and reads them, a pass (in a module's thread too) replies to a datagram client on
// the one its request came in on, a module's thread sends its globals through the request
// socket and makes its synchronous calls through udpSyncSck, while a stop may close them. A number
// closed under such a use, or taken at once by another descriptor, would be used as the
// server's: a stop takes each socket out (0) at once and shuts it down, which ends a poll or a
// wait for a reply, and closes it only when the uses under way at the stop have ended (uses
// that began since never load it). Meanwhile each number holds a placeholder in the socket's
// stead: the socket itself goes at once, and its port with it, since uses that follow one
// another may hold the numbers for as long as they go on and a start must bind the ports again.
// A forked child has the uses of its forking thread only: those of the parent's other threads
// never end in it, and would keep every number its own stops leave.

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "runtime/lifelong.h"
#include "runtime/word_access.h"
#include "srvip_internal.h"
#include "vask/srvip.h"

namespace {

// A leaf: nothing is taken under it, and it is held over no call of another unit.
std::mutex watchMutex;

// Made on first use: a process's client cycle may start while the statics are still being made
// (a client made by a static's constructor), and it polls here at once.

// The uses under way, by the generation they began in: a close (a stop's, or of a connection)
// begins a new generation, so the numbers it leaves are held only by the uses of its generation
// and earlier, and are closed once those have ended, whatever uses began since. Uses overlap
// one another without end (the client cycle's watch and a module's synchronous calls), but
// each use ends. A use begins and ends in the current generation but for a close beside it, so
// the current one's uses are a plain count; a close that finds them under way moves the count
// among the earlier generations' (a use allocates nothing, a close under way one node).
struct UsesUnderWay {
    std::uint64_t generation = 0;
    int ofThisGeneration = 0;
    std::map<std::uint64_t, int> ofEarlierGenerations;  // only those with uses under way
    // In a forked child: the generation the fork came in. The forking thread's own uses (of
    // that generation or earlier) go on in the child, counted as of that generation; the
    // parent's other threads' never end there and are not counted.
    std::uint64_t forkedAt = 0;
};

UsesUnderWay& uses()
{
    return vask::lifelong<UsesUnderWay>();
}

// This thread's uses under way and the generation the earliest of them began in (no later
// generation than any of them): what of the uses a forked child has. Plain words, as the
// watches' below.
thread_local int usesOfThisThread = 0;
thread_local std::uint64_t firstUseOfThisThread = 0;

struct LeftNumber {
    int sck;
    std::uint64_t generation;  // the close's: the uses of it and before may hold the number
};
struct ClosedWhenUnwatched {
    std::vector<LeftNumber> sockets;
};

std::vector<LeftNumber>& closedWhenUnwatched()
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

bool isLeft(int sck)
{
    const std::vector<LeftNumber>& left = closedWhenUnwatched();
    return std::any_of(left.begin(), left.end(), [sck](const LeftNumber& n) { return n.sck == sck; });
}

void closeAll(const std::vector<int>& sockets)
{
    for (const int sck : sockets)
        close(sck);
}

// The number keeps a local datagram socket shut down both ways in the server socket's stead:
// a poll finds it at its end at once, a read gets nothing, a send fails and reaches no network.
// Without one (no descriptor left), the socket itself stays until the uses that may hold it end.
void putPlaceholderOver(int sck)
{
    const int placeholder = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (placeholder < 0)
        return;
    shutdown(placeholder, SHUT_RDWR);
    dup3(placeholder, sck, O_CLOEXEC);
    close(placeholder);
}

// Under the watch's mutex: the numbers left to the uses no use of a generation before oldest
// may hold any longer are closed (into closing).
void takeWhatNoUseHolds(std::uint64_t oldest, std::vector<int>& closing)
{
    std::vector<LeftNumber>& left = closedWhenUnwatched();
    for (auto n = left.begin(); n != left.end();) {
        if (n->generation < oldest) {
            closing.push_back(n->sck);
            n = left.erase(n);
        } else {
            ++n;
        }
    }
}

// Under the watch's mutex: while a use holds the numbers, the sockets taken (shut down already)
// keep their numbers under placeholders, closed once the uses under way now have ended: true
// when left so.
bool leftToTheUsesUnderWay(const std::vector<int>& taken)
{
    UsesUnderWay& now = uses();
    if (now.ofThisGeneration == 0 && now.ofEarlierGenerations.empty())
        return false;
    for (const int sck : taken) {
        putPlaceholderOver(sck);
        closedWhenUnwatched().push_back(LeftNumber{sck, now.generation});
    }
    if (now.ofThisGeneration > 0) {
        now.ofEarlierGenerations.emplace(now.generation, now.ofThisGeneration);
        now.ofThisGeneration = 0;
    }
    ++now.generation;
    return true;
}

// In a forked child, under the watch's mutex (taken before the fork): the uses the child has
// are the forking thread's alone, as one of the fork's generation; what the parent's stops
// left that none of them may hold is closed, the rest is left to them.
void forgetTheParentsUses()
{
    UsesUnderWay& now = uses();
    now.ofEarlierGenerations.clear();
    now.ofThisGeneration = 0;
    now.forkedAt = now.generation++;
    std::uint64_t oldest = now.generation;
    if (usesOfThisThread > 0) {
        now.ofEarlierGenerations.emplace(now.forkedAt, usesOfThisThread);
        oldest = firstUseOfThisThread;
    }
    std::vector<int> closing;
    takeWhatNoUseHolds(oldest, closing);
    for (LeftNumber& n : closedWhenUnwatched())
        n.generation = now.forkedAt;
    closeAll(closing);
}

// Registered as the library is loaded, not at a first use: a fork in another thread while that
// use registered them would leave the child waiting for the registration for good.
[[maybe_unused]] const int forkHandlersRegistered = pthread_atfork([] { watchMutex.lock(); },
                                                                   [] { watchMutex.unlock(); },
                                                                   [] {
                                                                       forgetTheParentsUses();
                                                                       watchMutex.unlock();
                                                                   });

// The generation the use begins in.
std::uint64_t holdServerSockets()
{
    const std::lock_guard<std::mutex> lock(watchMutex);
    UsesUnderWay& now = uses();
    ++now.ofThisGeneration;
    if (usesOfThisThread++ == 0)
        firstUseOfThisThread = now.generation;
    return now.generation;
}

// A use of that generation ends: the numbers no use under way may hold any longer are closed.
void releaseServerSockets(std::uint64_t began)
{
    std::vector<int> closing;
    {
        const std::lock_guard<std::mutex> lock(watchMutex);
        if (usesOfThisThread > 0)
            --usesOfThisThread;
        UsesUnderWay& now = uses();
        // No close since it began: every number left is held by an earlier generation's uses.
        if (began == now.generation) {
            if (now.ofThisGeneration > 0)
                --now.ofThisGeneration;
            return;
        }
        const auto ofItsGeneration = now.ofEarlierGenerations.find(std::max(began, now.forkedAt));
        if (ofItsGeneration == now.ofEarlierGenerations.end() || --ofItsGeneration->second > 0)
            return;
        now.ofEarlierGenerations.erase(ofItsGeneration);
        // Every use of the generations before the oldest one under way has ended.
        takeWhatNoUseHolds(now.ofEarlierGenerations.empty() ? now.generation : now.ofEarlierGenerations.begin()->first,
                           closing);
    }
    closeAll(closing);
}

// The generations of this thread's client cycle watches under way (a watch ends on the thread
// that began it). Plain words, no storage of the heap: a forked child that exits leaves no
// thread's storage behind. The client cycle watches one at a time; a watch beyond the room
// holds and watches no server socket.
constexpr int watchesKept = 4;
thread_local std::uint64_t watchesOfThisThread[watchesKept];
thread_local int watchDepth = 0;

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
        if (leftToTheUsesUnderWay(taken))
            return;
    }
    closeAll(taken);
}

void closeOnceUnwatched(int sck)
{
    shutdown(sck, SHUT_RDWR);
    {
        const std::lock_guard<std::mutex> lock(watchMutex);
        if (leftToTheUsesUnderWay({sck}))
            return;
    }
    close(sck);
}

ServerSocketsHeld::ServerSocketsHeld() : generation_(holdServerSockets()) {}

ServerSocketsHeld::~ServerSocketsHeld()
{
    releaseServerSockets(generation_);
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
    if (closedWhenUnwatched().empty())
        return;
    for (int i = 0; i < count; ++i)
        if (set[i].fd > 0 && isLeft(set[i].fd)) {
            set[i].fd = -1;
            set[i].revents = 0;
        }
}

} // namespace vask::srvip

int watchServerSockets(pollfd* set, int start, int end)
{
    if (watchDepth++ >= watchesKept)
        return 0;
    watchesOfThisThread[watchDepth - 1] = holdServerSockets();
    // Every number read from here on stays open until the watch ends.
    return addServerSocketsToSet(set, start, end);
}

void unwatchServerSockets()
{
    if (watchDepth == 0)
        return;
    if (watchDepth-- > watchesKept)
        return;
    releaseServerSockets(watchesOfThisThread[watchDepth]);
}
