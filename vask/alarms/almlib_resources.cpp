// The resource checks of the alarm survey: available main memory and free disk blocks, each
// at most once a minute, raising their alarms on device 0 of the first registered module.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "almlib_internal.h"
#include "vask/almlib.h"
#include "vask/almlib_survey.h"
#include "vask/srvdbase_exports.h"
#include "vask/syslib_disk_space.h"
#include "vask/syslib_time.h"

MinDiskSpaceRow minDiskSpaceTbl[minDiskSpaceRows] = {};
int gMinDiskSpaceTblSize = 0;
std::uint64_t minAvailMemBytes = 0;

namespace {

constexpr std::uint32_t lowMemory = 184;
constexpr std::uint32_t diskLow = 168;
constexpr std::uint32_t diskVeryLow = 169;
constexpr long long checkInterval = 59;  // s: the checks run when the clock is beyond the last + 59

// When a check last ran, in seconds of the monotonic clock: a wall clock set back must not
// pause it.
struct LastRun {
    bool ran = false;
    long long at = 0;
};
LastRun lastMemoryCheck;
LastRun lastDiskCheck;

// Whether a check is due now; marks it run.
bool due(LastRun& last)
{
    const long long now = vask::monotonicNow().tv_sec;
    if (last.ran && now <= last.at + checkInterval)
        return false;
    last.ran = true;
    last.at = now;
    return true;
}

// The module the resource alarms go to: the head of the registry's list.
bool firstModule(char* module)
{
    if (ExportList == nullptr)
        return false;
    std::memcpy(module, ExportList->localName, 6);
    module[6] = '\0';
    return true;
}

// "MemAvailable" of /proc/meminfo in bytes; 0 when not there. Read into the stack: the
// survey allocates nothing.
unsigned long long memAvailable()
{
    const int fd = open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char text[4096];
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return 0;
    text[n] = '\0';
    const char* at = std::strstr(text, "MemAvailable:");
    if (at == nullptr)
        return 0;
    return std::strtoull(at + std::strlen("MemAvailable:"), nullptr, 10) * 1024ULL;
}

} // namespace

std::uint64_t getAvailableMemoryNow()
{
    unsigned long long bytes = memAvailable();
    if (bytes == 0) {
        const long pages = sysconf(_SC_AVPHYS_PAGES);
        const long size = sysconf(_SC_PAGESIZE);
        bytes = pages > 0 && size > 0 ? static_cast<unsigned long long>(pages) * size : 0;
    }
    return bytes;
}

void SetAvailableMemoryThreshold(long bytes)
{
    minAvailMemBytes = bytes > 0 ? static_cast<std::uint64_t>(bytes) : 0;
}

int SetFreeBlocksAlarmThreshold(const char* path, long blocks)
{
    char key[128 + 1] = "";
    std::snprintf(key, sizeof key, "%.128s", path != nullptr ? path : "");
    int row = 0;
    while (row < gMinDiskSpaceTblSize && std::strncmp(minDiskSpaceTbl[row].path, key, 128) != 0)
        ++row;
    if (row == gMinDiskSpaceTblSize) {
        if (row == minDiskSpaceRows)
            return 77;
        std::memcpy(minDiskSpaceTbl[row].path, key, sizeof minDiskSpaceTbl[row].path);
        ++gMinDiskSpaceTblSize;
    }
    minDiskSpaceTbl[row].threshold = blocks > 0 ? static_cast<std::uint64_t>(blocks) : 0;
    return 0;
}

void checkAvailMemBytes()
{
    char module[6 + 1];
    if (minAvailMemBytes == 0 || !due(lastMemoryCheck) || !firstModule(module))
        return;
    lasClearAlarm(module, 0, lowMemory, nullptr);
    const std::uint64_t available = getAvailableMemoryNow();
    if (available > minAvailMemBytes)
        return;
    char text[96];  // two 20-digit numbers fit
    std::snprintf(text, sizeof text, "%llu Kb is less than the %llu Kb threshold",
                  static_cast<unsigned long long>(available / 1024),
                  static_cast<unsigned long long>(minAvailMemBytes / 1024));
    SetAlarmEx(module, 0, lowMemory | almcode::server, text, almdesc::newAlarm);
}

void checkFreeBlocks()
{
    char module[6 + 1];
    if (!due(lastDiskCheck) || !firstModule(module))
        return;
    for (int i = 0; i < gMinDiskSpaceTblSize; ++i) {
        const MinDiskSpaceRow& row = minDiskSpaceTbl[i];
        if (row.threshold == 0)
            continue;
        lasClearAlarm(module, 0, diskLow, nullptr);
        lasClearAlarm(module, 0, diskVeryLow, nullptr);
        char path[128 + 1] = "";
        std::memcpy(path, row.path, sizeof row.path);
        const std::uint64_t free = getAvailableDiskSpaceInBlocks(path);
        if (free >= row.threshold)
            continue;
        const std::uint32_t code = almcode::system + static_cast<std::uint32_t>(i) * 65536u +
                                   (free < row.threshold / 10 ? diskVeryLow : diskLow);
        char text[96];
        std::snprintf(text, sizeof text, "%.48s %lu kb", path, static_cast<unsigned long>(free));
        SetAlarmEx(module, 0, code, text, almdesc::newAlarm);
    }
}

void resetResourceChecks()
{
    lastMemoryCheck = lastDiskCheck = LastRun{};
}
