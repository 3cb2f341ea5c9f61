#include "kavro/EqCall.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>

#include "kavro/Resolver.h"
#include "kavro/eq_ens.h"
#include "kavro/eq_epics.h"
#include "kavro/eq_vask.h"
#include "kavro/process_identity.h"
#include "kavro/rpc_transport.h"

namespace kavro {

void pmod_init()
{
    vask_init();
    epics_init();
}

void pmod_fini()
{
    vask_fini();
    epics_fini();
}

} // namespace kavro

namespace {

std::string process_name_from(const char* command)
{
    const char* slash = std::strrchr(command, '/');
    return slash != nullptr ? std::string(slash + 1) : std::string(command);
}

void install_sigpipe_handler()
{
    struct sigaction action {};
    action.sa_handler = sig_handler;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGALRM);
    action.sa_flags = SA_RESTART;
    sigaction(SIGPIPE, &action, nullptr);
}

// The id of this process, kept without a system call per use: set when first asked and
// again in every forked child.
std::atomic<pid_t> known_pid{0};

void note_forked_child() { known_pid.store(getpid(), std::memory_order_relaxed); }

pid_t this_process_id()
{
    pid_t pid = known_pid.load(std::memory_order_relaxed);
    if (pid == 0) {
        static const int registered = pthread_atfork(nullptr, nullptr, note_forked_child);
        static_cast<void>(registered);
        pid = getpid();
        known_pid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

// The process-wide client state. Built before any caller can use it (load time, or the
// first entry, whichever comes first), again on a forked child's first entry, torn down at
// exit.
class PrivateArea {
public:
    PrivateArea()
    {
        process_name = process_name_from(getexecname());
        kavro::pmod_init();
        install_sigpipe_handler();
        ens = std::make_unique<eq_ens>();
        resolver = std::make_unique<kavro::Resolver>(ens.get());
        kavro::Resolver* owner = resolver.get();
        ens->vask_timeout = [owner](int kind) { return owner->get_timeout(kind); };
    }

    ~PrivateArea()
    {
        // A forked child that exits has none of the parent's threads to stop and join, and
        // its sockets and directory session belong to the parent: it leaves them alone.
        if (this_process_id() != owner_pid) {
            static_cast<void>(resolver.release());
            static_cast<void>(ens.release());
            return;
        }
        // The resolver's threads and server clients use the name-service client: they go
        // first. The protocol modules close their links after every client thread ended.
        if (ens)
            ens->vask_timeout = nullptr;
        resolver.reset();
        ens.reset();
        kavro::pmod_fini();
    }

    PrivateArea(const PrivateArea&) = delete;
    PrivateArea& operator=(const PrivateArea&) = delete;

    const pid_t owner_pid = this_process_id();
    std::string process_name;
    std::unique_ptr<eq_ens> ens;
    std::unique_ptr<kavro::Resolver> resolver;
};

// The client state of this process. A forked child inherits its parent's, whose threads did
// not come along and whose sockets and directory session still serve the parent: the
// child's first use builds a fresh state and leaves the inherited one alone for good.
class ClientState {
public:
    // The first state is built here, so that what it builds on (the ZeroMQ context) is
    // made first and torn down after it at exit.
    ClientState() : current_(new PrivateArea()) {}
    ~ClientState() { delete current_.exchange(nullptr); }
    ClientState(const ClientState&) = delete;
    ClientState& operator=(const ClientState&) = delete;

    PrivateArea& area()
    {
        PrivateArea* area = current_.load(std::memory_order_acquire);
        if (area != nullptr && area->owner_pid == this_process_id())
            return *area;
        return renew();
    }

private:
    PrivateArea& renew()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        PrivateArea* area = current_.load(std::memory_order_relaxed);
        if (area != nullptr && area->owner_pid == this_process_id())
            return *area;
        // Tearing the inherited state down would end the parent's sessions; it stays
        // reachable here and is never freed.
        inherited_ = area;
        area = new PrivateArea();
        current_.store(area, std::memory_order_release);
        return *area;
    }

    std::mutex mutex_;
    std::atomic<PrivateArea*> current_{nullptr};
    PrivateArea* inherited_ = nullptr;
};

PrivateArea& get_private_area()
{
    static ClientState state;
    return state.area();
}

struct ProcessFacility {
    std::mutex mutex;
    std::string text = "CLIENT";
};

ProcessFacility& process_facility()
{
    static ProcessFacility facility;
    return facility;
}

// Load time: the client state first, then the facility text, so that exit releases the
// facility text before the client state.
const struct LoadTimeSetUp {
    LoadTimeSetUp()
    {
        get_private_area();
        process_facility();
    }
} load_time_set_up;

constexpr const char* server_rule_head = "----------------------------------------";
constexpr const char* server_rule_tail = "------------------------------\n";

class DisconnectWhenIdle {
public:
    explicit DisconnectWhenIdle(kavro::Resolver* resolver) : resolver_(resolver) {}
    ~DisconnectWhenIdle() { resolver_->disconnect(true); }
    DisconnectWhenIdle(const DisconnectWhenIdle&) = delete;
    DisconnectWhenIdle& operator=(const DisconnectWhenIdle&) = delete;

private:
    kavro::Resolver* resolver_;
};

} // namespace

