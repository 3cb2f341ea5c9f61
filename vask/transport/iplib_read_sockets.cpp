#include "iplib_read_sockets.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "vask/load_order.h"

namespace {

struct ReadSocket {
    int sck;
    pthread_t reader;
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

void adoptReadSocket(int sck)
{
    std::lock_guard<std::mutex> lock(readSocketsMutex);
    const auto it = findReadSocket(sck);
    if (it != readSockets.end())
        *it = {sck, pthread_self(), false};
    else
        readSockets.push_back({sck, pthread_self(), false});
}

void releaseReadSocket(int sck)
{
    bool closeNow = false;
    {
        std::lock_guard<std::mutex> lock(readSocketsMutex);
        const auto it = findReadSocket(sck);
        if (it == readSockets.end() || !pthread_equal(it->reader, pthread_self()))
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
            if (!pthread_equal(it->reader, pthread_self())) {
                it->closeAsked = true;
                return;
            }
            readSockets.erase(it);
        }
    }
    close(sck);
}

} // namespace vask
