// The alarms the link layer raises (link and file errors) go to the local alarm server.

#include <cstring>

#include "almlib_internal.h"
#include "vask/almlib.h"
#include "vask/client_recovery.h"
#include "vask/srvdbase_exports.h"
#include "vask/syslib_time.h"

namespace {

// Connects the link layer to the local alarm server through a table of functions; an alarm raised
// without a positive time is stamped with the current one.
int setLinkAlarm(const char* module, int device, unsigned int code, const void* data, int flags, void*, double time)
{
    return SetAlarmByDeviceNumber(module, device, code, data, flags, time > 0 ? time : makeDataTimeStamp());
}

void clearLinkAlarm(const char* module, int device, unsigned int code)
{
    lasClearAlarm(module, device, code, nullptr);
}

// Picks the first module in list order that is initialized, not idle and not _SRV__; null when
// none qualifies yet.
const char* firstAlarmModule()
{
    const ExportListItem* item = almlib::findModule([](const ExportListItem& m) {
        return std::strncmp(m.localName, "_SRV__", 6) != 0 && __atomic_load_n(&m.initialized, __ATOMIC_ACQUIRE) &&
               !__atomic_load_n(&m.idle, __ATOMIC_ACQUIRE);
    });
    return item != nullptr ? item->localName : nullptr;
}

} // namespace

namespace vask {

// The entries are positional and must follow the member order of AlarmHooks.
AlarmHooks alarmHooks = {setLinkAlarm, RemoveAlarm, clearLinkAlarm, firstAlarmModule};

} // namespace vask
