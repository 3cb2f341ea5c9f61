// interim: the parts of the history server not built yet (registration, standard file sets,
// the static area's scan, read-back summaries) stand in here as the configuration loader and
// the long-term writer need them.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "vask/hstlib.h"
#include "vask/syslib_time.h"

// interim: registration; the row's parameters go into the slot as given, nothing is allocated.
int addHistoryItem(int slot, const char* module, const char* property, const char* device, const char* tag,
                   int dataLength, int format, int index, HistorySpec* spec, unsigned flags)
{
    if (hstTbl == nullptr || slot < 0 || slot >= maxHistoryRecords || module == nullptr || property == nullptr ||
        device == nullptr || spec == nullptr)
        return 20;
    HistoryRecord& r = hstTbl[slot];
    std::memset(&r, 0, sizeof r);
    std::strncpy(r.eqm, module, 6);
    std::memcpy(r.property, property, strnlen(property, sizeof r.property));
    std::memcpy(r.device, device, strnlen(device, sizeof r.device));
    if (tag != nullptr)
        std::memcpy(r.tag, tag, strnlen(tag, sizeof r.tag));
    r.dataSize = dataLength;
    r.dataFormat = static_cast<std::uint8_t>(format % 256);
    r.index = static_cast<std::uint32_t>(index);
    r.pollingRate = spec->pollingRate;
    r.archiveRate = spec->archiveRate;
    r.depthShort = spec->depthShort;
    r.heartbeat = spec->heartbeat;
    r.tolerancePct = spec->tolerancePct;
    r.toleranceAbs = spec->toleranceAbs;
    r.depthLong = spec->depthLong < 0 ? -1 : spec->depthLong & 0xFFFF;
    r.depthLongDays = spec->depthLong < 0 ? -1 : (spec->depthLong >> 16) & 0x1F;
    if (flags & 7)
        r.poiMode = static_cast<std::int32_t>(flags);
    return 0;
}

namespace {

std::vector<std::pair<int, std::string>> appliedFilters;

} // namespace

// interim: filters are applied once registration exists; until then the calls are recorded.
int ApplyHistoryFilter(int index, const char* filter)
{
    appliedFilters.emplace_back(index, filter != nullptr ? filter : "");
    return 0;
}

const std::vector<std::pair<int, std::string>>& interimAppliedHistoryFilters()
{
    return appliedFilters;
}

// interim: standard files are not made yet.
int makeFilesForRecord(int)
{
    return 0;
}

// interim: standard files are not rotated yet: a pending rotation fails.
int rotateHistoryFile(const char*, const char*, HistoryRecord*)
{
    return 21;
}

// interim: a fresh standard header without converting an alternate "ta" file.
int resetStats(const char* name, int pointSize)
{
    if (name == nullptr || pointSize <= 0 || (std::strncmp(name, "ts", 2) != 0 && std::strncmp(name, "td", 2) != 0))
        return 20;
    char path[128 + 256 + 1];
    std::snprintf(path, sizeof path, "%.128s%s", arcDbPath, name);
    const int descriptor = ::open(path, O_WRONLY | O_CLOEXEC);
    if (descriptor < 0)
        return 21;
    const StdFileHeader header{0, 0, static_cast<std::uint32_t>(pointSize), 0};
    const bool written = ::pwrite(descriptor, &header, sizeof header, 0) == static_cast<ssize_t>(sizeof header);
    ::close(descriptor);
    return written ? 0 : 21;
}

// interim: the static area is not scanned yet: no record has saved files.
int checkForSavedFiles(std::uint32_t)
{
    return 0;
}

// interim: ring summaries come with the history read-back.
int getRBSummary(HistoryRecord*, int, void*)
{
    return 38;
}
