#include "iplib_read_sockets.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "srvip_internal.h"

namespace {

struct ReadSocket {
    int sck;
    const void* user;
    bool closeAsked;
    bool closeOfAStop;
    // In a forked child, the socket of a user that is another thread of the parent: that user
    // is not here to close it, and still reads or writes it in the parent, whose socket it is
    // as much as the child's.
    bool usersInTheParent;
};

std::mutex readSocketsMutex;
// Made at its first use and never destroyed: a connection's send thread, stopped by the
// server's close but not awaited, may let its socket go while the process exits.
std::vector<ReadSocket>& readSocketList()
{
    static auto* list = new std::vector<ReadSocket>;
    return *list;
}

std::vector<ReadSocket>::iterator findReadSocket(int sck)
{
    std::vector<ReadSocket>& readSockets = readSocketList();
    return std::find_if(readSockets.begin(), readSockets.end(), [sck](const ReadSocket& r) { return r.sck == sck; });
}

void closeSocket(int sck, bool ofAStop)
{
    if (ofAStop)
        vask::srvip::closeOnceUnwatched(sck);
    else
        close(sck);
}

// Whether the socket was a user's of the parent, a forked child's copy that goes without a
// shutdown, which would end its use in the parent: its entry goes.
bool wasTheParentsUsers(int sck)
{
    std::lock_guard<std::mutex> lock(readSocketsMutex);
    const auto it = findReadSocket(sck);
    if (it == readSocketList().end() || !it->usersInTheParent)
        return false;
    readSocketList().erase(it);
    return true;
}

// In a forked child: the users that are not the forking thread are the parent's. The list's
// mutex is taken over the fork.
void markTheParentsUsers()
{
    for (ReadSocket& r : readSocketList())
        r.usersInTheParent = r.user != vask::thisThread();
}

[[maybe_unused]] const int forkHandlersRegistered = pthread_atfork([] { readSocketsMutex.lock(); },
                                                                   [] { readSocketsMutex.unlock(); },
                                                                   [] {
                                                                       markTheParentsUsers();
                                                                       readSocketsMutex.unlock();
                                                                   });

void closeShared(int sck, bool ofAStop)
{
    if (wasTheParentsUsers(sck)) {
        closeSocket(sck, ofAStop);
        return;
    }
    shutdown(sck, SHUT_RDWR);
    {
        std::lock_guard<std::mutex> lock(readSocketsMutex);
        const auto it = findReadSocket(sck);
        if (it != readSocketList().end()) {
            if (it->user != vask::thisThread()) {
                it->closeAsked = true;
                it->closeOfAStop = it->closeOfAStop || ofAStop;
                return;
            }
            readSocketList().erase(it);
        }
    }
    closeSocket(sck, ofAStop);
}

} // namespace

namespace vask {

const void* thisThread()
{
    // An address of the thread's own storage: no other running thread has it.
    thread_local char identity;
    return &identity;
}

void adoptSocket(int sck, const void* user)
{
    std::lock_guard<std::mutex> lock(readSocketsMutex);
    const auto it = findReadSocket(sck);
    if (it != readSocketList().end())
        *it = {sck, user, false, false, false};
    else
        readSocketList().push_back({sck, user, false, false, false});
}

void releaseSocket(int sck, const void* user)
{
    bool closeNow = false;
    bool ofAStop = false;
    {
        std::lock_guard<std::mutex> lock(readSocketsMutex);
        const auto it = findReadSocket(sck);
        if (it == readSocketList().end() || it->user != user)
            return;
        closeNow = it->closeAsked;
        ofAStop = it->closeOfAStop;
        readSocketList().erase(it);
    }
    if (closeNow)
        closeSocket(sck, ofAStop);
}

bool closeCopyOfAParentsSocket(int sck)
{
    {
        std::lock_guard<std::mutex> lock(readSocketsMutex);
        const auto it = findReadSocket(sck);
        if (it == readSocketList().end())
            return false;
        if (!it->usersInTheParent) {
            it->closeAsked = true;
            return true;
        }
        readSocketList().erase(it);
    }
    close(sck);
    return true;
}

void closeSharedSocket(int sck)
{
    closeShared(sck, false);
}

void closeSharedSocketOfAStop(int sck)
{
    closeShared(sck, true);
}

} // namespace vask
