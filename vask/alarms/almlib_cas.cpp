// The hand-off to the central alarm server ("CAS") and the start of the local alarm server.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>

#include "almlib_internal.h"
#include "transport/dblib_lock.h"
#include "vask/addrtbl.h"
#include "vask/almlib.h"
#include "vask/client_sync.h"
#include "vask/client_triggers.h"
#include "vask/dblib_addr.h"
#include "vask/errlist.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_callers.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_identity.h"
#include "vask/srvdbase_registration.h"
#include "vask/syslib_log.h"
#include "vask/syslib_time.h"

namespace {

constexpr const char* casName = "CAS";
constexpr int removeAlarmsAccess = 0x102;  // WRITE and 0x100
constexpr short removeAlarmsTimeoutMs = 200;
constexpr long casLookupInterval = 60;  // s between lookups of a "CAS" the cache did not know
constexpr int casCallerNames = 16;
constexpr int userNameWidth = 16;

// The central alarm server's address as found in the address cache.
struct CasLookup {
    std::mutex lock;
    bool known = false;
    bool reported = false;  // its absence was logged
    long lastTry = 0;       // wall-clock second of the last lookup that found nothing
    char fecName[16 + 1] = "";
};
CasLookup cas;

// The central server's name, or null while the address cache does not know it. A server
// started before "CAS" was entered in the cache finds it within a minute.
bool casName16(const char* context, char* name)
{
    std::lock_guard<std::mutex> hold(cas.lock);
    if (!cas.known) {
        const long now = static_cast<long>(vask::wallNow().tv_sec);
        if (cas.lastTry != 0 && now - cas.lastTry < casLookupInterval)
            return false;
        const FecTblEntry* entry = GetFecAddrFromCache(context, casName);
        if (entry == nullptr) {
            cas.lastTry = now;
            if (!cas.reported)
                feclog("CAS unknown for context %.32s", context);
            cas.reported = true;
            return false;
        }
        std::memcpy(cas.fecName, entry->fecName, sizeof entry->fecName);
        cas.known = true;
    }
    std::memcpy(name, cas.fecName, sizeof cas.fecName);
    return true;
}

} // namespace

CasAddress casAddressOf(const ExportListItem* item)
{
    CasAddress at{};
    std::snprintf(at.context, sizeof at.context, "%.32s", item->context[0] != '\0' ? item->context : gDeviceContext);
    char subSystem[16 + 1] = "";
    std::snprintf(subSystem, sizeof subSystem, "%.16s", item->subSystem[0] != '\0' ? item->subSystem : gDeviceSubSystem);
    std::snprintf(at.primary, sizeof at.primary, "%.32s", getPrimaryContext(at.context, subSystem));
    std::snprintf(at.address, sizeof at.address, "/%.32s/%.32s/%.32s", at.primary, casName, item->exportName);
    return at;
}

void resetCASLookup()
{
    std::lock_guard<std::mutex> hold(cas.lock);
    cas.known = cas.reported = false;
    cas.lastTry = 0;
    cas.fecName[0] = '\0';
}

int isCASInUserList(const char* module)
{
    const ExportListItem* item = almlib::module(module);
    if (item == nullptr)
        return 0;
    char server[16 + 1] = "";
    if (!casName16(casAddressOf(item).context, server))
        return 0;
    char names[casCallerNames * userNameWidth] = {};
    int count = casCallerNames;
    if (GetCallerInfo(module, names, nullptr, nullptr, nullptr, &count) != 0)
        return 0;
    for (int i = 0; i < count && i < casCallerNames; ++i)
        if (strncasecmp(names + i * userNameWidth, server, userNameWidth) == 0)
            return -1;
    return 0;
}

namespace {

void clearCasAlarms(ExportListItem* item)
{
    if (item->centralAlarmsCleared)
        return;
    if (std::strncmp(item->localName, "_SRV__", 6) == 0)
        return;
    const CasAddress cas = casAddressOf(item);
    // Synchronous and without the alarm table mutex: the modules' alarms go on meanwhile.
    const int cc = ExecLinkEx(cas.address, "REMOVEALARMS", nullptr, nullptr, removeAlarmsAccess, removeAlarmsTimeoutMs);
    if (cc == 0) {
        // Setters on other threads read both under the table mutex.
        vask::ScopedSystemMutex table(hAlmTblMutex);
        gRequireReadFromCAS = -1;
        item->centralAlarmsCleared = -1;
    }
    feclog("ALM: clear CAS Alarm List for /%.32s/%.32s: %.32s", cas.context, item->exportName, cc2str(cc));
}

} // namespace

void rmvAlarmsFromCAS(const char* module)
{
    if (ExportListItem* item = almlib::module(module))
        clearCasAlarms(item);
}

void clearCASAlarmList()
{
    if (gIgnoreCentralServices)
        return;
    almlib::findModule([](ExportListItem& item) {
        clearCasAlarms(&item);
        return false;
    });
}

void initAlarmServer()
{
    feclog("ALM: initializing local alarm subsystem");
    if (const char* text = std::getenv("VASK_ALARM_COLLAPSE_WINDOW")) {
        int window = std::atoi(text);
        if (window < 0)
            window = 0;
        feclog("ALM: collapse window set to %d from environment", window);
        SetAlarmCollapseWindow(window);
    }
    if (!gIsCentralAlarmServer)
        clearCASAlarmList();
    AlarmServerInitialized = 1;
}
