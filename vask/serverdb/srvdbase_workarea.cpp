#include <cstdint>
#include <cstdlib>
#include <unistd.h>

#include "srvdbase_neighbours.h"
#include "vask/errlist.h"
#include "vask/srvdbase.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"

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
    if (WaitForMutex(hSystemServerMutex, 3 * gSystemTick) != 0)
        return 132;
    int result = 0;
    void* area = std::realloc(tmpWorkArea, size);
    if (area == nullptr) {
        result = 74;
    } else {
        tmpWorkArea = area;
        tmpWorkAreaSize = static_cast<int>(size);
        MaxSystemTransportSize = static_cast<int>(size);
    }
    ReleaseSystemMutex(hSystemServerMutex);
    feclog("Work Space re-allocation to %u bytes: %.32s", size, cc2str(result));
    return result;
}
