#include "iplib_read_sockets.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "vask/load_order.h"

namespace {

struct ReadSocket {
    int sck;
    const void* user;
    bool closeAsked;
};

std::mutex readSocketsMutex;
VASK_LOAD_FIRST std::vector<ReadSocket> readSockets;

std::vector<ReadSocket>::iterator findReadSocket(int sck)
{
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
    if (it != readSockets.end())
        *it = {sck, user, false};
    else
        readSockets.push_back({sck, user, false});
}

void releaseSocket(int sck, const void* user)
{
    bool closeNow = false;
    {
        std::lock_guard<std::mutex> lock(readSocketsMutex);
        const auto it = findReadSocket(sck);
        if (it == readSockets.end() || it->user != user)
            return;
        closeNow = it->closeAsked;
        readSockets.erase(it);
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
        if (it != readSockets.end()) {
            if (it->user != thisThread()) {
                it->closeAsked = true;
                return;
            }
            readSockets.erase(it);
        }
    }
    close(sck);
}

} // namespace vask
