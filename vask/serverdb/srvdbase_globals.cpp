/*
 * Manages the table of values that this server sends out as network globals. The first
 * sendNetGlobal for a name registers an entry and returns its index without calling doGCast; later
 * calls hand over new data and trigger a send at once. The table, its count and its entries are
 * changed under gcastTblMutex, and the helpers that touch them expect the caller to hold it.
 * Errors from the send functions are negated codes, because zero and above is a table index.
 */
#include "vask/srvdbase_globals.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "vask/clnip.h"
#include "vask/srvdbase.h"
#include "vask/srveng_gcast.h"
#include "vask/syslib_log.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_system.h"
#include "vask/syslib_time.h"
#include "vask/transport_hooks.h"

GCastTableEntry** gcastTbl = nullptr;
int ngcasts = 0;
std::mutex gcastTblMutex;

namespace {

// The element count travels as a 16-bit value and the previous data are kept in one block.
constexpr long mostGlobalBytes = 65536;

int milliseconds(int interval)
{
    // Values up to 20 are taken as seconds and larger ones as milliseconds: 20 becomes 20000, but
    // 21 stays 21.
    return interval <= 20 ? interval * 1000 : interval;
}

GCastTableEntry* findGlobal(const char* name)
{
    for (int i = 0; i < ngcasts; ++i)
        if (std::strncmp(gcastTbl[i]->name, name, sizeof gcastTbl[i]->name - 1) == 0)
            return gcastTbl[i];
    return nullptr;
}

// The caller holds gcastTblMutex. A table made before (by a registration that came before the
// server's start) stays with its entries and its capacity.
int allocTable()
{
    if (gcastTbl != nullptr)
        return 0;
    // A limit of zero or less gives a table without places, so each registration is then refused
    // as full.
    const int capacity = MaxNumGCasts > 0 ? MaxNumGCasts : 0;
    gcastTbl = new (std::nothrow) GCastTableEntry*[static_cast<std::size_t>(capacity)]();
    if (gcastTbl == nullptr)
        return 74;
    GCastTblCapacity = capacity;
    return 0;
}

void adjustPollingTo(int interval)
{
    // The polling interval is only ever lowered here. With a rate of 1000 and a deadband of 100,
    // an interval of 200 lowers just the rate, while 50 lowers both.
    if (interval <= 0 || interval >= MaxPollingRate)
        return;
    if (interval < gSystemCycleDeadband) {
        feclog("adjust cycle deadband (due to net global send) from %d to %d msec", gSystemCycleDeadband, interval);
        gSystemCycleDeadband = interval;
    }
    MaxPollingRate = interval;
    feclog("adjust maximum polling interval to %d msec", interval);
}

// A new entry (registered, not yet sent); its index or the negated code.
int registerGlobal(const char* name, const DTYPE* data, GCastCallback callback, int minimumInterval,
                   int maximumInterval, double tolerance, double stamp)
{
    if (allocTable() != 0 || ngcasts >= GCastTblCapacity)
        return -77;
    // The count must fit 16 bits and the block must stay below 65536 bytes: of an 8-byte format
    // 8191 elements pass, and 8192 are refused.
    const long bytes = static_cast<long>(data->elemCount) * GetFormatSize(data->format);
    if (data->elemCount > 0x7FFF || bytes >= mostGlobalBytes)
        return -23;
    auto* g = new (std::nothrow) GCastTableEntry{};
    if (g == nullptr)
        return -51;
    // Sized for the count at registration, and at least one byte even for an empty value.
    g->previousData = new (std::nothrow) unsigned char[static_cast<std::size_t>(bytes > 0 ? bytes : 1)]();
    if (g->previousData == nullptr) {
        delete g;
        return -74;
    }
    g->minimumInterval = milliseconds(minimumInterval);
    std::snprintf(g->name, sizeof g->name, "%.63s", name);
    g->count = static_cast<std::int16_t>(data->elemCount);
    // This count is the ceiling for later sends, because previousData is never enlarged here.
    g->registeredCount = g->count;
    g->format = data->format;
    g->index = ngcasts;
    g->callback = callback;
    g->maximumInterval = milliseconds(maximumInterval);
    g->tolerance = tolerance;
    g->registrationTime = static_cast<std::int64_t>(stamp);
    feclog("GLOBAL %.64s (%ld bytes) : %.32s", g->name, bytes, "registered");
    adjustPollingTo(g->minimumInterval);
    // Added only when fully filled in, so the failure returns above leave the table unchanged.
    gcastTbl[ngcasts++] = g;
    return g->index;
}

void takeData(GCastTableEntry* g, const DTYPE* data)
{
    // Only the pointer is kept, so the caller's buffer must stay valid after the call returns.
    g->data = data->data;
    g->dataStamp = data->dataStamp;
    // A system stamp of zero or less means that the caller gave none, and the server's current one
    // is used.
    g->systemStamp = data->sysStamp > 0 ? data->sysStamp : gSystemDataStamp.load();
}

} // namespace

