#include "iplib_read_sockets.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>


namespace {

struct ReadSocket {
    int sck;
    const void* user;
    bool closeAsked;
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
        *it = {sck, user, false};
    else
        readSocketList().push_back({sck, user, false});
}

void releaseSocket(int sck, const void* user)
{
    bool closeNow = false;
    {
        std::lock_guard<std::mutex> lock(readSocketsMutex);
        const auto it = findReadSocket(sck);
        if (it == readSocketList().end() || it->user != user)
            return;
        closeNow = it->closeAsked;
        readSocketList().erase(it);
    }
    if (closeNow)
        close(sck);
}

void closeSharedSocket(int sck)
{
    shutdown(sck, SHUT_RDWR);
    {
        std::lock_guard<std::mutex> lock(readSocketsMutex);
        const auto it = findReadSocket(sck);
        if (it != readSocketList().end()) {
            if (it->user != thisThread()) {
                it->closeAsked = true;
                return;
            }
            readSocketList().erase(it);
        }
    }
    close(sck);
}

} // namespace vask
