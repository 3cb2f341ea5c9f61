/*
 * Loads libzmq at run time and holds the state that the stream API shares across the process. One
 * table of function pointers is filled under a mutex, and a failed load leaves it empty so that a
 * later call tries again. Receivers report into an error slot that keeps the first error until it
 * is reset.
 */
#include "zmq_base.h"

#include <dlfcn.h>

#include <cstdio>

namespace kvmsg {

// The order must match function_slot, which indexes this table: entry 2 is zmq_socket, as socket
// is 2.
const char* const kvmsg_fnm[function_count] = {
    "zmq_ctx_new", "zmq_ctx_destroy", "zmq_socket", "zmq_getsockopt", "zmq_setsockopt", "zmq_close",
    "zmq_bind", "zmq_connect", "zmq_poll", "zmq_msg_send", "zmq_msg_recv", "zmq_msg_init",
    "zmq_msg_init_size", "zmq_msg_close", "zmq_msg_size", "zmq_msg_data"};

namespace {

// Converts to the type of the target pointer; nothing checks that the signature fits the symbol.
template <class Function>
void take(Function& target, void* symbol)
{
    target = reinterpret_cast<Function>(symbol);
}

bool open_library(library& lib, std::string& error)
{
    lib.kvmsg_hdl = dlopen("libzmq.so.5", RTLD_LAZY);
    if (lib.kvmsg_hdl == nullptr) {
        const char* text = dlerror();
        error = text != nullptr ? text : "libzmq.so.5";
        return false;
    }
    // Every name must resolve, even bind, msg_send and msg_init_size, which get no typed pointer
    // below.
    for (int slot = 0; slot < function_count; ++slot) {
        lib.kvmsg_func[slot] = dlsym(lib.kvmsg_hdl, kvmsg_fnm[slot]);
        if (lib.kvmsg_func[slot] == nullptr) {
            error = std::string("missing ") + kvmsg_fnm[slot];
            dlclose(lib.kvmsg_hdl);
            lib = library{};
            return false;
        }
    }
    take(lib.ctx_new_fn, lib.kvmsg_func[ctx_new]);
    take(lib.ctx_destroy_fn, lib.kvmsg_func[ctx_destroy]);
    take(lib.socket_fn, lib.kvmsg_func[socket]);
    take(lib.getsockopt_fn, lib.kvmsg_func[getsockopt]);
    take(lib.setsockopt_fn, lib.kvmsg_func[setsockopt]);
    take(lib.close_fn, lib.kvmsg_func[close]);
    take(lib.connect_fn, lib.kvmsg_func[connect]);
    take(lib.poll_fn, lib.kvmsg_func[poll]);
    take(lib.msg_recv_fn, lib.kvmsg_func[msg_recv]);
    take(lib.msg_init_fn, lib.kvmsg_func[msg_init]);
    take(lib.msg_close_fn, lib.kvmsg_func[msg_close]);
    take(lib.msg_size_fn, lib.kvmsg_func[msg_size]);
    take(lib.msg_data_fn, lib.kvmsg_func[msg_data]);
    return true;
}

} // namespace

const library* load_library(std::string& error)
{
    // One handle for the life of the process: every connect reuses it instead of raising
    // the loader's reference count again.
    static library loaded;
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    if (loaded.kvmsg_hdl == nullptr && !open_library(loaded, error))
        return nullptr;
    return &loaded;
}

void error_slot::set(const EqData& error, const std::string& source)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The first error stays; later ones are dropped.
    if (data_err_.type() != DATA_NULL || data_err_.error() != 0)
        return;
    data_err_.copy_from(&error);
    // get() takes DATA_NULL for an empty slot, so an error without a type is given one.
    if (data_err_.type() == DATA_NULL)
        data_err_.assign_type(DATA_STRING);
    err_source_ = source;
    // Stored last with release order, so a reader that sees true in holds() also sees the error
    // complete.
    holds_.store(true, std::memory_order_release);
}

bool error_slot::get(EqData& error) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (data_err_.type() == DATA_NULL)
        return false;
    error.copy_from(&data_err_);
    return true;
}

void error_slot::reset()
{
    std::lock_guard<std::mutex> lock(mutex_);
    data_err_.init();
    err_source_.clear();
    holds_.store(false, std::memory_order_release);
}

stream_state::~stream_state()
{
    // The flag must be set before the join, or the join would wait for receivers that have no
    // reason to leave.
    request_stop();
    join_receivers(*this);
}

void stream_state::request_stop()
{
    stop.store(1);
    turns.wake_all();
}

stream_state& state()
{
    static stream_state the_state;
    return the_state;
}

void kvmsg_err(const char* message)
{
    std::printf("kvmsg: %s\n", message);
    std::fflush(stdout);
}

} // namespace kvmsg