int allocGCastTable()
{
    const std::lock_guard<std::mutex> lock(gcastTblMutex);
    return allocTable();
}

int sendNetGlobal(const char* name, const DTYPE* data, GCastCallback callback, int minimumInterval,
                  int maximumInterval, double tolerance)
{
    const double stamp = MakeDataTimeStamp();
    if (!ServerInitialized)
        return -29;
    if (!canSendGlobals) {
        feclogEx(2, "sending globals not enabled !");
        return -12;
    }
    if (name == nullptr || data == nullptr || data->data == nullptr)
        return -20;
    // A unique_lock, because it has to be released before the send further down.
    std::unique_lock<std::mutex> lock(gcastTblMutex);
    GCastTableEntry* g = findGlobal(name);
    // Callback, intervals and tolerance count only at registration; later calls with other values
    // do not change the entry.
    if (g == nullptr) {
        const int index = registerGlobal(name, data, callback, minimumInterval, maximumInterval, tolerance, stamp);
        if (index >= 0)
            takeData(gcastTbl[index], data);
        return index;
    }
    if (data->elemCount > static_cast<std::uint32_t>(g->registeredCount))
        return -23;
    if (data->format != g->format)
        return -2;
    // While the entry is busy the call is refused before anything is changed, so count and data
    // pointer stay as they were.
    if (g->busy)
        return -85;
    g->count = static_cast<std::int16_t>(data->elemCount);
    takeData(g, data);
    g->lastSendTime = 0;
    // Read while the lock is still held, as the entry must not be touched after the unlock.
    const int index = g->index;
    lock.unlock();
    const double now = MakeDataTimeStamp();
    vask::setCycleTime(now);
    doGCast(now);
    return index;
}

int sendNetGlobalEx(const char* context, const char* keyword, const DTYPE* data, GCastCallback callback,
                    int minimumInterval, int maximumInterval, double tolerance)
{
    if (keyword == nullptr)
        return -20;
    char name[sizeof GCastTableEntry::name + 64];
    // Null selects the device's own context, while an empty string is used as given. The result
    // has at most 98 characters: two slashes, 32 for the context and 64 for the keyword.
    std::snprintf(name, sizeof name, "/%.32s/%.64s", context != nullptr ? context : gDeviceContext, keyword);
    return sendNetGlobal(name, data, callback, minimumInterval, maximumInterval, tolerance);
}

int AssignDataStampsToGlobal(const char* name, int dataStamp, int systemStamp)
{
    if (name == nullptr)
        return 57;
    std::lock_guard<std::mutex> lock(gcastTblMutex);
    GCastTableEntry* g = findGlobal(name);
    if (g == nullptr)
        return 57;
    // These stamps last until the next accepted sendNetGlobal for this name, which overwrites
    // both.
    g->dataStamp = dataStamp;
    g->systemStamp = systemStamp;
    return 0;
}
