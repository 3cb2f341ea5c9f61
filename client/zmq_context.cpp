#include "kavro/zmq_context.h"

#include <unistd.h>

#include <mutex>

namespace kavro {

namespace {

struct ProcessContext {
    std::mutex mutex;
    pid_t owner_pid = getpid();
    std::shared_ptr<zmq::context_t> context = std::make_shared<zmq::context_t>();
    // A forked child's inherited context: its I/O threads stayed with the parent, and ending
    // it would wait for them for ever, so it is kept reachable and never ended.
    std::shared_ptr<zmq::context_t>* inherited = nullptr;
};

} // namespace

// Made on first use, which is the resolver's construction while the library loads; the
// resolver and every socket hold a share, so it outlives them all during process exit. A
// forked child gets a context of its own with its first socket.
std::shared_ptr<zmq::context_t> get_zmq_context()
{
    static ProcessContext current;
    std::lock_guard<std::mutex> lock(current.mutex);
    if (current.owner_pid != getpid()) {
        current.inherited = new std::shared_ptr<zmq::context_t>(std::move(current.context));
        current.context = std::make_shared<zmq::context_t>();
        current.owner_pid = getpid();
    }
    return current.context;
}

} // namespace kavro
