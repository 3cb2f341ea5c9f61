// The alarms the link layer raises (link and file errors) go to the local alarm server.

#include <cstring>

#include "vask/almlib.h"
#include "vask/client_recovery.h"
#include "vask/srvdbase_exports.h"
#include "vask/syslib_time.h"

namespace {

// Fits SetAlarmByDeviceNumber to the hook's signature. The unnamed pointer is ignored, and a time
// of zero or below is replaced by the current time stamp.
int setLinkAlarm(const char* module, int device, unsigned int code, const void* data, int flags, void*, double time)
{
    return SetAlarmByDeviceNumber(module, device, code, data, flags, time > 0 ? time : makeDataTimeStamp());
}

// Null, because no watch entry stands behind a link alarm.
void clearLinkAlarm(const char* module, int device, unsigned int code)
{
    lasClearAlarm(module, device, code, nullptr);
}

// Walks the exported modules in index order and skips "_SRV__", uninitialized and idle ones. Null
// means the names ran out.
const char* firstAlarmModule()
{
    for (int i = 0;; ++i) {
        const char* name = getExportedModuleName(i);
        if (name == nullptr)
            return nullptr;
        const ExportListItem* item = getExportListItem(name);
        if (item != nullptr && std::strncmp(item->localName, "_SRV__", 6) != 0 &&
            __atomic_load_n(&item->initialized, __ATOMIC_ACQUIRE) &&
            !__atomic_load_n(&item->idle, __ATOMIC_ACQUIRE))
            return name;
    }
}

} // namespace

namespace vask {

// Filled by position, so the order must follow the members of AlarmHooks.
AlarmHooks alarmHooks = {setLinkAlarm, RemoveAlarm, clearLinkAlarm, firstAlarmModule};

} // namespace vask
