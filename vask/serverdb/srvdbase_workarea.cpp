#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <unistd.h>

#include "srvdbase_neighbours.h"
#include "vask/errlist.h"
#include "vask/srvdbase.h"
#include "vask/srveng_eqm.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"

namespace {

// The largest size a module asked for within a call, 0 when none is left to the cycle.
std::atomic<unsigned> deferredSize{0};

void deferSize(unsigned size)
{
    unsigned asked = deferredSize.load(std::memory_order_relaxed);
    while (asked < size && !deferredSize.compare_exchange_weak(asked, size, std::memory_order_relaxed)) {
    }
}

// Contract records whose call comes may still point at the old area: each takes the area anew
// when its call is made. The kernel mutex keeps out calls of other threads meanwhile.
int resize(unsigned size)
{
    if (WaitForMutex(hSystemServerMutex, 3 * gSystemTick) != 0)
        return 132;
    if (WaitForMutex(hSystemKernelMutex, 3 * gSystemTick) != 0) {
        ReleaseSystemMutex(hSystemServerMutex);
        return 132;
    }
    int result = 0;
    void* area = std::realloc(tmpWorkArea, size);
    if (area == nullptr) {
        result = 74;
    } else {
        tmpWorkArea = area;
        tmpWorkAreaSize = static_cast<int>(size);
        MaxSystemTransportSize = static_cast<int>(size);
    }
    ReleaseSystemMutex(hSystemKernelMutex);
    ReleaseSystemMutex(hSystemServerMutex);
    return result;
}

} // namespace

unsigned getAvailableMemoryBytes()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0)
        return 0xFFFFFFFFu;
    const unsigned long long bytes = static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(pageSize);
    return bytes > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<unsigned>(bytes);
}

int adjustWorkAreaSize(unsigned size)
{
    const unsigned available = getAvailableMemoryBytes();
    if (size > available / 2) {
        feclogEx(2, "requested work area size %u bytes exceeds half the available memory %u !", size, available);
        size = available / 2;
    }
    // The call under way may write its output into the area still, and so may the cycle's
    // call that an own thread's module call runs beside: the cycle makes it after its pass.
    if (callingContract() != nullptr) {
        deferSize(size);
        feclog("Work Space re-allocation to %u bytes after the running call", size);
        return 0;
    }
    const int result = resize(size);
    feclog("Work Space re-allocation to %u bytes: %.32s", size, cc2str(result));
    return result;
}

int applyDeferredWorkAreaSize()
{
    const unsigned size = deferredSize.exchange(0, std::memory_order_relaxed);
    if (size == 0)
        return 0;
    const int result = resize(size);
    if (result != 0)
        deferSize(size);
    feclog("Work Space re-allocation to %u bytes: %.32s", size, cc2str(result));
    return result;
}
