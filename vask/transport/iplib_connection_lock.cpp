#include "transport/iplib_connection_lock.h"

#include <map>
#include <mutex>

#include "vask/syslib_mutex.h"

namespace vask {

struct ConnectionSendLock::Holder {
    pthread_mutex_t object{};
    int users = 0;  // senders that hold or await it
};

namespace {

struct Holders {
    std::mutex guard;
    std::map<int, ConnectionSendLock::Holder> bySocket;  // a node keeps its place
};

// Never destroyed: a connection's send thread may still send while the process exits.
Holders& holders()
{
    static Holders* all = new Holders;
    return *all;
}

} // namespace

bool ConnectionSendLock::take(int ms)
{
    if (!wanted_ || holder_ != nullptr)
        return true;
    Holders& all = holders();
    Holder* holder = nullptr;
    {
        std::lock_guard<std::mutex> guard(all.guard);
        holder = &all.bySocket[socket_];
        MutexHandle handle = &holder->object;
        if (holder->users++ == 0 && InitMutex(&handle) != 0) {
            all.bySocket.erase(socket_);
            return false;
        }
    }
    if (WaitForMutex(&holder->object, ms) == 0) {
        holder_ = holder;
        return true;
    }
    std::lock_guard<std::mutex> guard(all.guard);
    if (--holder->users == 0) {
        CloseSystemMutex(&holder->object);
        all.bySocket.erase(socket_);
    }
    return false;
}

void ConnectionSendLock::release()
{
    if (holder_ == nullptr)
        return;
    Holders& all = holders();
    ReleaseSystemMutex(&holder_->object);
    std::lock_guard<std::mutex> guard(all.guard);
    if (--holder_->users == 0) {
        CloseSystemMutex(&holder_->object);
        all.bySocket.erase(socket_);
    }
    holder_ = nullptr;
}

} // namespace vask
