// The bridge's process-wide life: its mutex, the start and stop of the vask client, and the
// settings of the vask library behind the resolver's options.

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>

#include "eq_vask_closing.h"
#include "eq_vask_lock.h"
#include "kavro/eq_vask.h"
#include "vask/client_contbl.h"
#include "vask/client_settings.h"
#include "vask/client_stop.h"
#include "vask/srvip.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_system.h"
#include "vask/syslib_time.h"
#include "vask/tcycler.h"
#include "vask/ttycmd.h"

namespace {

constexpr int bridge_connections = 10000;
constexpr int pipe_name_length = 32;

// Null before the first vask_init and after vask_fini.
std::atomic<std::mutex*> vask_mxp{nullptr};
int vask_global_init = 0;

// The processes that configured the library and started its cycle. A forked child inherits
// the library's state but none of its threads, and the sockets serve the parent: the child
// neither starts nor stops anything of it.
std::atomic<pid_t> init_owner{0};
std::atomic<pid_t> cycle_owner{0};

bool inherited(const std::atomic<pid_t>& owner)
{
    const pid_t pid = owner.load(std::memory_order_acquire);
    return pid != 0 && pid != getpid();
}

std::mutex& bridge_mutex()
{
    std::mutex* mutex = vask_mxp.load(std::memory_order_acquire);
    if (mutex == nullptr)
        throw std::system_error(EPERM, std::generic_category(), "vask bridge not initialised");
    return *mutex;
}

// The cycle thread polls the debug pipe's socket under the system client mutex: the pipe
// opens and closes under it too, while the library's mutexes exist.
class ClientCycleExcluded {
public:
    ClientCycleExcluded() : held_(gSystemMutexSetInitialized && WaitForMutex(hSystemClientMutex, -1) == 0) {}
    ~ClientCycleExcluded()
    {
        if (held_)
            ReleaseSystemMutex(hSystemClientMutex);
    }
    ClientCycleExcluded(const ClientCycleExcluded&) = delete;
    ClientCycleExcluded& operator=(const ClientCycleExcluded&) = delete;

private:
    const bool held_;
};

} // namespace

std::unique_lock<std::mutex> vask_bridge_lock()
{
    return std::unique_lock<std::mutex>(bridge_mutex());
}

void vask_init()
{
    if (vask_mxp.load(std::memory_order_acquire) == nullptr) {
        auto* fresh = new std::mutex;
        std::mutex* none = nullptr;
        if (!vask_mxp.compare_exchange_strong(none, fresh, std::memory_order_acq_rel))
            delete fresh;
    }
    std::lock_guard<std::mutex> lock(bridge_mutex());
    if (vask_global_init != 0)
        return;
    vask_global_init = 1;
    init_owner.store(getpid(), std::memory_order_release);
    vaskDebug = 0;
    nofeclog = -1;
    DataTagging = -1;
    SetConnectionTableCapacity(bridge_connections);
    SetSuppressHeartbeatNotification(0);
    SetClnRecvQueueDepth(0);
}

void vask_fini()
{
    // A second stop finds nothing to stop (a shut-down must not throw).
    std::mutex* mutex = vask_mxp.load(std::memory_order_acquire);
    if (mutex == nullptr || inherited(init_owner))
        return;
    {
        std::lock_guard<std::mutex> lock(*mutex);
        // Once the cycle's stop has closed the clients, the library's mutexes are gone too.
        if (!VaskLoadedDynamically() && gSystemMutexSetInitialized) {
            CloseClients(-1);
            millisleep(40);
            CloseClientMutexSet();
            // Every link is closed now, those whose close came back busy too.
            vask_forget_closing_links();
        }
        vask_global_init = 0;
        init_owner.store(0, std::memory_order_release);
    }
    vask_mxp.store(nullptr, std::memory_order_release);
    delete mutex;
}

int vask_vers(char* buffer, int size)
{
    if (buffer == nullptr)
        return 0;
    unsigned char version[4] = {};
    SystemVersion(version);
    return std::snprintf(buffer, size > 0 ? std::size_t(size) : 0, "%d.%02d.%04d", version[0], version[1],
                         version[2] * 256 + version[3]);
}

int vask_maxcons()
{
    return GetConnectionTableCapacity();
}

void vask_maxcons(int n)
{
    if (n > bridge_connections - 1)
        SetConnectionTableCapacity(n);
}

int vask_debug(int flag)
{
    char name[80];
    std::snprintf(name, sizeof name, "%d", static_cast<int>(getpid()));
    const ClientCycleExcluded excluded;
    char current[pipe_name_length + 1] = {};
    GetIpcPipeName(current);
    if (flag != 0) {
        if (current[0] != '\0')
            return -1;
        return OpenIpcPipe(name) == 0 ? 1 : -1;
    }
    if (std::strncmp(current, name, pipe_name_length) != 0)
        return -1;
    return CloseIpcPipe(name) == 0 ? 0 : -1;
}

void vask_cycle_start()
{
    if (inherited(cycle_owner))
        return;
    cycle_owner.store(getpid(), std::memory_order_release);
    SystemStartCycleTimer();
}

void vask_cycle_stop()
{
    if (cycle_owner.load(std::memory_order_acquire) != getpid())
        return;
    SystemKillCycleTimer();
}
