#include "transport/iplib_connection_lock.h"

#include <pthread.h>

#include <map>
#include <mutex>

#include "vask/syslib_mutex.h"

namespace vask {

struct ConnectionSendLock::Holder {
    pthread_mutex_t object{};
};

namespace {

// One lock per socket number a connection ever sent on, kept from its first send on: the
// numbers the process has open at once bound them, and a send makes no lock of its own anew.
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

// In a forked child: a send of another thread of the parent held its connection's lock at the
// fork (a fork never comes from inside a send), and a connection of the child's own that gets
// the same socket number would wait for it on every send. Each lock is made anew; the list's
// guard is held over the fork.
void forgetTheParentsSends()
{
    for (auto& [socket, holder] : holders().bySocket) {
        MutexHandle handle = &holder.object;
        InitMutex(&handle);
    }
}

[[maybe_unused]] const int forkHandlersRegistered = pthread_atfork([] { holders().guard.lock(); },
                                                                   [] { holders().guard.unlock(); },
                                                                   [] {
                                                                       forgetTheParentsSends();
                                                                       holders().guard.unlock();
                                                                   });

ConnectionSendLock::Holder* holderOf(int socket)
{
    Holders& all = holders();
    std::lock_guard<std::mutex> guard(all.guard);
    const auto found = all.bySocket.find(socket);
    if (found != all.bySocket.end())
        return &found->second;
    ConnectionSendLock::Holder* holder = &all.bySocket[socket];
    MutexHandle handle = &holder->object;
    if (InitMutex(&handle) != 0) {
        all.bySocket.erase(socket);
        return nullptr;
    }
    return holder;
}

} // namespace

bool ConnectionSendLock::take(int ms)
{
    if (!wanted_ || holder_ != nullptr)
        return true;
    Holder* holder = holderOf(socket_);
    if (holder == nullptr || WaitForMutex(&holder->object, ms) != 0)
        return false;
    holder_ = holder;
    return true;
}

void ConnectionSendLock::release()
{
    if (holder_ != nullptr)
        ReleaseSystemMutex(&holder_->object);
    holder_ = nullptr;
}

} // namespace vask