EqCall::EqCall()
{
    PrivateArea& area = get_private_area();
    ens_ = area.ens.get();
    resolver_ = area.resolver.get();
}

int EqCall::get(EqAdr* address, EqData* input, EqData* output)
{
    output->init();
    DisconnectWhenIdle idle(resolver_);
    return resolver_->get(*address, *input, *output);
}

int EqCall::set(EqAdr* address, EqData* input, EqData* output)
{
    output->init();
    DisconnectWhenIdle idle(resolver_);
    return resolver_->set(*address, *input, *output);
}

int EqCall::names(EqAdr* address, EqData* output)
{
    output->init();
    DisconnectWhenIdle idle(resolver_);
    return resolver_->names(*address, *output);
}

int EqCall::get_option(EqAdr* address, EqData* input, EqData* output, EqOption option)
{
    output->init();
    return resolver_->get_option(*address, *input, *output, option);
}

int EqCall::set_option(EqAdr* address, EqData* input, EqData* output, EqOption option)
{
    output->init();
    return resolver_->set_option(*address, *input, *output, option);
}

int EqCall::get_monitor(EqAdr* address, EqData* input, EqData* output, int flags, float interval,
                        MonitorCallback callback, void* user_data)
{
    return resolver_->get_monitor(*address, *input, *output, flags, interval, callback, user_data);
}

int EqCall::clear_monitor(EqAdr* address, EqData* output, int flags)
{
    return resolver_->clear_monitor(*address, output, flags);
}

std::future<void> EqCall::subscribe(EqAdr& address, std::function<void(EqData&)> callback)
{
    DisconnectWhenIdle idle(resolver_);
    return resolver_->subscribe(address, std::move(callback));
}

std::future<void> EqCall::unsubscribe(EqAdr& address)
{
    DisconnectWhenIdle idle(resolver_);
    return resolver_->unsubscribe(address);
}

int EqCall::update(int update_flags)
{
    resolver_->update(update_flags);
    return 0;
}

int EqCall::disconnect(bool only_when_idle)
{
    resolver_->disconnect(only_when_idle);
    return 0;
}

int EqCall::servers()
{
    std::printf("%s%s", "Server,   Host,   Protocol,   ProgNo,   ", "State,   Ref_count,   CallTime\n");
    std::printf("%s%s", server_rule_head, server_rule_tail);
    resolver_->servers();
    std::printf("%s%s", server_rule_head, server_rule_tail);
    return 0;
}

int EqCall::monitors_count() const
{
    return resolver_->monitors();
}

int EqCall::monitors()
{
    std::printf("%s%s", "List of all used monitors --> ",
                "last_data (monitor type, update rate, protocol)\n");
    std::printf("%s%s", "-------------------------------",
                "-----------------------------------------------\n");
    const int count = monitors_count();
    std::printf("\nNumber of monitors = %d\n", count);
    std::printf("--------------------\n");
    return 0;
}

std::string EqCall::get_process_facility()
{
    ProcessFacility& facility = process_facility();
    std::lock_guard<std::mutex> lock(facility.mutex);
    return facility.text;
}

void EqCall::set_process_facility(const std::string& text)
{
    ProcessFacility& facility = process_facility();
    std::lock_guard<std::mutex> lock(facility.mutex);
    facility.text = text;
}

kavro::Resolver* client_get()
{
    return get_private_area().resolver.get();
}

const char* client_procname_get()
{
    return get_private_area().process_name.c_str();
}

namespace kavro {

std::string get_process_facility()
{
    return EqCall::get_process_facility();
}

} // namespace kavro
