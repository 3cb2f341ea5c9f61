#include "iplib_read_sockets.h"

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

void closeShared(int sck, bool ofAStop)
{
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
        *it = {sck, user, false, false};
    else
        readSocketList().push_back({sck, user, false, false});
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

void closeSharedSocket(int sck)
{
    closeShared(sck, false);
}

void closeSharedSocketOfAStop(int sck)
{
    closeShared(sck, true);
}

} // namespace vask
